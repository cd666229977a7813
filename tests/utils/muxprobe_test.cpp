/*
 * Checks what muxprobe reports about a transport stream: packet totals, continuity-counter errors
 * on one PID, and refusal of bad input. The tests write a small file into a temporary folder, run
 * the program there and mostly compare its standard output as a whole, with summary() building the
 * expected last line. Counter errors leave the exit status at 0, while a wrong sync byte or an
 * unusable PID text gives 1.
 */
#include "tstools_helpers.h"

namespace {

using namespace tstools_test;

// The PID has 13 bits: the low five of byte 1 above the eight of byte 2. Bytes 0x01 0xFF after the
// sync byte give 256 + 255 = 511.
unsigned pid_of(const std::uint8_t* p) {
    return (p[1] & 0x1Fu) << 8 | p[2];
}

std::string summary(std::size_t packets, unsigned pid, std::size_t pid_packets, int errors) {
    return "Checked: " + std::to_string(packets) + " packets, [pid " + std::to_string(pid) +
           "]: " + std::to_string(pid_packets) + " packets, CC errors: " + std::to_string(errors) + "\n";
}

TEST(Muxprobe, OneDuplicatedPacketIsOneError) {
    TempDir dir;
    Bytes stream = read_file(make_stream(dir, "in.mpegts", 2, 25));
    std::size_t packets = stream.size() / 188;
    std::size_t video = 0;
    std::size_t duplicate = 0;
    for (std::size_t i = 0; i < packets; ++i) {
        const std::uint8_t* p = &stream[i * 188];
        if (pid_of(p) != kVideoPid)
            continue;
        ++video;
        // The packet must carry a payload (0x10), since the counter advances only on such packets.
        // Zero can mean "not found yet" because with more than 20 video packets seen, i is at
        // least 20.
        if (duplicate == 0 && video > 20 && (p[3] & 0x10))
            duplicate = i;
    }
    ASSERT_NE(duplicate, 0u);
    unsigned counter = stream[duplicate * 188 + 3] & 0x0F;
    // A separate copy is needed because a vector must not insert a range of its own elements.
    Bytes copy(stream.begin() + duplicate * 188, stream.begin() + (duplicate + 1) * 188);
    stream.insert(stream.begin() + (duplicate + 1) * 188, copy.begin(), copy.end());
    write_file(dir / "dup.mpegts", stream);

    auto clean = run({program("muxprobe"), "in.mpegts"}, dir.path());
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, summary(packets, kVideoPid, video, 0));

    auto result = run({program("muxprobe"), "dup.mpegts"}, dir.path());
    EXPECT_EQ(result.status, 0);
    // The index counts from 0 and the report from 1, so a copy placed after index 30 is packet 32.
    // A repeated counter of 15 gives "must be: 0".
    EXPECT_EQ(result.out, "error: prev_cc=" + std::to_string(counter) + ", cc=" + std::to_string(counter) +
                              ", must be: " + std::to_string((counter + 1) % 16) + ", packet: " +
                              std::to_string(duplicate + 2) + "\n" + summary(packets + 1, kVideoPid, video + 1, 1));
}

TEST(Muxprobe, WrongSyncByteInThirdPacketEndsWithoutSummary) {
    TempDir dir;
    // Counter 2 continues 0 and 1, which leaves the sync byte as the only thing wrong with this
    // packet.
    auto bad = make_packet({.counter = 2});
    bad[0] = 0x46;
    write_file(dir / "in.mpegts", join({make_packet({}), make_packet({.counter = 1}), bad}));
    auto result = run({program("muxprobe"), "in.mpegts"}, dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "error: wrong start marker [0x46], must be 0x47\n");
}

TEST(Muxprobe, ChecksSelectedPid) {
    TempDir dir;
    write_file(dir / "in.mpegts", join({make_packet({.pid = 511, .counter = 4}), make_packet({.pid = 17}),
                                        make_packet({.pid = 511, .counter = 4})}));
    // 0x1FF is 511, whose two packets both carry counter 4, hence one error. Without an option PID
    // 200 is checked, and the file has none of it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"-p", "0x1FF"}, "error: prev_cc=4, cc=4, must be: 5, packet: 3\n" + summary(3, 511, 2, 1)},
        {{"--pid", "17"}, summary(3, 17, 1, 0)},
        {{}, summary(3, 200, 0, 0)},
    };
    for (const auto& [args, out] : cases) {
        std::vector<std::string> argv{program("muxprobe")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("in.mpegts");
        auto result = run(argv, dir.path());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, out) << testing::PrintToString(args);
    }
}

// A PID text that is no PID is refused before the file is read: status 1, no summary of
// another PID than the one asked for.
TEST(Muxprobe, APidThatIsNoPidIsRefused) {
    TempDir dir;
    // Both packets are on PID 0, so text such as "abc" quietly read as 0 would yield a summary and
    // be noticed.
    write_file(dir / "in.mpegts", join({make_packet({.pid = 0}), make_packet({.pid = 0, .counter = 1})}));
    // 8192 is one above the largest 13-bit PID, and "12x" starts as a number but does not end as
    // one.
    for (const char* pid : {"abc", "0X1FF", "8192", "12x", ""}) {
        auto result = run({program("muxprobe"), "-p", pid, "in.mpegts"}, dir.path());
        EXPECT_EQ(result.status, 1) << pid;
        EXPECT_EQ(result.out, "") << pid;
        EXPECT_NE(result.err.find(std::string("Error: PID \"") + pid + "\" is not a number"), std::string::npos)
            << result.err;
    }
}

}  // namespace
