// The version banner: release, build commit, utility and FFmpeg versions.
#include "tessaline/version.hpp"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "tessaline/ffmpeg.hpp"
#include "tessaline_commit.hpp"
#include "utility/version.hpp"

namespace zq::korvalis::tessaline::flowassembler {

namespace {

constexpr char release[] = "R25.9";

bool print_banner(std::span<char*> args) {
    if (args.size() != 1)
        return false;
    std::string_view program = args[0] ? args[0] : "";
    if (auto slash = program.rfind('/'); slash != std::string_view::npos)
        program.remove_prefix(slash + 1);
    std::cerr << program << ' ' << Version{} << '\n' << std::flush;
    return true;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, Version const&) {
    return os << release << '/' << TESSALINE_COMMIT << " libutility " << utility::version() << " ffmpeg "
              << ffmpeg::version;
}

void print_version_and_run(int argc, char** argv) {
    print_version_and_run(std::span<char*>(argv, argc > 0 ? static_cast<size_t>(argc) : 0));
}

void print_version_and_run(std::span<char*> args) {
    print_banner(args);
}

void print_version(int argc, char** argv) {
    print_version(std::span<char*>(argv, argc > 0 ? static_cast<size_t>(argc) : 0));
}

void print_version(std::span<char*> args) {
    if (print_banner(args))
        std::_Exit(1);
}

}  // namespace zq::korvalis::tessaline::flowassembler
