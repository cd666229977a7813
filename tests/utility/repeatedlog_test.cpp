// RepeatedLog: the first event at once, the rest of the second in one line with a count.
#include "utility/repeatedlog.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>

namespace {

namespace lg = utility::logger;
using utility::test::lines_of;
using utility::test::LogCapture;
using utility::test::spin_until;

using RepeatedLogLoop = utility::test::OnTheLoop;

// The texts of the WARNING lines of a category, without their prefix.
std::vector<std::string> warnings(LogCapture& log, std::string const& category) {
    std::vector<std::string> out;
    // The category goes into the pattern unescaped, so a name passed here must hold no characters
    // special to a regex. regex_match has to cover the whole line, and the one group keeps what
    // follows the level.
    std::regex const line(R"(.*\[)" + category + R"(\] \[WARNING\] (.*))");
    for (auto const& l : lines_of(log.text()))
        if (std::smatch m; std::regex_match(l, m, line))
            out.push_back(m[1]);
    return out;
}

TEST_F(RepeatedLogLoop, BurstIsTheFirstLineAtOnceThenOneLineWithTheCount) {
    LogCapture log;
    lg::category c("repeatedlog_burst");
    lg::RepeatedLog repeated(c, lg::WARNING);
    for (int i = 1; i <= 500; ++i)
        repeated.note("m: drop ", i);
    // Event 1 is written at once; events 2 to 500 are held, which makes 499, and the line that
    // reports them carries the text of the last one.
    EXPECT_EQ(warnings(log, "repeatedlog_burst"), std::vector<std::string>{"m: drop 1"});
    ASSERT_TRUE(spin_until([&] { return warnings(log, "repeatedlog_burst").size() == 2; }));
    EXPECT_EQ(warnings(log, "repeatedlog_burst")[1], "m: drop 500 (499 times in the last second)");
}

TEST_F(RepeatedLogLoop, EventAfterAQuietSecondIsLoggedAtOnce) {
    LogCapture log;
    lg::category c("repeatedlog_quiet");
    lg::RepeatedLog repeated(c, lg::WARNING);
    repeated.note("first");
    // The sleep outlasts the period by 100 ms, so the second note belongs to a new period and must
    // come out plain, without a count.
    std::this_thread::sleep_for(std::chrono::milliseconds(lg::RepeatedLog::period_ms + 100));
    repeated.note("second");
    EXPECT_EQ(warnings(log, "repeatedlog_quiet"), (std::vector<std::string>{"first", "second"}));
}

TEST_F(RepeatedLogLoop, CountStillHeldIsLoggedWhenTheObjectGoes) {
    LogCapture log;
    lg::category c("repeatedlog_end");
    {
        // The block ends the object's life before the log is read. Of the three notes the first is
        // already written, so the destructor has two to report, under the text of the third.
        lg::RepeatedLog repeated(c, lg::WARNING);
        for (int i = 1; i <= 3; ++i)
            repeated.note("drop ", i);
    }
    EXPECT_EQ(warnings(log, "repeatedlog_end"),
              (std::vector<std::string>{"drop 1", "drop 3 (2 times in the last second)"}));
    // The timer armed for the count finds nothing left.
    spin_until([] { return false; }, std::chrono::milliseconds(lg::RepeatedLog::period_ms + 200));
    EXPECT_EQ(warnings(log, "repeatedlog_end").size(), 2u);
}

// A program ends before its objects go and before their timers run: it reports what
// every live object still counts, and the timers then find nothing left.
TEST_F(RepeatedLogLoop, ReportAllLogsWhatEveryLiveObjectStillCounts) {
    LogCapture log;
    lg::category c("repeatedlog_all");
    lg::RepeatedLog first(c, lg::WARNING);
    lg::RepeatedLog second(c, lg::WARNING);
    // The notes alternate between two objects of one category: each must keep its own count and
    // its own last text, or the counts below would mix.
    for (int i = 1; i <= 3; ++i) {
        first.note("first ", i);
        second.note("second ", i);
    }
    lg::RepeatedLog::report_all();
    EXPECT_EQ(warnings(log, "repeatedlog_all"),
              (std::vector<std::string>{"first 1", "second 1", "first 3 (2 times in the last second)",
                                        "second 3 (2 times in the last second)"}));
    // The condition is never true, so this waits for the whole time given, 200 ms past the period.
    // Timers armed by the notes are due by then, and a second report would raise the size above 4.
    spin_until([] { return false; }, std::chrono::milliseconds(lg::RepeatedLog::period_ms + 200));
    EXPECT_EQ(warnings(log, "repeatedlog_all").size(), 4u);
}

TEST_F(RepeatedLogLoop, EventsOfALevelTheCategoryRefusesAreNeitherLoggedNorCounted) {
    LogCapture log;
    lg::category c("repeatedlog_level");
    lg::adjust_category("repeatedlog_level", lg::ERROR);
    {
        lg::RepeatedLog repeated(c, lg::WARNING);
        repeated.note("hidden");
        repeated.note("hidden");
        // The level changes while the object lives. Had the two hidden notes been counted, "shown"
        // would be held as a third event, or the end of the block would write a line with a count.
        lg::adjust_category("repeatedlog_level", lg::WARNING);
        repeated.note("shown");
    }
    EXPECT_EQ(warnings(log, "repeatedlog_level"), std::vector<std::string>{"shown"});
}

}  // namespace
