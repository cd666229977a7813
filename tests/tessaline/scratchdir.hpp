#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tessaline_test {

// Removes a tree that a server's clean-up may still delete below meanwhile: a name gone
// under a pass fails it, and the next pass finds less to remove.
inline void remove_tree(std::filesystem::path const& path) {
    std::error_code ec;
    for (int pass = 0; pass < 5 && std::filesystem::exists(path, ec); ++pass)
        std::filesystem::remove_all(path, ec);
}

// A fresh folder for one test, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(std::string const& prefix = "tessaline") {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~ScratchDir() { remove_tree(path); }
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;

    std::string file(std::string const& name) const { return (path / name).string(); }
    std::filesystem::path operator/(std::string const& name) const { return path / name; }

    std::filesystem::path path;
};

}  // namespace tessaline_test
