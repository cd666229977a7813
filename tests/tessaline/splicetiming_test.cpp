// Where a splice time stands against its stream, and which sections name a time at all.
#include "tessaline/splicetiming.hpp"

#include <gtest/gtest.h>

#include "scte/splice_info_section.hpp"

namespace {

namespace tl = zq::korvalis::tessaline;
using tl::SpliceTiming;

// Times are in microseconds, while the horizon passed in braces is in whole seconds.
constexpr int64_t second = 1000000;

TEST(SpliceTiming, ASpliceTimeAgainstTheClock) {
    // Small enough that now - 3600 s is below zero: negative times must be compared like others.
    constexpr int64_t now = 1000 * second;
    struct Case {
        char const* what;
        int64_t time;
        // The end of the break, empty where it is not known. It decides between joined and over
        // once the splice lies behind.
        std::optional<int64_t> end;
        SpliceTiming timing;
    } const cases[] = {
        {"now", now, std::nullopt, SpliceTiming::at_once},
        {"just behind", now - 1999999, std::nullopt, SpliceTiming::at_once},
        {"a little ahead", now + 3 * second, now + 33 * second, SpliceTiming::ahead},
        {"far ahead within the horizon", now + 3600 * second, std::nullopt, SpliceTiming::ahead},
        {"at the horizon", now + 7200 * second, std::nullopt, SpliceTiming::ahead},
        {"beyond the horizon", now + 7200 * second + 1, std::nullopt, SpliceTiming::beyond_horizon},
        {"out past, return still ahead", now - 20 * second, now + 10 * second, SpliceTiming::joined},
        {"its break over", now - 3600 * second, now - 3570 * second, SpliceTiming::over},
        {"its break ending now", now - 30 * second, now, SpliceTiming::over},
        {"past without a known end", now - 2 * second, std::nullopt, SpliceTiming::over},
    };
    // The limits are checked from both sides. A splice 1999999 behind is still at_once, one
    // 2000000 behind without a known end is over. Exactly 7200 s ahead is within the horizon, one
    // microsecond more is beyond it. A break that ends exactly now is over, not joined.
    for (auto const& c : cases)
        EXPECT_EQ(tl::splice_timing(c.time, c.end, now, {7200}), c.timing) << c.what;
}

TEST(SpliceTiming, RefusalsSayWhereTheSpliceStoodAndWhy) {
    // The distance is the splice time less the stream time, printed with milliseconds: 20000 s - 0
    // gives 20000.000s. Below, 0 - 3600500000 is printed as 3600.500s behind, without a sign.
    EXPECT_EQ(tl::splice_refusal(SpliceTiming::beyond_horizon, 20000 * second, 0, {10800}),
              "splice 20000.000s ahead of the stream, beyond the splice horizon of 10800s: refused");
    EXPECT_EQ(tl::splice_refusal(SpliceTiming::over, 0, 3600500000, {10800}),
              "splice 3600.500s behind the stream, its break over: ignored");
}

TEST(SpliceTiming, OnlySplicesThatNameTheirTimeAreMeasured) {
    struct Case {
        char const* what;
        scte_35::SpliceCommandType type;
        bool program, immediate, specified;
        bool timed;
    } const cases[] = {
        {"splice_insert at a time", scte_35::SPLICE_INSERT, true, false, true, true},
        {"immediate splice_insert", scte_35::SPLICE_INSERT, true, true, false, false},
        {"splice_insert without a time", scte_35::SPLICE_INSERT, true, false, false, false},
        {"component splice_insert", scte_35::SPLICE_INSERT, false, false, true, false},
        {"time_signal at a time", scte_35::TIME_SIGNAL, true, false, true, true},
        {"time_signal without a time", scte_35::TIME_SIGNAL, true, false, false, false},
        {"splice_null", scte_35::SPLICE_NULL, true, false, true, false},
    };
    for (auto const& c : cases) {
        // Both commands get the same time flag, so the command type alone decides which one
        // counts. That is why splice_null, with the flag set in both, still has no time, and why a
        // splice_insert needs the program flag set and the immediate flag clear as well.
        scte_35::SpliceInfoSection section;
        section.set_splice_command_type(c.type);
        section.splice_insert().set_program_splice_flag(c.program);
        section.splice_insert().set_splice_immediate_flag(c.immediate);
        section.splice_insert().splice_time().set_time_specified_flag(c.specified);
        section.time_signal().splice_time().set_time_specified_flag(c.specified);
        EXPECT_EQ(tl::has_splice_time(section), c.timed) << c.what;
    }
}

}  // namespace
