// DocrootFaults: a full, read-only or failing disk below a docroot costs the writes it refuses, not the job.
#include "tessaline/docrootfaults.hpp"

#include <cerrno>
#include <utility>

#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace lg = utility::logger;

bool DocrootFaults::transient(int err) {
    return err == ENOSPC || err == EDQUOT || err == EROFS || err == EIO;
}

DocrootFaults::DocrootFaults(lg::category const& c, std::string one, std::string many)
    : _category(c), _warnings(c, lg::WARNING), _one(std::move(one)), _many(std::move(many)) {}

void DocrootFaults::lost(std::string const& path, int err) {
    ++_lost;
    _warnings.note(_one, " lost: cannot write ", path, ": ", utility::utils::system::Errno(err));
}

void DocrootFaults::written() {
    if (_lost == 0)
        return;
    lg::log(_category, lg::WARNING, "writing again after ", _lost, " ", _lost == 1 ? _one : _many, " lost");
    _lost = 0;
}

}  // namespace zq::korvalis::tessaline
