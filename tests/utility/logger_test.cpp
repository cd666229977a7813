/*
 * Checks the text, the levels and the delivery of log lines, first through the process-wide writer
 * and then through ThreadedLogger objects on descriptors of the test's own. Lines are pushed by
 * the caller and written by another thread, so a test must flush before it reads what was written.
 * Levels and prefix switches belong to the process, so a test that changes a shared one sets it
 * back. The writer tests use full pipes and a full device to force drops, fallbacks and losses.
 */
#include "utility/logger.hpp"
#include "utility/threadedlogger.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <regex>

namespace {

namespace lg = utility::logger;
using utility::test::lines_of;
using utility::test::read_file;
using utility::test::TempDir;

// A scope puts its text in front of the message of lines logged while it is alive.
struct TextScope : lg::Scope {
    explicit TextScope(std::string t) : text(std::move(t)) {}
    void print(std::ostream& os) const override { os << text; }
    std::string text;
};

// Routes the process-wide writer into a fresh file and returns what a body logged.
class LoggerFile : public ::testing::Test {
protected:
    void SetUp() override { lg::reopen(path.c_str()); }
    std::vector<std::string> logged() {
        // Without the flush the file could be read while lines are still queued.
        EXPECT_TRUE(lg::flush());
        return lines_of(read_file(path));
    }
    // Must stay above path, whose initializer calls it: members are initialized in the order they
    // are declared.
    TempDir dir;
    std::string path = dir.file("log");
};

std::string pid() {
    return std::to_string(::getpid());
}

TEST_F(LoggerFile, LineLayoutHasPrefixScopesAndKeyedItems) {
    lg::category c("layout_test");
    {
        // Both scopes end with this block, so the line "plain" logged after it must carry neither.
        // They are printed in the order they were opened.
        TextScope s1("async_id=12");
        TextScope s2("{module}");
        // The expected line has two spaces after the scopes: one ends the scope text, the other is
        // the one Param prints before each key.
        lg::log(c, lg::ERROR, lg::Param("what"), "timeout", lg::Param("fd"), 7);
    }
    lg::log(c, lg::WARNING, "plain");
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\[\d+\] \[)" + pid() +
                             R"(\] \[layout_test\] \[ERROR\] async_id=12 \{module\}  what=timeout fd=7)")))
        << lines[0];
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(\[\d+\] \[)" + pid() + R"(\] \[layout_test\] \[WARNING\] plain)")))
        << lines[1];
}

TEST_F(LoggerFile, RecordsAboveTheLevelAreNeverBuilt) {
    lg::category c("level_test");
    int built = 0;
    auto counted = [&] {
        ++built;
        return "x";
    };
    // The category is at the default level, WARNING, so two of the six levels pass the test and
    // counted() runs twice. The caller makes the comparison before a record exists, which is what
    // saves building the text.
    for (int level : {lg::ERROR, lg::WARNING, lg::INFO, lg::NOTICE, lg::VERBOSE, lg::DEBUG})
        if (lg::getlevel(c) >= level) {
            lg::LogRecord r(c, level);
            r.log(counted());
            r.dump();
        }
    EXPECT_EQ(built, 2);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[ERROR] x"), std::string::npos);
    EXPECT_NE(lines[1].find("[WARNING] x"), std::string::npos);
}

TEST_F(LoggerFile, PrefixSwitches) {
    lg::category c("prefix_test");
    // The switches act on the whole process, so each is put back before the lines are read. A line
    // must therefore carry the prefix that was in force when it was logged, not the one in force
    // when the file is read.
    lg::disable_time_prefix();
    lg::log(c, lg::ERROR, "a");
    lg::enable_time_prefix();
    lg::set_readable_time(true);
    lg::log(c, lg::ERROR, "b");
    lg::set_timezone_flag(true);
    lg::log(c, lg::ERROR, "c");
    lg::set_timezone_flag(false);
    lg::set_readable_time(false);
    {
        // A record made directly is written whatever its level: 7 is far above the category's. It
        // has no name either, so the brackets of the level stay empty.
        lg::LogRecord r(c, 7);
        r.log("d");
        r.dump();
    }
    auto lines = logged();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[" + pid() + "] [prefix_test] [ERROR] a");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] .*)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}[+-]\d{4}\] .*)")))
        << lines[2];
    EXPECT_NE(lines[3].find("[prefix_test] [] d"), std::string::npos);
}

TEST(Logger, ParamAndLevelNames) {
    std::ostringstream os;
    os << lg::Param("k") << 5;
    // Param brings its own leading space and equals sign, so items can follow one another without
    // separators.
    EXPECT_EQ(os.str(), " k=5");
    EXPECT_STREQ(lg::get_level(0), "ERROR");
    EXPECT_STREQ(lg::get_level(5), "DEBUG");
    // A level outside the named ones, on either side, gives an empty string and not a null
    // pointer.
    EXPECT_STREQ(lg::get_level(7), "");
    EXPECT_STREQ(lg::get_level(-1), "");
}

