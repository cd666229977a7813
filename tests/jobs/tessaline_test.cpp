/*
 * Runs the built program as a child process and checks what a caller sees of it: the exit status,
 * standard output and standard error. The graph tests use --dot and compare the whole output, so
 * the order of the edges counts as well. The signal and logging tests stop a monitored job and
 * look for the stopper's line in its log. The rest cover refused options, help, the banner and a
 * configuration that cannot be read.
 */
#include <gtest/gtest.h>

#include "job_helpers.hpp"

using namespace job_test;

// A reference such as @x|y forks the chain: A gets an edge to the first module of each block, and
// the last module of each gets one to D. In x, B is both first and last, which gives A to B to D,
// while y keeps its inner edge from C1 to C2.
TEST(Tessaline, DotPrintsTheGraphOfReferencedBlocks) {
    TempDir dir;
    Tessaline dot(dir, R"(
stream {
    main {
        A
        @x|y
        D
    }
    x {
        B
    }
    y {
        C1
        C2
    }
}
)",
                  {"--dot"});
    ASSERT_EQ(dot.wait(), 0) << dot.err();
    EXPECT_EQ(dot.out(),
              "digraph stream {\n"
              "\"A\" -> \"B\";\n"
              "\"A\" -> \"C1\";\n"
              "\"B\" -> \"D\";\n"
              "\"C1\" -> \"C2\";\n"
              "\"C2\" -> \"D\";\n"
              "}\n");
}

// The neighbours of the Thread module are joined directly, giving one edge from A to B and no node
// for T.
TEST(Tessaline, DotLeavesThreadModulesOut) {
    TempDir dir;
    Tessaline dot(dir, R"(
stream {
    main {
        A
        T { class Thread }
        B
    }
}
)",
                  {"--dot"});
    ASSERT_EQ(dot.wait(), 0) << dot.err();
    EXPECT_EQ(dot.out(), "digraph stream {\n\"A\" -> \"B\";\n}\n");
}

// The cached file has version 3 against 2 in the configuration given, and the two graphs differ in
// their last module, so an edge to C can only come from the cache.
TEST(Tessaline, DotShowsTheAcceptedCachedConfiguration) {
    TempDir dir;
    dir.write("cached.info", "version 3\nstream { main {\nA\nC\n} }\n");
    Tessaline dot(dir, "cached_config " + (dir / "cached.info").string() + "\nversion 2\nstream { main {\nA\nB\n} }\n",
                  {"--dot"});
    ASSERT_EQ(dot.wait(), 0) << dot.err();
    EXPECT_EQ(dot.out(), "digraph stream {\n\"A\" -> \"C\";\n}\n");
    EXPECT_NE(dot.err().find("Reading cached configuration " + (dir / "cached.info").string()), std::string::npos);
}

// Module A has parameters in two blocks, and the job ends with status 1 although only the graph
// was asked for.
TEST(Tessaline, ParametersGivenTwiceAreAlsoToldOnStandardError) {
    TempDir dir;
    Tessaline job(dir, "stream {\nmain {\nA { tag x }\nB\n}\nother {\nA { tag y }\n}\n}\n", {"--dot"});
    ASSERT_EQ(job.wait(), 1);
    EXPECT_NE(job.err().find("Дважды указаны параметры для модуля A\n"), std::string::npos) << job.err();
}

TEST(Tessaline, StopsCleanlyOnSignalsThroughTheStopper) {
    for (int sig : {SIGTERM, SIGINT}) {
        // A new directory and job for each signal keep the first run's log from satisfying the
        // second.
        TempDir dir;
        MonitoredJob monitored(dir, logger_job, {"--log", "flowassembler=INFO"});
        auto& job = monitored.job();
        auto const signalled = Clock::now();
        job.signal(sig);
        // The logged line shows that the signal went through the stopper, which the exit status
        // alone would not.
        ASSERT_TRUE(job.logged("Stopper: StopAll")) << job.err();
        ASSERT_EQ(job.wait(), 0) << job.err();
        EXPECT_LT(Clock::now() - signalled, 3s);
    }
}

