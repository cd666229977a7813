/*
 * Runs a video decoder filter on small generated clips and compares what it emits with the
 * expected messages and, byte for byte, with pictures decoded by the ffmpeg program. Descriptions,
 * packets and the end of the stream are fed in that order; a decoder that opens sends the channel
 * and its own description ahead of the pictures. Further tests cover changes of size, stop and
 * reset, operator commands, error counting once a second, the FFmpeg context behind the filter,
 * and the factory that reads its configuration.
 */
#include "tessaline/avvideodecoder.hpp"

#include <sstream>

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "tessaline/avvdecodecontext.hpp"
#include "tessaline/modulekeys.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavutil/cpu.h>
}
#include "programwide.hpp"
#include "video_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AVVideoDecoder;
using AVVideoDecoderHarness = FilterHarness<AVVideoDecoder>;

// Generated once per test program: 50 pictures of 160x120 at 25 a second, H.264 with
// B-frames and a key frame every 25 pictures; the same pattern as raw yuv420p; and MJPEG
// pictures of two sizes.
class Media {
public:
    static Media& get() { return program_wide<Media>(); }

    Media() {
        std::string const source = "testsrc=size=160x120:rate=25:duration=2";
        h264 = make_testsrc(dir, "in.mp4", source, "-c:v libx264 -preset ultrafast -bf 2 -g 25 -pix_fmt yuv420p");
        yuv = dir.file("in.yuv");
        // The reference comes from the coded file, not from the source pattern, so the loss from
        // H.264 coding is the same on both sides and the pixels can be compared exactly.
        run_command("ffmpeg -nostdin -hide_banner -loglevel error -y -i " + h264 + " -f rawvideo -pix_fmt yuv420p " +
                    yuv);
        // 0.2 s at 25 pictures a second gives five pictures. MJPEG is used where a test needs
        // pictures that decode alone and carry their own size.
        mjpeg_large =
            make_testsrc(dir, "large.avi", "testsrc=size=160x120:rate=25:duration=0.2", "-c:v mjpeg -pix_fmt yuvj420p");
        mjpeg_small =
            make_testsrc(dir, "small.avi", "testsrc=size=80x60:rate=25:duration=0.2", "-c:v mjpeg -pix_fmt yuvj420p");
        // Three parts of ten pictures, each its own size, one after another in time.
        std::string parts;
        int part = 0;
        for (char const* size : {"160x120", "96x64", "176x144"}) {
            std::string const name = "part" + std::to_string(part) + ".ts";
            // part++ sits in this call's arguments, so the name had to be built in an earlier
            // statement. The offsets come out as 0, 0.4 and 0.8 s, each part starting where the
            // one before it ends.
            auto const path = make_testsrc(dir, name, std::string("testsrc=size=") + size + ":rate=25:duration=0.4",
                                           "-c:v libx264 -preset ultrafast -bf 2 -g 10 -pix_fmt yuv420p "
                                           "-output_ts_offset " +
                                               std::to_string(0.4 * part++) + " -f mpegts");
            parts += " " + path;
        }
        h264_sizes = dir.file("sizes.ts");
        // MPEG-TS files can be joined by plain concatenation, which gives one H.264 stream whose
        // size changes at pictures 10 and 20.
        run_command("cat" + parts + " > " + h264_sizes);
        yuv_sizes = dir.file("sizes.yuv");
        // Each part is decoded by a separate ffmpeg run, because a single run would scale later
        // pictures to the first size. The runs append in the order of the parts, so the file must
        // not exist beforehand.
        for (int i = 0; i < part; ++i)
            run_command("ffmpeg -nostdin -hide_banner -loglevel error -i " +
                        dir.file("part" + std::to_string(i) + ".ts") + " -f rawvideo -pix_fmt yuv420p - >> " +
                        yuv_sizes);
    }

    std::string h264, yuv, mjpeg_large, mjpeg_small, h264_sizes, yuv_sizes;

private:
    // Declared last and therefore constructed after the strings. Paths taken from dir have to be
    // set in the constructor's body, not in member initialisers.
    MediaDir dir;
};

std::unique_ptr<AVVideoDecoderHarness> make_decoder(bool pass_frames = false, bool check_change_metadata = false,
                                                    bool wait_for_key_frame = false, bool reset_on_errors = false,
                                                    int threshold = 5, bool exit_on_errors = false) {
    // The constructor takes its arguments in another order than make_decoder: the metadata check
    // and the threshold come first, pass_frames fourth. Bools and ints convert into each other
    // silently, so a swap would still compile.
    auto h = std::make_unique<AVVideoDecoderHarness>(check_change_metadata, threshold, "", pass_frames, "",
                                                     wait_for_key_frame, reset_on_errors, exit_on_errors);
    // Log lines, the /module/vdec paths and the default name of the output stream all use this
    // name, and the tests compare against it.
    h->filter->set_name("vdec");
    return h;
}

// The raw pictures a decoder sent, one after another.
std::string pixels_of(Emitted& emitted) {
    std::string out;
    for (auto const& p : only<cmd::MediaPacket>(emitted.messages()))
        out.append(p->data().first, p->data().second);
    return out;
}

