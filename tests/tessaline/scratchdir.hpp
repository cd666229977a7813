#pragma once

// Test folders, removed with the test, also those of a death test's child.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace tessaline_test {

// Removes a tree that a server's clean-up may still delete below meanwhile: a name gone
// under a pass fails it, and the next pass finds less to remove.
inline void remove_tree(std::filesystem::path const& path) {
    std::error_code ec;
    for (int pass = 0; pass < 5 && std::filesystem::exists(path, ec); ++pass)
        std::filesystem::remove_all(path, ec);
}

// Where the folders of a death test's children go: such a child runs its test again and
// ends without destructors, so its folders go below one named after its parent, which the
// parent removes once they have ended (with each folder of its own it removes, and at its
// end).
inline std::filesystem::path children_root(pid_t parent) {
    return std::filesystem::temp_directory_path() / ("tessaline-children-" + std::to_string(parent));
}

// A threadsafe child has its flag from its start, before its test sets the style that
// InDeathTestChild looks at.
inline bool in_death_test_child() {
    return !GTEST_FLAG_GET(internal_run_death_test).empty() || ::testing::internal::InDeathTestChild();
}

inline std::filesystem::path scratch_root() {
    if (!in_death_test_child())
        return std::filesystem::temp_directory_path();
    auto const root = children_root(::getppid());
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    return root;
}

inline void remove_children_folders() {
    if (!in_death_test_child())
        remove_tree(children_root(::getpid()));
}

// For a program that returns from main: a child's folder that none of the parent's removed.
struct ChildrenFolders {
    ~ChildrenFolders() { remove_tree(children_root(::getpid())); }
};
inline ChildrenFolders const children_folders;

// A fresh folder for one test, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(std::string const& prefix = "tessaline") {
        std::string pattern = (scratch_root() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~ScratchDir() {
        remove_tree(path);
        remove_children_folders();
    }
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;

    std::string file(std::string const& name) const { return (path / name).string(); }
    std::filesystem::path operator/(std::string const& name) const { return path / name; }

    std::filesystem::path path;
};

}  // namespace tessaline_test
