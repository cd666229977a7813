// The packets an RTMP play filter hands to the event loop: one drain task at a time, and
// what waits dropped up to the next key frame when the loop falls too far behind.
#include "tessaline/rtmp/rtmpoutbox.hpp"

#include <gtest/gtest.h>

#include "filter_harness.hpp"

namespace tessaline_test {
namespace {

using tl::RtmpOutbox;
using Packet = boost::intrusive_ptr<cmd::MediaPacket const>;

// Packets of one channel, named by letter: K a video key frame, V another picture, A
// sound; each carries its place in the sequence as its time.
struct Stream {
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    boost::intrusive_ptr<cmd::StreamInfo const> video = make_video(channel);
    boost::intrusive_ptr<cmd::StreamInfo const> audio = make_audio(channel);

    Packet packet(char kind, cmd::ts_type at, std::size_t size = 4) const {
        return make_packet(kind == 'A' ? audio : video, at, size, kind == 'K');
    }
};

// The places of the packets that come out, in order, until the outbox is empty.
std::vector<cmd::ts_type> taken(RtmpOutbox& outbox) {
    std::vector<cmd::ts_type> out;
    while (auto p = outbox.take())
        out.push_back(p->dts());
    return out;
}

std::size_t occurrences(std::string const& text, std::string const& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

TEST(RtmpOutbox, OneDrainIsAskedForUntilItFindsTheOutboxEmpty) {
    Stream s;
    RtmpOutbox outbox("live", {});
    EXPECT_TRUE(outbox.put(s.packet('K', 0))) << "the first packet asks for a drain";
    EXPECT_FALSE(outbox.put(s.packet('A', 1))) << "one is pending";
    EXPECT_FALSE(outbox.put(s.packet('V', 2)));
    EXPECT_EQ(taken(outbox), (std::vector<cmd::ts_type>{0, 1, 2}));
    EXPECT_TRUE(outbox.put(s.packet('V', 3))) << "the drain ended when it found none";
}

TEST(RtmpOutbox, AFullOutboxDropsWhatWaitsUntilTheNextKeyFrame) {
    struct Case {
        char const* name;
        RtmpOutbox::Limits limits;
        std::string kinds;  // the packets put, in order, all before the loop takes any
        std::size_t size;
        std::vector<cmd::ts_type> out;
        std::size_t drops;  // lines logged
    };
    for (auto const& c : {
             Case{"within_the_limits", {4, 1 << 20}, "KAVA", 4, {0, 1, 2, 3}, 0},
             Case{"over_the_count", {3, 1 << 20}, "KAVAVKAV", 4, {5, 6, 7}, 1},
             Case{"over_the_bytes", {100, 3000}, "KAVAVKAV", 1000, {5, 6, 7}, 1},
             Case{"until_a_key_frame_only", {2, 1 << 20}, "KAAVAAK", 4, {6}, 1},
             Case{"again_when_full_again", {2, 1 << 20}, "KAVKAVK", 4, {6}, 2},
         }) {
        SCOPED_TRACE(c.name);
        Stream s;
        LogCapture log;
        RtmpOutbox outbox("live", c.limits);
        for (std::size_t i = 0; i < c.kinds.size(); ++i)
            outbox.put(s.packet(c.kinds[i], cmd::ts_type(i), c.size));
        EXPECT_EQ(taken(outbox), c.out);
        EXPECT_EQ(occurrences(log.text(), "application live: the fan-out to the players falls behind"), c.drops)
            << log.text();
    }
}

TEST(RtmpOutbox, ClearDropsWhatWaitsAndLaterPacketsStillPass) {
    Stream s;
    RtmpOutbox outbox("live", {});
    EXPECT_TRUE(outbox.put(s.packet('K', 0)));
    outbox.put(s.packet('A', 1));
    outbox.clear();
    EXPECT_FALSE(outbox.put(s.packet('V', 2))) << "the pending drain takes it";
    EXPECT_EQ(taken(outbox), (std::vector<cmd::ts_type>{2}));
}

}  // namespace
}  // namespace tessaline_test
