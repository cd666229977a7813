// The descriptor of a raw-byte endpoint: a file opened here, or a descriptor handed in.
#pragma once

#include <string>

namespace zq::korvalis::tessaline {

// The descriptor of a raw-byte endpoint: a file it opened itself, closed with it, or a
// descriptor handed in, which stays open. Its name is the path or "<fd=N>".
class RawFile {
public:
    // Retries while the open fails with EAGAIN or EINTR; any other failure is a
    // utility::OSError "Error opening " and the path.
    RawFile(std::string const& path, int flags);
    explicit RawFile(int fd);
    ~RawFile();
    RawFile(RawFile const&) = delete;
    RawFile& operator=(RawFile const&) = delete;

    int fd() const { return _fd; }
    std::string const& name() const { return _filename; }

private:
    int _fd;
    int _toclose = -1;
    std::string _filename;
};

}  // namespace zq::korvalis::tessaline
