/*
 * Checks the text form of a GopSlice, the values a new one starts with and what its copy
 * constructor carries over.
 */
#include "mediadump_helpers.hpp"

using namespace tessaline_test;

// Names are listed once and sorted, so a precedes v although v's packet came first. Each packet
// shows its raw time, then seconds: 93600/90000 gives 1.04 for video, 48000/48000 gives 1 for
// audio.
TEST(GopSlice, TextFormListsStreamNamesThenEveryPacket) {
    auto c = make_channel();
    auto v = make_video(c, "v");
    auto a = make_audio(c, "a");
    struct Case {
        std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> packets;
        char const* text;
    } const cases[] = {
        {{}, "GopSlice[{]"},
        {{make_packet(v, 180000)}, "GopSlice[{v} v:180000/2]"},
        {{make_packet(v, 90000), make_packet(a, 48000), make_packet(v, 93600)},
         "GopSlice[{a,v} v:90000/1, a:48000/1, v:93600/1.04]"},
        {{make_packet(v, 1)}, "GopSlice[{v} v:1/1.11111e-05]"},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(text_of(*make_slice(tc.packets)), tc.text);
}

TEST(GopSlice, DefaultSliceHasNoTimeCueOrFlags) {
    cmd::GopSlice g;
    EXPECT_TRUE(g._packets.empty());
    EXPECT_EQ(g._ts, boost::rational<long>(0, 1));
    EXPECT_EQ(g._duration, boost::rational<long>(0, 1));
    EXPECT_FALSE(g._cue);
    EXPECT_FALSE(g._is_discontinuity || g._out_of_network || g._cut);
}

TEST(GopSlice, CopyTakesMembersButNotTheMessageCount) {
    auto c = make_channel();
    auto original = make_slice({make_packet(make_video(c, "v"), 0)}, {3, 2}, {1, 5});
    original->_cut = true;
    boost::intrusive_ptr<cmd::GopSlice> copy(new cmd::GopSlice(*original));
    // The copy counts only its own pointer; had the original's count of 1 been copied too, this
    // would be 2.
    EXPECT_EQ(copy->refcount(), 1u);
    EXPECT_EQ(copy->_packets, original->_packets);
    EXPECT_EQ(copy->_ts, original->_ts);
    EXPECT_EQ(copy->_duration, original->_duration);
    EXPECT_TRUE(copy->_cut);
}
