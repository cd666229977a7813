#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaline/decodetimes.hpp"
#include "tessaline/ffmpeg.hpp"
#include "video_helpers.hpp"

using namespace tessaline_test;

namespace {

constexpr int64_t none = AV_NOPTS_VALUE;

// One packet read: its decoding and presentation times and its duration (0: unknown).
struct Read {
    int stream;
    int64_t dts;
    int64_t pts;
    int64_t duration = 0;
};

// A packet passed on: its stream and its decoding time.
struct Passed {
    int stream;
    int64_t dts;
    bool operator==(Passed const&) const = default;
};

std::ostream& operator<<(std::ostream& os, Passed const& p) {
    return os << "#" << p.stream << " dts " << (p.dts == none ? std::string("none") : std::to_string(p.dts));
}

// Streams 0 and 1: pictures at 25 per second in 1/1000 and sound in frames of 1024
// samples at 48 kHz in 1/48000; stream 2 a data stream.
class Input {
public:
    Input() : _ctx(avformat_alloc_context()) {
        AVStream* video = avformat_new_stream(_ctx.get(), nullptr);
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        video->time_base = {1, 1000};
        video->avg_frame_rate = {25, 1};
        AVStream* audio = avformat_new_stream(_ctx.get(), nullptr);
        audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        audio->codecpar->sample_rate = 48000;
        audio->codecpar->frame_size = 1024;
        audio->time_base = {1, 48000};
        AVStream* data = avformat_new_stream(_ctx.get(), nullptr);
        data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        data->time_base = {1, 90000};
    }

    AVStream const& stream(int index) const { return *_ctx->streams[index]; }

private:
    std::unique_ptr<AVFormatContext, tl::ffmpeg::Deleter<tl::ffmpeg::free_avformatcontext>> _ctx;
};

boost::intrusive_ptr<tl::AVMediaPkt> packet(Read const& r) {
    boost::intrusive_ptr<tl::AVMediaPkt> pkt(new tl::AVMediaPkt);
    pkt->_pkt->stream_index = r.stream;
    pkt->_pkt->dts = r.dts;
    pkt->_pkt->pts = r.pts;
    pkt->_pkt->duration = r.duration;
    return pkt;
}

void append(tl::DecodeTimes::Packets const& ready, std::vector<Passed>& out) {
    for (auto const& p : ready)
        out.push_back({p->_pkt->stream_index, p->_pkt->dts});
}

struct Case {
    char const* what;
    std::vector<Read> reads;
    // After each read, and at the end of the reading, what is passed on, in order.
    std::vector<std::vector<Passed>> passed;
};

std::vector<Case> const cases = {
    {"dated packets pass at once, as they are", {{0, 0, 80, 40}, {0, 40, 40, 40}}, {{{0, 0}}, {{0, 40}}, {}}},
    {"the first pictures of a stream with B-frames are held, then dated back from its first dated one",
     {{0, none, 0, 40}, {0, none, 120, 40}, {0, 0, 40, 40}, {0, 40, 80, 40}},
     {{}, {}, {{0, -80}, {0, -40}, {0, 0}}, {{0, 40}}, {}}},
    {"without durations, one picture lasts as the frame rate says",
     {{0, none, 0}, {0, 100, 120}},
     {{}, {{0, 60}, {0, 100}}, {}}},
    {"a packet without a decoding time later on follows the one before by its duration",
     {{0, 0, 80, 40}, {0, none, 200, 40}, {0, none, 120}},
     {{{0, 0}}, {{0, 40}}, {{0, 80}}, {}}},
    {"a sound frame lasts its samples", {{1, none, 0}, {1, 2048, 2048}}, {{}, {{1, 1024}, {1, 2048}}, {}}},
    {"a stream held does not hold the others",
     {{0, none, 0, 40}, {1, 0, 0, 1024}, {0, 0, 40, 40}},
     {{}, {{1, 0}}, {{0, -40}, {0, 0}}, {}}},
    {"a stream still held at the end is dated on from its earliest presentation time",
     {{0, none, 120, 40}, {0, none, 40, 40}, {0, none, 80, 40}},
     {{}, {}, {}, {{0, 40}, {0, 80}, {0, 120}}}},
    {"a data stream passes as it comes, not dated", {{2, none, none}, {2, 900, 900}}, {{{2, none}}, {{2, 900}}, {}}},
};

}  // namespace

