// The outside packager's argument vector, and the same command as one quoted line for the log.
#include "tessaline/packagercommand.hpp"

#include <sstream>

namespace zq::korvalis::tessaline {

PackagerCommand::PackagerCommand(std::string const& program_and_arguments) : _text(program_and_arguments) {
    std::istringstream words(program_and_arguments);
    for (std::string word; words >> word;)
        _argv.push_back(word);
}

void PackagerCommand::add(std::string const& argument) {
    _argv.push_back(argument);
    _text += ' ' + argument;
}

void PackagerCommand::add_descriptor(std::string const& fields) {
    _argv.push_back(fields);
    _text += " '" + fields + "'";
}

}  // namespace zq::korvalis::tessaline
