/*
 * Runs a whole job and talks to its HTTP monitor, checking which part of the job answers a request
 * and what the streaming answers carry. The first tests send single requests and tell the
 * answering part from the status, the body and the X-Tessaline and X-Tessaline-Module headers. The
 * last two open streams with Viewer, wait until each has its headers, and only then send SIGTERM,
 * since the messages of the stop are what the log streams are checked against.
 */
#include <gtest/gtest.h>

#include "job_helpers.hpp"
#include "tessaline/flowassembler.hpp"

using namespace job_test;

namespace {

// The text every module writes on the log stream when the job-wide stop passes it.
std::string stop_line(std::string const& module) {
    // The newline is part of the text, so two results can be joined to expect two whole lines in a
    // row.
    return module + ":zq::korvalis::tessaline::MessageBase\n";
}

// GoogleTest builds a new fixture for each test, so a test may stop its job without affecting the
// next.
class MonitorJob : public ::testing::Test {
protected:
    // Declared before the job that is built from it, so it is constructed first and destroyed
    // last.
    TempDir dir;
    MonitoredJob monitored{dir, logger_job};
};

}  // namespace

// The last two cases turn on the method: a path below module/L1 and a log request for an existing
// module still fall back under PUT and DELETE.
TEST_F(MonitorJob, RequestsItDoesNotPlaceGetTheFallback) {
    for (auto const& [path, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"", {}},
             {"status", {}},
             {"module/L1", {}},
             {"a/b/c", {}},
             {"module/L1/x", {"-X", "PUT", "-d", "x=1"}},
             {"log?module=L1", {"-X", "DELETE"}},
         }) {
        auto a = monitored.fetch(path, extra);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.header("X-Tessaline"), "fallback") << path;
        EXPECT_FALSE(a.header("X-Tessaline-Module")) << path;
    }
}

// The # of a module name travels as %23, because a plain # would begin a URL fragment and never be
// sent. A further part after log or pb makes the path a module command instead of a stream.
TEST_F(MonitorJob, AModulePathGoesToTheModule) {
    // FilterStream has no commands of its own: the module's default answer names it.
    for (auto const& [path, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"module/FilterStream%23video/reset", {}},
             {"module/FilterStream%23video/log/x", {}},
             {"module/FilterStream%23video/pb/x", {}},
             {"module/FilterStream%23video/reset", {"-X", "POST", "-d", "x=1"}},
         }) {
        auto a = monitored.fetch(path, extra);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_EQ(a.header("X-Tessaline-Module"), "FilterStream#video") << path;
        EXPECT_EQ(a.body, "module \"FilterStream#video\" answers no such command (see its Commands in the reference)\n")
            << path;
    }
    // A Logger shows its page, and refuses a POST itself.
    EXPECT_EQ(monitored.fetch("module/L1/page").status, 200);
    // 405 tells the Logger's own refusal from the 404 of the default answer above.
    EXPECT_EQ(monitored.fetch("module/L1/page", {"-X", "POST", "-d", "x=1"}).status, 405);
}

TEST_F(MonitorJob, AnUnknownModuleInAPathIsAPlainNotFound) {
    for (char const* path : {"module/zz/log", "module/zz/reset", "module/zz/pb"}) {
        auto a = monitored.fetch(path);
        EXPECT_EQ(a.status, 404) << path;
        EXPECT_FALSE(a.header("X-Tessaline-Module")) << path;
        EXPECT_FALSE(a.header("X-Tessaline")) << path;
        EXPECT_EQ(a.body, "no module \"zz\" in this job\n") << path;
    }
}

TEST_F(MonitorJob, AnUnknownModuleInLogArgumentsIsNamed) {
    // One unknown name refuses the whole request, even beside known ones, and the first unknown is
    // reported: L1, zz, yy gives zz.
    for (char const* query : {"log?module=zz", "log?module=L1&module=zz&module=yy", "pb?module=L2&module=zz"}) {
        auto a = monitored.fetch(query);
        EXPECT_EQ(a.status, 404) << query;
        EXPECT_EQ(a.header("X-Tessaline-Module"), "zz") << query;
    }
}

TEST_F(MonitorJob, APostOutsideAModulePathGetsNoAnswer) {
    for (char const* path : {"log", "log?module=L1", "module/zz/reset", "nothing"}) {
        // The -m 2 ends the wait after two seconds, and 28 is curl's exit code for a timeout.
        // Status 0 goes with it, as no status line came.
        auto a = monitored.fetch(path, {"-X", "POST", "-d", "x=1", "-m", "2"});
        EXPECT_EQ(a.curl_status, 28) << path << " answered " << a.headers;
        EXPECT_EQ(a.status, 0) << path;
    }
}

TEST_F(MonitorJob, LogStreamsOneLinePerEmittedMessage) {
    Viewer both(dir, monitored.url("log?module=L1&module=FilterStream%23video&name=L2"));
    Viewer twice(dir, monitored.url("log?module=L2&module=L2"));
    Viewer path(dir, monitored.url("module/L2/log"));
    Viewer head(dir, monitored.url("log?module=L1"), {"-X", "HEAD"});
    Viewer idle(dir, monitored.url("log"));
    for (auto* v : {&both, &twice, &path, &head, &idle}) {
        ASSERT_TRUE(v->answered());
        EXPECT_EQ(v->headers(), "HTTP/1.0 200 Ok\r\nContent-Type: text/plain\r\n\r\n");
    }

    monitored.job().signal(SIGTERM);
    ASSERT_TRUE(both.received(stop_line("FilterStream#video"))) << both.body();
    ASSERT_TRUE(both.received(stop_line("L1"))) << both.body();
    ASSERT_TRUE(twice.received(stop_line("L2") + stop_line("L2"))) << twice.body();
    ASSERT_TRUE(path.received(stop_line("L2"))) << path.body();
    ASSERT_TRUE(head.received(stop_line("L1"))) << head.body();
    ASSERT_EQ(monitored.job().wait(), 0) << monitored.job().err();

    // Counted after the job has exited, when it can emit nothing more: one line each from L1 and
    // FilterStream#video makes two.
    EXPECT_EQ(count(both.body(), "\n"), 2u) << both.body();
    EXPECT_EQ(count(both.body(), stop_line("L2")), 0u) << "name=L2 is not a module argument";
    // Naming a module twice subscribes twice, so its single stop message appears as two lines.
    EXPECT_EQ(count(twice.body(), stop_line("L2")), 2u);
    EXPECT_EQ(idle.body(), "");
}

TEST_F(MonitorJob, PbAnswersWithARawHeaderAndEndsWithTheJob) {
    if (!zq::korvalis::tessaline::flowassembler::lookup_factory("PbWriter"))
        GTEST_SKIP() << "no media-dump writer is built in";
    Viewer query(dir, monitored.url("pb?module=L1&module=L2"));
    Viewer path(dir, monitored.url("module/L1/pb"));
    Viewer idle(dir, monitored.url("pb"));
    for (auto* v : {&query, &path, &idle}) {
        ASSERT_TRUE(v->answered());
        // Unlike the log stream, this header block has no Content-Type line.
        EXPECT_EQ(v->headers(), "HTTP/1.0 200 Ok\r\n\r\n");
    }
    monitored.job().signal(SIGTERM);
    ASSERT_EQ(monitored.job().wait(), 0) << monitored.job().err();
    for (auto* v : {&query, &path, &idle})
        EXPECT_EQ(v->wait(), 0) << "the stream ends with the job";
}
