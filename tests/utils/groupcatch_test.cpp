/*
 * Runs the groupcatch program against loopback UDP and checks its exit status, its output and the
 * src_ files it leaves. Recording starts the catcher first and ffmpeg only on send(), so a test
 * decides whether a stream is flowing when it signals or waits. The child processes write into the
 * test's TempDir, which therefore has to be created before the Recording and outlive it. The
 * command-line cases need no Recording: they run the program to its end and compare text.
 */
#include "tstools_helpers.h"

#include "../tessaline/reservedport.hpp"

namespace {

using namespace tstools_test;

// True once a socket is bound to 127.0.0.1 and the port.
bool udp_bound(unsigned short port) {
    char local[32];
    std::snprintf(local, sizeof local, " 0100007F:%04X ", port);
    return read_text("/proc/net/udp").find(local) != std::string::npos;
}

// groupcatch listening on a fresh port, and the ffmpeg that sends it a live stream.
class Recording {
public:
    // Returns only once the port is bound, because UDP datagrams sent earlier would be lost
    // without notice. If the wait fails, the throw destroys _catcher, whose destructor kills the
    // child.
    Recording(const TempDir& dir, const std::string& address_prefix, std::vector<std::string> options)
        : _port(static_cast<unsigned short>(tessaline_test::free_udp_port())) {
        std::vector<std::string> argv{program("groupcatch"), "-a",
                                      address_prefix + "127.0.0.1:" + std::to_string(_port)};
        argv.insert(argv.end(), options.begin(), options.end());
        // Built in place, since a Process can be neither copied nor moved.
        _catcher.emplace(argv, dir.path(), "groupcatch");
        if (!wait_until([this] { return udp_bound(_port); }, 20s))
            throw std::runtime_error("groupcatch did not bind its socket");
    }

    // An IDR picture comes every 10 frames at 25 frames a second, so a keyframe is due every 0.4
    // s. pkt_size=1316 is 7 * 188: a full datagram carries seven whole packets.
    void send(const TempDir& dir, double seconds) {
        auto args = ffmpeg_stream_args(seconds, 10, true);
        args.insert(args.end(), {"-f", "mpegts", "udp://127.0.0.1:" + std::to_string(_port) + "?pkt_size=1316"});
        _sender.emplace(args, dir.path(), "ffmpeg");
    }

