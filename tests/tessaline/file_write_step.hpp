// A step a test runs just before this test program writes to a chosen file.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace tessaline_test {

// Asked with the descriptor of every write past standard error, from any thread, while
// set; the write whose descriptor it accepts (returns true for, having done its step)
// disarms it. Defined with the program's write in rendition_test.cpp.
extern std::atomic<std::function<bool(int fd)> const*> before_file_write;

// Asked like before_file_write, and stays armed: the error number a write past standard
// error fails with, or 0 to write. A refused write first writes half its bytes, as a disk
// that fills up in the middle of a write leaves them, then returns -1 with that error.
extern std::atomic<std::function<int(int fd)> const*> failing_file_write;

// The file a descriptor of this program writes to.
inline std::filesystem::path written_file(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

// Makes every write to the file at path fail with err while it lives.
class FailingWrites {
public:
    FailingWrites(std::filesystem::path path, int err)
        : _fail([path = std::move(path), err](int fd) { return written_file(fd) == path ? err : 0; }) {
        failing_file_write = &_fail;
    }
    // Every write to a file below the folder fails with err.
    static FailingWrites below(std::filesystem::path const& dir, int err) { return FailingWrites(dir, err, 0); }
    ~FailingWrites() { failing_file_write = nullptr; }
    FailingWrites(FailingWrites const&) = delete;
    FailingWrites& operator=(FailingWrites const&) = delete;

private:
    FailingWrites(std::filesystem::path const& dir, int err, int)
        : _fail([prefix = dir.string() + "/", err](int fd) {
              return written_file(fd).string().starts_with(prefix) ? err : 0;
          }) {
        failing_file_write = &_fail;
    }

    std::function<int(int)> const _fail;
};

}  // namespace tessaline_test
