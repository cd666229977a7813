// RTMP messages as the writer chunks and encodes them.
#include "tessaline/rtmp/packetwriter.hpp"

#include <gtest/gtest.h>

#include "rtmp_bytes.hpp"

namespace tessaline_test {
namespace {

RTMP::Header header(int size, std::uint8_t cs, int timer) {
    return RTMP::Header(size, cs, timer);
}

// The constructor gets no payload length; the 4 in the header comes from the bytes written before
// finish(). 4096 goes out big-endian as 0, 0, 0x10, 0.
TEST(PacketWriter, SetChunkSizeMessage) {
    RTMP::PacketWriter w(header(12, 2, 0), 1, 128);
    w.write32(4096);
    EXPECT_EQ(bytes_of(w.finish()), (Bytes{0x02, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0, 0, 0x10, 0}));
}

TEST(PacketWriter, ChunksLongPayload) {
    RTMP::PacketWriter w(header(12, 3, 0), 20, 128);
    Bytes payload(300, 0xAB);
    w.writeRawBytes(payload.data(), payload.size());
    Bytes body(128, 0xAB), tail(44, 0xAB);
    // 300 is 0x012C and splits into 128 + 128 + 44. Each further chunk starts with 0xC3, the
    // one-byte header on chunk stream 3, which the length field doesn't count.
    EXPECT_EQ(bytes_of(w.finish()),
              cat({{0x03, 0, 0, 0, 0, 0x01, 0x2C, 0x14, 0, 0, 0, 0}, body, {0xC3}, body, {0xC3}, tail}));
}

TEST(PacketWriter, ChunkBoundaries) {
    struct Case {
        std::size_t payload;
        std::size_t inserted;
    };
    // A continuation byte goes in only when more payload follows: 256 bytes fill two chunks and
    // need one, 257 need two, and an empty payload leaves just the 4-byte header.
    for (auto c : {Case{128, 0}, Case{256, 1}, Case{257, 2}, Case{0, 0}}) {
        RTMP::PacketWriter w(header(4, 5, 0), 9, 128);
        Bytes payload(c.payload, 1);
        w.writeRawBytes(payload.data(), payload.size());
        EXPECT_EQ(bytes_of(w.finish()).size(), 4 + c.payload + c.inserted) << c.payload;
    }
}

TEST(PacketWriter, HeaderForms) {
    struct Case {
        int size;
        Bytes head;
    };
    // The top two bits of the first byte give the form, so chunk stream 5 starts with 0x05, 0x45,
    // 0x85 or 0xC5. The timer 256 is big-endian, but the stream id 1 is little-endian.
    for (auto const& c : {Case{12, {0x05, 0, 1, 0, 0, 0, 1, 9, 1, 0, 0, 0}}, Case{8, {0x45, 0, 1, 0, 0, 0, 1, 9}},
                          Case{4, {0x85, 0, 1, 0}}, Case{1, {0xC5}}}) {
        auto h = header(c.size, 5, 256);
        h.ms_id_ = 1;
        RTMP::PacketWriter w(h, 9, 128);
        w.writeRawByte(0x77);
        Bytes expected = c.head;
        expected.push_back(0x77);
        EXPECT_EQ(bytes_of(w.finish()), expected) << c.size;
    }
    EXPECT_THROW(RTMP::PacketWriter(header(3, 5, 0), 9, 128), std::runtime_error);
}

TEST(PacketWriter, ExtendedTimestampFollowsEveryChunkHeader) {
    // The timer doesn't fit in 24 bits, so that field holds 0xFFFFFF and the real value follows in
    // four bytes, again after the 0xC5 of the second chunk.
    RTMP::PacketWriter w(header(12, 5, 0x01000000), 9, 2);
    w.writeRawBytes("abc", 3);
    EXPECT_EQ(bytes_of(w.finish()), (Bytes{0x05, 0xFF, 0xFF, 0xFF, 0,   0,   3,    9,    0, 0, 0, 0,
                                           0x01, 0,    0,    0,    'a', 'b', 0xC5, 0x01, 0, 0, 0, 'c'}));
}

TEST(PacketWriter, RestartDiscardsPreviousMessage) {
    RTMP::PacketWriter w(header(12, 2, 0), 5, 128);
    w.write32(0x11223344);
    w.finish();
    // Keeps the header given to the constructor but takes a new type and an empty payload, so the
    // length becomes 1 and not 5.
    w.start(6);
    w.writeRawByte(2);
    EXPECT_EQ(bytes_of(w.finish()), (Bytes{0x02, 0, 0, 0, 0, 0, 1, 6, 0, 0, 0, 0, 2}));
}

TEST(PacketWriter, AmfValues) {
    RTMP::PacketWriter w(header(1, 3, 0), 20, 4096);
    AMF::Object one;
    one.append("a", 1.0);
    w.writeObject(one);
    w.writeObject(AMF::Object());
    AMF::Object odd;
    odd.append("u", AMF::Value());
    odd.append("t", AMF::Value(AMF::True()));
    // The int 0 comes out as a boolean false (1, 0), not as an eight-byte number. Properties keep
    // the order they were appended in: u, t, i.
    odd.append("i", AMF::Value(0));
    w.writeObject(odd);
    w.writeString("ok");
    w.writeNull();
    EXPECT_EQ(bytes_of(w.finish()),
              (Bytes{0xC3, 0x03, 0, 1, 'a', 0,   0x3F, 0xF0, 0, 0, 0,   0, 0, 0, 0, 0, 9, 0x03, 0, 0,   9,   0x03, 0,
                     1,    'u',  5, 0, 1,   't', 1,    1,    0, 1, 'i', 1, 0, 0, 0, 9, 2, 0,    2, 'o', 'k', 5}));
}

}  // namespace
}  // namespace tessaline_test
