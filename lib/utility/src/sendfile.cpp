// The sending of file ranges with sendfile(2), and the shared open files behind them.
#include "utility/sendfile.hpp"

#include "utility/except.hpp"
#include "utility/logger.hpp"
#include "utility/system.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace utility {

namespace {

// Sends a range of a file with repeated sendfile calls: each on_write() sends what the output
// takes, keeps the new offset and remaining size in the object, and returns true when nothing is
// left. NamedSendFile closes the file it opened, while SharedFd and FdInfo hold one open file for
// several senders. Constructors that can fail after taking a descriptor guard it with FdHolder,
// because a throwing constructor does not run its own destructor.
logger::category lsendfile("sendfile");

size_t remaining(off_t file_size, off_t offset) {
    // An offset beyond the end gives 0; for size 100 and offset 150 the plain unsigned difference
    // would be a huge number.
    return file_size > offset ? static_cast<size_t>(file_size - offset) : 0;
}

int open_or_throw(char const* name) {
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        throw OSError(errno, std::string("opening ") + name);
    return fd;
}

// Closes the descriptor unless released; for constructors that may still throw.
struct FdHolder {
    explicit FdHolder(int f) : fd(f) {}
    ~FdHolder() {
        if (fd >= 0)
            ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
    int fd;
};

size_t remaining_of(int fd, off_t offset) {
    return remaining(utils::system::Stat(fd).size(), offset);
}

int open_whole(char const* name, off_t offset, size_t& size) {
    FdHolder h(open_or_throw(name));
    size = remaining_of(h.fd, offset);
    return h.release();
}

// One sendfile of what is left; true when the range is done.
template <class ErrorText>
bool send_range(int out, int src, off_t& offset, size_t& size, ErrorText error_text) {
    // Needed for empty ranges: sendfile would return 0, which is taken below for a file that ended
    // too early.
    if (size == 0)
        return true;
    ssize_t rc = ::sendfile(out, src, &offset, size);
    logger::log(lsendfile, logger::DEBUG, logger::Param("sent"), rc, logger::Param("of"), size, logger::Param("srcfd"),
                src);
    if (rc == -1) {
        // Nothing was sent and the state is unchanged, so the caller simply tries again later.
        if (errno == EAGAIN || errno == EINTR)
            return false;
        throw OSError(errno, error_text());
    }
    // The file is shorter than the range, perhaps truncated since its size was read. Returning
    // false would make the caller retry forever.
    if (rc == 0)
        throw std::runtime_error("sendfile: file fd=" + std::to_string(src) + " ends " + std::to_string(size) +
                                 " bytes before its range");
    // sendfile has already advanced offset itself. If 400 of 1000 bytes went out, 600 remain and
    // the result is false.
    size -= static_cast<size_t>(rc);
    return size == 0;
}

}  // namespace

SendFile::SendFile(int fd, off_t offset, size_t size) : _offset(offset), _size(size), _fd(fd) {}

SendFile::SendFile(int fd, off_t offset) : SendFile(fd, offset, remaining_of(fd, offset)) {}

bool SendFile::on_write(int out) {
    return send_range(out, _fd, _offset, _size, [] { return "sendfile"; });
}

NamedSendFile::NamedSendFile(char const* name, off_t offset, size_t size)
    : SendFile(open_or_throw(name), offset, size) {}

NamedSendFile::NamedSendFile(std::string const& name, off_t offset, size_t size)
    : NamedSendFile(name.c_str(), offset, size) {}

NamedSendFile::NamedSendFile(char const* name, off_t offset) : SendFile(-1, offset, 0) {
    // The open yields both the descriptor and the size, so they are filled in after the base is
    // built.
    _fd = open_whole(name, offset, _size);
}

NamedSendFile::NamedSendFile(std::string const& name, off_t offset) : NamedSendFile(name.c_str(), offset) {}

NamedSendFile::~NamedSendFile() {
    ::close(_fd);
}

SharedFd::SharedFd(int fd) : _fd(-1), _size(0) {
    init(fd);
}

SharedFd::SharedFd(char const* path) : SharedFd(open_or_throw(path)) {}

SharedFd::SharedFd(std::string const& path) : SharedFd(path.c_str()) {}

SharedFd::~SharedFd() {
    ::close(_fd);
}

void SharedFd::init(int fd) {
    // Owns fd from the start, so it is closed if the stat throws; the previous file is closed only
    // after the new one's size is known.
    FdHolder h(fd);
    _size = static_cast<size_t>(utils::system::Stat(fd).size());
    if (_fd >= 0)
        ::close(_fd);
    _fd = h.release();
}

SharedSendFile::SharedSendFile(boost::intrusive_ptr<SharedFd const> const& sfd, off_t offset, size_t size)
    : SendFile(sfd->fd(), offset, size), _sfd(sfd) {}

FdInfo::FdInfo(int fd) : _fd(fd), _totalsize(0) {
    FdHolder h(fd);
    _totalsize = utils::system::Stat(fd).size();
    h.release();
}

FdInfo::~FdInfo() {
    if (::close(_fd) == -1)
        logger::log(lsendfile, logger::ERROR, "closing fd=", _fd, " errno=", errno);
}

SendFileBase::SendFileBase(boost::shared_ptr<FdInfo> const& fdinfo, off_t offset, size_t size)
    : _fdinfo(fdinfo),
      _fd(fdinfo->fd()),
      _offset(offset),
      _size(std::min(size, remaining(fdinfo->totalsize(), offset))) {}

bool SendFileBase::on_write(int out) {
    return send_range(out, _fd, _offset, _size,
                      [&] { return "sendfile writing to fd=" + std::to_string(out) + " from " + std::to_string(_fd); });
}

}  // namespace utility
