// FileWriter: writes the bytes of every DumbData, in order and whole, to a file or descriptor.
#include "tessaline/filewriter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "utility/except.hpp"

namespace zq::korvalis::tessaline {

FileWriter::FileWriter(std::string const& filename) : _file(filename, O_WRONLY | O_CREAT | O_TRUNC) {}

FileWriter::FileWriter(int fd) : _file(fd) {}

void FileWriter::handler(command::DumbData const* m) {
    auto [data, size] = m->data();
    while (size > 0) {
        ssize_t n = ::write(_file.fd(), data, size);
        if (n >= 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (errno == EAGAIN) {
            // A non-blocking descriptor: wait until it takes bytes again.
            pollfd out{_file.fd(), POLLOUT, 0};
            ::poll(&out, 1, -1);
        } else if (errno != EINTR) {
            throw utility::OSError(errno, "Error writing to " + _file.name());
        }
    }
}

}  // namespace zq::korvalis::tessaline
