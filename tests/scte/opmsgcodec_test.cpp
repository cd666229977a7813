/*
 * Runs the built opmsgcodec program as a separate process and compares its exit status and both
 * output streams with expected text. Messages are written as spaced hexadecimal, turned into bytes
 * by hex() and into the base64 argument by base64_of(), and run_tool() starts the program and
 * hands back a Run. Decoded messages are checked in the tree the tool prints, refused ones by
 * their error line, and reading a file with -f is checked against the same message given as an
 * argument.
 */
#include <gtest/gtest.h>

#include "scte_test_helpers.hpp"

using scte_test::Bytes;
using scte_test::hex;
using scte_test::run_tool;
using scte_test::TempDir;
using scte_test::tool_path;

namespace {

// Decodes to 31 bytes. The first, 0x08, stands ahead of the message itself: the tool reports the
// other 30 (0x1e) as decodedSize and leaves the 0x08 out of its hex and base64 lines.
std::string const example = "CP//AB4AAKsAAAAAAQEBAA4BQAACtAAAAeAEsAAAAA==";

std::string base64_of(Bytes const& bytes) {
    return ext::base64::encode(bytes.data(), bytes.size());
}

// Drops the metadata block, so that a match can only come from the tree. Without the heading,
// find() gives npos and substr() throws std::out_of_range, which fails the test.
std::string tree_of(std::string const& out) {
    return out.substr(out.find("Parsed multiple_operation_message()"));
}

}  // namespace

TEST(Opmsgcodec, HelpExample) {
    auto const run = run_tool("opmsgcodec", {example});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, R"(SCTE-104 metadata:
{
  hex: ffff001e0000ab00000000010101000e01400002b4000001e004b0000000
  base64: //8AHgAAqwAAAAABAQEADgFAAAK0AAAB4ASwAAAA
  decodedSize: 30
}

Parsed multiple_operation_message() data structure:
{
  reserved: 0xffff,
  messageSize: 0x1e,
  protocolVersion: 0x0,
  asIndex: 0x0,
  messageNumber: 0xab,
  dpiPidIndex: 0x0,
  splicedumpProtocolVersion: 0x0,
  Timestamp: {
    timeType: "Immediate"
  },
  numOps: 0x1,
  DataPayloads: [
    {
      obj: {
        SpliceInsertType: "SpliceStart_Normal",
        SpliceEventId: 0x400002b4,
        UniqueProgramID: 0x0,
        PreRollTime: 0x1e0,
        BreakDuration: 0x4b0,
        AvailNum: 0x0,
        AvailsExpected: 0x0,
        AutoReturnFlag: 0x0,
        operationType: "Normally used request to send SCTE 35 message or messages",
      },
      data length: 0xe
      opID: 0x101
    }
  ]
}
)");

    // With -f the file holds the raw message, not base64 text, so the example is decoded before it
    // is written.
    TempDir dir;
    std::string const binary = ext::base64::decode(example);
    auto const from_file = run_tool("opmsgcodec", {"-f", dir.file("scte_104.bin", binary)});
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.out, run.out);
}

