#include "filter_harness.hpp"
#include "tessaline/avmediapkt.hpp"

using namespace tessaline_test;

namespace {

bool less(MessagePtr a, MessagePtr b) {
    return boost::static_pointer_cast<cmd::MediaPacket const>(a) <
           boost::static_pointer_cast<cmd::MediaPacket const>(b);
}

bool greater(MessagePtr a, MessagePtr b) {
    return boost::static_pointer_cast<cmd::MediaPacket const>(a) >
           boost::static_pointer_cast<cmd::MediaPacket const>(b);
}

}  // namespace

TEST(PacketOrder, ComparesStreamAndChannelTimes) {
    auto c = make_channel();
    auto v90k = make_video(c, "v", {1, 90000});
    auto v1k = make_video(c, "w", {1, 1000});
    auto c1 = make_channel("c1", 1000000);
    auto c2 = make_channel("c2", 2000000);
    auto c3 = make_channel("c3", 3, {3, 1});
    auto c5 = make_channel("c5", 5, {1, 1});
    struct Case {
        char const* what;
        MessagePtr a, b;
        bool less, greater;
    } const cases[] = {
        {"same stream, dts decides", make_packet(v90k, 5, 4, false, 100), make_packet(v90k, 6, 4, false, -50), true,
         false},
        {"same stream, equal dts", make_packet(v90k, 5, 4, false, 1), make_packet(v90k, 5, 4, false, 2), false, false},
        {"same channel, equal times", make_packet(v90k, 90000), make_packet(v1k, 1000), false, false},
        {"same channel, later time", make_packet(v90k, 90000), make_packet(v1k, 1001), true, false},
        {"channels started apart, microsecond base", make_packet(make_video(c1), 0), make_packet(make_video(c2), 0),
         false, false},
        {"channels with whole-second bases", make_packet(make_video(c3), 0), make_packet(make_video(c5), 0), false,
         true},
    };
    for (auto const& tc : cases) {
        EXPECT_EQ(less(tc.a, tc.b), tc.less) << tc.what;
        EXPECT_EQ(greater(tc.a, tc.b), tc.greater) << tc.what;
    }
}

TEST(PacketOrder, AbsoluteTimes) {
    auto c = make_channel("c", 1000000);
    auto p = make_packet(make_video(c, "v", {1, 90000}), 90000, 4, false, 45000);
    EXPECT_EQ(cmd::abs_dts(p.get()), boost::rational<int64_t>(2));
    EXPECT_EQ(cmd::abs_pts(p.get()), boost::rational<int64_t>(5, 2));
}

TEST(Packets, DelegatesKeepTheWrappedPayloadAndOffset) {
    auto c = make_channel();
    auto v = make_video(c);
    auto d = make_video(c, "renumbered");
    auto orig = make_packet(v, 10, 3, true, 5);
    std::memcpy(orig->data_storage(), "abc", 3);
    boost::intrusive_ptr<cmd::Delegate const> re(new cmd::Delegate(orig, d, 100, true));
    EXPECT_EQ(re->dts(), 100);
    EXPECT_EQ(re->dts() + re->pts_offset(), 105);
    EXPECT_EQ(re->stream(), d);
    EXPECT_TRUE(re->is_keyframe());
    EXPECT_TRUE(re->cue_keyframe());
    EXPECT_EQ(std::string(re->data().first, re->data().second), "abc");
    EXPECT_EQ(re->packet(), orig);
}

TEST(Packets, PayloadIsZeroFilledWithPadding) {
    auto p = make_packet(make_video(make_channel()), 0, 5);
    EXPECT_EQ(p->data().second, 5u);
    for (size_t i = 0; i < 5 + 64; ++i)
        ASSERT_EQ(p->data().first[i], 0) << i;
}

TEST(Packets, PoolHandsTheLastReleasedChunkOutFirst) {
    auto v = make_video(make_channel());
    void const* first = make_packet(v, 1).get();
    void const* second = make_packet(v, 2).get();
    EXPECT_EQ(first, second);
}

namespace {

// A packet kind larger than the pool's chunks.
class BigPacket : public cmd::MediaPacketImpl {
public:
    using MediaPacketImpl::MediaPacketImpl;
    char extra[512] = {};
};

}  // namespace

