// A FIFO for another program to read, made if missing and opened for writing on demand.
#pragma once

#include <string>

namespace zq::korvalis::tessaline::util {

// A FIFO for a reader that another program runs; its writing end is opened on demand.
class NamedPipe {
public:
    // Makes sure a FIFO exists at path. Only a FIFO or nothing may be there: any other
    // entry is left alone and reported.
    explicit NamedPipe(std::string const& path);
    ~NamedPipe();
    NamedPipe(NamedPipe const&) = delete;
    NamedPipe& operator=(NamedPipe const&) = delete;

    // Opening fails while no reader has the FIFO open.
    int get_fd();
    std::string get_path() const { return _path; }

private:
    std::string _path;
    int _fd = -1;
};

}  // namespace zq::korvalis::tessaline::util
