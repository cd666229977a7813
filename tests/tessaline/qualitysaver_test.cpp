/*
 * Feeds a QualitySaver single packets, takes the MPEG transport stream it produces and reads that
 * back with ffprobe and ffmpeg. A test first assigns streams with take_video or take_audio, then
 * pushes packets; the first push opens the muxer, so streams assigned later aren't carried. Muxed
 * then flushes the saver, stores its output as a file and turns ffprobe's answers into lines to
 * compare. Dropped packets are checked through the log and lost segments through JobFailure. The
 * last tests run media made by ffmpeg through the same path.
 */
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "hls_test_helpers.hpp"
#include "tessaline/codecstring.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/qualitysaver.hpp"
#include "video_helpers.hpp"

using namespace tessaline_test;
namespace details = zq::korvalis::tessaline::details;

namespace {

// The muxed bytes as a file, and what ffprobe reads of its PES packets, unparsed: one
// line "stream_index,dts,size" per packet.
struct Muxed {
    // The flush has to come before take_output, so that packets still held back are in the bytes
    // taken. The saver can be used again afterwards for a further segment. The file name is fixed,
    // so a second Muxed in the same folder writes over the file of the first.
    Muxed(details::QualitySaver& saver, ScratchDir const& dir) : file(dir.path / "out.ts") {
        saver.flush();
        std::vector<uint8_t> bytes;
        saver.take_output(bytes);
        write_text(file, std::string(bytes.begin(), bytes.end()));
        size = bytes.size();
    }

    std::vector<std::string> packets() const {
        // nofillin and noparse keep ffprobe from adding missing timestamps or splitting packets
        // anew, so the lines show what the muxer wrote.
        return probe("-fflags +nofillin+noparse -show_entries packet=stream_index,dts,size", "packet");
    }

    // The values of the entries ffprobe shows in each section of that name, one line of
    // comma-separated values per section.
    std::vector<std::string> probe(std::string const& options, std::string const& section) const {
        // The format is named, so ffprobe doesn't have to guess it from outputs that hold only a
        // few packets.
        auto text = command_output("ffprobe -v error -f mpegts " + options + " -of compact '" + file.string() + "'");
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            // Each compact line starts with its section's name and a bar. Lines of other sections
            // are left out.
            if (!line.starts_with(section + "|"))
                continue;
            std::string values;
            std::istringstream fields(line.substr(section.size() + 1));
            // Example: packet|stream_index=0|dts=3600|size=14 becomes 0,3600,14.
            for (std::string field; std::getline(fields, field, '|');)
                if (auto eq = field.find('='); eq != std::string::npos)
                    values += (values.empty() ? "" : ",") + field.substr(eq + 1);
            lines.push_back(values);
        }
        return lines;
    }

    fs::path file;
    size_t size;
};

// The storage is made exactly as long as bytes, so the copy fills it and the size that ffprobe
// reports can be compared with bytes.size().
boost::intrusive_ptr<cmd::MediaPacketImpl> packet(boost::intrusive_ptr<cmd::StreamInfo const> const& s,
                                                  cmd::ts_type dts, std::vector<unsigned char> const& bytes,
                                                  bool kf = true) {
    auto p = make_packet(s, dts, bytes.size(), kf);
    std::memcpy(p->data_storage(), bytes.data(), bytes.size());
    return p;
}

// The name of the writing module the savers' lines give.
std::string const writer = "segments";

// Two units, each after a four-byte start code, 14 bytes in all. Tests that don't care about the
// content use it as a picture that is accepted.
std::vector<unsigned char> const aud_and_slice = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};

class QualitySaverTest : public ::testing::Test {
protected:
    QualitySaverTest() : saver("", &settings, writer, "q") {}

    // Declared before saver, which is given its address, so that it is built first and destroyed
    // last.
    details::TsMuxSettings settings;
    details::QualitySaver saver;
    ScratchDir dir;
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
};

