/*
 * Feeds GOP slices to RemoveOverflow and checks what it sends on: how slices gather into batches,
 * which ones are dropped, and how times past the 32-bit limit are moved back. Tests on the fixture
 * build slices with slice(), which also advances the shared next_ts. feed_and_stop() then passes
 * them in, adds a Stop to flush the held batch and waits for that Stop to come out, after which
 * the emitted slices and the log can be read in full. The death test and the factory test build
 * their filter themselves, because they need a child process or a property tree.
 */
#include "tessaline/removeoverflow.hpp"

#include "tessaline/flowassembler_factory.hpp"
#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::RemoveOverflow;
using SlicePtr = boost::intrusive_ptr<cmd::GopSlice const>;

constexpr cmd::ts_type top = cmd::ts_type{1} << 32;  // the first timestamp beyond 32 bits

struct Overflow : FilterHarness<RemoveOverflow> {
    // With the default empty set no slice is dropped for a missing stream, which the tests feeding
    // video or audio alone rely on.
    explicit Overflow(int segment_length = 4, std::set<std::string> const& streams = {})
        : FilterHarness<RemoveOverflow>(segment_length, 32, streams) {}

    // A slice of the given length in seconds holding a packet per (stream, dts).
    SlicePtr slice(std::vector<std::pair<StreamPtr, cmd::ts_type>> const& packets, boost::rational<long> duration = 2) {
        boost::intrusive_ptr<cmd::GopSlice> s(new cmd::GopSlice);
        for (auto const& [stream, dts] : packets)
            s->_packets.push_back(make_packet(stream, dts));
        // The start time is taken when slice() is called, not when the slice is fed. Calls inside
        // one braced list run left to right, so slices written there follow each other without
        // gaps.
        s->_ts = next_ts;
        s->_duration = duration;
        next_ts += duration;
        return s;
    }

    std::vector<SlicePtr> slices() { return of_type<cmd::GopSlice>(emitted.messages()); }

    // Feeds the slices and then a Stop, which sends the held batch on after them.
    void feed_and_stop(std::vector<SlicePtr> const& slices) {
        for (auto const& s : slices)
            feed(s);
        feed(new cmd::Stop(channel));
        // Output arrives asynchronously, and the Stop comes behind the slices, so seeing it means
        // they are all there. A failed ASSERT leaves only this helper; the calling test runs on.
        ASSERT_TRUE(eventually([&] { return !of_type<cmd::Stop>(emitted.messages()).empty(); }));
    }

    boost::rational<long> next_ts{0};
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    StreamPtr video = make_video(channel);
    StreamPtr audio = make_audio(channel);
    LogCapture log;
};

// Keeps the packet order, so expected lists must name the times in the order given to slice().
std::vector<cmd::ts_type> dts_in(SlicePtr const& s) {
    std::vector<cmd::ts_type> out;
    for (auto const& p : s->_packets)
        out.push_back(p->dts());
    return out;
}

TEST(RemoveOverflow, SlicesLeaveInBatchesOfAtLeastTheSegmentLength) {
    // A batch is complete at the first total not below the segment length: four slices of 0.96 s
    // make 3.84 s, too short for 4, so the fifth is needed (4.8 s). A single slice of 3 s already
    // fills a length of 1.
    struct Case {
        int segment_length;
        boost::rational<long> duration;
        size_t batch;  // slices held when the next one sends them
    } const cases[] = {{4, 2, 2}, {4, {96, 100}, 5}, {1, 3, 1}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.batch);
        Overflow o(c.segment_length);
        // The batch leaves when the slice after it arrives; that one waits for the Stop.
        for (size_t i = 0; i <= c.batch; ++i)
            o.feed(o.slice({{o.video, 0}, {o.audio, 0}}, c.duration));
        // Waits for at least the batch, so that the exact count below can still report a slice
        // sent too early.
        ASSERT_TRUE(eventually([&] { return o.slices().size() >= c.batch; }));
        EXPECT_EQ(o.slices().size(), c.batch);
        o.feed_and_stop({});
        EXPECT_EQ(o.slices().size(), c.batch + 1);
        EXPECT_TRUE(dynamic_cast<cmd::Stop const*>(o.emitted.messages().back().get()));
        auto const first = o.slices().front();
        EXPECT_EQ(first->_ts, boost::rational<long>(0));
        EXPECT_EQ(first->_duration, c.duration);
        EXPECT_FALSE(first->_is_discontinuity);
    }
}

