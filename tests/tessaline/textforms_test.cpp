/*
 * Fixes the exact text that text_of gives for channels, streams, packets, frames, cues and control
 * messages. One table pairs each message with its line, and a loop compares them. Streams print
 * inside packets and cues, and channels inside video, audio and subtitle streams, so the shared
 * pieces are built once as strings and must match the objects made in the test.
 */
#include "filter_harness.hpp"
#include "tessaline/avmediapkt.hpp"

using namespace tessaline_test;

namespace {

std::string const chan = "channel(\"ch\" 1000000 1/1000000)";
// Unlike video, audio and subtitle streams, a data stream prints without its channel. Its timebase
// of 1/100 makes a tick a hundredth of a second, so dts 100 reads 100[1.000].
std::string const data_stream = "stream(D name=\"d\" codec=\"c\" timebase=1/100\" info={})";

struct TextCase {
    char const* what;
    MessagePtr msg;
    std::string text;
};

MessagePtr frame(boost::intrusive_ptr<cmd::StreamInfo const> s, int64_t pts, int64_t duration) {
    tl::ffmpeg::FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_GRAY8;
    f->width = f->height = 2;
    // The buffer's size follows from format, width and height, so these must be set before.
    av_frame_get_buffer(f.get(), 0);
    f->pts = pts;
    // A duration of 0 is left out of the text; 2 ticks of 1/100 s print as 2[0.02].
    f->pkt_duration = duration;
    return new cmd::MediaFrame(std::move(s), f.get());
}

MessagePtr av_packet(boost::intrusive_ptr<cmd::StreamInfo const> s, int64_t duration) {
    boost::intrusive_ptr<tl::AVMediaPkt> p(new tl::AVMediaPkt);
    p->_pkt->dts = 0;
    p->_pkt->pts = 0;
    p->_pkt->duration = duration;
    p->_pkt->flags = AV_PKT_FLAG_KEY;
    p->_si = std::move(s);
    return p;
}

MessagePtr scte35(boost::intrusive_ptr<cmd::StreamInfo const> s) {
    boost::intrusive_ptr<cmd::Scte35Cue> cue(new cmd::Scte35Cue(std::move(s), 300, 50, 3, false, true, false, {}));
    // The 3 given to the constructor is the payload size, so exactly 3 bytes are filled and size=3
    // is printed.
    std::fill_n(cue->data_storage(), 3, 'x');
    return cue;
}

}  // namespace