TEST_F(QualitySaverTest, VideoPayloadStartsAtItsFirstStartCode) {
    auto v = make_video(channel, "v");
    saver.take_video(v);
    // Start codes of three bytes count as well, so this picture goes through whole with its 11
    // bytes.
    std::vector<unsigned char> three = {0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x65, 0x88, 0x84};
    std::vector<unsigned char> garbage = {0xaa, 0xbb};
    // Two bytes now stand before the first start code. They are cut off, so the 16 bytes come out
    // as 14.
    garbage.insert(garbage.end(), aud_and_slice.begin(), aud_and_slice.end());
    saver.push_packet(packet(v, 0, aud_and_slice).get(), "s", "p");
    saver.push_packet(packet(v, 3600, three).get(), "s", "p");
    saver.push_packet(packet(v, 7200, garbage).get(), "s", "p");
    // Without a start code there is nothing to begin the payload at, so 10800 is missing from the
    // expected list.
    saver.push_packet(packet(v, 10800, {0x65, 0x88, 0x84, 0x21}).get(), "s", "p");
    saver.push_packet(packet(v, 14400, aud_and_slice).get(), "s", "p");
    Muxed out(saver, dir);
    auto const sizes = out.packets();
    std::vector<std::string> expected;
    for (auto [dts, size] : {std::pair{0, aud_and_slice.size()},
                             {3600, three.size()},
                             {7200, aud_and_slice.size()},
                             {14400, aud_and_slice.size()}})
        expected.push_back("0," + std::to_string(dts) + "," + std::to_string(size));
    EXPECT_EQ(sizes, expected);
}

// A segment would hold an empty video track: the line names the writer, the quality and
// the stream, and the job fails. A segment with a picture again is not one.
TEST_F(QualitySaverTest, ASegmentWhoseVideoPicturesWereAllDroppedIsAnError) {
    LogCapture log;
    // The failure is kept for the whole program, so a reason left by an earlier test would be
    // taken for this one's.
    tl::JobFailure::clear();
    auto v = make_video(channel, "v");
    saver.take_video(v);
    for (int i = 0; i < 3; ++i)
        saver.push_packet(packet(v, i * 3600, {0x65, 0x88, 0x84, 0x21}).get(), "s", "p");
    // Each drop by itself is only a warning. The error comes when the segment ends, here with the
    // flush in this constructor, as only then is it known that no picture got through.
    Muxed first(saver, dir);
    std::string const why =
        "segments: quality q: no picture of video stream v in the segment: all 3 that came were dropped, the last "
        "because it holds no start code";
    EXPECT_TRUE(log.contains("[ERROR] " + why + "\n")) << log.text();
    EXPECT_TRUE(
        log.contains("[WARNING] segments: quality q: picture of video stream v dropped: it holds no start "
                     "code\n"))
        << log.text();
    EXPECT_EQ(tl::JobFailure::reason(), why);
    tl::JobFailure::clear();

    // The second segment loses a picture too, but the next one is accepted, so it only adds
    // another warning.
    saver.push_packet(packet(v, 3 * 3600, {0x65, 0x88, 0x84, 0x21}).get(), "s", "p");
    saver.push_packet(packet(v, 4 * 3600, aud_and_slice).get(), "s", "p");
    Muxed second(saver, dir);
    EXPECT_EQ(second.packets().size(), 1u);
    std::string const text = log.text();
    // The first and the last match are the same place, so the log holds a single error, that of
    // the first segment.
    EXPECT_EQ(text.find("[ERROR]"), text.rfind("[ERROR]")) << text;
    EXPECT_FALSE(tl::JobFailure::reason());
}

TEST_F(QualitySaverTest, DtsMustIncreaseAndAMissingDtsOnlyComesFirst) {
    LogCapture log;
    auto v = make_video(channel, "v");
    saver.take_video(v);
    // Of these five, three are written: the first without a dts, 3600 and 7200. The repeated 3600
    // is dropped because it doesn't increase, and the second packet without a dts because others
    // have gone before it.
    saver.push_packet(packet(v, AV_NOPTS_VALUE, aud_and_slice).get(), "s", "p");
    saver.push_packet(packet(v, 3600, aud_and_slice).get(), "s", "p");
    saver.push_packet(packet(v, 3600, aud_and_slice).get(), "s", "p");
    saver.push_packet(packet(v, AV_NOPTS_VALUE, aud_and_slice).get(), "s", "p");
    saver.push_packet(packet(v, 7200, aud_and_slice).get(), "s", "p");
    EXPECT_EQ(Muxed(saver, dir).packets().size(), 3u);
    EXPECT_TRUE(
        log.contains("[WARNING] segments: quality q: packet of stream 0 dropped, its dts 3600 is not after 3600\n"))
        << log.text();
}

