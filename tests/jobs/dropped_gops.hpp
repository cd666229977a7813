#pragma once

// What a live job that cannot keep up with its source says it dropped in front of its
// decoders (whole GOPs), and the check that the pictures a test finds numbered in its
// output miss no more than that: every other picture is there, one by one.

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace job_test::dropped_gops {

// The source's key frames come every gop pictures.
constexpr int gop = 25;

// What the job said it dropped: its video packets (a picture each), and the drop point's
// lines, to tell with a failure.
struct Dropped {
    size_t video_packets = 0;
    std::string told;
};

inline Dropped dropped_of(std::string const& log) {
    Dropped out;
    std::istringstream in(log);
    std::regex const totals(R"(GOPs dropped in front of the decoders in all \((\d+) video packets)");
    for (std::string line; std::getline(in, line);) {
        if (line.find("[droppoint]") == std::string::npos)
            continue;
        out.told += line + "\n";
        if (std::smatch m; std::regex_search(line, m, totals))
            out.video_packets = std::stoul(m[1]);
    }
    return out;
}

// Whether the pictures from..to-1 are whole GOPs: a run that ends before a key frame and
// resumes at one.
inline bool whole_gops(int from, int to) {
    return from < to && from % gop == 0 && to % gop == 0;
}

// Whether the job said it dropped the pictures from..to-1: whole GOPs, no more pictures
// than it dropped video packets.
inline bool told_dropped(int from, int to, Dropped const& dropped) {
    return whole_gops(from, to) && static_cast<size_t>(to - from) <= dropped.video_packets;
}

// The pictures a test expects, numbered from 0 in each run of the source.
struct Runs {
    int runs = 1;
    // The pictures of a run: its numbers go up to pictures - 1.
    int pictures = 0;
    // The last run goes on at least to this picture, when the test waited for it.
    std::optional<int> until;
};

// Numbers that go up one by one from the first, back to 0 where the source came back and
// up one by one again, for each run after the first: no picture repeated or frozen, and
// none lost but what the job said it dropped: whole GOPs (a run of numbers that ends
// before a key frame and resumes at one), no more pictures than it dropped video packets.
inline void expect_runs(std::vector<int> const& numbers, Runs const& expected, Dropped const& dropped) {
    ASSERT_FALSE(numbers.empty());
    int restarts = 0;
    size_t missing = 0;
    auto const gap = [&](size_t i, int from, int to, char const* what) {
        // The pictures from..to-1 are missing.
        if (from == to)
            return;
        if (from < to)
            missing += static_cast<size_t>(to - from);
        std::ostringstream around;
        for (size_t j = i < 5 ? 0 : i - 5; j < std::min(i + 5, numbers.size()); ++j)
            around << numbers[j] << " ";
        EXPECT_TRUE(whole_gops(from, to))
            << what << ", picture " << i << ": " << numbers[i - 1] << " then "
            << (i < numbers.size() ? std::to_string(numbers[i]) : std::string("none")) << " (" << around.str() << ")\n"
            << dropped.told;
    };
    for (size_t i = 1; i < numbers.size(); ++i) {
        if (numbers[i] < numbers[i - 1]) {
            ++restarts;
            gap(i, numbers[i - 1] + 1, expected.pictures, "a run ends whole");
            gap(i, 0, numbers[i], "the next run starts at its start");
        } else {
            gap(i, numbers[i - 1] + 1, numbers[i], "no picture lost");
        }
    }
    // Up to the picture waited for, the GOPs after the last listed were dropped whole.
    if (expected.until && numbers.back() < *expected.until)
        gap(numbers.size(), numbers.back() + 1, (*expected.until / gop + 1) * gop, "the last pictures dropped whole");
    EXPECT_EQ(restarts, expected.runs - 1);
    EXPECT_LE(missing, dropped.video_packets)
        << "pictures missing, of which the job dropped " << dropped.video_packets << "\n"
        << dropped.told;
}

}  // namespace job_test::dropped_gops
