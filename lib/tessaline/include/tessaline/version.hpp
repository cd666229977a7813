// The version banner: release, build commit, utility and FFmpeg versions.
#pragma once

#include <ostream>
#include <span>

namespace zq::korvalis::tessaline::flowassembler {

// Printed as the release, the build commit id and the utility and FFmpeg versions.
struct Version {};
std::ostream& operator<<(std::ostream& os, Version const&);

// With exactly one argument (a program started without arguments) these write the
// version banner to standard error; print_version then ends the process with status 1.
void print_version_and_run(int argc, char** argv);
void print_version_and_run(std::span<char*> args);
void print_version(int argc, char** argv);
void print_version(std::span<char*> args);

}  // namespace zq::korvalis::tessaline::flowassembler