TEST_F(QualitySaverTest, RefusedPacketIsLoggedAndTheStreamRunsOn) {
    LogCapture log;
    auto v = make_video(channel, "v");
    saver.take_video(v);
    saver.push_packet(packet(v, 0, aud_and_slice).get(), "s", "p");
    // The offset of -3600 puts the presentation time at 0, before the dts of 3600. The muxer
    // refuses such a packet, although the dts itself increases.
    auto early = make_packet(v, 3600, aud_and_slice.size(), true, -3600);
    std::memcpy(early->data_storage(), aud_and_slice.data(), aud_and_slice.size());
    saver.push_packet(early.get(), "s", "p");
    saver.push_packet(packet(v, 7200, aud_and_slice).get(), "s", "p");
    Muxed out(saver, dir);
    EXPECT_TRUE(log.contains("Can't write packet of stream 0: "));
    auto const lines = out.packets();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].starts_with("0,7200,"));
    // One transport stream: its tables were written once, at its start.
    auto const bytes = read_file(out.file);
    // Counts program association tables. A transport stream consists of 188-byte packets that
    // begin with 0x47; the packet identifier is the low 5 bits of the second byte and the whole
    // third byte, and identifier 0 is that table.
    size_t pats = 0;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 188)
        pats += bytes[at] == 0x47 && (bytes[at + 1] & 0x1f) == 0 && bytes[at + 2] == 0;
    EXPECT_EQ(pats, 1u);
}

TEST_F(QualitySaverTest, BaseTimeIsSubtractedInTheOutputTimeBase) {
    auto v = make_video(channel, "v", {1, 1000});
    saver.take_video(v);
    // 12000 in units of 1/1000 is 12 s. Less the base of 10 s that leaves 2 s, or 180000 in the 90
    // kHz clock of the transport stream. The base is set before the first push but after the saver
    // was built, so the saver must read it from settings later on.
    settings._tsbase = 10;
    saver.push_packet(packet(v, 12000, aud_and_slice).get(), "s", "p");
    auto const lines = Muxed(saver, dir).packets();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "0,180000," + std::to_string(aud_and_slice.size()));
}

TEST_F(QualitySaverTest, PacketsOfStreamsTheOutputLacksAreDropped) {
    auto v = make_video(channel, "v");
    auto a = make_audio(channel, "a");
    saver.take_video(v);
    saver.push_packet(packet(v, 0, aud_and_slice).get(), "s", "p");
    // Assigned after the muxer opened: not carried.
    saver.take_audio(a);
    saver.push_packet(packet(a, 0, {0xff, 0xf1, 0x4c, 0x80, 0x01, 0x1f, 0xfc, 0x00}).get(), "s", "p");
    EXPECT_EQ(Muxed(saver, dir).packets().size(), 1u);
    // The saver reports the audio stream as assigned even though the output that is already open
    // has no track for it.
    EXPECT_EQ(saver.audio(), a);
}

TEST(QualitySaverCodecs, AacIsTheNativeEncodersIdWhateverTheSampleFormat) {
    for (auto fmt : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLTP}) {
        ScratchDir dir;
        details::TsMuxSettings settings;
        details::QualitySaver saver("", &settings, writer, "q");
        // The codec parameters are null, so the saver has only the codec's name and the values
        // described here to set up the track. The language must reach the output as well.
        auto a = boost::intrusive_ptr<cmd::AudioStreamInfo const>(
            new cmd::AudioStreamInfoImpl(make_channel(), "a", "aac", 16000, {1, 48000}, "", 48000,
                                         cmd::AudioLayout("stereo"), fmt, {{"language", "eng"}}, nullptr));
        saver.take_audio(a);
        saver.push_packet(packet(a, 0, {0xff, 0xf1, 0x4c, 0x80, 0x01, 0x1f, 0xfc, 0x00}).get(), "s", "p");
        Muxed out(saver, dir);
        EXPECT_EQ(out.probe("-show_entries stream=codec_name:stream_tags=language", "stream"),
                  std::vector<std::string>{"aac,eng"});
    }
}

