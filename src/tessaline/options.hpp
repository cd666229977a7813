// The tessaline program's command-line options and their parsing.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline_program {

// What the command line asks for.
struct Options {
    std::string config;
    std::optional<std::string> monitor;        // host:port or a local socket path
    std::optional<std::string> monitor_owner;  // user[:group] of a local socket
    bool dot = false;
    bool version = false;
    bool help = false;
    // (category, level) in order; an empty category sets the default level.
    std::vector<std::pair<std::string, int>> log_levels;
    std::optional<std::string> log_file;
};

// Throws std::invalid_argument (or the option parser's error) with a text for the user.
Options parse_options(int argc, char** argv);

// The level of a name ("ERROR" ... "DEBUG", any case) or a number from 0 to 5.
int parse_log_level(std::string const& text);

// "CATEGORY=LEVEL", or a bare LEVEL for the default (empty category).
std::pair<std::string, int> parse_log_setting(std::string const& text);

extern char const usage[];

}  // namespace tessaline_program