// Every packet of the pictures and the sound leaves with a decoding time, in its stream's
// order, the held ones just before the packet that dates them.
TEST(DecodeTimes, GivesEveryPacketTheDecodingTimeItMustHave) {
    Input const input;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.passed.size(), c.reads.size() + 1);
        tl::DecodeTimes times;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE("after read " + std::to_string(i));
            tl::DecodeTimes::Packets ready;
            times.take(packet(c.reads[i]), input.stream(c.reads[i].stream), ready);
            std::vector<Passed> out;
            append(ready, out);
            EXPECT_EQ(out, c.passed[i]);
        }
        tl::DecodeTimes::Packets ready;
        times.drain(ready);
        std::vector<Passed> out;
        append(ready, out);
        EXPECT_EQ(out, c.passed.back()) << "at the end";
    }
}

// A stream that brings no dated packet is not held without end: the packets held are
// dated on from their earliest presentation time, and those after them follow.
TEST(DecodeTimes, AStreamWithoutDatedPacketsIsHeldOnlySoLong) {
    Input const input;
    tl::DecodeTimes times;
    std::vector<Passed> out;
    for (size_t i = 0; i < tl::DecodeTimes::held_limit; ++i) {
        tl::DecodeTimes::Packets ready;
        times.take(packet({0, none, 400 + static_cast<int64_t>(i) * 40, 40}), input.stream(0), ready);
        EXPECT_EQ(ready.empty(), i + 1 < tl::DecodeTimes::held_limit) << i;
        append(ready, out);
    }
    tl::DecodeTimes::Packets ready;
    times.take(packet({0, none, 0, 40}), input.stream(0), ready);
    append(ready, out);
    ASSERT_EQ(out.size(), tl::DecodeTimes::held_limit + 1);
    for (size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(out[i], (Passed{0, 400 + static_cast<int64_t>(i) * 40})) << i;
}

// Read from real files whose pictures have B-frames, every picture leaves dated, the
// times rising and none after the picture's presentation time.
TEST(DecodeTimes, PicturesWithBFramesFromEveryContainerAreDatedInOrder) {
    for (char const* file : {"in.mkv", "in.mp4", "in.flv"}) {
        SCOPED_TRACE(file);
        MediaDir dir;
        std::string const path =
            make_testsrc(dir, file, "testsrc=size=160x120:rate=25:duration=2", "-c:v libx264 -bf 2 -g 25");
        AVFormatContext* fc = nullptr;
        ASSERT_GE(avformat_open_input(&fc, path.c_str(), nullptr, nullptr), 0);
        std::unique_ptr<AVFormatContext, tl::ffmpeg::Deleter<tl::ffmpeg::free_input>> owner(fc);
        ASSERT_GE(avformat_find_stream_info(fc, nullptr), 0);
        tl::DecodeTimes times;
        tl::DecodeTimes::Packets passed;
        size_t undated = 0;
        size_t reordered = 0;
        for (;;) {
            boost::intrusive_ptr<tl::AVMediaPkt> pkt(new tl::AVMediaPkt);
            if (av_read_frame(fc, pkt->_pkt.get()) < 0)
                break;
            undated += pkt->_pkt->dts == none;
            reordered += pkt->_pkt->dts != none && pkt->_pkt->pts != pkt->_pkt->dts;
            AVStream const& st = *fc->streams[pkt->_pkt->stream_index];
            times.take(std::move(pkt), st, passed);
        }
        times.drain(passed);
        EXPECT_GT(reordered, 0u) << "the file has no B-frames";
        if (std::string(file) == "in.mkv") {
            EXPECT_GT(undated, 0u) << "Matroska's first pictures come with a decoding time";
        }
        ASSERT_EQ(passed.size(), 50u);
        for (size_t i = 0; i < passed.size(); ++i) {
            AVPacket const& p = *passed[i]->_pkt;
            ASSERT_NE(p.dts, none) << i;
            EXPECT_LE(p.dts, p.pts) << i;
            if (i > 0) {
                EXPECT_GT(p.dts, passed[i - 1]->_pkt->dts) << i;
            }
        }
    }
}
