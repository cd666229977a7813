// A FIFO for another program to read, made if missing and opened for writing on demand.
#include "tessaline/namedpipe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::util {

namespace {

// Checks or creates the FIFO in the constructor, keeps one write descriptor from the first
// successful get_fd until the destructor, and reports each failure twice: in detail to the log and
// as a short std::runtime_error.
utility::logger::category log_namedpipe("fautils");

std::string error_text(int err) {
    return std::system_category().message(err);
}

[[noreturn]] void fail(std::string const& line, char const* what) {
    utility::logger::log(log_namedpipe, utility::logger::WARNING, line);
    throw std::runtime_error(what);
}

}  // namespace

NamedPipe::NamedPipe(std::string const& path) : _path(path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode))
            return;
        fail("Pipe creation, not a FIFO: " + path, "not a FIFO");
    }
    // Only a missing path goes on to mkfifo; any other stat error ends here.
    if (errno != ENOENT)
        fail("Pipe creation, stat failed: " + error_text(errno), "stat failed");
    if (::mkfifo(path.c_str(), 0660) != 0)
        fail("Can't create pipe " + path + ", :" + error_text(errno), "mkfifo failed");
}

NamedPipe::~NamedPipe() {
    if (_fd >= 0)
        ::close(_fd);
}

int NamedPipe::get_fd() {
    if (_fd >= 0)
        return _fd;
    // With O_NONBLOCK the open fails at once while no reader has the FIFO open, instead of waiting
    // for one. _fd then stays negative, so a later call tries again.
    _fd = ::open(_path.c_str(), O_WRONLY | O_NONBLOCK);
    if (_fd < 0)
        fail("get_fd, open failed: " + error_text(errno), "open failed");
    return _fd;
}

}  // namespace zq::korvalis::tessaline::util
