/*
 * Builds small MPEG transport streams by hand and checks where TsProgramWatch cuts them when a
 * programme's map changes. Tables come from association and map, get their header and CRC in
 * section, and are split by packets; media gives packets without tables. feed answers nullopt
 * while nothing has changed, or else the count of bytes up to the end of the packet that completed
 * the changed map, and the caller gives the rest again. A programme's first map is just the
 * baseline, so tests of a change feed one beforehand.
 */
#include "tessaline/tsprogramwatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scte/crc32.hpp"

namespace {

using zq::korvalis::tessaline::TsProgramWatch;

constexpr size_t packet_size = TsProgramWatch::packet_size;

struct Es {
    uint16_t pid;
    uint8_t type;
    std::string descriptors = "";
};

// A programme-specific section with its CRC: table, table id extension, body.
std::string section(uint8_t table, uint16_t extension, std::string const& body) {
    std::string s;
    // The length counts what follows its own field: 5 bytes up to the body and 4 of CRC. An
    // association of one programme has a body of 4, so 13 is written and the section is 16 bytes.
    size_t const length = 5 + body.size() + 4;
    s += static_cast<char>(table);
    s += static_cast<char>(0xb0 | length >> 8);
    s += static_cast<char>(length & 0xff);
    s += static_cast<char>(extension >> 8);
    s += static_cast<char>(extension & 0xff);
    s += '\xc1';  // version 0, current
    s += '\0';
    s += '\0';
    s += body;
    uint32_t const crc = scte::crc32_mpeg2(reinterpret_cast<uint8_t const*>(s.data()), s.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        s += static_cast<char>(crc >> shift & 0xff);
    return s;
}

// A 13-bit PID under three reserved bits set to one: 0x1000 gives f0 00. The braces make a string
// of these two characters, not a count and a fill.
std::string pid_bytes(uint16_t pid) {
    return {static_cast<char>(0xe0 | pid >> 8), static_cast<char>(pid & 0xff)};
}

std::string association(std::vector<std::pair<uint16_t, uint16_t>> const& programmes) {
    std::string body;
    for (auto const& [number, pid] : programmes)
        body += std::string{static_cast<char>(number >> 8), static_cast<char>(number & 0xff)} + pid_bytes(pid);
    return section(0x00, 1, body);
}

std::string map(uint16_t programme, std::vector<Es> const& streams, std::string const& info = "") {
    std::string body = pid_bytes(0x100);
    body += static_cast<char>(0xf0 | info.size() >> 8);
    body += static_cast<char>(info.size() & 0xff);
    body += info;
    for (auto const& es : streams) {
        body += static_cast<char>(es.type);
        body += pid_bytes(es.pid);
        body += static_cast<char>(0xf0 | es.descriptors.size() >> 8);
        body += static_cast<char>(es.descriptors.size() & 0xff);
        body += es.descriptors;
    }
    return section(0x02, programme, body);
}

// The packets of a section on a PID: the first with the pointer field, stuffed with 0xff.
std::string packets(uint16_t pid, std::string const& sec) {
    std::string out;
    // The zero pointer field says that the section starts right after it. It takes a payload byte
    // of the first packet, which so holds one section byte fewer than a later full one.
    std::string rest = std::string(1, '\0') + sec;
    for (bool first = true; first || !rest.empty(); first = false) {
        std::string p(4, '\0');
        p[0] = 0x47;
        p[1] = static_cast<char>((first ? 0x40 : 0x00) | pid >> 8);
        p[2] = static_cast<char>(pid & 0xff);
        // Payload without an adaptation field, and continuity counter 0 in each packet, so joining
        // a section cannot depend on the counter moving on.
        p[3] = 0x10;
        size_t const n = std::min(rest.size(), packet_size - 4);
        p += rest.substr(0, n);
        rest.erase(0, n);
        p.resize(packet_size, '\xff');
        out += p;
    }
    return out;
}

// A media packet of a PID, whose payload the watch has no business with.
std::string media(uint16_t pid) {
    std::string p(packet_size, '\x55');
    p[0] = 0x47;
    p[1] = static_cast<char>(0x40 | pid >> 8);
    p[2] = static_cast<char>(pid & 0xff);
    p[3] = 0x10;
    return p;
}

std::optional<size_t> feed(TsProgramWatch& w, std::string const& bytes) {
    return w.feed(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
}

// Initialised in this order, as start is made from the other two. start holds one packet of
// association, one of map and two of media.
std::string const pat = packets(0, association({{1, 0x1000}}));
std::vector<Es> const h264_aac{{0x100, 0x1b}, {0x101, 0x0f}};
std::string const start = pat + packets(0x1000, map(1, h264_aac)) + media(0x100) + media(0x101);

TEST(TsProgramWatch, AProgrammeFirstMapAndItsRepeatsAreNoChange) {
    TsProgramWatch w;
    EXPECT_EQ(feed(w, start), std::nullopt);
    EXPECT_EQ(feed(w, start + start), std::nullopt);
    EXPECT_FALSE(w.gave_up());
}

TEST(TsProgramWatch, AChangedMapEndsTheBytesTakenAfterItsPacket) {
    // A registration descriptor: tag 5, length 4, four letters that read as 0x43554549. The
    // literal is split because C is a hex digit and would otherwise be taken into the \x04 escape.
    std::string const cuei =
        "\x05\x04"
        "CUEI";
    struct Case {
        char const* what;
        std::string map;
        char const* change;
    } const cases[] = {
        {"codec", map(1, {{0x100, 0x24}, {0x101, 0x0f}}), "programme 1: PID 0x100 H.264 (0x1b) -> HEVC (0x24)"},
        {"added", map(1, {{0x100, 0x1b}, {0x101, 0x0f}, {0x1f0, 0x86}}, cuei),
         "programme 1: PID 0x1f0 SCTE-35 (0x86) added; registration 0x00000000 -> 0x43554549"},
        {"removed", map(1, {{0x100, 0x1b}}), "programme 1: PID 0x101 AAC (0x0f) removed"},
        {"private", map(1, {{0x100, 0x1b}, {0x101, 0x06, "\x6a\x01\x00"}}),
         "programme 1: PID 0x101 AAC (0x0f) -> private data (0x06)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        TsProgramWatch w;
        ASSERT_EQ(feed(w, start), std::nullopt);
        std::string const changed = packets(0x1000, c.map);
        std::string const after = media(0x100) + media(0x101);
        EXPECT_EQ(feed(w, pat + changed + after), pat.size() + changed.size());
        EXPECT_EQ(w.change(), c.change);
        EXPECT_EQ(w.restart_packets(), pat + changed);
        // The bytes after the change are given again; the new map is the programme's now.
        EXPECT_EQ(feed(w, after + pat + changed), std::nullopt);
    }
}

// What a reading started anew without a change needs: the type each PID has in the latest
// map, and that map with the association to start from.
TEST(TsProgramWatch, TellsTheLatestMapsTypesAndRestartsFromThem) {
    TsProgramWatch w;
    EXPECT_EQ(w.stream_type(0x101), std::nullopt);
    ASSERT_EQ(feed(w, start), std::nullopt);
    EXPECT_EQ(w.stream_type(0x100), 0x1b);
    EXPECT_EQ(w.stream_type(0x101), 0x0f);
    EXPECT_EQ(w.stream_type(0x102), std::nullopt);
    w.restart_from_latest_maps();
    EXPECT_EQ(w.restart_packets(), pat + packets(0x1000, map(1, h264_aac)));
}

// What the demuxer needs to look again for a stream its probe left out: the streams the
// maps of the latest association list, and which PIDs carried packets since it asked last.
TEST(TsProgramWatch, ListsTheLatestAssociationsStreamsAndTheirPacketsSeen) {
    using Listed = std::vector<std::pair<uint16_t, uint8_t>>;
    TsProgramWatch w;
    EXPECT_EQ(w.listed(), Listed{});
    ASSERT_EQ(feed(w, pat + packets(0x1000, map(1, h264_aac)) + media(0x100)), std::nullopt);
    EXPECT_EQ(w.listed(), (Listed{{0x100, 0x1b}, {0x101, 0x0f}}));
    EXPECT_TRUE(w.carried(0x100));
    EXPECT_FALSE(w.carried(0x101));
    w.forget_carried();
    EXPECT_FALSE(w.carried(0x100));
    ASSERT_EQ(feed(w, media(0x101)), std::nullopt);
    EXPECT_TRUE(w.carried(0x101));
    // A programme the association no longer lists is no longer the source's.
    ASSERT_EQ(feed(w, packets(0, association({{2, 0x1001}})) + packets(0x1001, map(2, {{0x200, 0x24}}))), std::nullopt);
    EXPECT_EQ(w.listed(), (Listed{{0x200, 0x24}}));
}

TEST(TsProgramWatch, BytesComeInAnyPieces) {
    std::string const changed = packets(0x1000, map(1, {{0x100, 0x24}, {0x101, 0x0f}}));
    std::string const all = start + media(0x100) + changed + media(0x100);
    // Four packets of start, one of media and one with the changed map: 6 * 188 = 1128 bytes.
    size_t const end_of_change = start.size() + packet_size + changed.size();
    for (size_t piece : {1, 7, 188, 1316, 5000}) {
        SCOPED_TRACE(piece);
        TsProgramWatch w;
        size_t taken = 0;
        std::optional<size_t> cut;
        for (size_t at = 0; at < all.size() && !cut; at += piece) {
            std::string const bytes = all.substr(at, piece);
            cut = feed(w, bytes);
            // The cut counts from the start of the piece fed, not of the whole stream. With pieces
            // of 7 bytes the last one starts at 1127 and gives 1, which makes 1128.
            taken = at + cut.value_or(bytes.size());
        }
        ASSERT_TRUE(cut);
        EXPECT_EQ(taken, end_of_change);
    }
}

TEST(TsProgramWatch, AMapOverSeveralPacketsIsTakenWhole) {
    std::vector<Es> many = h264_aac;
    for (uint16_t i = 0; i < 40; ++i)
        many.push_back({static_cast<uint16_t>(0x200 + i), 0x06,
                        "\x0a\x04"
                        "eng\x00"});
    std::string const big = packets(0x1000, map(1, many));
    // More than two packets means that at least one packet holds neither the start nor the end of
    // the section.
    ASSERT_GT(big.size(), 2 * packet_size);
    TsProgramWatch w;
    EXPECT_EQ(feed(w, start), std::nullopt);
    EXPECT_EQ(feed(w, pat + big), pat.size() + big.size());
    EXPECT_EQ(w.restart_packets(), pat + big);
}

TEST(TsProgramWatch, AProgrammeAwayAndBackIsAChangeOnlyWhenItsMapIs) {
    std::string const other =
        packets(0, association({{2, 0x1100}})) + packets(0x1100, map(2, {{0x200, 0x1b}})) + media(0x200);
    TsProgramWatch w;
    ASSERT_EQ(feed(w, start), std::nullopt);
    // Programme 2 is new, so its map is a baseline and not a change, and programme 1's map is kept
    // while the association leaves it out.
    EXPECT_EQ(feed(w, other + other), std::nullopt);
    EXPECT_EQ(feed(w, start), std::nullopt);
    EXPECT_EQ(feed(w, other), std::nullopt);
    std::string const back = pat + packets(0x1000, map(1, {{0x100, 0x1b}}));
    EXPECT_EQ(feed(w, back), back.size());
    EXPECT_EQ(w.change(), "programme 1: PID 0x101 AAC (0x0f) removed");
}

TEST(TsProgramWatch, OnlyTheWatchedProgrammesCount) {
    std::string const two = packets(0, association({{1, 0x1000}, {2, 0x1100}})) + packets(0x1000, map(1, h264_aac)) +
                            packets(0x1100, map(2, {{0x200, 0x1b}}));
    std::string const second_changed = packets(0x1100, map(2, {{0x200, 0x24}}));
    TsProgramWatch only_first({1});
    EXPECT_EQ(feed(only_first, two + second_changed), std::nullopt);
    TsProgramWatch all;
    EXPECT_EQ(feed(all, two + second_changed), two.size() + second_changed.size());
}

TEST(TsProgramWatch, DamagedSectionsAndPacketsAreLeftAside) {
    // Each of the three carries a map that would count as a change if it were taken. Byte 20 lies
    // behind 4 header bytes and the pointer field, inside the section and before its CRC, so the
    // flipped bit makes the CRC fail.
    std::string bad_crc = packets(0x1000, map(1, {{0x100, 0x24}}));
    bad_crc[20] ^= 0x01;
    std::string scrambled = packets(0x1000, map(1, {{0x100, 0x24}}));
    scrambled[3] |= 0x80;
    std::string too_long = packets(0x1000, map(1, {{0x100, 0x24}}));
    // Raises the section length from 18 to 0xf12, 3858 bytes, far more than follows.
    too_long[6] = static_cast<char>(0xbf);
    for (auto const& bytes : {bad_crc, scrambled, too_long}) {
        TsProgramWatch w;
        ASSERT_EQ(feed(w, start), std::nullopt);
        EXPECT_EQ(feed(w, bytes + media(0x100)), std::nullopt);
    }
}

// FFmpeg's demuxer takes the sections of packets flagged as damaged, whose CRC decides:
// so does the watch, or a whole map after a flagged one would seem no change.
TEST(TsProgramWatch, AMapInPacketsFlaggedAsDamagedCountsWhenItsCrcHolds) {
    std::string flagged = packets(0x1000, map(1, {{0x100, 0x1b}, {0x101, 0x03}}));
    // 0x80 is the packet's error flag, outside the section, so the CRC still holds.
    flagged[1] = static_cast<char>(flagged[1] | 0x80);
    TsProgramWatch w;
    ASSERT_EQ(feed(w, start), std::nullopt);
    EXPECT_EQ(feed(w, flagged + media(0x101)), flagged.size());
    EXPECT_EQ(w.change(), "programme 1: PID 0x101 AAC (0x0f) -> MPEG audio (0x03)");
    // The whole map that follows is a change back.
    std::string const again = w.restart_packets();
    // The restart packets repeat the map in force and pass; the cut falls after the map in start,
    // one packet behind its association.
    EXPECT_EQ(feed(w, again + start), again.size() + pat.size() + packet_size);
    EXPECT_EQ(w.change(), "programme 1: PID 0x101 MPEG audio (0x03) -> AAC (0x0f)");
}

TEST(TsProgramWatch, FindsItsStepAgainAfterStrayBytes) {
    std::string const changed = packets(0x1000, map(1, {{0x100, 0x24}, {0x101, 0x0f}}));
    // The sync bytes at offsets 0 and 4 have no other 188 bytes further on, so a lone 0x47 is not
    // enough to find the packets, which start at offset 5.
    std::string const stray = "\x47\x01\x02\x03\x47";
    TsProgramWatch w;
    ASSERT_EQ(feed(w, start), std::nullopt);
    std::string const bytes = stray + media(0x100) + pat + changed;
    EXPECT_EQ(feed(w, bytes), bytes.size());
}

TEST(TsProgramWatch, BytesThatAreNoTransportStreamAreGivenUp) {
    TsProgramWatch w;
    // F is 0x46, so no sync byte turns up before the limit is passed.
    std::string const flv(TsProgramWatch::give_up_after + 1, 'F');
    EXPECT_EQ(feed(w, flv), std::nullopt);
    EXPECT_TRUE(w.gave_up());
    // Once given up, even a well-formed stream with a changed map goes by without a cut.
    EXPECT_EQ(feed(w, start + packets(0x1000, map(1, {{0x100, 0x24}}))), std::nullopt);
}

}  // namespace