    Process& catcher() { return *_catcher; }

private:
    unsigned short _port;
    std::optional<Process> _catcher;
    // Empty until send(). Members are destroyed in reverse order, so a running ffmpeg is killed
    // before the catcher it feeds.
    std::optional<Process> _sender;
};

// The size check must come first because starts_idr reads a full 188-byte packet. A failed ASSERT
// leaves only this helper, not the test that called it.
void expect_chunks_start_with_keyframes(const std::vector<fs::path>& chunks) {
    for (const auto& chunk : chunks) {
        Bytes data = read_file(chunk);
        ASSERT_GE(data.size(), 188u) << chunk;
        EXPECT_TRUE(starts_idr(data.data(), kVideoPid)) << chunk;
    }
}

struct AddressCase {
    const char* name;
    const char* prefix;
    // Passed as -r, and also the number of files and "Data file" lines expected.
    int repeats;
};

class GroupcatchRecords : public testing::TestWithParam<AddressCase> {};

TEST_P(GroupcatchRecords, ChunksJoinWithoutLossAndStartWithKeyframes) {
    const auto& c = GetParam();
    TempDir dir;
    Recording recording(dir, c.prefix, {"-d", "1", "-r", std::to_string(c.repeats)});
    // The stream is longer than the recording needs; the Recording destructor stops ffmpeg if it
    // is still sending when the test ends.
    recording.send(dir, 60);
    auto status = recording.catcher().wait(60s);
    ASSERT_EQ(status, 0) << recording.catcher().err();

    std::string out = recording.catcher().out();
    EXPECT_NE(out.find("Written " + std::to_string(c.repeats) + " chunks. Finished\n"), std::string::npos);
    EXPECT_EQ(count_lines_with(out, "Data file src_"), static_cast<std::size_t>(c.repeats));
    EXPECT_NE(recording.catcher().err().find("Switching to unicast client...\n"), std::string::npos);

    auto chunks = dir.files("src_");
    ASSERT_EQ(chunks.size(), static_cast<std::size_t>(c.repeats));
    expect_chunks_start_with_keyframes(chunks);

    // Chunks are joined in name order, so packets lost or repeated at a cut would show as a jump
    // of the continuity counter in the joined file.
    Bytes all;
    for (const auto& chunk : chunks) {
        Bytes data = read_file(chunk);
        all.insert(all.end(), data.begin(), data.end());
    }
    // The .mpegts ending keeps this file out of TempDir::files(), which lists only .ts.
    write_file(dir / "all.mpegts", all);
    auto probe = run({program("muxprobe"), "all.mpegts"}, dir.path());
    EXPECT_EQ(probe.status, 0);
    // muxprobe exits with 0 even when it counts errors, so the status above proves nothing about
    // continuity; this text does.
    EXPECT_NE(probe.out.find("CC errors: 0\n"), std::string::npos) << probe.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, GroupcatchRecords,
                         testing::Values(AddressCase{"UdpPrefix", "udp://", 2}, AddressCase{"PlainAddress", "", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// send() is not called, so no keyframe can arrive and the program has to end on the signal alone,
// with status 0.
TEST(Groupcatch, StopSignalBeforeFirstKeyframeEndsWithoutFile) {
    const std::vector<std::pair<int, std::string>> cases{
        {SIGINT, "Interrupted by 2 [Interrupt] signal!\n"},
        {SIGTERM, "Interrupted by 15 [Terminated] signal!\n"},
    };
    for (const auto& [signum, message] : cases) {
        TempDir dir;
        Recording recording(dir, "", {});
        recording.catcher().signal(signum);
        EXPECT_EQ(recording.catcher().wait(20s), 0);
        EXPECT_NE(recording.catcher().err().find(message), std::string::npos) << recording.catcher().err();
        EXPECT_TRUE(dir.files("src_").empty());
    }
}

TEST(Groupcatch, StopSignalWhileRecordingCutsAtNextKeyframe) {
    TempDir dir;
    Recording recording(dir, "", {"-d", "0"});
    recording.send(dir, 60);
    ASSERT_TRUE(wait_until(
        [&] {
            auto chunks = dir.files("src_");
            // The empty check guards chunks[0]. Waiting for more than 20 * 1316 = 26320 bytes, or
            // 140 packets, puts the signal well inside a recording.
            return !chunks.empty() && fs::file_size(chunks[0]) > 20 * 1316;
        },
        30s));
    recording.catcher().signal(SIGINT);
    ASSERT_EQ(recording.catcher().wait(30s), 0) << recording.catcher().err();

    EXPECT_NE(recording.catcher().err().find("Interrupted by 2 [Interrupt] signal!\n"), std::string::npos);
    std::string out = recording.catcher().out();
    EXPECT_EQ(count_lines_with(out, "Data file src_"), 1u);
    // An interrupted recording leaves two files but announces only one, and does not print the
    // closing "Written" line of a full run.
    EXPECT_EQ(out.find("Written"), std::string::npos);
    auto chunks = dir.files("src_");
    ASSERT_EQ(chunks.size(), 2u);
    expect_chunks_start_with_keyframes(chunks);
    // The cut falls inside a datagram: with the keyframe in its fourth packet, the last four
    // packets, 752 bytes, go to the second file.
    EXPECT_LE(fs::file_size(chunks[1]), 1316u) << "the last chunk holds the rest of one datagram";
}

TEST(Groupcatch, QuietSourceWhileRecordingEndsWithStatusOne) {
    TempDir dir;
    Recording recording(dir, "udp://", {});
    // ffmpeg ends after two seconds of video, and the silence that follows has to make the catcher
    // give up by itself with a recv error.
    recording.send(dir, 2);
    ASSERT_EQ(recording.catcher().wait(60s), 1);
    EXPECT_NE(recording.catcher().err().find("recv: "), std::string::npos) << recording.catcher().err();
    auto chunks = dir.files("src_");
    ASSERT_EQ(chunks.size(), 1u);
    expect_chunks_start_with_keyframes(chunks);
}

struct GroupcatchArgsCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // text the standard output must hold, with PROG for the program
    std::string err;  // text the standard error must hold
};

class GroupcatchArgs : public testing::TestWithParam<GroupcatchArgsCase> {};

TEST_P(GroupcatchArgs, AnswersCommandLine) {
    const auto& c = GetParam();
    TempDir dir;
    std::string exe = program("groupcatch");
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = run(argv, dir.path());
    EXPECT_EQ(result.status, c.status);
    std::string out = c.out;
    // Only the first PROG is replaced, so an expected text may hold one at most.
    if (auto at = out.find("PROG"); at != std::string::npos)
        out.replace(at, 4, exe);
    // The search is for a part of the output, so an empty expected text matches whatever was
    // printed and does not demand silence.
    EXPECT_NE(result.out.find(out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_TRUE(dir.files("src_").empty());
}

const std::string usage_head =
    "Description:\n  Client for multicast (unicast) udp signal.\n  Writes MPEG-TS input data to file[-s].\n\n"
    "Usage: PROG [OPTION]\n\nPositional arguments:\n";

// The host in HostTooLong has 16 characters, one more than the longest dotted IPv4 address, and
// 99999 is above the highest port, 65535. ShortPidAndSettings mixes attached values (-r4) with
// separate ones (-p 300) and reads them back from the printed settings. Running without an address
// prints the usage with status 0, unlike a bad option, which gives 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GroupcatchArgs,
    testing::Values(
        GroupcatchArgsCase{"ShortHelp", {"-h"}, 0, usage_head, ""},
        GroupcatchArgsCase{"HelpWinsOverVersion",
                           {"--version", "--help"},
                           0,
                           "  -v, --version\t\t\tshow version information\n\nExamples:\n",
                           ""},
        GroupcatchArgsCase{"Version", {"-v"}, 0, "PROG version 1.2.0\n", ""},
        GroupcatchArgsCase{"NoAddress", {"-d", "5"}, 0, usage_head, ""},
        GroupcatchArgsCase{"UnknownOption", {"--bogus"}, 1, usage_head, "unrecognized option"},
        GroupcatchArgsCase{"MissingArgument", {"-a"}, 1, usage_head, "requires an argument"},
        GroupcatchArgsCase{"LongPid",
                           {"--vs-pid", "300", "-a", "127.0.0.1"},
                           1,
                           "  vs-pid   : 300\n",
                           "Error: wrong address \"127.0.0.1\""},
        GroupcatchArgsCase{"ShortPidAndSettings",
                           {"-p", "300", "-r4", "-d100", "-i", "10.1.1.1", "-a", "nowhere:1"},
                           1,
                           "Starting with parametrs:\n  address  : nowhere:1\n  repeats  : 4\n  duration : 100\n"
                           "  vs-pid   : 300\n  interface: 10.1.1.1\n\n",
                           "Error: wrong address \"nowhere:1\""},
        GroupcatchArgsCase{"HostTooLong", {"-a", "udp://1234567890123456:5000"}, 1, "", "Error: wrong address"},
        GroupcatchArgsCase{"PortOutOfRange", {"-a", "127.0.0.1:99999"}, 1, "", "Error: wrong address"},
        GroupcatchArgsCase{
            "BadInterface", {"-a", "127.0.0.1:5000", "-i", "eth0"}, 1, "", "Error: wrong interface address \"eth0\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