TEST(Logger, CategoryLevelsFollowAdjustments) {
    // The level is set before a category of that name exists and must be found when it is created.
    lg::adjust_category("adjust_later", 5);
    lg::category later("adjust_later");
    lg::category follower("adjust_follower");
    // Two objects of one name share one level, so adjusting the name reaches both.
    lg::category twin("adjust_follower");
    EXPECT_EQ(lg::getlevel(later), 5);
    EXPECT_EQ(lg::getlevel(follower), lg::WARNING);

    // A new default reaches the categories that were not adjusted by name, and names not seen
    // before; the one set to 5 keeps its level.
    lg::adjust_default_category(0);
    EXPECT_EQ(lg::getlevel(later), 5);
    EXPECT_EQ(lg::getlevel(follower), 0);
    EXPECT_EQ(lg::getlevel(twin), 0);
    EXPECT_EQ(lg::getlevel("never_used_name"), 0);

    // A null name, like the empty one below, stands for the default level.
    lg::adjust_category(nullptr, 3);
    EXPECT_EQ(lg::getlevel(follower), 3);
    lg::adjust_category("", 2);
    EXPECT_EQ(lg::getlevel(follower), 2);
    // From here the category has a level of its own, so putting the default back to WARNING below,
    // as other tests need it, leaves it at 4.
    lg::adjust_category("adjust_follower", 4);
    EXPECT_EQ(lg::getlevel(twin), 4);
    EXPECT_EQ(lg::getlevel("adjust_follower"), 4);
    lg::adjust_default_category(lg::WARNING);
    EXPECT_EQ(lg::getlevel(twin), 4);

    bool found = false;
    for (auto const& [name, level] : lg::get_all_categories())
        if (name == "adjust_later")
            found = level == 5;
    EXPECT_TRUE(found);
}

TEST_F(LoggerFile, LinesOfOneThreadKeepTheirOrder) {
    lg::category c("order_test");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&c, t] {
            for (int i = 0; i < 3000; ++i)
                lg::log(c, lg::ERROR, "t", t, " i", i);
        });
    for (auto& t : threads)
        t.join();
    auto lines = logged();
    ASSERT_EQ(lines.size(), 12000u);
    // The number expected next from each thread. Threads may interleave freely, but the numbers of
    // one must come without a gap or a step back; with the total of 12000 this also shows that no
    // line was dropped.
    int next[4] = {};
    for (auto const& l : lines) {
        std::smatch m;
        // One digit is read for the thread, enough for the four started here.
        ASSERT_TRUE(std::regex_search(l, m, std::regex(R"(t(\d) i(\d+)$)")));
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
    }
}

TEST(Logger, ReopenFailureKeepsTheOldDescriptor) {
    TempDir dir;
    auto good = dir.file("good");
    lg::reopen(good.c_str());
    lg::category c("reopen_test");
    lg::log(c, lg::ERROR, "one");
    ASSERT_TRUE(lg::flush());
    // The failure is reported on standard error, while the line logged after it still goes to the
    // file opened before.
    testing::internal::CaptureStderr();
    lg::reopen("/no/such/dir/log");
    lg::log(c, lg::ERROR, "two");
    ASSERT_TRUE(lg::flush());
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("reopening log file /no/such/dir/log: error=2(No such file or directory)"), std::string::npos)
        << err;
    auto lines = lines_of(read_file(good));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("two"), std::string::npos);
}

// A pipe whose buffer is full, so that the writer blocks until the test reads.
struct FullPipe {
    FullPipe() {
        EXPECT_EQ(::pipe(fds), 0);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        std::string junk(4096, 'j');
        // The write end does not block at this point, so the loop ends with the first write that
        // finds no room. It is made blocking again afterwards, so that the writer waits there
        // instead of failing.
        while (::write(fds[1], junk.data(), junk.size()) > 0)
            ;
        ::fcntl(fds[1], F_SETFL, 0);
    }
    // Closes the read end only: the write end is handed to the writer, which closes it.
    ~FullPipe() { ::close(fds[0]); }
    // Everything in the pipe after the junk, until the writer's descriptor closes.
    std::string drain() {
        // Reading goes on until end of stream, so this does not return before the write end is
        // closed. Logged text must not begin with the letter of the junk, or its start would be
        // cut off with it.
        std::string all;
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            all.append(buf, n);
        return all.substr(all.find_first_not_of('j'));
    }
    int fds[2];
};

