#include "tessaline/mergechannels.hpp"

#include "pcm_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::MergeChannels;

struct Merging : FilterHarness<MergeChannels> {
    explicit Merging(std::string const& channel_name = "") : FilterHarness<MergeChannels>(channel_name) {
        filter->set_name("merge");
        feed(new cmd::StartAll);
    }

    // The merged channel, once the start has been handled.
    boost::intrusive_ptr<cmd::Channel const> merged() {
        EXPECT_TRUE(handled_all(*this));
        auto const channels = of_type<cmd::Channel>(emitted.messages());
        return channels.empty() ? nullptr : channels.front();
    }

    std::vector<boost::intrusive_ptr<cmd::StreamInfo const>> streams() {
        return of_type<cmd::StreamInfo>(emitted.messages());
    }
};

TEST(MergeChannels, AnnouncesOneChannelNamedAfterTheModuleOrTheKey) {
    for (std::string const name : {"", "joined"}) {
        Merging m(name);
        m.feed(new cmd::StartAll);
        auto const c = m.merged();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->name(), name.empty() ? "merge" : name);
        EXPECT_EQ(of_type<cmd::Channel>(m.emitted.messages()).size(), 1u);
    }
}

TEST(MergeChannels, StreamsOfEveryInputLeaveInTheMergedChannel) {
    Merging m;
    auto const one = make_channel("one");
    auto const two = make_channel("two");
    auto const video = make_video(one, "video");
    auto const audio = make_audio(two, "audio");
    auto const data = make_data_stream(two, "data");
    m.feed(one);
    m.feed(video);
    m.feed(two);
    m.feed(audio);
    m.feed(data);
    m.feed(make_subtitle(one, "sub"));
    m.feed(video);  // announced again: the first merged description stays
    auto const vp = make_packet(video, 3600);
    m.feed(vp);
    m.feed(make_packet(audio, 1024));
    m.feed(new cmd::EndOfStream(audio.get()));
    auto const merged = m.merged();
    auto const streams = m.streams();
    ASSERT_EQ(streams.size(), 4u);
    std::vector<std::string> names;
    for (auto const& s : streams) {
        names.push_back(s->name());
        EXPECT_EQ(s->channel(), merged);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Merge.video", "Merge.audio", "Merge.data", "Merge.sub"}));
    EXPECT_TRUE(dynamic_cast<cmd::VideoStreamInfo const*>(streams[0].get()));
    EXPECT_TRUE(dynamic_cast<cmd::AudioStreamInfo const*>(streams[1].get()));
    EXPECT_TRUE(dynamic_cast<cmd::DataStreamInfo const*>(streams[2].get()));
    EXPECT_TRUE(dynamic_cast<cmd::SubtitleStreamInfo const*>(streams[3].get()));
    EXPECT_EQ(streams[0]->tb(), video->tb());

    auto const out = packets(m.emitted);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->stream(), streams[0]);
    EXPECT_EQ(out[0]->dts(), 3600);
    EXPECT_EQ(out[0]->data(), vp->data());
    EXPECT_EQ(out[1]->stream(), streams[1]);
    auto const ends = of_type<cmd::EndOfStream>(m.emitted.messages());
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->stream(), streams[1]);
}

TEST(MergeChannels, SameNamedStreamsOfTwoInputsStayApart) {
    Merging m;
    auto const one = make_audio(make_channel("one"), "audio");
    auto const two = make_audio(make_channel("two"), "audio");
    m.feed(one);
    m.feed(two);
    m.feed(make_packet(one, 1));
    m.feed(make_packet(two, 2));
    ASSERT_TRUE(handled_all(m));
    auto const streams = m.streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->name(), "Merge.audio");
    EXPECT_EQ(streams[1]->name(), "Merge.two.audio");
    auto const out = packets(m.emitted);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->stream(), streams[0]);
    EXPECT_EQ(out[1]->stream(), streams[1]);
}

