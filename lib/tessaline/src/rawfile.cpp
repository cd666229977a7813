// The descriptor of a raw-byte endpoint: a file opened here, or a descriptor handed in.
#include "tessaline/rawfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utility/except.hpp"

namespace zq::korvalis::tessaline {

namespace {

int open_retrying(std::string const& path, int flags) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EAGAIN && errno != EINTR)
            throw utility::OSError(errno, "Error opening " + path);
    }
}

}  // namespace

RawFile::RawFile(std::string const& path, int flags)
    : _fd(open_retrying(path, flags)), _toclose(_fd), _filename(path) {}

RawFile::RawFile(int fd) : _fd(fd), _filename("<fd=" + std::to_string(fd) + ">") {}

RawFile::~RawFile() {
    if (_toclose != -1)
        ::close(_toclose);
}

}  // namespace zq::korvalis::tessaline
