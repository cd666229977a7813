/*
 * Checks a queue that holds the packets of several streams and lets them go only up to a time the
 * streams have in common. The fixture registers two streams by name, pushes packets given in
 * seconds and collects what a release hands to its callback. The tests follow the bound that keeps
 * packets back, packets of equal time, and the stream end after which the rest is flushed with
 * dump.
 */
#include "tessaline/streamsqueue.hpp"

#include <algorithm>
#include <cmath>

#include "continuity_helpers.hpp"

using namespace tessaline_test;

namespace {

// Audio in 1/48000 and video in 1/90000, so times are compared through the time bases.
struct Queues {
    // Both names are registered before a packet comes, so a stream that is still silent already
    // counts and holds the other back.
    Queues() {
        q.add_stream("audio");
        q.add_stream("v");
    }

    void audio(std::vector<double> const& seconds) {
        for (double s : seconds)
            q.push(make_packet(a, std::lround(s * 48000)));
    }
    void video(std::vector<double> const& seconds) {
        for (double s : seconds)
            q.push(make_packet(v, std::lround(s * 90000)));
    }
    // The released packets as (stream, seconds), sorted.
    std::vector<std::pair<std::string, double>> release() {
        std::vector<std::pair<std::string, double>> out;
        // The rational time divides to the same double as the literal: 960/48000 is 1/50, which
        // equals 0.02. The tests can therefore compare times exactly.
        q.release([&](tl::MediaPktPtr const& p) {
            out.emplace_back(p->stream()->name(), boost::rational_cast<double>(tl::get_dts(p)));
        });
        // Pairs sort by name first, so the order in which the two streams leave is not checked.
        std::sort(out.begin(), out.end());
        return out;
    }

    boost::intrusive_ptr<cmd::AudioStreamInfo const> a = make_audio(make_channel());
    boost::intrusive_ptr<cmd::VideoStreamInfo const> v = raw_video_stream();
    tl::StreamsQueue q;
};

using Released = std::vector<std::pair<std::string, double>>;

TEST(StreamsQueue, PacketsLeaveOnlyUpToTheTimeEveryStreamHasReached) {
    {
        Queues s;
        s.audio({0.0, 0.02, 0.04, 0.06, 0.08, 0.10});
        EXPECT_EQ(s.q.max_common_ts(), 0) << "a stream without packets holds the others";
        s.video({0.04, 0.08});
        EXPECT_EQ(s.q.max_common_ts(), tl::RationalTs(2, 25));
        EXPECT_EQ(s.release(), (Released{{"audio", 0.0},
                                         {"audio", 0.02},
                                         {"audio", 0.04},
                                         {"audio", 0.06},
                                         {"audio", 0.08},
                                         {"v", 0.04},
                                         {"v", 0.08}}));
        // The video queue is empty again: the audio above the bound waits for more video.
        EXPECT_EQ(s.release(), Released{});
        s.video({0.12});
        EXPECT_EQ(s.release(), Released{}) << "the video does not reach back to the audio's 0.10 s";
        // Pushed after 0.12 although it is earlier. The audio ends at 0.10, so that is the bound
        // and the 0.12 packet stays queued.
        s.video({0.10});
        EXPECT_EQ(s.release(), (Released{{"audio", 0.10}, {"v", 0.10}}));
    }
    {
        Queues s;
        s.audio({10, 11, 12});
        s.video({20});
        // The audio ends at 12, but the earliest video is at 20, so nothing leaves.
        EXPECT_EQ(s.release(), Released{}) << "streams that do not overlap yet";
        s.audio({20});
        EXPECT_EQ(s.release(), (Released{{"audio", 10}, {"audio", 11}, {"audio", 12}, {"audio", 20}, {"v", 20}}));
    }
    {
        Queues s;
        s.audio({0});
        s.video({0});
        EXPECT_EQ(s.release(), Released{}) << "a bound of exactly 0";
    }
}

TEST(StreamsQueue, PacketsOfEqualTimeAreAllKept) {
    Queues s;
    s.video({0.04, 0.04});
    s.audio({0.04});
    EXPECT_EQ(s.release(), (Released{{"audio", 0.04}, {"v", 0.04}, {"v", 0.04}}));
}

TEST(StreamsQueue, TheEndOfEveryQueuedStreamAsksForAFlush) {
    Queues s;
    s.q.add_stream("third");
    s.audio({1, 2});
    EXPECT_FALSE(s.q.stream_ended("audio"));
    // A name that was never added does not count towards the end while queued streams are still
    // running.
    EXPECT_FALSE(s.q.stream_ended("nobody"));
    EXPECT_FALSE(s.q.stream_ended("v"));
    EXPECT_TRUE(s.q.stream_ended("third"));
    std::vector<cmd::ts_type> flushed;
    s.q.dump([&](tl::MediaPktPtr const& p) { flushed.push_back(p->dts()); });
    EXPECT_EQ(flushed, (std::vector<cmd::ts_type>{48000, 96000}));
    EXPECT_TRUE(s.q.stream_ended("nobody")) << "once all have ended, any further end flushes again";
}

}  // namespace