// A FillGap behind asks the merged channel whether its source gave nothing: its inputs'
// readers tell, not the merge's door, where a stalled pipeline looks like silence. The
// channel's source waits while every input's reader waits, since the latest wait began;
// with an input that keeps no record, nothing tells. It took pictures or sound when the
// latest of its inputs' readers did, and what waits unread in its inputs' sockets waits
// for it; the threads of its inputs' readers are its readers.
TEST(MergeChannels, TheMergedChannelWaitsForInputWhileEveryInputsReaderWaits) {
    using namespace std::chrono_literals;
    Merging m;
    auto const merged = m.merged();
    ASSERT_TRUE(merged);
    EXPECT_FALSE(merged->arrival()) << "no input yet";
    size_t one_backlog = 0;
    auto const one = std::make_shared<tl::SourceArrival>([&] { return one_backlog; });
    auto const two = std::make_shared<tl::SourceArrival>([] { return size_t{1316}; });
    auto const waiting_since = [&] { return merged->arrival()->waiting_since(); };
    m.feed(make_audio(new cmd::ChannelImpl("one", one), "audio"));
    ASSERT_TRUE(handled_all(m));
    ASSERT_TRUE(merged->arrival());
    EXPECT_FALSE(waiting_since());
    auto const t0 = tl::SourceArrival::Clock::now();
    one->waiting(t0);
    EXPECT_EQ(waiting_since(), t0);
    m.feed(make_video(new cmd::ChannelImpl("two", two), "video"));
    ASSERT_TRUE(handled_all(m));
    EXPECT_FALSE(waiting_since()) << "the second input's reader holds what it read";
    two->waiting(t0 + 1s);
    EXPECT_EQ(waiting_since(), t0 + 1s);
    one->arrived();
    EXPECT_FALSE(waiting_since());
    one->waiting(t0 + 2s);
    EXPECT_EQ(waiting_since(), t0 + 2s);
    // Pictures or sound were taken when the latest input that took them did.
    using Media = tl::SourceArrival::Media;
    EXPECT_FALSE(merged->arrival()->taken(Media::pictures));
    one->arrived(Media::pictures, t0 + 3s);
    two->arrived(Media::pictures, t0 + 4s);
    two->arrived(Media::sound, t0 + 5s);
    EXPECT_EQ(merged->arrival()->taken(Media::pictures), t0 + 4s);
    EXPECT_EQ(merged->arrival()->taken(Media::sound), t0 + 5s);
    EXPECT_FALSE(waiting_since()) << "both readers hold what they read";
    EXPECT_EQ(merged->arrival()->backlog(), 1316u);
    one_backlog = 2632;
    EXPECT_EQ(merged->arrival()->backlog(), 3948u);
    EXPECT_EQ(merged->arrival()->readers(), std::vector<pid_t>{}) << "no reader named its thread yet";
    one->read_on(4711);
    two->read_on(4712);
    EXPECT_EQ(merged->arrival()->readers(), (std::vector<pid_t>{4711, 4712}));
    m.feed(make_channel("file"));
    ASSERT_TRUE(handled_all(m));
    EXPECT_FALSE(merged->arrival()) << "an input that keeps no record";
}

TEST(MergeChannels, StopsOnceEveryInputStopped) {
    Merging m;
    auto const one = make_channel("one");
    auto const two = make_channel("two");
    m.feed(one);
    m.feed(make_audio(two, "audio"));
    m.feed(new cmd::Stop(one));
    ASSERT_TRUE(handled_all(m));
    EXPECT_TRUE(of_type<cmd::Stop>(m.emitted.messages()).empty());
    m.feed(new cmd::Stop(two));
    auto const merged = m.merged();
    auto const stops = of_type<cmd::Stop>(m.emitted.messages());
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]->channel(), merged);
}

TEST(MergeChannels, UnannouncedStreamsAndOtherMessagesStop) {
    LogCapture log;
    LogLevel info("mergechannels", 2);
    Merging m;
    auto const audio = make_audio(make_channel("one"), "audio");
    m.feed(make_packet(audio, 1));
    m.feed(new cmd::EndOfStream(audio.get()));
    m.feed(new cmd::TimeSync(audio->channel(), 0, 0, std::nullopt));
    m.feed(new cmd::DtmfCue(audio, 0, true, "1"));
    ASSERT_TRUE(m.merged());
    EXPECT_EQ(m.emitted.messages().size(), 1u);
    expect_logged(log, {"MediaPacket from unexpected stream audio", "EndOfStream from unexpected stream audio"});
}

TEST(MergeChannels, FactoryReadsTheChannelName) {
    auto const filter = module_of<MergeChannels>(fa::create_MergeChannels, "channel_name joined");
    ASSERT_TRUE(filter);
    Emitted e;
    e.connect_to(*filter);
    filter->process(new cmd::StartAll);
    ASSERT_TRUE(e.wait_for(1));
    EXPECT_EQ(of_type<cmd::Channel>(e.messages()).at(0)->name(), "joined");
}

}  // namespace
}  // namespace tessaline_test