TEST(RemoveOverflow, SlicesBeforeEveryConfiguredStreamWasSeenAreDropped) {
    Overflow o(4, {"audio", "video"});
    auto partial = o.slice({{o.video, 0}});
    auto empty = o.slice({});
    auto complete = o.slice({{o.video, 180000}, {o.audio, 96000}});
    o.feed_and_stop({partial, empty, complete});
    auto out = o.slices();
    ASSERT_EQ(out.size(), 1u);
    // The dropped slices leave no trace in the timeline: the kept one still starts at 4 s, after
    // two slices of 2 s.
    EXPECT_EQ(out[0]->_ts, complete->_ts);
    EXPECT_EQ(dts_in(out[0]), (std::vector<cmd::ts_type>{180000, 96000}));
}

TEST(RemoveOverflow, CueMarksStayWithTheirSlice) {
    Overflow o;
    // slice() returns a pointer to const, so the marks are set on a copy.
    boost::intrusive_ptr<cmd::GopSlice> marked(new cmd::GopSlice(*o.slice({{o.video, 0}})));
    marked->_cue = new cmd::CutCue(o.video, 0, true);
    marked->_out_of_network = true;
    marked->_cut = true;
    o.feed_and_stop({marked, o.slice({{o.video, 180000}})});
    auto out = o.slices();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]->_cue, marked->_cue);
    EXPECT_TRUE(out[0]->_out_of_network);
    EXPECT_TRUE(out[0]->_cut);
    EXPECT_FALSE(out[1]->_cut);
    EXPECT_FALSE(out[1]->_cue);
    // The slice sent is a different object from the one fed, so each mark has to be carried over;
    // the cue itself is shared by pointer.
    EXPECT_NE(out[0], marked);
}

TEST(RemoveOverflow, BatchBeyondTheClockStartsAgainAtZero) {
    struct Case {
        cmd::ts_type latest;  // the largest video dts of the first batch
        bool rebased;
    } const cases[] = {{top, true}, {top - 1, false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.latest);
        Overflow o;
        // Audio at 48 kHz keeps pace with the video: 48000 ticks per 90000.
        auto audio_at = [](cmd::ts_type video_dts) { return video_dts * 8 / 15; };
        // The first two slices, 2 s each, fill the 4 s batch, and its latest video packet lies
        // 180000 ticks after its first. The third slice forms the next batch.
        cmd::ts_type const start = c.latest - 180000;
        o.feed_and_stop({
            o.slice({{o.video, start}, {o.audio, audio_at(start)}}),
            o.slice({{o.video, start + 90000}, {o.audio, audio_at(start + 90000)}, {o.video, c.latest}}),
            o.slice({{o.video, c.latest + 180000}, {o.audio, audio_at(c.latest + 180000)}}),
        });
        auto out = o.slices();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_TRUE(out[0]->_is_discontinuity == c.rebased && out[1]->_is_discontinuity == c.rebased);
        // The search names the exact dts because in the second case the third slice, at 4294967295
        // + 180000, is beyond the limit itself. For the same reason that case checks only the
        // first batch.
        bool const warned = o.log.text().find(" overflow ts in stream \"video\" (dts=4294967296)") != std::string::npos;
        EXPECT_EQ(warned, c.rebased) << o.log.text();
        if (!c.rebased) {
            EXPECT_EQ(dts_in(out[0]), (std::vector<cmd::ts_type>{start, audio_at(start)}));
            continue;
        }
        // The video's first packet starts at 0; the audio moves back by the same time,
        // rounded to its own ticks; the next batch continues from there, unflagged.
        cmd::ts_type const audio_shift = (start * 16 + 15) / 30;
        EXPECT_EQ(dts_in(out[0]), (std::vector<cmd::ts_type>{0, audio_at(start) - audio_shift}));
        EXPECT_EQ(dts_in(out[1]).back(), c.latest - start);
        EXPECT_FALSE(out[2]->_is_discontinuity);
        // With the shift of the first batch kept, this gives 360000 for the video and 191999 for
        // the audio.
        EXPECT_EQ(dts_in(out[2]),
                  (std::vector<cmd::ts_type>{c.latest + 180000 - start, audio_at(c.latest + 180000) - audio_shift}));
        EXPECT_TRUE(o.log.contains(" removed overflow"));
    }
}

TEST(RemoveOverflow, LatestTimeIsFoundInSecondsAcrossTimeBases) {
    // In raw ticks the video is the largest; in seconds the millisecond stream is, and
    // it is beyond 2^32 of 90 kHz.
    Overflow o;
    // 47722000 ms are 47722 s, or 4294980000 ticks of 90 kHz, which is above 4294967296; the video
    // stays 296 ticks below it.
    auto ms = make_audio_tb(o.channel, "ms", {1, 1000});
    o.feed_and_stop({o.slice({{o.video, 4294967000}, {ms, 47722000}})});
    auto out = o.slices();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0]->_is_discontinuity);
    // The overflowing stream is the one set to zero. The video started 13000 ticks earlier and so
    // goes to -13000: negative times are allowed in the output.
    EXPECT_EQ(dts_in(out[0]), (std::vector<cmd::ts_type>{4294967000 - 4294980000, 0}));
    EXPECT_TRUE(o.log.contains(" overflow ts in stream \"ms\" (dts=4294980000)"));
}