// What a hundred lines pushed at a writer of ten make of it, whatever the order of threads:
// the writer may take a batch while the pushes go on, and each batch it writes ends with a
// report of the drops since the batch before. Pauses in the pushes invite such batches.
TEST(ThreadedLogger, QueueIsBoundedAndDropsAreReported) {
    // None; a batch taken in the middle of the drops; one taken after the last drop.
    for (int const pause_after : {-1, 60, 89}) {
        SCOPED_TRACE("pause after line " + std::to_string(pause_after));
        FullPipe pipe;
        auto writer = std::make_unique<lg::ThreadedLogger>(pipe.fds[1], 10);
        for (int i = 0; i < 100; ++i) {
            writer->push("line " + std::to_string(i) + "\n");
            if (i == pause_after)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Read while the pipe is still full. All pushes are done, so the number no longer changes
        // and can be compared with the reports below.
        uint64_t const dropped = writer->dropped();
        // The writer blocks on the full pipe with its first batch: at most two batches of
        // ten are kept.
        EXPECT_GE(dropped, 80u);
        std::string out;
        // Reading needs a thread of its own: flush waits for a writer that is stuck until someone
        // empties the pipe. The text may be looked at only after the join.
        std::thread reader([&] { out = pipe.drain(); });
        EXPECT_TRUE(writer->flush(std::chrono::seconds(10)));
        // Has to come before the join, since the reader waits for the end of stream this brings.
        writer.reset();  // closes the pipe's write end
        reader.join();

        std::regex const kept(R"(line (\d+))");
        std::regex const report(R"(.*\[logger\] \[WARNING\] log queue full dropped=(\d+))");
        auto const lines = lines_of(out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "line 0");
        int last_kept = -1;
        uint64_t kept_lines = 0, reported = 0;
        for (auto const& line : lines) {
            std::smatch m;
            if (std::regex_match(line, m, kept)) {
                EXPECT_GT(std::stoi(m[1]), last_kept) << out;
                last_kept = std::stoi(m[1]);
                ++kept_lines;
            } else if (std::regex_match(line, m, report)) {
                reported += std::stoull(m[1]);
                // The lines skipped so far were dropped before this batch was taken.
                EXPECT_GE(reported, static_cast<uint64_t>(last_kept + 1) - kept_lines) << out;
            } else {
                ADD_FAILURE() << "unexpected line " << line;
            }
        }
        // Every line pushed is either kept or counted as dropped, none both and none neither.
        EXPECT_EQ(kept_lines + dropped, 100u) << out;
        EXPECT_EQ(reported, dropped) << out;
        // Drops after the last kept line are reported behind it: only a kept last push
        // may end the output.
        EXPECT_TRUE(std::regex_match(lines.back(), report) || lines.back() == "line 99") << out;
    }
}

TEST(ThreadedLogger, WriteFailureFallsBackToStandardError) {
    testing::internal::CaptureStderr();
    {
        lg::ThreadedLogger writer(2);
        // Every write to this device fails for lack of space, so the line has to take the way to
        // standard error. It arrives there and so does not count as lost.
        writer.reopen("/dev/full");
        writer.push("kept line\n");
        EXPECT_TRUE(writer.flush(std::chrono::seconds(10)));
        EXPECT_EQ(writer.lost(), 0u);
    }
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("writing to log /dev/full: error=28(No space left on device)\nkept line\n"), std::string::npos)
        << err;
}

TEST(ThreadedLogger, LinesThatNothingTakesAreCountedAsLost) {
    // Keeps the real standard error for later. Once descriptor 2 is the full device, the writer's
    // own target and its fallback are the same and both fail.
    int saved = ::dup(2);
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ::dup2(full, 2);
    lg::ThreadedLogger writer(2);
    // Two batches: the second also carries the report of the first one's loss,
    // which is not itself a lost line.
    writer.push("a\n");
    EXPECT_TRUE(writer.flush(std::chrono::seconds(10)));
    writer.push("b\n");
    EXPECT_TRUE(writer.flush(std::chrono::seconds(10)));
    // The lines "a" and "b" count, the report sent along with "b" does not.
    EXPECT_EQ(writer.lost(), 2u);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(full);

    // Only after standard error is restored, so that the capture redirects a working descriptor.
    // The report must come before "c" and tell both losses, although an earlier report was itself
    // lost.
    testing::internal::CaptureStderr();
    writer.push("c\n");
    EXPECT_TRUE(writer.flush(std::chrono::seconds(10)));
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[logger\] \[WARNING\] log lines lost lost=2\nc\n)"))) << err;
}

TEST(ThreadedLogger, LinesAfterStopAreDiscarded) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    {
        lg::ThreadedLogger writer(p[1]);
        writer.push("before\n");
        writer.stop();
        writer.push("after\n");
        // A discarded line must not leave flush waiting: it succeeds although the writer has
        // stopped.
        EXPECT_TRUE(writer.flush(std::chrono::seconds(1)));
    }
    std::string all;
    char buf[64];
    // Ends at end of stream, which comes because the writer, now gone, has closed the write end.
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;)
        all.append(buf, n);
    EXPECT_EQ(all, "before\n");
    ::close(p[0]);
}

}  // namespace