TEST(QualitySaverCodecs, UnknownCodecIsAnError) {
    details::TsMuxSettings settings;
    details::QualitySaver saver("", &settings, writer, "q");
    auto v = boost::intrusive_ptr<cmd::VideoStreamInfo const>(
        new cmd::VideoStreamInfoImpl(make_channel(), "v", "nosuchcodec", 0, {1, 90000}, "", 64, 64, {25, 1}, {1, 1},
                                     AV_PIX_FMT_YUV420P, {}, nullptr, nullptr));
    saver.take_video(v);
    // take_video accepts the unknown name; the error comes with the first push. It is caught by
    // hand, not with EXPECT_THROW, so that its text can be compared.
    try {
        saver.push_packet(packet(v, 0, aud_and_slice).get(), "s", "p");
        ADD_FAILURE();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot find codec nosuchcodec");
    }
}

TEST(QualitySaverOptions, MuxRateOnlyWithWriterOptions) {
    // Each call has a saver of its own and pushes 25 pictures 3600 ticks of 1/90000 s apart, which
    // is one second of video. Only the stored size is needed, so the folder may go when the lambda
    // returns.
    auto muxed_size = [](std::unordered_map<std::string, std::string> options) {
        ScratchDir dir;
        details::TsMuxSettings settings;
        settings._options = std::move(options);
        details::QualitySaver saver("20000000", &settings, writer, "q");
        auto v = make_video(make_channel(), "v");
        saver.take_video(v);
        for (int i = 0; i < 25; ++i)
            saver.push_packet(packet(v, i * 3600, aud_and_slice).get(), "s", "p");
        return Muxed(saver, dir).size;
    };
    // Both calls ask for the same rate. Without writer options it has no effect and the output
    // stays near the size of its small pictures; with one option set the muxer pads the stream up
    // to the rate.
    size_t const plain = muxed_size({});
    size_t const padded = muxed_size({{"pat_period", "0.1"}});
    // One second at 20 Mbit/s is about 2.5 MB of transport stream.
    EXPECT_LT(plain, 100000u);
    EXPECT_GT(padded, 1000000u);
}

// Pictures as MP4, Matroska and FLV carry them are muxed after start codes; the segments'
// description of the stream holds its parameter sets after start codes too, from which
// the master playlist's codec is named, as it is from the source's record.
TEST(QualitySaverMedia, LengthPrefixedPicturesMuxIntoADecodableStream) {
    // With -bf 2 the encoder may use B-frames, so pictures are stored in another order than they
    // are shown. The rows cover this for H.264 along with -bf 0, and one row uses H.265.
    struct Case {
        char const* file;
        char const* encoder;
        char const* codec;
    } const cases[] = {
        {"in.mp4", "-c:v libx264 -bf 2 -g 10", "avc1.f4000b"},
        {"in.mkv", "-c:v libx264 -bf 0 -g 10", "avc1.f4000b"},
        {"in.flv", "-c:v libx264 -bf 2 -g 10", "avc1.f4000b"},
        {"in.mp4", "-c:v libx265 -x265-params log-level=error:keyint=10:min-keyint=10", "hvc1.4.4.L30.B01"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.encoder);
        MediaDir media;
        ScratchDir dir;
        auto const in =
            demux_video(make_testsrc(media, c.file, "testsrc=size=160x120:rate=25:duration=1", c.encoder), "v");
        details::TsMuxSettings settings;
        details::QualitySaver saver("", &settings, writer, "q");
        saver.take_video(in.info);
        for (auto const& p : in.packets)
            saver.push_packet(p.get(), "s", "p");
        Muxed out(saver, dir);
        EXPECT_EQ(out.packets().size(), in.packets.size());
        // Errors are sent to the captured output too, so an empty text means that ffmpeg decoded
        // the whole file without complaint.
        EXPECT_EQ(command_output("ffmpeg -v error -nostdin -i '" + out.file.string() + "' -f null - 2>&1"), "");
        // One second at 25 frames per second. The frames are counted by decoding them, which a
        // matching number of packets alone wouldn't prove.
        EXPECT_EQ(out.probe("-count_frames -show_entries stream=nb_read_frames", "stream"),
                  std::vector<std::string>{"25"});
        // This is the saver's description of the stream as the segments carry it, not the one from
        // the source that was handed in.
        auto const carried = saver.video();
        EXPECT_EQ(carried->name(), "v");
        // The length is given because the text begins with zero bytes, which would otherwise end
        // it at once.
        EXPECT_EQ(std::string(carried->extradata().first, 4), std::string("\0\0\0\1", 4));
        EXPECT_EQ(tl::get_codec_string(carried.get()), c.codec);
        // The source's own record (avcC, hvcC) names the same codec.
        EXPECT_EQ(tl::get_codec_string(in.info.get()), c.codec);
    }
}

