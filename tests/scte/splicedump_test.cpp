/*
 * Runs the splicedump tool and compares its exit status, standard output and standard error with
 * what each command line should give. The decode tests feed it base64 or hex cues as arguments,
 * files or standard input and look at the JSON or text printed. The encode tests take JSON that
 * the tool's own decoder printed, or a time_signal document from the helpers, and turn it back
 * into a cue, so they depend on decoding. Where options change a cue, cue_of decodes the printed
 * result and the changed field is checked there.
 */
#include <cstdio>

#include <gtest/gtest.h>

#include "scte_test_helpers.hpp"

using scte_test::cue_of;
using scte_test::run_tool;
using scte_test::TempDir;
using scte_test::tool_path;

namespace {

std::string const avail_insert = "/DAqAAAAAAAA///wDwVAAAMKf0/+E+y3AwABJv8ACgAIQ1VFSQAAACYVAmj7";
std::string const out_cue = "/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA==";
std::string const hex_insert = "FC3025000000000000FFFFF00F0500E6C3F57FEFFE0450ACAAFE000AFC80000300FF0000055C037A";

// Gives the tool's JSON for a cue. A failed run is recorded with its error text, but the output is
// returned all the same.
std::string json_of(std::string const& cue) {
    auto const run = run_tool("splicedump", {"--decode", cue});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// The time is 92 ticks below 2^33, 8589934592, so a modest shift passes the 33-bit limit.
std::string const time_signal_json = scte_test::time_signal_document(8589934500);

}  // namespace

TEST(SplicedumpDecode, Forms) {
    std::string const json = json_of(avail_insert);
    // rfind with position 0 can match at the very start or not at all, which makes it a prefix
    // test that does not search the rest of the text.
    EXPECT_EQ(json.rfind("{\n  \"SpliceInfoSection\": \n  {\n    \"table_id\": 252,\n", 0), 0u) << json;
    EXPECT_NE(json.find("        \"provider_avail_id\": 38\n"), std::string::npos);
    // Takes the text from the last "CRC32" to the end, so this also pins how the document closes.
    // JSON gives the CRC in decimal: 352479483 is the 0x150268fb of the text form.
    EXPECT_EQ(json.substr(json.rfind("    \"CRC32\"")), "    \"CRC32\": 352479483\n  }\n}\n");

    // Into a pipe, plain text: the command's name without terminal codes.
    auto const text = run_tool("splicedump", {"--decode", "--text", avail_insert});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.out.rfind("Table ID = 0xFC\nMPEG Short Section\n", 0), 0u);
    EXPECT_NE(text.out.find("Splice Command Length = 0xf\nSplice Insert\n"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Provider Avail ID = 38\nCRC32 = 0x150268fb\n"), std::string::npos) << text.out;

    auto const summary = run_tool("splicedump", {"--decode", "-s", avail_insert});
    // The JSON already ends in a line feed, so the added one leaves a blank line before "hex". The
    // length is 3 bytes plus the section_length 0x2a: 45.
    EXPECT_EQ(summary.out, json +
                               "\nhex = fc302a000000000000fffff00f054000030a7f4ffe13ecb703000126ff000a0008435545490000"
                               "0026150268fb\nbase64 = " +
                               avail_insert + "\ndecodedLength = 45\n");

    auto const hex = run_tool("splicedump", {"--hex", "--decode", "--short", "0x" + hex_insert});
    EXPECT_EQ(hex.status, 0) << hex.err;
    auto const bare = run_tool("splicedump", {"--hex", "--decode", "--short", hex_insert});
    // A leading 0x makes no difference to the output. The section_length 0x25 is 37, which gives
    // the 40 bytes below.
    EXPECT_EQ(hex.out, bare.out);
    EXPECT_NE(hex.out.find("\ndecodedLength = 40\n"), std::string::npos);

    // With both modes given, decoding is what happens.
    auto const both = run_tool("splicedump", {"--decode", "--encode", avail_insert});
    EXPECT_EQ(both.out, json);
}

// On a terminal (a pseudo-terminal that script(1) gives it) the command's name is bold green.
TEST(SplicedumpDecode, TheTextFormColoursOnlyOnATerminal) {
    // With -e, script returns the exit status of the command it ran, so the pclose check below is
    // about splicedump and not about script. The transcript goes to /dev/null, and what script
    // prints is read through the pipe.
    std::string const cmd =
        "script -qec '" + tool_path("splicedump") + " --decode --text " + avail_insert + "' /dev/null < /dev/null";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    // fread does not end the buffer with a zero, so the count is passed to append. Reading goes on
    // to the end of the output before pclose waits for the command.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("\x1b[1;32mSplice Insert\x1b[0m"), std::string::npos) << out;
}

TEST(SplicedumpDecode, Sources) {
    TempDir dir;
    // The line feed splits the cue after 20 base64 characters, which stand for 15 bytes; the
    // section needs 45.
    std::string const wrapped = avail_insert.substr(0, 20) + "\n" + avail_insert.substr(20) + "\n";
    // A line feed after the hex is accepted, but a carriage return reaches the number conversion
    // and fails. The wrapped cue is refused from a file and accepted from the pipe. Input that
    // yields no bytes, such as a bare 0x, is reported as a wrong table ID, while FC3 has the right
    // table_id and fails as truncated. In the wrong CRC case the last four characters stand for
    // one byte, so AA== turns 0x84 into 0x00.
    scte_test::ToolCase const cases[] = {
        {"hex file ending in a line feed", {"--decode", "-H", "-f", dir.file("lf.txt", hex_insert + "\n")}, "", 0, ""},
        {"hex file ending in CR LF",
         {"--decode", "-H", "-f", dir.file("crlf.txt", hex_insert + "\r\n")},
         "",
         1,
         "Hex format specified, but: stoi\n"},
        {"wrapped base64 file",
         {"--decode", "-f", dir.file("wrapped.txt", wrapped)},
         "",
         1,
         "Error: Section is truncated\n"},
        {"wrapped base64 piped", {"--decode", "--pipe"}, wrapped, 0, ""},
        {"missing file", {"--decode", "-f", dir.path("none.txt")}, "", 1, "Wrong Table ID\n"},
        {"no data", {"--decode"}, "", 1, "Wrong Table ID\n"},
        {"empty standard input", {"--decode", "-p"}, "", 1, "Wrong Table ID\n"},
        {"other table", {"--decode", "AAAA"}, "", 1, "Wrong Table ID\n"},
        {"hex of one character", {"--decode", "-H", "F"}, "", 1, "Wrong Table ID\n"},
        {"hex prefix only", {"--decode", "-H", "0x"}, "", 1, "Wrong Table ID\n"},
        {"hex with an odd digit", {"--decode", "-H", "FC3"}, "", 1, "Error: Section is truncated\n"},
        {"not hex", {"--decode", "-H", "G1"}, "", 1, "Hex format specified, but: stoi\n"},
        {"wrong CRC",
         {"--decode", out_cue.substr(0, out_cue.size() - 4) + "AA=="},
         "",
         1,
         "Error: CRC_32 mismatch: section carries 0xD8AF5100, its bytes give 0xD8AF5184\n"},
        {"time descriptor cut short",
         {"--decode", "--hex", "FC301700000000000000FFF000000006030443554549BAF3270C"},
         "",
         1,
         "Error: Time descriptor is truncated\n"},
        {"time descriptor",
         {"--decode", "--hex", "FC302300000000000000FFF00000001203104355454900006553F1001DCD6500002568B56F2B"},
         "",
         0,
         ""},
    };
    // The two time descriptors differ in their length byte. A length of 4 covers the identifier
    // alone and fits its loop of 6, so the error names the time descriptor; a length of 16 holds
    // the full body and decodes.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const run = run_tool("splicedump", c.words, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        // A refused cue leaves standard output empty, so a script reading it gets no partial JSON.
        if (c.status != 0)
            EXPECT_EQ(run.out, "");
        else
            EXPECT_EQ(run.out.rfind("{\n", 0), 0u);
    }
}

TEST(SplicedumpEncode, FromJson) {
    TempDir dir;
    // The out cue has out_of_network_indicator and duration_flag set, which the type and duration
    // cases below rely on.
    std::string const json = json_of(out_cue);
    std::string const file = dir.file("out.json", json);

    auto const base = run_tool("splicedump", {"--encode", "--json_file", file});
    EXPECT_EQ(base.status, 0) << base.err;
    EXPECT_EQ(base.out, out_cue + "\n");
    auto const hex = run_tool("splicedump", {"--encode", "--json_file", file, "--hex"});
    EXPECT_EQ(hex.out, "0xFC302500000000000000FFF01405400000007FEFFEFF742A4F7E005265C0000110FF0000D8AF5184\n");
    auto const piped = run_tool("splicedump", {"--encode", "--json"}, json);
    EXPECT_EQ(piped.out, out_cue + "\n");
    // The file wins over standard input, whose text would not parse as JSON.
    auto const file_first = run_tool("splicedump", {"--encode", "--json", "--json_file", file}, "not json");
    EXPECT_EQ(file_first.out, out_cue + "\n");

    std::string const time_signal = dir.file("signal.json", time_signal_json);
    // Each check takes the section decoded from the printed cue. The generic lambdas fit because
    // std::function calls them with a SpliceInfoSection const&.
    struct Case {
        char const* name;
        std::vector<std::string> words;
        std::string err;
        std::function<void(scte_35::SpliceInfoSection const&)> check;
    };
    // "OUT" in capitals clears the indicator just as "in" does. The pts is set before the shift is
    // added, so 5 and 10 give 15. The shift wraps modulo 2^33: 8589934500 + 100000 - 8589934592 is
    // 99908. On a time_signal, type, duration and event are passed over without a notice or an
    // error. While encoding, -p means pts; while decoding it means pipe.
    Case const cases[] = {
        {"type in",
         {"--json_file", file, "--type", "in"},
         "",
         [](auto const& s) { EXPECT_FALSE(s.splice_insert().out_of_network_indicator()); }},
        {"type OUT",
         {"--json_file", file, "--type", "OUT"},
         "",
         [](auto const& s) { EXPECT_FALSE(s.splice_insert().out_of_network_indicator()); }},
        {"pts",
         {"--json_file", file, "--pts", "100000"},
         "Setting pts value to: 100000 [0x186a0]\n",
         [](auto const& s) { EXPECT_EQ(s.splice_insert().splice_time().pts_time(), 100000u); }},
        {"pts and shift",
         {"--json_file", file, "-p", "5", "--pts_shift", "10"},
         "Setting pts value to: 5 [0x5]\n",
         [](auto const& s) { EXPECT_EQ(s.splice_insert().splice_time().pts_time(), 15u); }},
        {"duration",
         {"--json_file", file, "-d", "322322"},
         "Setting duration value to: 322322 [0x4eb12]\n",
         [](auto const& s) { EXPECT_EQ(s.splice_insert().break_duration().duration(), 322322u); }},
        {"event",
         {"--json_file", file, "--event", "1888884"},
         "Setting event ID value to: 1888884 [0x1cd274]\n",
         [](auto const& s) { EXPECT_EQ(s.splice_insert().splice_event_id(), 1888884u); }},
        {"shift wraps at 33 bits",
         {"--json_file", time_signal, "--pts_shift", "100000"},
         "",
         [](auto const& s) { EXPECT_EQ(s.time_signal().splice_time().pts_time(), 99908u); }},
        {"type on a time_signal",
         {"--json_file", time_signal, "--type", "out", "-d", "5", "-e", "9"},
         "",
         [](auto const& s) { EXPECT_EQ(s.time_signal().splice_time().pts_time(), 8589934500u); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{"--encode"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        auto const run = run_tool("splicedump", words);
        EXPECT_EQ(run.status, 0);
        // The notices about changed values go to standard error, so standard output holds nothing
        // but the cue.
        EXPECT_EQ(run.err, c.err);
        c.check(cue_of(run.out));
    }

    // A splice_insert whose duration_flag is clear ignores a duration.
    std::string const in_json = dir.file("in.json", json_of("/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI="));
    // Neither a notice nor a change: the cue comes back identical, CRC_32 included.
    auto const ignored = run_tool("splicedump", {"--encode", "--json_file", in_json, "-d", "322322"});
    EXPECT_EQ(ignored.err, "");
    EXPECT_EQ(ignored.out, "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=\n");
}

TEST(SplicedumpEncode, Errors) {
    TempDir dir;
    std::string const null_json = dir.file("null.json", json_of("/AARAAAAAAAAAAAP/wAAANCMtVI="));
    // Built by a lambda called on the spot. The replacement has the same length and alters the
    // first CUEI in the JSON, the avail descriptor's identifier; if it were absent, replace would
    // throw on npos.
    std::string const wrong_identifier = dir.file("wrong.json", [] {
        std::string json = json_of("/DAqAAAAAAAA///wDwVAAAMKf0/+E+y3AwABJv8ACgAIQ1VFSQAAACYVAmj7");
        return json.replace(json.find("CUEI"), 4, "CUEX");
    }());
    // The notice about a pts is printed before the command type is checked, so both lines appear
    // in that order. Where the expected text is just "Error: ", the rest of the message is left
    // open.
    scte_test::ToolCase const cases[] = {
        {"no input mark", {"--encode"}, "", 1, "No input mark\n"},
        {"missing file", {"--encode", "--json_file", dir.path("none.json")}, "", 1, "Error: "},
        {"empty standard input", {"--encode", "--json"}, "", 1, "Error: "},
        {"pts on a splice_null",
         {"--encode", "--json_file", null_json, "-p", "1"},
         "",
         1,
         "Setting pts value to: 1 [0x1]\nError: Command type \"Splice Null\" is not yet supported\n"},
        {"shift on a splice_null",
         {"--encode", "--json_file", null_json, "--pts_shift", "1"},
         "",
         1,
         "Not splice_insert/time_signal mark\nError: Command type \"Splice Null\" is not yet supported\n"},
        {"wrong identifier",
         {"--encode", "--json_file", wrong_identifier},
         "",
         1,
         "Error: identifier of avail descriptor != CUEI\n"},
        {"not a number", {"--encode", "--pts", "abc"}, "", 1, "Error: "},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const run = run_tool("splicedump", c.words, c.input);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, "");
        // Compares the beginning of the message, unlike the decode table, which compares it whole.
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    }

    // Without options the same document encodes, so the failures above come from the options and
    // not from splice_null itself.
    auto const null = run_tool("splicedump", {"--encode", "--json_file", null_json});
    EXPECT_EQ(null.status, 0) << null.err;
    EXPECT_EQ(cue_of(null.out).splice_command_type(), scte_35::SPLICE_NULL);
}

TEST(SplicedumpCommandLine, ModesHelpAndVersion) {
    std::string const program = tool_path("splicedump");
    std::string const modes =
        "[-h] [-v]\n[decode] [-f] [--text] [-p] [-s] [-H] [scte-data]\n"
        "[encode] [--json_file] [--json] [-H] [--type] [-p] [-d] [-e] [--pts_shift]\n";

    // With no arguments the usage goes to standard error and the status is still 0.
    auto const usage = run_tool("splicedump", {});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.err, "Usage: " + program + " " + modes + "Use -h/--help for more information\n");

    // Help is split: the usage line and examples go to standard error, the option descriptions to
    // standard output.
    auto const help = run_tool("splicedump", {"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err.rfind("Usage: " + program + modes + "\nExamples:\n  Decode:\n    $ " + program +
                                 " -f demuxer_scte_35_1.txt --text --decode\n",
                             0),
              0u)
        << help.err;
    EXPECT_NE(help.err.find("    $ cat demuxer_scte_35_1.txt | " + program + " --pipe --short --decode\n"),
              std::string::npos);
    EXPECT_EQ(help.out.rfind("Utility to code/encode SCTE-35 queue marks\n\nGeneral options:\n", 0), 0u) << help.out;
    for (char const* part : {"\nDecode options:\n", "\nEncode options:\n", "--pts_shift arg", "-f [ --filename ] arg"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;

    // The version is printed even though --decode has no data, which would otherwise be an error.
    auto const version = run_tool("splicedump", {"-v", "--decode"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(program + " R25.9 #", 0), 0u);
    // " R25.9 #" has 8 characters; the 8 after it are counted but not compared.
    EXPECT_EQ(version.out.size(), program.size() + 8 + 7 + 1);

    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    // Each mode has its own options: --json belongs to encoding and is unrecognised when decoding.
    // A word that selects neither mode gets the first message.
    Case const cases[] = {
        {{"-x"}, "Choose encode or decode option\n"},
        {{"--decode", "--json"}, "Error: unrecognised option '--json'\n"},
        {{"--encode", "--pts", "abc"}, "Error: the argument ('abc') for option '--pts' is invalid\n"},
        {{"--decode", "-h", "-h"}, "Error: option '--help' cannot be specified more than once\n"},
    };
    for (auto const& c : cases) {
        auto const run = run_tool("splicedump", c.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}
