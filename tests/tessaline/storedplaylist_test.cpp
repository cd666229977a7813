/*
 * Parses stored HLS playlists from text and from files, and checks the segments and sequence
 * numbers read back or the fault reported. Tags before a segment name describe that segment, while
 * a key stays in force for later segments until another key tag replaces it. Damaged text must end
 * in an exception whose message names the fault, since a playlist read wrongly would otherwise be
 * carried on from.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "scratchdir.hpp"
#include "tessaline/storedplaylist.hpp"
#include "utility/except.hpp"

namespace tl = zq::korvalis::tessaline;

namespace {

std::string const head = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:4\r\n";

TEST(StoredPlaylist, ReadsWhatThePlaylistWriterWrites) {
    auto const p = tl::StoredPlaylist::parse(
        head +
        "#EXT-X-MEDIA-SEQUENCE:41\r\n#EXT-X-DISCONTINUITY-SEQUENCE:2\r\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/a?x=1,2\",IV=0x0000000000000000000000000000002a\r\n"
        "#EXTINF:4.0,\r\n#EXT-X-PROGRAM-DATE-TIME:2024-03-01T15:00:05.120+0300\r\n"
        "1709/29/44/1709294405120.ts\r\n"
        "#EXT-X-DISCONTINUITY\r\n#EXTINF:3.9,\r\n1709294409120.ts\r\n"
        "#EXT-X-KEY:METHOD=NONE\r\n#EXTINF:0.5,\r\n-1000.vtt\r\n");
    EXPECT_EQ(p._media_sequence, 41);
    EXPECT_EQ(p._discontinuity_sequence, 2);
    // The first sequence number plus the number of segments: 41 + 3 = 44.
    EXPECT_EQ(p.next_sequence(), 44);
    ASSERT_EQ(p._segments.size(), 3u);
    auto const& a = p._segments[0];
    EXPECT_EQ(a._filename, "1709/29/44/1709294405120.ts");
    // The time is the number in the file name, in milliseconds, without the directories before it.
    // The last segment has no date tag and still gets its time, -1000, from its name.
    EXPECT_EQ(a._segtime_ms, 1709294405120);
    EXPECT_EQ(a._segdur_ms, 4000);
    // The comma inside the quotes belongs to the URI and does not split the attribute list.
    EXPECT_EQ(a._keyuri, "https://k/a?x=1,2");
    EXPECT_EQ(a._iv, "0x0000000000000000000000000000002a");
    EXPECT_FALSE(a._discontinuity);
    EXPECT_TRUE(p._segments[1]._discontinuity);
    EXPECT_EQ(p._segments[1]._segdur_ms, 3900);
    // No key tag stands before this segment: the key of the one before still holds. METHOD=NONE
    // then clears it for the third.
    EXPECT_EQ(p._segments[1]._keyuri, "https://k/a?x=1,2");
    EXPECT_EQ(p._segments[2]._segtime_ms, -1000);
    EXPECT_EQ(p._segments[2]._keyuri, "");
    // A discontinuity tag marks the next segment and is used up by it, unlike a key.
    EXPECT_FALSE(p._segments[2]._discontinuity);
}

TEST(StoredPlaylist, LineFeedsAloneAndNoSequenceTagAreAccepted) {
    // The empty first line is skipped, and without a sequence tag the count starts at 0.
    auto const p = tl::StoredPlaylist::parse("\n#EXTM3U\n#EXTINF:4,\n1000000.ts\n");
    EXPECT_EQ(p._media_sequence, 0);
    ASSERT_EQ(p._segments.size(), 1u);
    EXPECT_EQ(p._segments[0]._segdur_ms, 4000);
}

TEST(StoredPlaylist, DamagedPlaylistsNameTheirFault) {
    struct Case {
        std::string text;
        // A part of the expected message, not all of it. 2147483648 is one more than a signed
        // 32-bit number holds. Absolute names and names with . or .. are refused, so a playlist
        // cannot point outside its directory.
        std::string fault;
    } const cases[] = {
        {"", "line 0: not a playlist"},
        {"garbage\r\n", "line 1: not a playlist"},
        {head + "#EXT-X-MEDIA-SEQUENCE:-1\r\n", "not a sequence number: -1"},
        {head + "#EXT-X-MEDIA-SEQUENCE:2147483648\r\n", "not a sequence number: 2147483648"},
        {head + "#EXT-X-MEDIA-SEQUENCE:1x\r\n", "not a sequence number: 1x"},
        {head + "#EXT-X-DISCONTINUITY-SEQUENCE:\r\n", "not a sequence number: "},
        {head + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXT-X-MEDIA-SEQUENCE:3\r\n", "a sequence tag after the first segment"},
        {head + "1000000.ts\r\n", "segment 1000000.ts has no #EXTINF"},
        {head + "#EXTINF:abc,\r\n1000000.ts\r\n", "not a duration: abc,"},
        {head + "#EXTINF:-4.0,\r\n1000000.ts\r\n", "not a duration: -4.0,"},
        {head + "#EXTINF:nan,\r\n1000000.ts\r\n", "not a duration: nan,"},
        {head + "#EXTINF:4.0,\r\n../../etc/1000000.ts\r\n", "leads out of the quality directory"},
        {head + "#EXTINF:4.0,\r\n/etc/1000000.ts\r\n", "leads out of the quality directory"},
        {head + "#EXTINF:4.0,\r\n1000/./1000000.ts\r\n", "leads out of the quality directory"},
        {head + "#EXTINF:4.0,\r\ncurrent.ts\r\n", "segment name current.ts is not a time"},
        {head + "#EXT-X-KEY:METHOD=AES-128\r\n", "a key of method \"AES-128\" without URI"},
        {head + "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\r\n", "a key of method \"SAMPLE-AES\" without URI"},
        {head + "#EXT-X-KEY:METHOD=AES-128,URI=\"k\r\n", "not an attribute list"},
        {head + "#EXTINF:4.0,\r\n", "line 4: the last segment has no name"},
    };
    for (auto const& c : cases) {
        try {
            tl::StoredPlaylist::parse(c.text);
            ADD_FAILURE() << c.text;
        } catch (std::runtime_error const& e) {
            EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what() << " / " << c.fault;
        }
    }
}

TEST(StoredPlaylist, FilesTooLargeOrMissingAreRefused) {
    tessaline_test::ScratchDir dir;
    auto const big = dir / "big.m3u8";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is read.
    std::ofstream(big) << "#EXTM3U\n";
    EXPECT_NO_THROW(tl::StoredPlaylist::read(big));
    // One byte past the limit; the file still starts as a valid playlist, so its size is what gets
    // it refused.
    std::filesystem::resize_file(big, tl::StoredPlaylist::max_size + 1);
    EXPECT_THROW(tl::StoredPlaylist::read(big), std::runtime_error);
    EXPECT_THROW(tl::StoredPlaylist::read(dir / "none.m3u8"), utility::OSError);
}

}  // namespace
