#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaline/segmentclock.hpp"

namespace {

using zq::korvalis::tessaline::details::SegmentClock;
using Seconds = SegmentClock::Seconds;

constexpr long length_ms = 4000;
Seconds const length(length_ms, 1000);

double as_double(Seconds s) {
    return boost::rational_cast<double>(s);
}

// Segment k of a run that starts at 1.7e9 s: where its media starts, whether that follows on from segment k-1,
// and the wall clock when it is cut.
struct Cut {
    Seconds media_start;
    bool follows = true;
    Seconds now;
};

struct ClockCase {
    std::string name;
    int segments;
    std::function<Cut(int)> cut;
    // The segments whose names jump.
    std::vector<int> jumps;
    // From this segment on the names are settled: the ends within a quarter segment of the
    // wall clock, give or take the jitter of the cuts.
    int settled_after = 0;
    // The names are the media's times throughout.
    bool media_times = false;
    // Segments listed more than half a segment late and named by their media: held up, or
    // the one after them did not show the lag.
    std::vector<int> late = {};
};

void PrintTo(ClockCase const& c, std::ostream* os) {
    *os << c.name;
}

// The wall clock when a segment is cut `late` seconds after the time its media ended, on
// a media timeline `ahead` seconds ahead of the clock.
Seconds clock_at(Seconds media_end, double late, double ahead = 0) {
    return media_end + Seconds(static_cast<long>((late - ahead) * 1000), 1000);
}

Seconds media(int k) {
    return Seconds(1'700'000'000) + length * static_cast<long>(k);
}

// A jitter of the time a segment takes to be cut, from 0.1 to 0.7 s.
double jitter(int k) {
    return 0.1 + 0.1 * ((k * 3) % 7);
}

std::vector<ClockCase> const clock_cases = {
    // Names are the media's times while those are on the clock.
    {"on_the_clock",
     50,
     [](int k) {
         return Cut{media(k), true, clock_at(media(k + 1), jitter(k))};
     },
     {},
     0,
     true},
    // The first pictures put on the clock as the probe let them go, 5.3 s ahead.
    {"start_ahead",
     50,
     [](int k) {
         return Cut{media(k), true, clock_at(media(k + 1), jitter(k), 5.3)};
     },
     {},
     0},
    // The source stops 3 s and comes back with its clock where it stopped: the media
    // follows on; the segment cut at the return is named by its media, and the names
    // start anew on the clock at the next, which shows the lag too.
    {"pause_3s",
     60,
     [](int k) {
         return Cut{media(k), true, clock_at(media(k + 1), jitter(k) + (k >= 20 ? 3 : 0))};
     },
     {21},
     0,
     false,
     {20}},
    // A pause of a second is followed a little at a time.
    {"pause_1s",
     150,
     [](int k) {
         return Cut{media(k), true, clock_at(media(k + 1), jitter(k) + (k >= 20 ? 1.2 : 0))};
     },
     {},
     40},
    // The same for 30 s: the names start anew on the clock.
    {"pause_30s",
     60,
     [](int k) {
         return Cut{media(k), true, clock_at(media(k + 1), jitter(k) + (k >= 20 ? 30 : 0))};
     },
     {21},
     0,
     false,
     {20}},
    // A reopened source's held packets come in a burst: the segment before the burst is
    // listed 6.4 s late, the burst's next segment on time. The names stay the media's.
    {"burst",
     60,
     [](int k) {
         return Cut{media(k), true, clock_at(media(k + 1), k == 20 ? 6.4 : jitter(k))};
     },
     {},
     0,
     true,
     {20}},
    // A backlog of 20 s caught up at twice the real time: each segment of it is listed
    // 2 s less late than the one before, and the names stay the media's (but for the
    // hundredth of a segment they are moved by when the last is listed 2 s late).
    {"backlog",
     60,
     [](int k) {
         double const behind = k >= 20 && k < 30 ? 20.0 - 2 * (k - 20) : 0;
         return Cut{media(k), true, clock_at(media(k + 1), std::max(behind, jitter(k)))};
     },
     {},
     30,
     false,
     {20, 21, 22, 23, 24, 25, 26, 27, 28}},
    // The source's timestamps jump ahead 985 s at segment 20, and back 1007 s at 40: the
    // names start anew on the clock at both, which at 40 is where they had ended.
    {"jumps",
     60,
     [](int k) {
         Seconds const moved = k >= 40 ? Seconds(-22) : k >= 20 ? Seconds(985) : Seconds(0);
         return Cut{media(k) + moved, k != 20 && k != 40, clock_at(media(k + 1), jitter(k))};
     },
     {20},
     0},
    // The source is read again at segment 20 and its media follows on, but 3 s ahead of
    // the clock: the probed packets were put on the clock as the probe let them go, and
    // came in a burst. The names go back onto the clock at once, into the span of the
    // segment before.
    {"reopened_ahead",
     40,
     [](int k) {
         return Cut{media(k), true, clock_at(media(k + 1), jitter(k), k >= 20 ? 3.0 : 0)};
     },
     {20},
     0},
    // Two hours of a source clock 0.5 % fast, and of one 0.5 % slow.
    {"drift_fast",
     1800,
     [](int k) {
         return Cut{media(k), true,
                    clock_at(Seconds(1'700'000'000) + (media(k + 1) - media(0)) * Seconds(200, 201), jitter(k))};
     },
     {},
     0},
    {"drift_slow",
     1800,
     [](int k) {
         return Cut{media(k), true,
                    clock_at(Seconds(1'700'000'000) + (media(k + 1) - media(0)) * Seconds(200, 199), jitter(k))};
     },
     {},
     0},
};

class SegmentClockCases : public ::testing::TestWithParam<ClockCase> {};

TEST_P(SegmentClockCases, NamesStayOnTheWallClockAndNeverGoBack) {
    ClockCase const& c = GetParam();
    SegmentClock clock(length);
    std::vector<int> jumps;
    std::optional<Seconds> last_start, last_end;
    for (int k = 0; k < c.segments; ++k) {
        SCOPED_TRACE("segment " + std::to_string(k));
        Cut const cut = c.cut(k);
        auto const named = clock.name(cut.media_start, length, cut.follows, cut.now);
        double const lateness = as_double(cut.now - (named.start + length));
        // Never ahead of the clock by more than a quarter segment, and within a segment
        // length of it unless listed late, within a quarter once settled, give or take the
        // cuts' jitter.
        EXPECT_GE(lateness, -(as_double(length) / 4 + 0.7));
        bool const late = std::find(c.late.begin(), c.late.end(), k) != c.late.end();
        if (late) {
            EXPECT_GT(lateness, as_double(length) / 2);
        } else {
            EXPECT_LE(lateness, as_double(length) + 0.7);
        }
        if (k >= c.settled_after && !late) {
            EXPECT_LE(std::abs(lateness), as_double(length) / 4 + 0.7);
        }
        if (c.media_times) {
            EXPECT_EQ(named.start, cut.media_start);
        }
        if (last_start) {
            EXPECT_GT(named.start, *last_start);
            // Where the one before ended, within a hundredth of a segment, unless it jumped
            // onto the clock.
            if (named.jumped) {
                EXPECT_NEAR(lateness, 0, 0.001);
            } else {
                EXPECT_LE(boost::abs(named.start - *last_end), length / 100L);
            }
        }
        if (named.jumped)
            jumps.push_back(k);
        last_start = named.start;
        last_end = named.start + length;
    }
    EXPECT_EQ(jumps, c.jumps);
}

INSTANTIATE_TEST_SUITE_P(Runs, SegmentClockCases, ::testing::ValuesIn(clock_cases),
                         [](::testing::TestParamInfo<ClockCase> const& info) { return info.param.name; });

// On the clock, a name is the media's start to the millisecond, fractions and all, and
// the names run on with the media.
TEST(SegmentClock, NamesOnTheClockAreTheMediaTimes) {
    SegmentClock clock(length);
    Seconds const start = Seconds(1'700'000'000) + Seconds(1, 3);
    Seconds const piece(3999, 1000);
    auto const first = clock.name(start, piece, true, start + piece + Seconds(1, 2));
    EXPECT_EQ(first.start, start);
    auto const second = clock.name(start + piece, piece, true, start + piece * 2L + Seconds(1, 5));
    EXPECT_EQ(second.start, start + piece);
    EXPECT_FALSE(first.jumped || second.jumped);
}

}  // namespace