std::string read_all(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same pictures as the ffmpeg program decodes them.
std::string reference_pixels() {
    return read_all(Media::get().yuv);
}

class VideoDecoder : public ::testing::Test {
protected:
    // The filter's notices, such as the one about a reset, have to pass the level before
    // LogCapture can find them. TearDown restores WARNING even after a failed assertion.
    void SetUp() override { utility::logger::adjust_category("avvdecoder", utility::logger::NOTICE); }
    void TearDown() override { utility::logger::adjust_category("avvdecoder", utility::logger::WARNING); }

    // Feeds the description, the packets and the end of the stream; waits for the end of
    // the output stream.
    static void decode(AVVideoDecoderHarness& h, DemuxedVideo const& in) {
        h.feed(in.info);
        for (auto const& p : in.packets)
            h.feed(p);
        h.feed(new cmd::EndOfStream(in.info.get()));
        // A failed ASSERT leaves this helper and not the test that called it, so the caller's
        // checks still run on whatever has been emitted.
        ASSERT_TRUE(wait_for_kind(h.emitted, "EndOfStream"));
    }
};

TEST_F(VideoDecoder, CodedPicturesBecomeRawPicturesOfItsOwnDescription) {
    auto const in = demux_video(Media::get().h264);
    ASSERT_EQ(in.packets.size(), 50u);
    auto h = make_decoder();
    decode(*h, in);

    auto const messages = h->emitted.messages();
    std::vector<std::string> expected{"Channel", "Video"};
    expected.insert(expected.end(), 50, "Packet");
    expected.push_back("EndOfStream");
    ASSERT_EQ(kinds(messages), expected);

    EXPECT_EQ(only<cmd::Channel>(messages).at(0), in.info->channel());
    auto const out = only<cmd::VideoStreamInfo>(messages).at(0);
    EXPECT_EQ(out->name(), "vdec");
    EXPECT_EQ(out->codec(), "");
    // yuv420p takes one and a half bytes a pixel: 160 * 120 * 3 / 2 = 28800 bytes a picture, times
    // 25 is 720000. The bitrate of a raw description thus counts bytes a second, not bits.
    EXPECT_EQ(out->bitrate(), 160u * 120 * 3 / 2 * 25);
    EXPECT_EQ(out->tb(), in.info->tb());
    EXPECT_EQ(out->width(), 160u);
    EXPECT_EQ(out->height(), 120u);
    EXPECT_EQ(out->fps(), cmd::rational_type(25, 1));
    EXPECT_EQ(out->aspect(), in.info->aspect());
    EXPECT_EQ(out->pix_fmt(), AV_PIX_FMT_YUV420P);
    EXPECT_EQ(out->av_params(), nullptr);
    // The end of the output names the decoder's own description, not the input's, so whoever
    // follows the output stream can match it by pointer.
    EXPECT_EQ(only<cmd::EndOfStream>(messages).at(0)->stream(), out);

    auto const pictures = only<cmd::MediaPacket>(messages);
    cmd::ts_type previous = -1;
    for (auto const& p : pictures) {
        EXPECT_EQ(p->stream(), out);
        EXPECT_TRUE(p->is_keyframe());
        EXPECT_EQ(p->pts_offset(), 0);
        EXPECT_EQ(p->data().second, 160u * 120 * 3 / 2);
        // The input has B-frames and arrives in decoding order, yet the raw pictures leave in
        // display order. Their dts is the display time, hence strictly rising, with an offset of
        // 0. Starting from -1 lets the first picture have time 0.
        EXPECT_GT(p->dts(), previous);
        previous = p->dts();
    }
    EXPECT_EQ(pictures.front()->dts(), 0);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 50 * 28800 = 1440000 bytes of
    // pixels.
    EXPECT_TRUE(pixels_of(h->emitted) == reference_pixels());
}

TEST_F(VideoDecoder, PacketsWithoutAnFFmpegPacketDecodeAlike) {
    auto const in = demux_video(Media::get().h264);
    auto h = make_decoder();
    h->feed(in.info);
    // The copies carry the same bytes and dts as the demuxed packets, so the output has to match
    // the same reference.
    for (auto const& p : in.packets)
        h->feed(copy_packet(*p, in.info, p->dts()));
    h->feed(new cmd::EndOfStream(in.info.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    ASSERT_EQ(only<cmd::MediaPacket>(h->emitted.messages()).size(), 50u);
    EXPECT_TRUE(pixels_of(h->emitted) == reference_pixels());
}

TEST_F(VideoDecoder, WithPassFramesTheDecodedFramesTravel) {
    auto const in = demux_video(Media::get().h264);
    // With true the pictures leave as cmd::MediaFrame messages that give access to an AVFrame, not
    // as packets of raw bytes. The description is announced as before and the frames refer to it.
    auto h = make_decoder(true);
    decode(*h, in);
    auto const frames = only<cmd::MediaFrame>(h->emitted.messages());
    ASSERT_EQ(frames.size(), 50u);
    auto const out = only<cmd::VideoStreamInfo>(h->emitted.messages()).at(0);
    for (auto const& f : frames) {
        EXPECT_EQ(f->stream(), out);
        EXPECT_EQ(f->get_frame()->width, 160);
        EXPECT_EQ(f->get_frame()->format, AV_PIX_FMT_YUV420P);
    }
    EXPECT_EQ(frames.front()->pts(), 0);
}

TEST_F(VideoDecoder, WaitingForAKeyFrameDropsWhatComesBefore) {
    LogCapture log;
    auto in = demux_video(Media::get().h264);
    // Without the first key frame, the other 24 packets of its group have nothing to start from.
    // They are dropped, and the 25 pictures from the second key frame on remain.
    in.packets.erase(in.packets.begin());
    auto h = make_decoder(false, false, true);
    decode(*h, in);
    EXPECT_EQ(only<cmd::MediaPacket>(h->emitted.messages()).size(), 25u);
    EXPECT_TRUE(log.contains("!pkt->is_keyframe()"));
}

TEST_F(VideoDecoder, OnlyTheNamedInputIsDecoded) {
    LogCapture log;
    auto const first = demux_video(Media::get().mjpeg_large, "first");
    auto const wanted = demux_video(Media::get().mjpeg_small, "wanted");
    auto h = make_decoder();
    // The names are set before anything is fed. The packets of "first" then arrive while no
    // decoder exists and must not open one, which is why a single 80 pixel wide description comes
    // out.
    h->filter->set_input_stream_name("wanted");
    h->filter->set_output_stream_name("pictures");
    h->feed(first.info);
    for (auto const& p : first.packets)
        h->feed(p);
    decode(*h, wanted);
    auto const messages = h->emitted.messages();
    EXPECT_EQ(only<cmd::MediaPacket>(messages).size(), wanted.packets.size());
    auto const out = only<cmd::VideoStreamInfo>(messages).at(0);
    // The output name set above takes precedence over the filter's name "vdec".
    EXPECT_EQ(out->name(), "pictures");
    EXPECT_EQ(out->width(), 80u);
    EXPECT_EQ(kinds(messages).front(), "Channel");
    EXPECT_TRUE(log.contains("stream != _instream without _ctx"));
}

TEST_F(VideoDecoder, PicturesBeforeTheStartAreDroppedAndZeroIsSent) {
    auto const in = demux_video(Media::get().mjpeg_large, "mjpeg", make_channel());
    // The description is rebuilt with a time base of 1/25, so that a timestamp is simply a picture
    // number.
    auto const stream = boost::intrusive_ptr<cmd::VideoStreamInfo const>(
        new cmd::VideoStreamInfoImpl(in.info->channel(), "mjpeg", "mjpeg", 0, {1, 25}, "", 160, 120, {25, 1}, {1, 1},
                                     in.info->pix_fmt(), {}, in.info->av_params(), nullptr));
    auto h = make_decoder();
    h->feed(stream);
    // The five pictures get the times -2 to 2, and ts + 2 maps them to the indexes 0 to 4. The two
    // negative ones are dropped; 0 is the first time that is sent.
    for (cmd::ts_type ts = -2; ts <= 2; ++ts)
        h->feed(copy_packet(*in.packets.at(static_cast<size_t>(ts + 2)), stream, ts));
    h->feed(new cmd::EndOfStream(stream.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    std::vector<cmd::ts_type> sent;
    for (auto const& p : only<cmd::MediaPacket>(h->emitted.messages()))
        sent.push_back(p->dts());
    EXPECT_EQ(sent, (std::vector<cmd::ts_type>{0, 1, 2}));
}

// The pictures of the large file, then those of the small one, under the large one's
// description.
std::unique_ptr<AVVideoDecoderHarness> decode_size_change(bool check) {
    auto const large = demux_video(Media::get().mjpeg_large, "mjpeg");
    auto const small = demux_video(Media::get().mjpeg_small, "mjpeg");
    auto h = make_decoder(false, check);
    h->feed(large.info);
    // The timestamps run on across both files and the packets name the large description, so the
    // filter sees one unbroken stream. The change of size can be learnt from the pictures alone.
    cmd::ts_type ts = 1;
    for (auto const& p : large.packets)
        h->feed(copy_packet(*p, large.info, ts++));
    for (auto const& p : small.packets)
        h->feed(copy_packet(*p, large.info, ts++));
    h->feed(new cmd::EndOfStream(large.info.get()));
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    return h;
}

TEST_F(VideoDecoder, APictureOfAnotherSizeBringsANewDescriptionWhenChecked) {
    LogCapture log;
    auto h = decode_size_change(true);
    auto const outs = only<cmd::VideoStreamInfo>(h->emitted.messages());
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[1]->width(), 80u);
    EXPECT_EQ(outs[1]->height(), 60u);
    EXPECT_EQ(outs[1]->codec(), "");
    EXPECT_EQ(outs[1]->name(), outs[0]->name());
    // 80 * 60 * 3 / 2 = 7200 bytes a picture, times 25 is 180000: the bitrate is worked out anew
    // for the new size.
    EXPECT_EQ(outs[1]->bitrate(), 80u * 60 * 3 / 2 * 25);
    EXPECT_EQ(outs[1]->aspect(), cmd::rational_type(1, 1));
    auto const pictures = only<cmd::MediaPacket>(h->emitted.messages());
    EXPECT_EQ(pictures.back()->stream(), outs[1]);
    EXPECT_EQ(pictures.back()->data().second, 80u * 60 * 3 / 2);
    EXPECT_TRUE(log.contains("vdec Width changed from 160 to 80"));
    EXPECT_TRUE(log.contains("vdec Height changed from 120 to 60"));
}

// Pictures of another size under the old description would be misread downstream.
TEST_F(VideoDecoder, WithoutTheCheckASizeChangeIsFollowedAllTheSame) {
    // False turns the metadata check off. A different size still brings a new description, unlike
    // a different aspect, which TheMetadataCheckIsAnInteger shows to count with the check on.
    auto h = decode_size_change(false);
    auto const outs = only<cmd::VideoStreamInfo>(h->emitted.messages());
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[1]->width(), 80u);
    EXPECT_EQ(only<cmd::MediaPacket>(h->emitted.messages()).back()->stream(), outs[1]);
}

// H.264 of three sizes in one stream, as a broadcast source that switches programmes
// sends it: every picture comes out, each under a description of its own size.
TEST_F(VideoDecoder, AnH264StreamThatChangesSizeKeepsEveryPicture) {
    auto const in = demux_video(Media::get().h264_sizes);
    auto h = make_decoder();
    decode(*h, in);
    auto const messages = h->emitted.messages();
    auto const outs = only<cmd::VideoStreamInfo>(messages);
    ASSERT_EQ(outs.size(), 3u);
    std::vector<std::pair<uint32_t, uint32_t>> sizes;
    for (auto const& o : outs)
        sizes.emplace_back(o->width(), o->height());
    EXPECT_EQ(sizes, (std::vector<std::pair<uint32_t, uint32_t>>{{160, 120}, {96, 64}, {176, 144}}));
    auto const pictures = only<cmd::MediaPacket>(messages);
    ASSERT_EQ(pictures.size(), 30u);
    for (size_t i = 0; i < pictures.size(); ++i) {
        SCOPED_TRACE(i);
        // Each part has 0.4 * 25 = 10 pictures, so i / 10 is the index of the description. A
        // picture the decoder held back across a switch must still go out under the old size:
        // 28800, 9216 and 38016 bytes for the three parts.
        auto const& out = outs.at(i / 10);
        EXPECT_EQ(pictures[i]->stream(), out);
        EXPECT_EQ(pictures[i]->data().second, out->width() * out->height() * 3 / 2);
    }
    EXPECT_TRUE(pixels_of(h->emitted) == read_all(Media::get().yuv_sizes));
}

// An input described anew lets out what the old decoder still holds before it goes.
TEST_F(VideoDecoder, ANewInputDescriptionDrainsTheDecoderFirst) {
    auto const in = demux_video(Media::get().h264);
    auto h = make_decoder();
    h->feed(in.info);
    for (auto const& p : in.packets)
        h->feed(p);
    // The delegate wraps the same description in a new object. The values are equal, but the
    // pointer differs, and that is enough for the filter to treat it as a new input.
    boost::intrusive_ptr<cmd::VideoStreamInfo const> again(new cmd::VideoStreamInfoDelegate(in.info));
    h->feed(again);
    // The end has to name the new description, as the old one is no longer the input. The pixels
    // match the reference only if the pictures held at the switch came out too.
    h->feed(new cmd::EndOfStream(again.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    EXPECT_TRUE(pixels_of(h->emitted) == reference_pixels());
}

TEST_F(VideoDecoder, TheEndOfTheInputEndsTheOutputAfterTheDrainedPictures) {
    auto const in = demux_video(Media::get().h264);
    auto const other = make_raw_video(in.info->channel(), 160, 120, "other");
    auto h = make_decoder();
    // Neither this end, which comes before a description, nor the one of "other" further down may
    // end the output. The third one does, after the pictures still in the decoder.
    h->feed(new cmd::EndOfStream(in.info.get()));
    h->feed(in.info);
    for (auto const& p : in.packets)
        h->feed(p);
    h->feed(new cmd::EndOfStream(other.get()));
    h->feed(new cmd::EndOfStream(in.info.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    auto const k = kinds(h->emitted.messages());
    EXPECT_EQ(std::count(k.begin(), k.end(), "Packet"), 50);
    EXPECT_EQ(std::count(k.begin(), k.end(), "EndOfStream"), 1);
    EXPECT_EQ(k.back(), "EndOfStream");
}

TEST_F(VideoDecoder, AfterStopTheChannelAndDescriptionComeAgain) {
    auto const in = demux_video(Media::get().mjpeg_large);
    auto h = make_decoder();
    h->feed(in.info);
    h->feed(in.packets.at(0));
    h->feed(new cmd::Stop(in.info->channel()));
    // The description is not fed again after the stop: the filter still knows its input and opens
    // a new decoder for this packet.
    h->feed(in.packets.at(1));
    h->feed(new cmd::EndOfStream(in.info.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    EXPECT_EQ(kinds(h->emitted.messages()),
              (std::vector<std::string>{"Channel", "Video", "Packet", "Channel", "Video", "Packet", "EndOfStream"}));
    auto const outs = only<cmd::VideoStreamInfo>(h->emitted.messages());
    // Compared by pointer: the description sent after the stop is a new object, even if its values
    // are the same.
    EXPECT_NE(outs[0], outs[1]);
}

TEST_F(VideoDecoder, OperatorsResetTheDecoderAndReadItsBacklog) {
    LogCapture log;
    auto const in = demux_video(Media::get().h264);
    auto h = make_decoder();
    ModuleEndpoint http(h->filter);
    // Before a decoder exists, the command answers 0 and not an error.
    EXPECT_EQ(body_of(http.request("GET", "/module/vdec/size")), "0");

    h->feed(in.info);
    for (size_t i = 0; i < 5; ++i)
        h->feed(in.packets[i]);
    ASSERT_TRUE(wait_for_kind(h->emitted, "Channel"));
    ASSERT_TRUE(eventually([&] { return body_of(http.request("GET", "/module/vdec/size")) != "0"; }));

    std::string const answer = http.request("GET", "/module/vdec/reset");
    // rfind with position 0 tests whether the answer begins with this text.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_EQ(body_of(answer), "");
    EXPECT_TRUE(log.contains("vdec: reset VideoDecoderContext"));
    // The reset drained every picture the decoder held.
    EXPECT_EQ(body_of(http.request("GET", "/module/vdec/size")), "0");
    // Five packets went in and five pictures are out, so the reset lost none of those the decoder
    // was still holding.
    EXPECT_EQ(only<cmd::MediaPacket>(h->emitted.messages()).size(), 5u);

    // The next packet opens a new decoder, which sends the channel again.
    h->feed(in.packets[25]);
    ASSERT_TRUE(wait_for_kind(h->emitted, "Channel", 2));

    // An unknown command, a known one with the wrong method and a known one with extra path all
    // give 404, and the answer still carries the module's name.
    for (auto const& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/module/vdec/unknown"}, {"POST", "/module/vdec/reset"}, {"GET", "/module/vdec/size/x"}}) {
        std::string const other = http.request(method, path);
        EXPECT_EQ(other.rfind("HTTP/1.1 404 Not found\r\n", 0), 0u) << method << " " << path << ": " << other;
        EXPECT_NE(other.find("X-Tessaline-Module: vdec\r\n"), std::string::npos) << other;
    }
}

// The decoder's commands take no lock it holds while it passes a picture on: they answer
// at once while it waits for room in a full queue, and the reset follows on its thread.
TEST_F(VideoDecoder, CommandsAnswerWhileTheDecoderWaitsForRoomDownstream) {
    LogCapture log;
    auto const in = demux_video(Media::get().h264);
    auto h = make_decoder(true);
    auto sink = boost::make_shared<SlowSink>();
    h->filter->connect(sink);
    ModuleEndpoint http(h->filter);
    h->feed(in.info);
    for (auto const& p : in.packets)
        h->feed(p);
    // The sink holds the channel; four pictures wait in its queue, the decoder with the fifth.
    size_t const stuck = tl::Filter::picture_limit + 1;
    ASSERT_TRUE(eventually([&] { return only<cmd::MediaFrame>(h->emitted.messages()).size() == stuck; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a runaway decoder
    ASSERT_EQ(only<cmd::MediaFrame>(h->emitted.messages()).size(), stuck);

    // The sink is let go after three seconds at the latest, so the test can't hang. A command that
    // waited for the decoder would take about that long and miss the bound of one second.
    ReleaseLater release(*sink, std::chrono::seconds(3));
    std::string size, reset;
    auto const bound = std::chrono::seconds(1);
    EXPECT_LT(time_of([&] { size = http.request("GET", "/module/vdec/size"); }), bound);
    EXPECT_LT(time_of([&] { reset = http.request("GET", "/module/vdec/reset"); }), bound);
    EXPECT_GT(std::stoi(body_of(size)), 0) << size;
    EXPECT_EQ(reset.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reset;
    // The reset was accepted while the decoder was blocked. Its log line can follow once the
    // decoder gets room and carries on.
    release.now();
    EXPECT_TRUE(log.contains("vdec: reset VideoDecoderContext"));
}

// Bytes that are no JPEG picture, under an MJPEG description.
void feed_garbage(AVVideoDecoderHarness& h, DemuxedVideo const& in, int count) {
    for (int i = 0; i < count; ++i) {
        boost::intrusive_ptr<cmd::MediaPacketImpl> bad(new cmd::MediaPacketImpl(in.info, 64, i, true, 0));
        // JPEG data begins with the bytes FF D8, so a packet filled with 0x5A is refused by the
        // decoder and counts as an error.
        std::memset(bad->data_storage(), 0x5A, 64);
        h.feed(bad);
    }
}

TEST_F(VideoDecoder, TooManyErrorsInASecondResetTheDecoderWhenAsked) {
    LogCapture log;
    auto const in = demux_video(Media::get().mjpeg_large);
    // Three bad packets against a threshold of 2. The errors are judged once a second, so the loop
    // has to run before the reset can be seen.
    auto h = make_decoder(false, false, false, true, 2);
    h->feed(in.info);
    feed_garbage(*h, in, 3);
    ASSERT_TRUE(run_loop_until([&] {
        return log.text().find("vdec: Too many decoder errors for the last second, resetting decoder") !=
               std::string::npos;
    }));
    EXPECT_TRUE(log.contains("vdec: reset VideoDecoderContext"));
    EXPECT_TRUE(log.contains("Error sending packet for decoding ("));
    // The reset dropped the decoder: the next packet opens another and re-sends the channel.
    h->feed(in.packets.at(0));
    ASSERT_TRUE(wait_for_kind(h->emitted, "Channel", 2));
}

// Errors below the threshold leave the decoder with what the damaged input made it
// allocate: once a whole second decodes without errors, the next key frame opens another.
TEST_F(VideoDecoder, TheFirstCleanSecondAfterErrorsOpensTheDecoderAnewAtAKeyFrame) {
    LogCapture log;
    auto const in = demux_video(Media::get().mjpeg_large);
    // A threshold of 100 keeps the three errors well below the limit: the reset below must come
    // from the clean second, not from too many errors.
    auto h = make_decoder(false, false, false, true, 100);
    h->feed(in.info);
    // A good picture opens the decoder first, so that the second channel message further down
    // proves that another one was opened.
    h->feed(in.packets.at(0));
    ASSERT_TRUE(wait_for_kind(h->emitted, "Channel"));
    feed_garbage(*h, in, 3);
    ASSERT_TRUE(run_loop_until([&] {
        return log.has("vdec: the input decodes cleanly again: the decoder is opened anew");
    })) << log.text();
    EXPECT_FALSE(log.has("vdec: Too many")) << log.text();
    // MJPEG pictures are key frames, so the next good packet is enough for the change of decoder.
    h->feed(in.packets.at(1));
    ASSERT_TRUE(wait_for_kind(h->emitted, "Channel", 2));
    EXPECT_TRUE(log.contains("vdec: reset VideoDecoderContext"));
}

// Below the threshold, and without resets, the count of the second is told all the same.
TEST_F(VideoDecoder, UndecodableInputIsDroppedAndCountedOnceASecond) {
    LogCapture log;
    auto const in = demux_video(Media::get().mjpeg_large);
    // Resets are off here. The message still gives the count of the second and the limit, and the
    // decoder stays, as the last check confirms.
    auto h = make_decoder(false, false, false, false, 100);
    h->feed(in.info);
    feed_garbage(*h, in, 3);
    ASSERT_TRUE(run_loop_until([&] {
        return log.text().find("vdec: undecodable input dropped in the last second (3 refused packets, limit 100)") !=
               std::string::npos;
    })) << log.text();
    EXPECT_FALSE(log.has("reset VideoDecoderContext"));
}

TEST_F(VideoDecoder, TooManyErrorsInASecondEndTheProcessOnlyWhenAsked) {
    // The filter works with threads of its own, and a plain fork would copy just the calling
    // thread. The threadsafe style starts the test program again for the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto const in = demux_video(Media::get().mjpeg_large);
            auto h = make_decoder(false, false, false, true, 2, true);
            h->feed(in.info);
            feed_garbage(*h, in, 3);
            run_loop_until([] { return false; });
        },
        ::testing::ExitedWithCode(1), "vdec: Too many decoder errors for the last second, aborting");
}

class VideoDecodeContext : public ::testing::Test {
protected:
    using Options = std::vector<std::pair<std::string, std::string>>;

    std::unique_ptr<tl::details::AVVDecodeContext> open(Options const& given, std::string const& codec = "",
                                                        std::string const& hwaccel = "") {
        tl::details::AVVDecodeContext::Options options;
        // The keys are also handed over as a separate list, which keeps the order in which the
        // test gave them.
        std::vector<std::string> order;
        for (auto const& [key, value] : given) {
            options.emplace(key, value);
            order.push_back(key);
        }
        // The context is opened from a packet, which brings its stream description along, and not
        // from the description itself.
        return std::make_unique<tl::details::AVVDecodeContext>(in.packets.at(0), options, order, codec, hwaccel);
    }

    void SetUp() override { utility::logger::adjust_category("avvdecoder", utility::logger::INFO); }
    void TearDown() override { utility::logger::adjust_category("avvdecoder", utility::logger::WARNING); }

    DemuxedVideo in = demux_video(Media::get().mjpeg_large);
};

TEST_F(VideoDecodeContext, EncoderNamesOfH264OpenTheH264Decoder) {
    struct Case {
        char const* given;
        char const* used;
    };
    // Just the exact names x264 and libx264 are translated. Others pass unchanged, including
    // libx264rgb, which merely begins the same way.
    for (auto const& c : {Case{"x264", "h264"}, Case{"libx264", "h264"}, Case{"h264", "h264"},
                          Case{"libx264rgb", "libx264rgb"}, Case{"mjpeg", "mjpeg"}})
        EXPECT_EQ(tl::details::AVVDecodeContext::decoder_name(c.given), c.used) << c.given;
    LogCapture log;
    EXPECT_EQ(open({})->codec_context()->codec_id, AV_CODEC_ID_MJPEG);
    EXPECT_TRUE(log.contains("Codec name: mjpeg"));
}

TEST_F(VideoDecodeContext, AnUnknownDecoderNamesTheDescribedCodec) {
    try {
        open({}, "nosuch");
        ADD_FAILURE() << "opened";
    } catch (std::runtime_error const& e) {
        // The requested name was "nosuch", yet the message gives mjpeg, the codec of the
        // description.
        EXPECT_STREQ(e.what(), "Cannot find decoder for mjpeg");
    }
}

TEST_F(VideoDecodeContext, OptionsArePassedAfterTheThreadBudget) {
    LogCapture log;
    in = demux_video(Media::get().h264);
    // A given thread count replaces the one the context picks for itself. An unknown option is
    // reported in the log and does not keep the decoder from opening.
    EXPECT_EQ(open({{"threads", "3"}, {"bogus", "1"}})->codec_context()->thread_count, 3);
    EXPECT_TRUE(log.contains("Set video decoder option: threads=3"));
    EXPECT_TRUE(log.contains("Can't set option: bogus=1"));
    // Small pictures decode on one or two frame threads however many cores there are.
    EXPECT_EQ(open({})->codec_context()->thread_count, av_cpu_count() >= 4 ? 2 : 1);
}

TEST(VideoDecoderThreads, OneOrTwoUpTo1080pElseFFmpegsCount) {
    struct Case {
        uint32_t width, height;
        int cores;
        char const* threads;
    };
    // Up to 1920x1088, the height 1080 rounded up to whole macroblocks, four cores or more give
    // two threads and two or three cores give one. A single core, a larger picture such as
    // 1920x1090 or a size of zero leaves the count to FFmpeg.
    for (auto const& c : {Case{640, 360, 9, "2"}, Case{1920, 1088, 4, "2"}, Case{1920, 1080, 3, "1"},
                          Case{1280, 720, 2, "1"}, Case{1280, 720, 1, "auto"}, Case{1920, 1090, 9, "auto"},
                          Case{3840, 2160, 2, "auto"}, Case{0, 0, 9, "auto"}, Case{1280, 0, 9, "auto"}})
        EXPECT_EQ(tl::details::AVVDecodeContext::threads_for(c.width, c.height, c.cores), c.threads)
            << c.width << "x" << c.height << " on " << c.cores;
}

TEST_F(VideoDecodeContext, DevicesThatCannotOpenSayWhich) {
    struct Case {
        char const* hwaccel;
        char const* text;
    };
    for (auto const& c : {Case{"vaapi", "Can't create HWDeviceContext vaapi ("},
                          Case{"nosuch", "Can't find HWDevice for hwaccel nosuch"}}) {
        try {
            // The test expects that this device node can't be opened where it runs; if it opens,
            // ADD_FAILURE reports it.
            open({{"gpu", "/dev/dri/renderD128"}}, "", c.hwaccel);
            ADD_FAILURE() << c.hwaccel << " opened";
        } catch (std::runtime_error const& e) {
            // Just the beginning is compared, since the reason in the parentheses depends on the
            // system.
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
    }
}

TEST_F(VideoDecodeContext, EachDeviceTypeAsksForItsSurfaceFormat) {
    struct Case {
        AVHWDeviceType type;
        AVPixelFormat format;
    };
    // Types without a surface format of their own here give AV_PIX_FMT_NONE, the value that
    // get_hw_format also uses for a failed choice.
    for (auto const& c :
         {Case{AV_HWDEVICE_TYPE_VDPAU, AV_PIX_FMT_VDPAU}, Case{AV_HWDEVICE_TYPE_CUDA, AV_PIX_FMT_CUDA},
          Case{AV_HWDEVICE_TYPE_VAAPI, AV_PIX_FMT_VAAPI}, Case{AV_HWDEVICE_TYPE_DXVA2, AV_PIX_FMT_DXVA2_VLD},
          Case{AV_HWDEVICE_TYPE_QSV, AV_PIX_FMT_QSV}, Case{AV_HWDEVICE_TYPE_VIDEOTOOLBOX, AV_PIX_FMT_VIDEOTOOLBOX},
          Case{AV_HWDEVICE_TYPE_D3D11VA, AV_PIX_FMT_D3D11}, Case{AV_HWDEVICE_TYPE_DRM, AV_PIX_FMT_NONE},
          Case{AV_HWDEVICE_TYPE_OPENCL, AV_PIX_FMT_NONE}, Case{AV_HWDEVICE_TYPE_VULKAN, AV_PIX_FMT_NONE},
          Case{AV_HWDEVICE_TYPE_MEDIACODEC, AV_PIX_FMT_NONE}})
        EXPECT_EQ(tl::details::AVVDecodeContext::hw_surface_format(c.type), c.format) << c.type;
}

TEST_F(VideoDecodeContext, TheNegotiationTakesTheWantedSurfaceOnly) {
    LogCapture log;
    std::unique_ptr<AVCodecContext, tl::ffmpeg::Deleter<tl::ffmpeg::free_avcodeccontext>> ctx(
        avcodec_alloc_context3(nullptr));
    tl::details::HWFramesInfo info;
    info._hw_pix_fmt = AV_PIX_FMT_VAAPI;
    // FFmpeg calls get_hw_format as a plain function with the codec context alone, so the wanted
    // format reaches it through opaque.
    ctx->opaque = &info;

    // FFmpeg ends such lists with AV_PIX_FMT_NONE, so the terminator has to stay last.
    AVPixelFormat const offered[] = {AV_PIX_FMT_VAAPI, AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    // The surface format is chosen even though no frames pool could be set up: the context has no
    // device, the log says so and hw_frames_ctx stays null.
    EXPECT_EQ(tl::details::AVVDecodeContext::get_hw_format(ctx.get(), offered), AV_PIX_FMT_VAAPI);
    EXPECT_TRUE(log.contains("Cannot allocate HW frames pool."));
    EXPECT_EQ(ctx->hw_frames_ctx, nullptr);

    AVPixelFormat const software[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
    // A software format is not taken as a substitute; without the wanted surface the answer is
    // AV_PIX_FMT_NONE, as for an empty list.
    EXPECT_EQ(tl::details::AVVDecodeContext::get_hw_format(ctx.get(), software), AV_PIX_FMT_NONE);
    AVPixelFormat const none[] = {AV_PIX_FMT_NONE};
    EXPECT_EQ(tl::details::AVVDecodeContext::get_hw_format(ctx.get(), none), AV_PIX_FMT_NONE);
    EXPECT_TRUE(log.contains("Failed to get HW surface format."));
}

TEST_F(VideoDecodeContext, ADecoderThatDoesNotOpenRefusesTheStream) {
    EXPECT_THROW(
        try {
            // "many" is no value for a known option, so opening fails, whereas an unknown option
            // such as bogus is just logged. The inner catch checks the text and throws again so
            // that EXPECT_THROW can check the type.
            open({{"threads", "many"}});
        } catch (tl::UnusableStream const& e) {
            EXPECT_NE(std::string(e.what()).find("Could not open video input codec (error '"), std::string::npos);
            throw;
        },
        tl::UnusableStream);
}

class VideoDecoderFactory : public ::testing::Test {
protected:
    boost::shared_ptr<AVVideoDecoder> make(std::string const& info) {
        std::istringstream in(info);
        boost::property_tree::read_info(in, params);
        tl::flowassembler::FactoryContext ctx;
        // The context points at the member params, which outlives this call; the tests empty it
        // between configurations.
        ctx.params = &params;
        auto decoder = boost::static_pointer_cast<AVVideoDecoder>(tl::flowassembler::create_VDecoder(ctx));
        decoder->set_name("vdec");
        return decoder;
    }

    // What the decoder made from the configuration sends for the MJPEG pictures.
    std::vector<MessagePtr> run(std::string const& info, DemuxedVideo const& in) {
        auto decoder = make(info);
        Emitted emitted;
        // Connected before the first message is processed, so the channel and the description are
        // not missed.
        emitted.connect_to(*decoder);
        decoder->process(in.info);
        for (auto const& p : in.packets)
            decoder->process(p);
        decoder->process(new cmd::EndOfStream(in.info.get()));
        EXPECT_TRUE(wait_for_kind(emitted, "EndOfStream"));
        return emitted.messages();
    }

    boost::property_tree::ptree params;
    DemuxedVideo in = demux_video(Media::get().mjpeg_large);
};

TEST_F(VideoDecoderFactory, FlagsArePresenceOrBooleans) {
    // A key with an empty value counts as set. Blanks around true are ignored, 0 means off, and a
    // word like yes is refused with BadKey and not read as false.
    EXPECT_FALSE(only<cmd::MediaFrame>(run("pass_frames \"\"", in)).empty());
    params.clear();
    EXPECT_FALSE(only<cmd::MediaFrame>(run("pass_frames \" true \"", in)).empty());
    params.clear();
    EXPECT_TRUE(only<cmd::MediaFrame>(run("pass_frames 0", in)).empty());
    for (char const* key : {"pass_frames", "wait_for_key_frame", "reset_on_errors"}) {
        params.clear();
        EXPECT_THROW(make(std::string(key) + " yes"), tl::flowassembler::BadKey) << key;
    }
}

// The check follows the pictures' aspect, which here differs from the described one.
TEST_F(VideoDecoderFactory, TheMetadataCheckIsAnInteger) {
    auto const& i = *in.info;
    // The same description but for an aspect of 4:3, which the pictures themselves do not have.
    // The size agrees, so a second description can come from the check alone.
    boost::intrusive_ptr<cmd::VideoStreamInfo const> claimed(
        new cmd::VideoStreamInfoImpl(i.channel(), i.name(), i.codec(), i.bitrate(), i.tb(), "", i.width(), i.height(),
                                     i.fps(), {4, 3}, i.pix_fmt(), {}, i.av_params(), nullptr));
    struct Case {
        char const* value;
        size_t descriptions;
    };
    // A value other than 0 turns the check on, a negative one included, and gives two
    // descriptions: the claimed aspect first, then the one found in the pictures. With 0 the
    // claimed one stands.
    for (auto const& c : {Case{"1", 2}, Case{"-3", 2}, Case{"0", 1}}) {
        params.clear();
        auto decoder = make(std::string("check_metadata_changing ") + c.value);
        Emitted emitted;
        emitted.connect_to(*decoder);
        decoder->process(claimed);
        cmd::ts_type ts = 1;
        for (auto const& p : in.packets)
            decoder->process(copy_packet(*p, claimed, ts++));
        decoder->process(new cmd::EndOfStream(claimed.get()));
        ASSERT_TRUE(wait_for_kind(emitted, "EndOfStream"));
        EXPECT_EQ(only<cmd::VideoStreamInfo>(emitted.messages()).size(), c.descriptions) << c.value;
    }
    params.clear();
    EXPECT_THROW(make("check_metadata_changing true"), tl::flowassembler::BadKey);
}

TEST_F(VideoDecoderFactory, AThresholdBelowOneIsRefused) {
    // A threshold has to be at least 1; 0 and negative numbers are refused when the filter is
    // made.
    for (char const* value : {"0", "-2"}) {
        params.clear();
        EXPECT_THROW(make(std::string("error_threshold ") + value), tl::flowassembler::BadKey) << value;
    }
    params.clear();
    // The key is singular: the plural is not read.
    EXPECT_NO_THROW(make("errors_threshold 0"));
}

TEST_F(VideoDecoderFactory, NamesAndTheFirstValueOfAnOptionAreHandedOn) {
    LogCapture log;
    utility::logger::adjust_category("avvdecoder", utility::logger::INFO);
    // The input key has to equal the name of the demuxed stream, or its packets would be dropped
    // as in OnlyTheNamedInputIsDecoded. Of the two threads entries the first is used, and the
    // second does not appear in the log.
    auto const messages = run("codec mjpeg\ninput in.v.0\noutput pictures\noptions\n{\nthreads 1\nthreads 2\n}", in);
    utility::logger::adjust_category("avvdecoder", utility::logger::WARNING);
    EXPECT_EQ(only<cmd::VideoStreamInfo>(messages).at(0)->name(), "pictures");
    EXPECT_TRUE(log.contains("Set video decoder option: threads=1"));
    EXPECT_EQ(log.text().find("threads=2"), std::string::npos);
}

}  // namespace
}  // namespace tessaline_test