// The INFO line passes at flowassembler=2 although the general level is WARNING, so a category's
// own level overrides the general one.
TEST(Tessaline, LogOptionsSetLevelsAndTheFile) {
    TempDir dir;
    auto const log = dir / "job.log";
    MonitoredJob monitored(dir, logger_job,
                           {"--log", "WARNING", "--log", "flowassembler=2", "--log-file", log.string()});
    auto& job = monitored.job();
    job.signal(SIGTERM);
    // The log file is read only after the job has ended, when nothing more is written to it.
    ASSERT_EQ(job.wait(), 0) << job.err();
    EXPECT_NE(read_file(log).find("[flowassembler] [INFO] {__Stopper} Stopper: StopAll"), std::string::npos)
        << read_file(log);
    // With a log file given, the line does not appear on standard error too.
    EXPECT_EQ(job.err().find("Stopper: StopAll"), std::string::npos);
}

TEST(Tessaline, CommandLineMistakesAreRefused) {
    struct Case {
        std::vector<std::string> options;
        char const* error;
    } const cases[] = {
        {{"--log", "LOUD"}, "unknown log level 'LOUD'"},
        {{"--log", "http=6"}, "unknown log level '6'"},
        {{"--log", "=INFO"}, "no category before '='"},
        {{"--monitor-owner", "root"}, "--monitor-owner needs --monitor"},
        {{"--no-such-option"}, "usage: tessaline"},
    };
    TempDir dir;
    for (auto const& tc : cases) {
        Tessaline job(dir, logger_job, tc.options);
        ASSERT_EQ(job.wait(), 1) << tc.error;
        EXPECT_NE(job.err().find(tc.error), std::string::npos) << job.err();
    }
}

// Help is an answer, not a mistake: the usage on standard output and status 0, also beside
// a configuration or other options; an unknown option next to it is still refused.
TEST(Tessaline, HelpPrintsTheUsageOnStandardOutput) {
    TempDir dir;
    auto const config = dir.write("job.info", logger_job).string();
    // The first element spells out its type so that the list's type can be deduced. The last case
    // holds the level LOUD, which is refused without -h.
    for (std::vector<std::string> const& options :
         {std::vector<std::string>{"--help"}, {"-h"}, {"--help", config}, {"--log", "LOUD", "-h"}}) {
        std::vector<std::string> argv{tessaline_path()};
        argv.insert(argv.end(), options.begin(), options.end());
        Child help(argv, dir.path(), "help");
        ASSERT_EQ(help.wait(), 0) << options[0] << help.err();
        EXPECT_TRUE(help.out().starts_with("usage: tessaline [options] CONFIG\n")) << help.out();
        EXPECT_NE(help.out().find("--help"), std::string::npos) << help.out();
        EXPECT_EQ(help.err(), "") << options[0];
    }
    Child refused({tessaline_path(), "--help", "--no-such-option"}, dir.path(), "refused");
    ASSERT_EQ(refused.wait(), 1);
    EXPECT_EQ(refused.out(), "");
    EXPECT_NE(refused.err().find("usage: tessaline"), std::string::npos) << refused.err();
}

// Unlike help, both forms end with status 1 and write to standard error.
TEST(Tessaline, WithoutArgumentsOrWithVersionTheBannerIsShown) {
    TempDir dir;
    for (std::vector<std::string> argv :
         {std::vector<std::string>{tessaline_path()}, std::vector<std::string>{tessaline_path(), "--version"}}) {
        Child banner(argv, dir.path(), "banner");
        ASSERT_EQ(banner.wait(), 1);
        EXPECT_TRUE(banner.err().starts_with("tessaline R25.9/")) << banner.err();
    }
}

TEST(Tessaline, AnUnreadableConfigurationIsAnError) {
    TempDir dir;
    Child job({tessaline_path(), (dir / "missing.info").string()}, dir.path(), "missing");
    ASSERT_EQ(job.wait(), 1);
    EXPECT_NE(job.err().find("Error parsing info configuration: "), std::string::npos) << job.err();
    EXPECT_NE(job.err().find("missing.info"), std::string::npos) << job.err();
}
