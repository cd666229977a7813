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
    : _category(c), _one(std::move(one)), _many(std::move(many)) {}

void DocrootFaults::lost(std::string const& path, int err) {
    ++_lost;
    ++_untold;
    auto const now = std::chrono::steady_clock::now();
    if (_told && now - *_told < std::chrono::seconds(1))
        return;
    auto const errno_text = utility::utils::system::Errno(err);
    if (_untold == 1)
        lg::log(_category, lg::WARNING, _one, " lost: cannot write ", path, ": ", errno_text);
    else
        lg::log(_category, lg::WARNING, _one, " lost: cannot write ", path, ": ", errno_text, " (", _untold, " ", _many,
                " since the last warning)");
    _untold = 0;
    _told = now;
}

void DocrootFaults::written() {
    if (_lost == 0)
        return;
    // The total also tells what no warning has counted yet.
    lg::log(_category, lg::WARNING, "writing again after ", _lost, " ", _lost == 1 ? _one : _many, " lost");
    _lost = 0;
    _untold = 0;
}

}  // namespace zq::korvalis::tessaline
