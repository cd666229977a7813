// The command line and file checks that muxslicer and muxprobe share.
#include "tstools_helpers.h"

namespace {

using namespace tstools_test;

struct Tool {
    const char* name;
    const char* description;
};

// One command line with its exit status and the kind of answer expected; the kind selects which
// output is compared.
struct ArgsCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    enum { Usage, Help, Version, Missing, Length, BadPid } answer;
};

// Each case runs against both tools, which must answer alike except for their name and
// description.
class FileToolArgs : public testing::TestWithParam<std::tuple<Tool, ArgsCase>> {};

TEST_P(FileToolArgs, AnswersFirstArgument) {
    const auto& [tool, c] = GetParam();
    TempDir dir;
    // One byte more than a whole packet of 188, so the length check must refuse it.
    write_file(dir / "odd.ts", Bytes(189, 0x47));
    std::string exe = program(tool.name);
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The tool runs inside the temporary directory, so relative names such as "odd.ts" refer to
    // files there and any piece it wrote by relative name would be found below.
    auto result = run(argv, dir.path());
    EXPECT_EQ(result.status, c.status);

    // The usage line repeats the program path exactly as it was started, so it is built from the
    // same string as the first argument.
    std::string usage = "Usage: " + exe + " [-h] [-v] [-p PID] <filename>\n";
    switch (c.answer) {
        case ArgsCase::Usage:
            EXPECT_EQ(result.err, usage);
            break;
        case ArgsCase::Help:
            // Finding the text at position 0 makes this a test of how the output begins; the
            // option list after it is checked in parts, since the wording for the PID differs
            // between tools.
            EXPECT_EQ(result.err.rfind(usage + "\n" + tool.description + "\n\nOptional arguments:\n", 0), 0u)
                << result.err;
            EXPECT_NE(result.err.find("  -p PID, --pid PID     stream pid to "), std::string::npos);
            EXPECT_NE(result.err.find("                        (default: 200 [0xc8])\n"), std::string::npos);
            break;
        case ArgsCase::Version:
            EXPECT_EQ(result.out, exe + " version 0.1.1\n");
            break;
        case ArgsCase::Missing:
            // In these cases the file name is the last argument.
            EXPECT_EQ(result.err, "Error: TS file \"" + c.args.back() + "\" does not exist\n");
            break;
        case ArgsCase::Length:
            EXPECT_EQ(result.err, "Error: TS file length is not a multiple of 188 bytes\n");
            break;
        case ArgsCase::BadPid:
            // The refused text is the argument after the option and is quoted unchanged, even when
            // it is empty.
            EXPECT_EQ(result.err, "Error: PID \"" + c.args[1] +
                                      "\" is not a number from 0 to 8191 (decimal, or hexadecimal after \"0x\")\n");
            EXPECT_EQ(result.out, "");
            break;
    }
    // Holds for every case, as none of them gets as far as slicing a file.
    EXPECT_TRUE(pieces(dir).empty()) << "no piece is written";
}

// Two tools and 13 command lines make 26 tests. The cases with a bad PID name "odd.ts", whose
// length is wrong too, and expect only the PID message: the PID is therefore judged before the
// file length. Likewise "--help in.ts" succeeds although that file does not exist, and "-x" is
// taken as a file name because it is no known option.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileToolArgs,
    testing::Combine(testing::Values(Tool{"muxslicer", "Split MPEG TS file by key frames"},
                                     Tool{"muxprobe", "Check MPEG TS continuity counter"}),
                     testing::Values(ArgsCase{"NoArguments", {}, 1, ArgsCase::Usage},
                                     ArgsCase{"ShortHelp", {"-h"}, 0, ArgsCase::Help},
                                     ArgsCase{"LongHelp", {"--help", "in.ts"}, 0, ArgsCase::Help},
                                     ArgsCase{"ShortVersion", {"-v"}, 0, ArgsCase::Version},
                                     ArgsCase{"LongVersion", {"--version"}, 0, ArgsCase::Version},
                                     ArgsCase{"PidWithoutFile", {"-p", "511"}, 1, ArgsCase::Usage},
                                     ArgsCase{"UnknownOptionIsAFileName", {"-x"}, 1, ArgsCase::Missing},
                                     ArgsCase{"MissingFile", {"--pid", "0x1FF", "absent.ts"}, 1, ArgsCase::Missing},
                                     ArgsCase{"PartialPacket", {"odd.ts"}, 1, ArgsCase::Length},
                                     ArgsCase{"PidThatIsNoNumber", {"-p", "abc", "odd.ts"}, 1, ArgsCase::BadPid},
                                     ArgsCase{
                                         "PidWithTrailingText", {"--pid", "0xc8zz", "odd.ts"}, 1, ArgsCase::BadPid},
                                     ArgsCase{"PidBeyondThirteenBits", {"-p", "8192", "odd.ts"}, 1, ArgsCase::BadPid},
                                     ArgsCase{"EmptyPid", {"-p", "", "odd.ts"}, 1, ArgsCase::BadPid})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

}  // namespace