TEST(TextForms, EveryMessageKindPrintsItsLine) {
    auto c = make_channel("ch", 1000000);
    auto d = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(c, "d", "c", 0, {1, 100}, "", {}, nullptr));
    auto v = make_video(c);
    auto ts = boost::intrusive_ptr<cmd::StreamInfo const>(
        new cmd::DataStreamInfoImpl(c, "d", "c", 0, {1, 90000}, "", {}, nullptr));
    // Shared by the cue row and its delegate row, which must print the same line; the four digits
    // give size=4.
    boost::intrusive_ptr<cmd::Cue const> dtmf(new cmd::DtmfCue(d, 200, true, "1234"));
    // Split where extradatasize appears, which is printed only when there is extradata. The
    // bitrate is eight times the number given to the stream: 100000 prints as 800000.
    std::string const video_head = "stream(V name=\"video\" codec=\"h264\" yuv420p bitrate=800000 timebase=1/90000";
    std::string const video_tail = " 640x360 fps=25/1 aspect=16/9 " + chan + ")";

    // Delegates print the values they replace and take the rest from what they wrap: the packet
    // with dts 10 and pts offset 5 becomes dts 100 on stream d, so its pts is 100 + 5 = 105, while
    // the size stays 4. StartAll and StopAll have no line of their own and print a type name.
    TextCase const cases[] = {
        {"channel", c, chan},
        {"channel delegate", new cmd::ChannelDelegate(make_channel("a", 1000000), "b"),
         "channel(\"b\" 1000000 1/1000000)"},
        {"video", v, video_head + video_tail},
        {"video with extradata",
         new cmd::VideoStreamInfoImpl(c, "video", "h264", 100000, {1, 90000}, std::string(12, 'e'), 640, 360, {25, 1},
                                      {16, 9}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr),
         video_head + " extradatasize=12" + video_tail},
        {"video without a pixel format name",
         new cmd::VideoStreamInfoImpl(c, "video", "h264", 100000, {1, 90000}, "", 640, 360, {25, 1}, {16, 9},
                                      AV_PIX_FMT_NONE, {}, nullptr, nullptr),
         "stream(V name=\"video\" codec=\"h264\" none bitrate=800000 timebase=1/90000" + video_tail},
        {"video delegate", new cmd::VideoStreamInfoDelegate(v), video_head + video_tail},
        {"audio", make_audio(c),
         "stream(A name=\"audio\" codec=\"aac\" bitrate=128000 timebase=1/48000 48000Hz ssize=4 sample_fmt=\"fltp     "
         "32 \" stereo " +
             chan + ")"},
        {"subtitle",
         new cmd::SubtitleStreamInfoImpl(c, "sub", "mov_text", 0, {1, 1000}, 1280, 720, "xy", "hdr", {}, nullptr),
         "stream(S name=\"sub\" codec=\"mov_text\" timebase=1/1000 canvas=1280x720 extradatasize=2 " + chan + ")"},
        {"data", d, data_stream},
        {"data with info", new cmd::DataStreamInfoImpl(c, "d", "c", 0, {1, 100}, "", {{"k", "v"}}, nullptr),
         "stream(D name=\"d\" codec=\"c\" timebase=1/100\" info={\"k\"=\"v\";})"},
        {"packet", make_packet(d, 100, 4, false, 20),
         "packet(dts=100[1.000] pts=120[1.200] P size=4 " + data_stream + ")"},
        {"key frame with a duration", av_packet(ts, 3600),
         "packet(dts=0[0.000] pts=0[0.000] duration=3600[0.04] I size=0 "
         "stream(D name=\"d\" codec=\"c\" timebase=1/90000\" info={}))"},
        {"delegate", new cmd::Delegate(make_packet(v, 10, 4, false, 5), d, 100, false),
         "packet(dts=100[1.000] pts=105[1.050] P size=4 " + data_stream + ")"},
        {"packet delegate", new cmd::MediaPacketDelegate(make_packet(d, 1, 2, true)),
         "packet(dts=1[0.010] pts=1[0.010] I size=2 " + data_stream + ")"},
        {"frame", frame(d, 50, 0), "frame(pts=50[0.500]  " + data_stream + ")"},
        {"frame with a duration", frame(d, 50, 2), "frame(pts=50[0.500] duration=2[0.02]  " + data_stream + ")"},
        {"dtmf cue", dtmf, "cue(time=200[2.000] duration=0[0.000] out=1 size=4 " + data_stream + ")"},
        {"scte-35 cue", scte35(d), "cue(time=300[3.000] duration=50[0.500] out=0 size=3 " + data_stream + ")"},
        {"cut cue", new cmd::CutCue(d, 7, false),
         "cue(time=7[0.070] duration=0[0.000] out=0 size=0 " + data_stream + ")"},
        {"cue delegate", new cmd::CueDelegate(dtmf),
         "cue(time=200[2.000] duration=0[0.000] out=1 size=4 " + data_stream + ")"},
        {"time sync", new cmd::TimeSync(c, 123, 456, boost::rational<int>(1, 90000)), "TimeSync(" + chan + " 123 456)"},
        {"end of stream", new cmd::EndOfStream(d.get()), "endofstream(" + data_stream + ")"},
        {"stop", new cmd::Stop(c), "stop(" + chan + ")"},
        {"stop without a channel", new cmd::Stop(nullptr), "stop()"},
        {"start", new cmd::StartAll, "zq::korvalis::tessaline::MessageBase"},
        {"stop all", new cmd::StopAll, "zq::korvalis::tessaline::MessageBase"},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(text_of(*tc.msg), tc.text) << tc.what;
}
