/*
 * Checks how muxslicer cuts a transport stream into numbered files, with a new piece beginning at
 * each packet that opens an IDR picture. Each test writes or generates an input, runs the program
 * in a temporary folder and then judges the pieces by number, size or first packet. Where a split
 * succeeds, joining the pieces in name order should give back the input byte for byte. Inputs end
 * in .mpegts so that they are not taken for pieces.
 */
#include "tstools_helpers.h"

namespace {

using namespace tstools_test;

// Keeps the order it is given; pieces() sorts by name, so a match with the input also shows that
// the names sort in stream order.
Bytes concatenate(const std::vector<fs::path>& files) {
    Bytes all;
    for (const auto& f : files) {
        Bytes part = read_file(f);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

using Sizes = std::vector<std::uintmax_t>;

Sizes piece_sizes(const TempDir& dir) {
    Sizes sizes;
    for (const auto& f : pieces(dir))
        sizes.push_back(fs::file_size(f));
    return sizes;
}

// Writes the packets as the input file and splits it in the folder.
Result slice(const TempDir& dir, const Bytes& input) {
    write_file(dir / "in.mpegts", input);
    return run({program("muxslicer"), "in.mpegts"}, dir.path());
}

TEST(Muxslicer, SplitsFfmpegStreamAtEveryIdrPicture) {
    TempDir dir;
    auto input = make_stream(dir, "in.mpegts", 4, 25);
    std::size_t keyframes = count_key_frames(dir, input);
    // Four seconds at 25 frames a second with an IDR picture every 25 frames should give four;
    // ffprobe supplies the exact number.
    ASSERT_GE(keyframes, 4u);

    auto result = run({program("muxslicer"), input.string()}, dir.path());
    ASSERT_EQ(result.status, 0) << result.err;

    auto files = pieces(dir);
    // The extra piece is the first, which holds whatever precedes the first keyframe. The loop
    // skips it for that reason.
    ASSERT_EQ(files.size(), keyframes + 1);
    for (std::size_t i = 1; i < files.size(); ++i) {
        Bytes piece = read_file(files[i]);
        ASSERT_GE(piece.size(), 188u);
        EXPECT_TRUE(starts_idr(piece.data(), kVideoPid)) << files[i];
    }
    Bytes original = read_file(input);
    EXPECT_EQ(concatenate(files), original);
    EXPECT_EQ(count_lines_with(result.out, " is IDR"), keyframes);
    EXPECT_NE(result.out.find("Checked " + std::to_string(original.size() / 188) + " packets\n"), std::string::npos);
}

TEST(Muxslicer, EmptyInputGivesOneEmptyPiece) {
    TempDir dir;
    auto result = slice(dir, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Checked 0 packets\n");
    // The braces make a list with the single size 0, not an empty list: one piece exists and has
    // no bytes.
    EXPECT_EQ(piece_sizes(dir), Sizes{0});
}

TEST(Muxslicer, IdrInFirstPacketLeavesFirstPieceEmpty) {
    TempDir dir;
    Bytes input =
        join({make_packet({.payload = pes(0x80, idr_access_unit())}), make_packet({.unit_start = false, .counter = 1}),
              make_packet({.pid = 201, .unit_start = false})});
    auto result = slice(dir, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.out.find("Frame: 1 [1] is IDR\n"), std::string::npos);
    // The cut comes before packet 1, so all three packets, 564 bytes, land in the second piece,
    // including the one on PID 201.
    EXPECT_EQ(piece_sizes(dir), (Sizes{0, input.size()}));
    EXPECT_EQ(concatenate(pieces(dir)), input);
}

TEST(Muxslicer, WrongSyncByteEndsTheSplit) {
    TempDir dir;
    auto bad = make_packet({.pid = 201});
    bad[0] = 0x46;
    auto result = slice(dir, join({make_packet({.pid = 201}), make_packet({.pid = 201}), bad}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: wrong start marker [0x46], must be 0x47\n");
    EXPECT_EQ(result.out.find("Checked"), std::string::npos);
    // The two packets read before the bad one stay on disk, 376 bytes, and the bad one is not
    // written.
    EXPECT_EQ(piece_sizes(dir), Sizes{2 * 188});
}

TEST(Muxslicer, PidTextSelectsStream) {
    TempDir dir;
    // Only the second packet opens an IDR picture, so selecting PID 511 gives two pieces. The run
    // without an option finds no picture to cut at and leaves one.
    write_file(dir / "in.mpegts", join({make_packet({.pid = 511, .unit_start = false}),
                                        make_packet({.pid = 511, .payload = pes(0xC0, idr_access_unit())})}));
    struct Case {
        std::vector<std::string> args;
        std::size_t pieces;
        int status;
    };
    // A PID text that is no PID ("0X" is not "0x") is refused, and nothing is written.
    const std::vector<Case> cases{
        {{"-p", "0x1FF"}, 2, 0}, {{"--pid", "511"}, 2, 0}, {{"-p", "0X1FF"}, 0, 1}, {{}, 1, 0}};
    for (const auto& c : cases) {
        // A new folder for each run keeps the pieces of earlier runs out of the count; the input
        // is therefore named by its path in the other folder.
        TempDir work;
        std::vector<std::string> argv{program("muxslicer")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back((dir / "in.mpegts").string());
        auto result = run(argv, work.path());
        EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(pieces(work).size(), c.pieces) << testing::PrintToString(c.args);
    }
}

TEST(Muxslicer, DamagedPacketIsCopiedUnexamined) {
    TempDir dir;
    // An adaptation length of 200 cannot fit in a packet, and make_packet then has no room left
    // for the payload. The damaged packet still takes number 2, so the IDR is reported as frame 1
    // in packet 3, and the cut leaves two packets on each side.
    Bytes input = join({make_packet({.pid = 201, .unit_start = false}),
                        make_packet({.adaptation_length = 200, .payload = pes(0x80, idr_access_unit())}),
                        make_packet({.payload = pes(0x80, idr_access_unit())}),
                        make_packet({.unit_start = false, .counter = 1})});
    auto result = slice(dir, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "Damaged packets passed on unexamined: 1\n");
    EXPECT_NE(result.out.find("Frame: 1 [3] is IDR\n"), std::string::npos);
    EXPECT_EQ(piece_sizes(dir), (Sizes{2 * 188, 2 * 188}));
    EXPECT_EQ(concatenate(pieces(dir)), input);
}

}  // namespace
