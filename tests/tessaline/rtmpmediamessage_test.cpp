// Media messages made once: the bytes shared by players that continue a chunk stream,
// and those of a player's own first message.
#include "tessaline/rtmp/rtmpmediamessage.hpp"

#include <gtest/gtest.h>

#include "rtmp_bytes.hpp"

namespace tessaline_test {
namespace {

using tl::RtmpMediaMessage;

RtmpMediaMessage video(std::size_t size, std::optional<std::uint32_t> delta, std::uint64_t seq = 2) {
    RtmpMediaMessage::Params p;
    p.type = RtmpMediaMessage::VIDEO;
    p.ms = 5000;
    p.body = Bytes(size, 0x27);
    p.seq = seq;
    p.delta = delta;
    return RtmpMediaMessage(std::move(p));
}

TEST(RtmpMediaMessage, PlayersOfAChunkSizeShareOneBuffer) {
    auto const m = video(300, 40);
    auto const first = m.continued(4096);
    EXPECT_EQ(m.continued(4096), first) << "the same bytes for every player";
    auto const small = m.continued(128);
    EXPECT_NE(small, first);
    EXPECT_EQ(m.continued(128), small);
    // A type-1 header: chunk stream 6, the delta, the length and the type.
    EXPECT_EQ(bytes_of(first), cat({{0x46, 0, 0, 40, 0, 0x01, 0x2C, 9}, Bytes(300, 0x27)}));
    EXPECT_EQ(
        bytes_of(small),
        cat({{0x46, 0, 0, 40, 0, 0x01, 0x2C, 9}, Bytes(128, 0x27), {0xC6}, Bytes(128, 0x27), {0xC6}, Bytes(44, 0x27)}));
}

TEST(RtmpMediaMessage, AloneCarriesThePlayersOwnTime) {
    auto const m = video(3, 40);
    EXPECT_EQ(bytes_of(m.alone(4096, 1234)), cat({{0x06, 0, 0x04, 0xD2, 0, 0, 3, 9, 1, 0, 0, 0}, Bytes(3, 0x27)}));
}

// Players that join at the same key frame start their time on it alike: its bytes alone
// are made once for them, as are those for any time and chunk size a few players share.
TEST(RtmpMediaMessage, PlayersOfOneTimeShareTheMessageAlone) {
    auto const m = video(3, 40);
    auto const joined = m.alone(4096, 0);
    EXPECT_EQ(m.alone(4096, 0), joined);
    EXPECT_NE(m.alone(128, 0), joined);
    auto const later = m.alone(4096, 1234);
    EXPECT_NE(later, joined);
    EXPECT_EQ(bytes_of(later), cat({{0x06, 0, 0x04, 0xD2, 0, 0, 3, 9, 1, 0, 0, 0}, Bytes(3, 0x27)}));
    // Past a few, each time is made for its player and not kept.
    for (std::uint32_t ts = 1; ts < 20; ++ts)
        EXPECT_EQ(bytes_of(m.alone(4096, 1000 + ts)),
                  cat({{0x06, 0, 0x03, std::uint8_t(0xE8 + ts), 0, 0, 3, 9, 1, 0, 0, 0}, Bytes(3, 0x27)}));
    EXPECT_EQ(m.alone(4096, 0), joined);
}

TEST(RtmpMediaMessage, OnlyTheNextInPlaceContinues) {
    struct Case {
        char const* name;
        std::optional<std::uint32_t> delta;
        std::uint64_t last;  // the place of a player's last message
        bool continues;
    };
    for (auto const& c : {
             Case{"next_in_place", 40, 1, true},
             Case{"a_message_missed", 40, 0, false},
             Case{"after_a_jump", std::nullopt, 1, false},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(video(1, c.delta, 2).continues(c.last), c.continues);
    }
    EXPECT_EQ(RtmpMediaMessage::chunk_stream(RtmpMediaMessage::AUDIO), 4);
}

}  // namespace
}  // namespace tessaline_test
