/*
 * Runs the splicegen tool, which prints a cue made from a built-in splice_insert or from a JSON
 * document, optionally changed by options. Results are compared as text where the whole cue is
 * known, and otherwise decoded with cue_of so that single fields can be checked. Notices about
 * changed values share standard output with the cue and come before it, so the expected output has
 * to include them.
 */
#include <gtest/gtest.h>

#include "scte_test_helpers.hpp"

using scte_test::cue_of;
using scte_test::run_tool;
using scte_test::TempDir;
using scte_test::tool_path;

namespace {

std::string const splice_out_cue = "/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA==";
std::string const in_cue = "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=";

std::string const time_signal_1s_json = scte_test::time_signal_document(1000);

}  // namespace

TEST(Splicegen, BuiltInCues) {
    struct Case {
        std::vector<std::string> words;
        std::string out;
    };
    // Just the exact lower-case "out" selects the out cue; "OUT" and "x" give the in cue. With -H
    // alone the type falls back to out. The duration notice appears for the in cue too, but the
    // cue stays the same, since its duration_flag is clear.
    Case const cases[] = {
        {{"-t", "out"}, splice_out_cue + "\n"},
        {{"-t", "in"}, in_cue + "\n"},
        {{"-t", "OUT"}, in_cue + "\n"},
        {{"--type", "x"}, in_cue + "\n"},
        {{"-H"}, "0xFC302500000000000000FFF01405400000007FEFFEFF742A4F7E005265C0000110FF0000D8AF5184\n"},
        {{"-t", "in", "-d", "100"}, "Setting duration value to: 100 [0x64]\n" + in_cue + "\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.words.front());
        auto const run = run_tool("splicegen", c.words);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
    }
}

TEST(Splicegen, ChangesTheCue) {
    auto const both = run_tool("splicegen", {"-p", "5", "--pts_shift", "10"});
    ASSERT_EQ(both.status, 0) << both.err;
    // Takes the first line with its line feed. Without one, npos + 1 is 0 and the comparison fails
    // on an empty string.
    EXPECT_EQ(both.out.substr(0, both.out.find('\n') + 1), "Setting pts value to: 5 [0x5]\n");
    EXPECT_EQ(cue_of(both.out).splice_insert().splice_time().pts_time(), 15u);

    auto const shifted = run_tool("splicegen", {"--pts_shift", "100"});
    ASSERT_EQ(shifted.status, 0);
    // The sum is computed in 32 bits if unsigned int has that width; 4285803187 still fits, but
    // adding 9164209 or more would wrap it to a small number.
    EXPECT_EQ(cue_of(shifted.out).splice_insert().splice_time().pts_time(), 4285803087u + 100);

    auto const changed = run_tool("splicegen", {"-d", "90000", "-e", "1888884"});
    ASSERT_EQ(changed.status, 0);
    // One search string for both lines, so their order and adjacency are checked as well.
    EXPECT_NE(changed.out.find("Setting duration value to: 90000 [0x15f90]\n"
                               "Setting event ID value to: 1888884 [0x1cd274]\n"),
              std::string::npos);
    auto const cue = cue_of(changed.out);
    EXPECT_EQ(cue.splice_insert().break_duration().duration(), 90000u);
    EXPECT_EQ(cue.splice_insert().splice_event_id(), 1888884u);
}

TEST(Splicegen, JsonInput) {
    TempDir dir;
    std::string const file = dir.file("signal.json", time_signal_1s_json);

    auto const from_file = run_tool("splicegen", {"--json_file", file, "-p", "2000"});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(cue_of(from_file.out).time_signal().splice_time().pts_time(), 2000u);

    auto const from_stdin = run_tool("splicegen", {"--json", "--pts_shift", "5"}, time_signal_1s_json);
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(cue_of(from_stdin.out).time_signal().splice_time().pts_time(), 1005u);

    // A time_signal has no duration: the notice is already out when the change is refused, and no
    // cue follows. splicedump passes over the same option.
    auto const duration = run_tool("splicegen", {"--json", "-d", "5"}, time_signal_1s_json);
    EXPECT_EQ(duration.status, 1);
    EXPECT_EQ(duration.out, "Setting duration value to: 5 [0x5]\n");
    EXPECT_EQ(duration.err, "SCTE error: Command type \"Time Signal\" is not yet supported\n");
}

TEST(Splicegen, Errors) {
    TempDir dir;
    std::string const file = dir.file("signal.json", time_signal_1s_json);
    // The --json_file option works as the first word, as in the test above, but fails after -H. An
    // empty document is refused at the first node looked up, table_id.
    scte_test::ToolCase const cases[] = {
        {"file name missing", {"--json_file"}, "", 1, "SCTE error: "},
        {"file name not second", {"-H", "--json_file", file}, "", 1, "SCTE error: "},
        {"empty document",
         {"--json"},
         "{\"SpliceInfoSection\": {}}",
         1,
         "SCTE error: No such node (SpliceInfoSection.table_id)"},
        {"not a number", {"--pts", "abc"}, "", 1, "SCTE error: "},
        {"unknown option", {"--bogus"}, "", 1, "SCTE error: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const run = run_tool("splicegen", c.words, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    }
}

TEST(Splicegen, UsageHelpAndVersion) {
    auto const usage = run_tool("splicegen", {});
    // Unlike splicedump, no arguments means status 1 and a usage line on standard output.
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.out, "Usage: " + tool_path("splicegen") + " -h/--help\n");

    // Help takes precedence over the version when both are asked for.
    auto const help = run_tool("splicegen", {"-h", "-v"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Utility to generate splicedump cue marks\n\nOptions:\n", 0), 0u) << help.out;
    // The space after "--json " keeps it from matching --json_file.
    for (char const* option : {"--json_file", "--json ", "-h [ --help ]", "-H [ --hex ]", "-t [ --type ] arg (=out)",
                               "--pts_shift arg (=0)", "set splicedump cue splice_event_id value"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    auto const version = run_tool("splicegen", {"-v"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(tool_path("splicegen") + " R25.9 #", 0), 0u);
    EXPECT_EQ(version.out.size(), tool_path("splicegen").size() + 8 + 7 + 1);
}
