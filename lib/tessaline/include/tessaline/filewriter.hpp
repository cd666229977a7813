// FileWriter: writes the bytes of every DumbData, in order and whole, to a file or descriptor.
#pragma once

#include <string>

#include "tessaline/command/dumbdata.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/rawfile.hpp"

namespace zq::korvalis::tessaline {

// A sink that writes the bytes of every DumbData, in order and whole, to a file or an
// open descriptor.
class FileWriter : public Filter, public Handler<command::DumbData> {
public:
    // Creates the file (mode 0644) or truncates it.
    explicit FileWriter(std::string const& filename);
    // Writes a descriptor the caller owns; it is never closed here.
    explicit FileWriter(int fd);

    using Filter::handler;
    // A failed write is a utility::OSError "Error writing to " and the file's name.
    void handler(command::DumbData const* m) override;

private:
    RawFile _file;
};

}  // namespace zq::korvalis::tessaline
