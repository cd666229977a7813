// A step a test runs just before this test program writes to a chosen file.
#pragma once

#include <atomic>
#include <functional>

namespace tessaline_test {

// Asked with the descriptor of every write past standard error, from any thread, while
// set; the write whose descriptor it accepts (returns true for, having done its step)
// disarms it. Defined with the program's write in rendition_test.cpp.
extern std::atomic<std::function<bool(int fd)> const*> before_file_write;

}  // namespace tessaline_test
