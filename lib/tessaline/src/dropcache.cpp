// DropCache: syncs written segment files and drops them from the page cache one to two periods later.
#include "tessaline/dropcache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utility/logger.hpp"
#include "utility/system.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_dropcache("dropcache");
using namespace utility::logger;

}  // namespace

DropCache::DropCache(int timeout_ms) : _timeout(timeout_ms) {}

void DropCache::handler(const command::SegmentWritten* m) {
    _names.push_back((m->_root / m->_stream_id / m->_filename).string());
}

void DropCache::handler(const command::StartAll*) {
    schedule_flip();
}

void DropCache::schedule_flip() {
    // The flip runs on the filter thread, after the messages already queued.
    _schedule_tg.reset(
        weak_from_this(), [this] { schedule([this] { flip(); }); }, _timeout);
}

void DropCache::flip() {
    log(log_dropcache, DEBUG, "cleanup started");
    for (auto const& path : _oldnames) {
        log(log_dropcache, DEBUG, "processing ", path);
        int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            log(log_dropcache, ERROR, "opening ", path, ": ", utility::utils::system::Errno(errno));
            continue;
        }
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        log(log_dropcache, VERBOSE, "dropped cache for ", path);
        ::close(fd);
    }
    _oldnames.clear();
    std::swap(_oldnames, _names);
    schedule_flip();
}

}  // namespace zq::korvalis::tessaline