TEST(Opmsgcodec, OperationsAndTimestamps) {
    struct Case {
        char const* name;
        char const* bytes;
        std::string expected;
    };
    // Timestamp numbers print in hexadecimal without 0x or leading zeros, so 01020304 shows as
    // 1020304 and 0A as a. Proprietary data prints twice, as a byte list and as text that ends at
    // the first zero byte, so 41 42 00 43 00 also gives AB.
    Case const cases[] = {
        {"no operations", "08 FFFF 000C 00 00 01 0000 00 00 00", "  numOps: 0x0,\n  DataPayloads: [\n  ]\n}\n"},
        {"proprietary and other operations",
         "08 FFFF 001F 00 00 01 0000 00 00 02 010C 000A 80000001 07 41 42 00 43 00 0104 0000",
         "    {\n      obj: {\n"
         "        proprietary_id: 0x80000001,\n"
         "        proprietary_command: 0x7,\n"
         "        proprietary_data: 0x41, 0x42, 0x00, 0x43, 0x00,\n"
         "        proprietary_data: AB,\n"
         "        operationType: \"Adds a proprietary descriptor to another operation\",\n"
         "      },\n      data length: 0xa\n      opID: 0x10c\n    },\n"
         "    {\n      obj: {\n"
         "        operationType: \"Generates an SCTE 35 time_signal operation\",\n"
         "      },\n      data length: 0x0\n      opID: 0x104\n    }\n  ]\n}\n"},
        {"UTC time", "08 FFFF 0012 00 00 01 0000 00 01 01020304 0506 00",
         "    timeType: \"UTC\",\n    Seconds     : 1020304,\n    Microseconds: 506\n  },\n"},
        {"time code", "08 FFFF 0010 00 00 01 0000 00 02 0A 0B 0C 0D 00",
         "    timeType: \"Time\",\n    Hours  : a,\n    Minutes: b,\n    Seconds: c,\n    Frames : d\n  },\n"},
        {"GPI", "08 FFFF 000E 00 00 01 0000 00 03 07 01 00",
         "    timeType: \"General Purpose Interface [GPI]\",\n    GPINumber: 7,\n    GPIEdge  : 1\n  },\n"},
        {"unnamed splice_insert_type",
         "08 FFFF 001E 00 00 01 0000 00 00 01 0101 000E 09 00000001 0000 0000 0000 00 00 00",
         "        SpliceInsertType: \"\",\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const run = run_tool("opmsgcodec", {base64_of(hex(c.bytes))});
        // Checked before tree_of(), which throws on a run without a tree, so that the tool's own
        // error text is reported first.
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(tree_of(run.out).find(c.expected), std::string::npos) << run.out;
    }
}

TEST(Opmsgcodec, MessagesThatDoNotDecode) {
    TempDir dir;
    struct Case {
        char const* name;
        std::vector<std::string> words;
        std::string err;
    };
    // The cut example keeps 20 base64 characters, whole groups of four, so it decodes to 15 bytes
    // and ends right after the operation ID 0101, where the data length is due. The proprietary
    // case declares and carries 4 bytes, one short of a 4-byte proprietary_id plus a 1-byte
    // proprietary_command.
    Case const cases[] = {
        {"reserved",
         {base64_of(hex("08 FFFE 000C 00 00 01 0000 00 00 00"))},
         "Error: Reserved value must be equal to 0xFFFF\n"},
        {"time type",
         {base64_of(hex("08 FFFF 000C 00 00 01 0000 00 04 00"))},
         "Error: Unknown Timestamp time_type value\n"},
        {"cut short", {example.substr(0, 20)}, "Error: Message is truncated\n"},
        {"empty", {"="}, "Error: Message is truncated\n"},
        {"short proprietary data",
         {base64_of(hex("08 FFFF 0014 00 00 01 0000 00 00 01 010C 0004 00000001"))},
         "Error: proprietary_command_request_data holds fewer than 5 bytes\n"},
        {"missing file", {"-f", dir.path("none.bin")}, "Data is not initialized\n"},
        {"no file name", {"-f"}, "Data is not initialized\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const run = run_tool("opmsgcodec", c.words);
        EXPECT_EQ(run.status, 1);
        // Nothing of the metadata or the tree may be printed before the error is found.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(Opmsgcodec, UsageHelpAndVersion) {
    // The tool prints the path it was started with, and run_tool() passes the full path as
    // argv[0], so the expected text is built from tool_path().
    std::string const program = tool_path("opmsgcodec");
    auto const usage = run_tool("opmsgcodec", {});
    // A run without arguments exits with 0 but writes to standard error, as help does; the version
    // goes to standard output.
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.err, "Usage: " + program + " [-h] [-v] [-f] [scte-data]\nUse -h/--help for more information\n");

    for (char const* word : {"-h", "--help"}) {
        auto const help = run_tool("opmsgcodec", {word});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, "");
        EXPECT_EQ(help.err, "Usage: " + program +
                                " [-h] [-v] [-f] [scte-data]\n\n"
                                "Utility to parse SCTE-104 queue marks\n\n"
                                "Optional argument:\n"
                                "  -h, --help       display help information and exit\n"
                                "  -v, --version    display version number and exit\n"
                                "  -f FILENAME      parse file with CSTE-104 queue mark\n\n"
                                "Positional argument:\n"
                                "  scte-data        base64 encoded SCTE-104 queue mark\n\n"
                                "Examples:\n"
                                "  $ " +
                                program +
                                " -f data/scte_104.bin\n"
                                "  $ " +
                                program + " CP//AB4AAKsAAAAAAQEBAA4BQAACtAAAAeAEsAAAAA==\n");
    }
    for (char const* word : {"-v", "--version"}) {
        auto const version = run_tool("opmsgcodec", {word});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, program + " v0.1.0\n");
    }
}