TEST(QualitySaverMedia, EncodedMediaMuxesIntoADecodableStream) {
    ScratchDir dir;
    fs::path const source = dir.path / "in.ts";
    ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                           "sine=sample_rate=48000 -t 2 -c:v libx264 -g 25 -c:a aac -f mpegts '" +
                           source.string() + "'")
                              .c_str()),
              0);
    AVFormatContext* in = nullptr;
    ASSERT_EQ(avformat_open_input(&in, source.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
    auto channel = make_channel();
    std::vector<boost::intrusive_ptr<cmd::StreamInfo const>> streams;
    details::TsMuxSettings settings;
    details::QualitySaver saver("", &settings, writer, "q");
    // Packets find their stream by index, so each input stream has to add exactly one entry, in
    // order. Whatever isn't video is taken as audio, which holds because the source made above has
    // one stream of each.
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream const* st = in->streams[i];
        // Timestamps are passed on in the input's own units, so the described stream must have the
        // same time base.
        cmd::timebase_type tb(st->time_base.num, st->time_base.den);
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            boost::intrusive_ptr<cmd::VideoStreamInfo const> v(
                new cmd::VideoStreamInfoImpl(channel, "v", "h264", 0, tb, "", 160, 120, {25, 1}, {1, 1},
                                             AV_PIX_FMT_YUV420P, {}, st->codecpar, nullptr));
            saver.take_video(v);
            streams.push_back(v);
        } else {
            boost::intrusive_ptr<cmd::AudioStreamInfo const> a(new cmd::AudioStreamInfoImpl(
                channel, "a", "aac", 0, tb, "", 48000, cmd::AudioLayout("mono"), AV_SAMPLE_FMT_FLTP, {}, st->codecpar));
            saver.take_audio(a);
            streams.push_back(a);
        }
    }
    AVPacket* pkt = av_packet_alloc();
    size_t count = 0;
    while (av_read_frame(in, pkt) >= 0) {
        // The presentation time is handed over as its distance from the dts, so the source's order
        // of display is kept.
        auto p = make_packet(streams[pkt->stream_index], pkt->dts, pkt->size, pkt->flags & AV_PKT_FLAG_KEY,
                             pkt->pts - pkt->dts);
        // The bytes must be copied before av_packet_unref gives up the packet's data; pkt is then
        // used again for the next read.
        std::memcpy(p->data_storage(), pkt->data, pkt->size);
        saver.push_packet(p.get(), "svc", "prov");
        av_packet_unref(pkt);
        ++count;
    }
    av_packet_free(&pkt);
    avformat_close_input(&in);

    Muxed out(saver, dir);
    EXPECT_EQ(out.packets().size(), count);
    EXPECT_EQ(command_output("ffmpeg -v error -nostdin -i '" + out.file.string() + "' -f null - 2>&1"), "");
    // The service and provider names given with the pushes must turn up as tags of the program.
    EXPECT_EQ(out.probe("-show_entries program_tags=service_name,service_provider", "program"),
              std::vector<std::string>{"svc,prov"});
}

}  // namespace