TEST(RemoveOverflow, OverflowingStreamMissingFromTheFirstSliceMarksButDoesNotMove) {
    Overflow o;
    // Two batches of two slices. The second opens with audio alone, so its first slice has no
    // video packet from which to take a shift for the overflowing stream; both its slices are
    // flagged and their times stay.
    o.feed_and_stop({o.slice({{o.video, 0}, {o.audio, 0}}), o.slice({{o.video, 180000}, {o.audio, 96000}}),
                     o.slice({{o.audio, 1000}}), o.slice({{o.video, top}, {o.audio, 2000}})});
    auto out = o.slices();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FALSE(out[1]->_is_discontinuity);
    EXPECT_TRUE(out[2]->_is_discontinuity);
    EXPECT_TRUE(out[3]->_is_discontinuity);
    EXPECT_EQ(dts_in(out[3]), (std::vector<cmd::ts_type>{top, 2000}));
    EXPECT_TRUE(o.log.contains(" overflow ts in stream \"video\""));
    EXPECT_TRUE(o.log.contains(" removed overflow"));
}

TEST(RemoveOverflow, OtherMessagesStopHere) {
    Overflow o;
    o.feed(o.video);
    o.feed(o.channel);
    o.feed(new cmd::TimeSync(o.channel, 1, 1, std::nullopt));
    o.feed_and_stop({});
    auto msgs = o.emitted.messages();
    // The Stop was fed last, so anything passed on from the earlier messages would already be
    // counted here.
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(dynamic_cast<cmd::Stop const*>(msgs[0].get()));
}

TEST(RemoveOverflowDeathTest, StreamThatStartsAfterLearningEndsTheProcess) {
    // This style runs the test binary again for the child, instead of continuing in a fork of a
    // process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is matched against the child's stderr, hence the log sent there. The sleep
    // gives the filter time to end the process; were the block to finish first, the test would
    // fail.
    EXPECT_EXIT(
        {
            utility::logger::reopen("/dev/stderr");
            FilterHarness<RemoveOverflow> o(4, 32, std::set<std::string>{});
            auto c = make_channel();
            auto v = make_video(c);
            for (StreamPtr s : {StreamPtr(make_video(c)), StreamPtr(make_audio(c))}) {
                boost::intrusive_ptr<cmd::GopSlice> slice(new cmd::GopSlice);
                slice->_packets.push_back(make_packet(s, 0));
                // At 5 s each slice is longer than the 4 s segment and forms its own batch, so the
                // audio appears only after the first batch, which held video alone.
                slice->_duration = 5;
                o.feed(slice);
            }
            o.feed(new cmd::Stop(c));
            std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        ::testing::ExitedWithCode(1), "Can not find sift for stream audio");
}

TEST(RemoveOverflowFactory, ReadsItsKeys) {
    boost::property_tree::ptree params;
    params.put("segment_length", "1");
    params.put("streams.video", "");
    params.put("streams.audio", "");
    Emitted e;  // outlives the filter
    auto f = tl::flowassembler::create_RemoveOverflow(context_of(params));
    ASSERT_TRUE(boost::dynamic_pointer_cast<RemoveOverflow>(f));
    e.connect_to(*f);
    auto c = make_channel();
    boost::intrusive_ptr<cmd::GopSlice> partial(new cmd::GopSlice);
    partial->_packets.push_back(make_packet(make_video(c), 0));
    partial->_duration = 1;
    f->process(partial);
    f->process(new cmd::Stop(c));
    // One message is enough to wait for: had the slice without audio been let through, it would
    // have come before the Stop.
    ASSERT_TRUE(e.wait_for(1));
    EXPECT_EQ(of_type<cmd::GopSlice>(e.messages()).size(), 0u);

    // Streams may be given as child keys, as above, or as an array of unnamed values. The array
    // stays in place for both calls below, so the size alone decides between refusal and success.
    boost::property_tree::ptree array;
    array.push_back({"", boost::property_tree::ptree("video")});
    params.put_child("streams", array);
    params.put("size_ts", "63");
    EXPECT_THROW(tl::flowassembler::create_RemoveOverflow(context_of(params)), std::invalid_argument);
    params.put("size_ts", "33");
    EXPECT_TRUE(tl::flowassembler::create_RemoveOverflow(context_of(params)));
}

}  // namespace
}  // namespace tessaline_test
