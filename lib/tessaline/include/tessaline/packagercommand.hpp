// The outside packager's argument vector, and the same command as one quoted line for the log.
#pragma once

#include <string>
#include <vector>

namespace zq::korvalis::tessaline {

// The outside packager's command: the argument vector it is started with, and the same
// command as one line for the log, where every input descriptor stands in single quotes.
// Values are taken verbatim; no shell ever reads them.
class PackagerCommand {
public:
    // The program and its fixed arguments, separated by blanks.
    explicit PackagerCommand(std::string const& program_and_arguments);

    void add(std::string const& argument);
    // An input descriptor: comma-separated fields, one argument.
    void add_descriptor(std::string const& fields);

    std::vector<std::string> const& argv() const { return _argv; }
    std::string const& text() const { return _text; }

private:
    std::vector<std::string> _argv;
    std::string _text;
};

}  // namespace zq::korvalis::tessaline
