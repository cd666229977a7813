// FileReader: reads a file or descriptor on its own thread as blocks of raw bytes.
#include "tessaline/filereader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "tessaline/command/dumbdata.hpp"
#include "tessaline/jobfailure.hpp"
#include "utility/except.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Passes the input on as blocks of bytes, read by a thread that starts with the first StartAll.
// The thread waits in poll on both the input and an eventfd, which lets the destructor wake it.
// End of input and a read failure both end in a StopAll sent downstream.
utility::logger::category log_filereader("filereader");

// One read: exactly the bytes it returned.
class MyData : public command::DumbData {
public:
    explicit MyData(size_t size) : _data(size) {}

    std::pair<char const*, size_t> data() const override { return {_data.data(), _data.size()}; }

    std::vector<char> _data;
};

int make_wake_fd() {
    int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        throw utility::OSError(errno, "eventfd");
    return fd;
}

}  // namespace

FileReader::FileReader(std::string const& filename) : _file(filename, O_RDONLY), _wake(make_wake_fd()) {}

FileReader::FileReader(int fd) : _file(fd), _wake(make_wake_fd()) {}

// The flag alone would not end a poll that has no timeout, so the eventfd is written before the
// join. It is closed only afterwards, as the thread still polls it.
FileReader::~FileReader() {
    _stop = true;
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(_wake, &one, sizeof one);
    if (_thr.joinable())
        _thr.join();
    ::close(_wake);
}

// StartAll goes on before the thread exists, so it precedes the first block. A finished thread
// stays joinable, so a repeated StartAll starts no second one.
void FileReader::handler(command::StartAll const* m) {
    pass_command(m);
    if (!_thr.joinable())
        _thr = std::thread(&FileReader::read_loop, this);
}

void FileReader::handler(command::StopAll const* m) {
    _stop = true;
    Filter::handler(m);
}

// False means the wake descriptor fired, even if input is ready too. A hang-up or error on the
// input returns true and is left for read to report.
bool FileReader::wait_for_input() {
    pollfd fds[2] = {{_file.fd(), POLLIN, 0}, {_wake, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0)
        if (errno != EINTR)
            throw utility::OSError(errno, "poll on " + _file.name());
    return !(fds[1].revents & POLLIN);
}

void FileReader::read_loop() {
    try {
        while (!_stop && wait_for_input()) {
            boost::intrusive_ptr<MyData> block(new MyData(chunk_size));
            ssize_t n = ::read(_file.fd(), block->_data.data(), chunk_size);
            if (n == 0)
                return finish(new command::StopAll);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    continue;
                throw utility::OSError(errno, "Error reading from " + _file.name());
            }
            utility::logger::log(log_filereader, utility::logger::DEBUG, "read ", n, "b of data");
            // Cut to what read returned: after a read of 100 bytes, data() reports 100 and not
            // chunk_size.
            block->_data.resize(static_cast<size_t>(n));
            pass_command(block);
        }
    } catch (std::exception const& e) {
        // A failed input ends the job in order instead of the process, as a failure.
        utility::logger::log(log_filereader, utility::logger::ERROR, e.what());
        // Recorded before the StopAll goes out, so the failure is already known when later filters
        // stop.
        JobFailure::record(std::string("input ") + e.what());
        finish(new command::StopAll);
    }
}

void FileReader::finish(MessageBase const* last) {
    _stop = true;
    pass_command(last);
}

}  // namespace zq::korvalis::tessaline
