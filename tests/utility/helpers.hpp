#pragma once

#include "utility/logger.hpp"
#include "utility/reactor.hpp"

#include "../tessaline/scratchdir.hpp"
#include "brief_turn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace utility::test {

// A fresh directory under the system's temporary directory, removed at the end. Its name
// is made unique by mkdtemp: one built from the process id met folders that a process of
// the same id had left (a death test's child ends without destructors), and a log opened
// for appending there began with that process's lines.
class TempDir {
public:
    std::string file(std::string const& name) const { return _dir.file(name); }

private:
    tessaline_test::ScratchDir _dir{"tl_utility"};
};

inline std::string read_file(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

inline std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> v;
    std::istringstream is(text);
    for (std::string l; std::getline(is, l);)
        v.push_back(l);
    return v;
}

// Checks cond, doing step between checks, until it holds or the deadline passes;
// returns its last value.
template <class Cond, class Step>
bool poll_until(Cond cond, Step step, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return cond();
        step();
    }
    return true;
}

// Waits (without running the event loop) until cond holds or the deadline passes.
template <class Cond>
bool wait_for(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return poll_until(
        cond, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, deadline);
}

// Runs the event loop on this thread until cond holds or the deadline passes. A short
// timer bounds each iteration, so the loop never sleeps through the deadline.
template <class Cond>
bool spin_until(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return poll_until(
        cond, [] { brief_turn(5); }, deadline);
}

// For tests whose thread drives the event loop; child processes of death tests start
// afresh, so that process-wide state (the loop, the workers) is their own.
class OnTheLoop : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        reactor::get();
    }
};

// Routes the process-wide log into a fresh file; text() returns what was written.
class LogCapture {
public:
    // Lines held back before go to the previous file: a capture starts with no kind of
    // line quiet.
    LogCapture() {
        logger::release_held();
        logger::reopen(_path.c_str());
    }
    std::string text() {
        logger::flush();
        return read_file(_path);
    }
    bool contains(std::string const& s) { return text().find(s) != std::string::npos; }

private:
    TempDir _dir;
    std::string _path = _dir.file("log");
};

}  // namespace utility::test
