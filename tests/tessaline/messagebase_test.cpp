#include <string>
#include <vector>

#include "filter_harness.hpp"
#include "tessaline/message.hpp"

using namespace tessaline_test;

namespace {

// Records which handler each message reached.
class Receiver : public tl::HandlerBase,
                 public tl::Handler<cmd::VideoStreamInfo>,
                 public tl::Handler<cmd::StreamInfo>,
                 public tl::Handler<cmd::MediaPacket>,
                 public tl::Handler<cmd::Cue> {
public:
    void handler(const cmd::VideoStreamInfo*) override { got.push_back("video"); }
    void handler(const cmd::StreamInfo*) override { got.push_back("stream"); }
    void handler(const cmd::MediaPacket*) override { got.push_back("packet"); }
    void handler(const cmd::Cue*) override { got.push_back("cue"); }
    void default_handler(const tl::MessageBase*) override { got.push_back("default"); }

    std::vector<std::string> got;
};

// Only the general stream handler.
class StreamOnly : public tl::HandlerBase, public tl::Handler<cmd::StreamInfo> {
public:
    void handler(const cmd::StreamInfo* s) override { names.push_back(s->name()); }
    std::vector<std::string> names;
};

// A message type of its own, never seen by the receivers before.
class Fresh : public tl::Message<Fresh, tl::MessageBase> {};

}  // namespace

TEST(Dispatch, EachTypeReachesItsMostSpecificHandler) {
    auto c = make_channel();
    auto v = make_video(c);
    auto a = make_audio(c);
    boost::intrusive_ptr<cmd::Cue const> dtmf(new cmd::DtmfCue(a, 1, true, "1234"));
    struct Case {
        MessagePtr msg;
        std::string handler;
    } const cases[] = {
        {v, "video"},
        {a, "stream"},
        {make_packet(v, 1), "packet"},
        {new cmd::SubtitlePacket(v, sizeof(AVSubtitle), 2), "packet"},
        {new cmd::Delegate(make_packet(v, 3), v, 4, false), "packet"},
        {dtmf, "cue"},
        {new cmd::CueDelegate(dtmf), "cue"},
        {new cmd::CutCue(a, 5, false), "cue"},
        {c, "default"},
        {new cmd::Stop(c), "default"},
        {new cmd::StartAll, "default"},
        {new Fresh, "default"},
    };
    Receiver r;
    for (auto const& tc : cases) {
        tc.msg->pass_to(&r);
        tc.msg->pass_to(&r);  // the second goes through the cached entry
    }
    ASSERT_EQ(r.got.size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r.got[2 * i], cases[i].handler) << text_of(*cases[i].msg);
        EXPECT_EQ(r.got[2 * i + 1], cases[i].handler) << text_of(*cases[i].msg);
    }
}

TEST(Dispatch, EveryStreamKindReachesTheGeneralHandler) {
    auto c = make_channel();
    StreamOnly r;
    make_video(c, "v")->pass_to(&r);
    make_audio(c, "a")->pass_to(&r);
    boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::SubtitleStreamInfoImpl(c, "s", "mov_text", 0, {1, 1000}, 0, 0, "", "", {}, nullptr))
        ->pass_to(&r);
    boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(c, "d", "scte_35", 0, {1, 90000}, "", {}, nullptr))
        ->pass_to(&r);
    EXPECT_EQ(r.names, (std::vector<std::string>{"v", "a", "s", "d"}));
}

TEST(Dispatch, ReleasingTheLastReferenceDestroysTheMessage) {
    static int destroyed = 0;
    struct Counted : tl::Message<Counted, tl::MessageBase> {
        ~Counted() override { ++destroyed; }
    };
    MessagePtr m(new Counted);
    MessagePtr copy = m;
    EXPECT_EQ(m->refcount(), 2u);
    m.reset();
    EXPECT_EQ(destroyed, 0);
    copy.reset();
    EXPECT_EQ(destroyed, 1);
}