TEST(Packets, LargerSubclassGetsOrdinaryMemory) {
    auto v = make_video(make_channel());
    static_assert(sizeof(BigPacket) > cmd::MediaPacketImpl::pool_chunk_size);
    for (int i = 0; i < 64; ++i) {
        boost::intrusive_ptr<BigPacket> big(new BigPacket(v, 4, i, false, 0));
        std::fill(std::begin(big->extra), std::end(big->extra), 'x');
        auto small = make_packet(v, i);
        EXPECT_EQ(small->dts(), i);
        EXPECT_EQ(big->extra[511], 'x');
    }
}

TEST(Packets, SubtitlePacketOwnsItsRectangles) {
    auto v = make_video(make_channel());
    boost::intrusive_ptr<cmd::SubtitlePacket> p(new cmd::SubtitlePacket(v, sizeof(AVSubtitle), 9));
    auto* sub = reinterpret_cast<AVSubtitle*>(p->data_storage());
    sub->num_rects = 1;
    sub->rects = static_cast<AVSubtitleRect**>(av_mallocz(sizeof(AVSubtitleRect*)));
    sub->rects[0] = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
    sub->rects[0]->text = av_strdup("hello");
    EXPECT_FALSE(p->is_keyframe());
    EXPECT_EQ(p->pts_offset(), 0);
    p.reset();  // the sanitizer build reports a leak if the rectangles stay
}

TEST(Cues, RawBytesOfEachKind) {
    auto v = make_video(make_channel());
    boost::intrusive_ptr<cmd::Cue const> dtmf(new cmd::DtmfCue(v, 1, true, "1234"));
    boost::intrusive_ptr<cmd::Cue const> delegate(new cmd::CueDelegate(dtmf));
    auto raw = delegate->raw_cue();
    EXPECT_EQ(std::string(raw.first, raw.second), "1234");
    EXPECT_NE(raw.first, dtmf->raw_cue().first);
    EXPECT_TRUE(delegate->out());
    EXPECT_EQ(delegate->stream(), v);

    boost::intrusive_ptr<cmd::CutCue> cut(new cmd::CutCue(v, 2, false));
    EXPECT_EQ(cut->raw_cue().second, 0u);
    cut->set_buffer({1, 2, 3});
    cut->set_duration(90);
    EXPECT_EQ(cut->raw_cue().second, 3u);
    EXPECT_EQ(cut->duration(), 90);
}

TEST(AVMediaPkt, AnswersFromTheFFmpegPacket) {
    struct Case {
        int64_t dts, pts, duration;
        int flags;
        int64_t offset;
        uint32_t reported_duration;
        bool key;
    } const cases[] = {
        {10, 13, 5, AV_PKT_FLAG_KEY | AV_PKT_FLAG_CORRUPT, 3, 5, true},
        {10, 10, (int64_t{1} << 32) + 5, AV_PKT_FLAG_CORRUPT, 0, 5, false},
    };
    for (auto const& tc : cases) {
        boost::intrusive_ptr<tl::AVMediaPkt> p(new tl::AVMediaPkt);
        p->_pkt->dts = tc.dts;
        p->_pkt->pts = tc.pts;
        p->_pkt->duration = tc.duration;
        p->_pkt->flags = tc.flags;
        EXPECT_EQ(p->pts_offset(), tc.offset);
        EXPECT_EQ(p->duration(), tc.reported_duration);
        EXPECT_EQ(p->is_keyframe(), tc.key);
    }
    boost::intrusive_ptr<tl::AVMediaPkt> fresh(new tl::AVMediaPkt);
    EXPECT_EQ(fresh->dts(), AV_NOPTS_VALUE);
    EXPECT_EQ(fresh->data().second, 0u);
    EXPECT_FALSE(fresh->stream());
}

TEST(AVMediaPkt, PoolReusesMemory) {
    std::vector<boost::intrusive_ptr<tl::AVMediaPkt>> held;
    for (int i = 0; i < 33; ++i)
        held.emplace_back(new tl::AVMediaPkt);
    void const* last = held.back().get();
    held.pop_back();
    held.emplace_back(new tl::AVMediaPkt);
    EXPECT_EQ(held.back().get(), last);
}
