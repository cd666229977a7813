// Writes bytes whole to a descriptor, giving up on a destination that takes none for its stall time.
#pragma once

#include <cstddef>

#include "tessaline/writewatch.hpp"

namespace zq::korvalis::tessaline {

// Writes bytes whole to a descriptor it does not own. A regular file is written as it
// comes; any other destination (a pipe, a FIFO, a socket, a terminal) is waited on
// through poll, a blocking one written no more than PIPE_BUF bytes at a time, so that no
// write blocks long, and given up when its watch says it stalled.
class DescriptorOutput {
public:
    struct Outcome {
        size_t written = 0;
        int error = 0;  // errno of a failed write; 0 otherwise
        bool stalled = false;
    };

    DescriptorOutput(int fd, WriteWatch& watch);

    bool regular() const { return _regular; }
    int fd() const { return _fd; }
    // Done when written equals size; otherwise the write failed or the destination stalled.
    Outcome write(char const* data, size_t size);

private:
    int _fd;
    WriteWatch& _watch;
    bool _regular;
    bool _nonblocking;
};

}  // namespace zq::korvalis::tessaline
