/*
 * Drives the video encoder filter from outside: descriptions, pictures, cues and ends of stream go
 * in, and the emitted messages, the log text and the decoded packets are checked. Most tests feed
 * a harness, wait for the output's EndOfStream and only then read what was emitted, since the
 * output may still be growing before that. The later fixtures go round the harness: one builds the
 * encode context directly to look at the codec settings, the other builds the encoder from
 * configuration text. Log checks depend on the category level that a fixture or a test has raised
 * beforehand.
 */
#include "tessaline/avvideoencoder.hpp"

#include <cstring>
#include <set>
#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "scte/splice_info_section.hpp"
#include "tessaline/avaudioencoder.hpp"
#include "tessaline/avvencodecontext.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/modulekeys.hpp"
#include "../utility/repeated_events.hpp"
#include "video_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::AVVideoEncoder;
using AVVideoEncoderHarness = FilterHarness<AVVideoEncoder>;
using Packets = std::vector<boost::intrusive_ptr<cmd::MediaPacket const>>;

// A software encoder named "venc" that is quick on small pictures.
std::unique_ptr<AVVideoEncoderHarness> make_encoder(
    std::vector<std::pair<std::string, std::string>> const& options = {}) {
    auto h = std::make_unique<AVVideoEncoderHarness>("libx264", "", true, false);
    h->filter->set_name("venc");
    h->filter->set_option("preset", "ultrafast");
    // Applied one by one after the preset, in the order given, and a key may come twice: tests
    // rely on both the order and the repeats reaching the filter.
    for (auto const& [key, value] : options)
        h->filter->set_option(key, value);
    return h;
}

// The indices (pts in the encoder's 1/25 time base) of the key frames among the packets.
std::set<int64_t> key_frames(Packets const& packets) {
    // A packet carries its dts and the distance from there to its pts, so the sum is the time of
    // display. The set also sorts, which lets callers compare without caring about coding order.
    std::set<int64_t> keys;
    for (auto const& p : packets)
        if (p->is_keyframe())
            keys.insert(p->dts() + p->pts_offset());
    return keys;
}

// Keeps the order in which the packets went out, which is coding order. Callers that compare
// display times sort them first.
Packets packets_of(Emitted& emitted) {
    Packets out;
    for (auto const& p : only<cmd::MediaPacket>(emitted.messages()))
        out.push_back(p);
    return out;
}

class VideoEncoder : public ::testing::Test {
protected:
    // Several expected messages are logged below WARNING, so the level is lowered here for
    // LogCapture to see them. The category is shared by the whole process, hence the way back in
    // TearDown.
    void SetUp() override { utility::logger::adjust_category("avvencoder", utility::logger::NOTICE); }
    void TearDown() override { utility::logger::adjust_category("avvencoder", utility::logger::WARNING); }

    // Feeds the description, pictures at the given timestamps and the end of the stream,
    // and waits for the end of the output stream.
    void encode(AVVideoEncoderHarness& h, std::vector<cmd::ts_type> const& timestamps) {
        // The description has to come first, as it is what opens the encoder. The ASSERT at the
        // end leaves only this helper when it fails; the calling test goes on with its own checks.
        h.feed(raw);
        for (auto ts : timestamps)
            h.feed(make_raw_picture(raw, ts, static_cast<int>(ts)));
        h.feed(new cmd::EndOfStream(raw.get()));
        ASSERT_TRUE(wait_for_kind(h.emitted, "EndOfStream"));
    }

    // A decoded picture of the raw stream's size, as a scaler hands it on, luma all shade.
    boost::intrusive_ptr<cmd::MediaFrame const> frame_at(cmd::ts_type pts, uint8_t shade = 0) const {
        tl::ffmpeg::FramePtr frame(av_frame_alloc());
        frame->width = 160;
        frame->height = 120;
        frame->format = AV_PIX_FMT_YUV420P;
        EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        // A row may be padded beyond 160 bytes, so the size is taken from linesize and not from
        // the width. Only the luma plane is written; the chroma planes keep whatever the
        // allocation held.
        std::memset(frame->data[0], shade, static_cast<size_t>(frame->linesize[0]) * 120);
        frame->pts = pts;
        return new cmd::MediaFrame(raw, frame.get());
    }

    // The second argument is a count, not an end: range(1034, 16) gives 1034 to 1049.
    static std::vector<cmd::ts_type> range(cmd::ts_type first, cmd::ts_type count) {
        std::vector<cmd::ts_type> out;
        for (cmd::ts_type i = 0; i < count; ++i)
            out.push_back(first + i);
        return out;
    }

    // Must stay declared ahead of raw, whose initialiser uses it: members are initialised in the
    // order of declaration.
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    boost::intrusive_ptr<cmd::VideoStreamInfo const> raw = make_raw_video(channel, 160, 120);
};

// A description of no picture size is refused and its pictures are dropped, without an
// encoder or an output description; the next usable one opens the encoder.
TEST_F(VideoEncoder, ADescriptionOfNoSizeIsRefusedUntilAUsableOneComes) {
    LogCapture log;
    auto h = make_encoder();
    auto const bad = make_raw_video(channel, 0, 0);
    h->feed(bad);
    // Pictures of the bytes the stream after it has.
    for (cmd::ts_type ts = 1; ts <= 3; ++ts)
        h->feed(make_packet(bad, ts, 160 * 120 * 3 / 2, true));
    // The good pictures take the times 4 to 8, after the 1 to 3 of the refused stream. Five
    // decoded pictures at the end therefore mean that nothing of the first three got in.
    encode(*h, range(4, 5));
    EXPECT_TRUE(log.contains("venc: the description of stream \"raw\" cannot be used (picture size 0x0)"));
    auto const messages = h->emitted.messages();
    ASSERT_EQ(only<cmd::VideoStreamInfo>(messages).size(), 1u);
    EXPECT_EQ(only<cmd::VideoStreamInfo>(messages)[0]->width(), 160u);
    EXPECT_EQ(decode_all(*only<cmd::VideoStreamInfo>(messages)[0], packets_of(h->emitted)).size(), 5u);
}

TEST_F(VideoEncoder, RawPicturesBecomeCodedPacketsOfItsOwnStream) {
    auto h = make_encoder();
    encode(*h, range(1, 10));
    auto const messages = h->emitted.messages();
    // The order matters to whatever reads the output: the data stream and the channel are
    // announced before the video description, and the TimeSync stands between that description and
    // the first packet.
    std::vector<std::string> expected{"Data", "Channel", "Video", "TimeSync"};
    expected.insert(expected.end(), 10, "Packet");
    expected.push_back("EndOfStream");
    EXPECT_EQ(kinds(messages), expected);

    auto const data = only<cmd::DataStreamInfo>(messages).at(0);
    EXPECT_EQ(data->name(), "venc.data");
    EXPECT_EQ(data->tb(), cmd::timebase_type(1, 25));
    EXPECT_EQ(data->channel(), channel);
    EXPECT_EQ(only<cmd::Channel>(messages).at(0), channel);

    auto const out = only<cmd::VideoStreamInfo>(messages).at(0);
    EXPECT_EQ(out->name(), "venc");
    EXPECT_EQ(out->codec(), "libx264");
    EXPECT_EQ(out->tb(), cmd::timebase_type(1, 25));
    EXPECT_EQ(out->width(), 160u);
    EXPECT_EQ(out->height(), 120u);
    // The encoder is opened with a global header unless told otherwise, so the codec's setup
    // travels in the description. Without it the packets alone could not be decoded further down.
    EXPECT_GT(out->extradata().second, 0u);
    ASSERT_NE(out->av_params(), nullptr);
    EXPECT_EQ(out->av_params()->codec_id, AV_CODEC_ID_H264);

    auto const sync = only<cmd::TimeSync>(messages).at(0);
    EXPECT_EQ(sync->start_pts(), 1);
    EXPECT_FALSE(sync->timebase());
    EXPECT_EQ(sync->channel(), channel);
    // The start time is wall clock in microseconds, so it can only be checked to be near now: 10e6
    // allows ten seconds either way.
    EXPECT_NEAR(static_cast<double>(sync->start_ts()), static_cast<double>(tl::now_time_us()), 10e6);

    auto const packets = packets_of(h->emitted);
    // Streams are compared by pointer: each packet, and the end of the stream after them, must
    // refer to the very description object that was emitted, not to an equal one.
    for (auto const& p : packets) {
        EXPECT_NE(dynamic_cast<tl::AVMediaPkt const*>(p.get()), nullptr);
        EXPECT_EQ(p->stream(), out);
    }
    EXPECT_EQ(only<cmd::EndOfStream>(messages).at(0)->stream(), out);
    EXPECT_EQ(decode_all(*out, packets).size(), 10u);
}

TEST_F(VideoEncoder, TheFirstPictureSendsTheOnlyTimeSyncEvenAtZero) {
    auto h = make_encoder();
    // Starting at 0 catches an encoder that would take a time of zero to mean that no picture has
    // come yet: it would then send a second TimeSync with picture 1 or none at all.
    encode(*h, range(0, 3));
    auto const syncs = only<cmd::TimeSync>(h->emitted.messages());
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0]->start_pts(), 0);
}

TEST_F(VideoEncoder, GopForcesKeyFramesEveryNPictures) {
    // With g at 1000 and scene cut detection off, the codec has no reason of its own for a key
    // frame within 100 pictures after the first. What is seen at 25, 50 and 75 can only come from
    // gop.
    auto h = make_encoder({{"gop", "25"}, {"g", "1000"}, {"sc_threshold", "0"}});
    encode(*h, range(0, 100));
    EXPECT_EQ(key_frames(packets_of(h->emitted)), (std::set<int64_t>{0, 25, 50, 75}));
}

// Where pictures are missing (a decoder waiting for its next key frame), the key frame
// comes at the first picture a gop's time after the last one.
TEST_F(VideoEncoder, AKeyFrameComesAGopAfterTheLastWherePicturesAreMissing) {
    // The input is 0 to 9, then 100 to 129. A key frame is due at 25, no picture is there, and 100
    // is the first one past it; the next is due at 125. Counting pictures instead of time would
    // have put one at 115, the 26th picture.
    auto h = make_encoder({{"gop", "25"}, {"g", "1000"}, {"sc_threshold", "0"}});
    auto in = range(0, 10);
    for (auto ts : range(100, 30))
        in.push_back(ts);
    encode(*h, in);
    EXPECT_EQ(key_frames(packets_of(h->emitted)), (std::set<int64_t>{0, 100, 125}));
}

// Pictures that keep coming at or before the last one's time: the input's timeline
// stepped back for good. Less than a second of them is dropped (24 at 25 a second); then
// the encoder takes the step as a discontinuity: the first picture behind would go on one
// picture after its last, the second dropped is a hole and the rest keep their spacing.
TEST_F(VideoEncoder, ASecondOfPicturesBehindTheLastIsADiscontinuity) {
    LogCapture log;
    auto h = make_encoder();
    // Ten pictures at 1000 to 1009, then forty from 0. Those at 0 to 23 are the 24 dropped; the
    // one at 24 is the first let through.
    auto in = range(1000, 10);
    for (auto ts : range(0, 40))
        in.push_back(ts);
    encode(*h, in);
    std::vector<cmd::ts_type> out;
    for (auto const& p : packets_of(h->emitted))
        out.push_back(p->dts() + p->pts_offset());
    std::sort(out.begin(), out.end());
    // The shift is what puts the first picture behind, at 0, one past the last: 1009 + 1 - 0 =
    // 1010. So 24 becomes 1034 and 39 becomes 1049, which makes 16 pictures after the first ten.
    auto expected = range(1000, 10);
    for (auto ts : range(1034, 16))
        expected.push_back(ts);
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(
        log.contains("venc: a second of pictures at or before 1009: taken as a discontinuity, the pictures go "
                     "on after it (moved by 1010)"))
        << log.text();
}

// One picture far off the timeline between pictures on it, as a file's damaged times give
// it (1/25 s a tick): one far ahead is held and put back where it came, and the pictures
// after it keep their times; one far behind is dropped. A step that a second of pictures
// after it confirms is followed, every picture kept at its time.
TEST_F(VideoEncoder, APictureFarOffTheTimelineNeverBecomesItsLast) {
    struct Case {
        std::string what;
        std::vector<cmd::ts_type> in;
        std::vector<cmd::ts_type> out;
        std::string told;
    };
    // Replaces the time of the picture at index 20 only; its neighbours stay at 19 and 21, so the
    // timeline is whole again right after it.
    auto const with = [](cmd::ts_type at) {
        auto in = range(0, 50);
        in[20] = at;
        return in;
    };
    // The picture far behind is dropped and its slot stays empty: 0 to 19, then 21 to 49, 49
    // pictures in all.
    auto without = range(0, 20);
    for (auto ts : range(21, 29))
        without.push_back(ts);
    // Its first picture after the step has the time 25020, the same as in the first case below.
    // Only what follows tells them apart: 21 there, 25021 here. That is why a picture far ahead
    // has to be held before it is judged.
    auto stepped = range(0, 20);
    for (auto ts : range(25020, 50))
        stepped.push_back(ts);
    std::string const put_back = "venc: 1 picture far ahead of the last at 19 put back on the timeline";
    // A second is 25 ticks, so 25000 ticks are 1000 s. The offsets start from 20, the time the
    // replaced picture should have had: 20 - 25000 gives the -24980 of the message. The last case
    // reports 25045, one second after the step to 25020.
    std::vector<Case> const cases{
        {"1000 s ahead", with(20 + 25000), range(0, 50), put_back},
        {"near 2^33 ticks", with((cmd::ts_type{1} << 33) - 1), range(0, 50), put_back},
        {"1000 s behind", with(20 - 25000), without, "venc: non-strictly-monotonic PTS: -24980 <= 19, picture dropped"},
        {"a step of 1000 s", stepped, stepped,
         "venc: the pictures' times stepped ahead from 19 to about 25045 and went on from there: the pictures follow "
         "them"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        auto h = make_encoder();
        encode(*h, c.in);
        std::vector<cmd::ts_type> out;
        for (auto const& p : packets_of(h->emitted))
            out.push_back(p->dts() + p->pts_offset());
        std::sort(out.begin(), out.end());
        EXPECT_EQ(out, c.out);
        EXPECT_TRUE(log.contains(c.told)) << log.text();
    }
}

// The programme's sound steps back where its pictures did: the audio encoder takes the
// video encoder's step at once, with its shift, and drops nothing; the sound and pictures
// of one input time keep one output time.
TEST_F(VideoEncoder, TheSoundOfTheProgrammeTakesThePicturesStep) {
    LogCapture log;
    utility::logger::adjust_category("avaencoder", utility::logger::NOTICE);
    auto h = make_encoder();
    auto in = range(1000, 10);
    for (auto ts : range(0, 40))
        in.push_back(ts);
    // The pictures run to their end before any sound is fed, so the step they took is already
    // known when the first block after the sound's own step arrives. Both streams are on the
    // fixture's channel.
    encode(*h, in);

    // 20 ms blocks (960 samples) in 1/90000: to 40.4 s, where the pictures ended, then from 0.
    boost::intrusive_ptr<cmd::AudioStreamInfo const> const pcm(
        new cmd::AudioStreamInfoImpl(channel, "pcm", "", 384000, {1, 90000}, "", 48000, cmd::AudioLayout(uint64_t{0x3}),
                                     AV_SAMPLE_FMT_FLTP, {}, nullptr));
    FilterHarness<tl::AVAudioEncoder> audio("aac");
    audio.filter->set_name("aenc");
    audio.feed(pcm);
    std::vector<cmd::ts_type> blocks;
    // A block of 960 samples at 48000 a second lasts 1800 ticks. Twenty of them from 3600000 end
    // at 3636000, which is where the sound's shift starts from.
    for (int i = 0; i < 20; ++i)
        blocks.push_back(3600000 + i * 1800);
    for (int i = 0; i < 50; ++i)
        blocks.push_back(i * 1800);
    // The payload is 960 samples of two channels, four bytes for each float: 7680 bytes.
    for (auto dts : blocks)
        audio.feed(make_packet(pcm, dts, 960 * 2 * 4, true));
    audio.feed(new cmd::EndOfStream(pcm.get()));
    ASSERT_TRUE(wait_for_kind(audio.emitted, "EndOfStream"));
    utility::logger::adjust_category("avaencoder", utility::logger::WARNING);

    // 1010 pictures of 1/25 s and 3636000 ticks of 1/90000 s are both 40.4 s.
    EXPECT_TRUE(log.contains("venc: a second of pictures at or before 1009: taken as a discontinuity")) << log.text();
    EXPECT_TRUE(
        log.contains("aenc: sound at or before 3636000: the programme's discontinuity taken (moved by 3636000)"))
        << log.text();
    // Looking for the absence of this text is what shows that no block was lost on the way to the
    // shift. It is read after the end of the stream, when all the blocks have been handled.
    EXPECT_EQ(log.text().find("where the last ended: dropped"), std::string::npos) << log.text();
    // Every sample goes on, without a hole: 70 blocks of 960 make 65.6 frames of 1024.
    std::vector<cmd::ts_type> dts;
    for (auto const& p : only<tl::AVMediaPkt>(audio.emitted.messages()))
        dts.push_back(p->dts());
    // 65.6 frames round up to 66, and the AAC encoder's delay of one frame adds the 67th. Dropped
    // blocks would make fewer packets, and a hole would show as a step other than 1024 in the loop
    // below.
    ASSERT_EQ(dts.size(), 67u);
    for (size_t i = 1; i < dts.size(); ++i)
        EXPECT_EQ(dts[i] - dts[i - 1], 1024) << i;
}

TEST_F(VideoEncoder, TheLastGopGivenWins) {
    // The winner is written with a plus sign, which the conversion to an integer accepts. Had the
    // first value held, twelve pictures would show the key frame at 0 alone.
    auto h = make_encoder({{"gop", "50"}, {"g", "1000"}, {"sc_threshold", "0"}, {"gop", "+5"}});
    encode(*h, range(0, 12));
    EXPECT_EQ(key_frames(packets_of(h->emitted)), (std::set<int64_t>{0, 5, 10}));
}

TEST_F(VideoEncoder, AGopThatIsNotAnIntegerIsRefused) {
    auto h = make_encoder();
    // The conversion is strict: a trailing blank, an empty text and a fraction are all refused. It
    // happens in set_option, so a bad value is reported before any stream arrives.
    for (char const* bad : {"5 ", "x", "", "2.5"})
        EXPECT_THROW(h->filter->set_option("gop", bad), boost::bad_lexical_cast) << bad;
}

// A picture whose time goes back, or does not move on, is lost, as a raw picture or as
// a frame (from a scaler): said at WARNING, the first at once and the rest of the second
// in one line with their count.
TEST_F(VideoEncoder, PicturesWhoseTimestampDoesNotIncreaseAreDropped) {
    for (bool const frames : {false, true}) {
        SCOPED_TRACE(frames ? "frames" : "raw pictures");
        LogCapture log;
        auto h = make_encoder();
        h->feed(raw);
        // A dropped picture does not become the last one: 100, 99 and 98 are each measured against
        // the first 100, and 101 is still accepted. Both arms are turned into MessagePtr since the
        // conditional needs one common type.
        for (cmd::ts_type ts : {100, 100, 99, 98, 101})
            h->feed(frames ? MessagePtr(frame_at(ts)) : MessagePtr(make_raw_picture(raw, ts, static_cast<int>(ts))));
        h->feed(new cmd::EndOfStream(raw.get()));
        ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
        EXPECT_EQ(packets_of(h->emitted).size(), 2u);
        EXPECT_TRUE(log.contains("[WARNING] {venc} venc: non-strictly-monotonic PTS: 100 <= 100, picture dropped\n"))
            << log.text();
        // The line with the count comes only after the second has passed, so it has to be waited
        // for, unlike the first line, which is there as soon as the stream has ended. Three drops
        // are expected: the second 100, 99 and 98.
        EXPECT_TRUE(run_loop_until([&] {
            return utility::test::reported_events(
                       log.text(), R"(\[WARNING\] .*venc: non-strictly-monotonic PTS: \d+ <= 100, picture dropped)") ==
                   3;
        })) << log.text();
    }
}

TEST_F(VideoEncoder, ARawPictureShorterThanItsPictureIsRefused) {
    LogCapture log;
    auto h = make_encoder();
    h->feed(raw);
    // The last argument leaves the picture one byte short: a 160x120 picture of 4:2:0 takes 160 *
    // 120 * 3 / 2 = 28800 bytes, so 28799 are left. The whole picture at 2 must still be encoded
    // after the refusal.
    h->feed(make_raw_picture(raw, 1, 0, 1));
    h->feed(make_raw_picture(raw, 2));
    h->feed(new cmd::EndOfStream(raw.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    auto const packets = packets_of(h->emitted);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->dts() + packets[0]->pts_offset(), 2);
    EXPECT_TRUE(log.contains("venc: raw picture of 28799 bytes is shorter than its 160x120 picture, dropped"));
}

TEST_F(VideoEncoder, TheFirstKindOfPictureFixesTheMode) {
    auto h = make_encoder();
    h->feed(raw);
    // A frame comes first, so frames are the mode, and the times alternate as 0, 10, 1, 11, 2, 12.
    // Had the raw picture at 10 been taken, the frame at 1 would have been behind it and lost, so
    // three packets below 3 show that no raw picture counted.
    for (int i = 0; i < 3; ++i) {
        h->feed(frame_at(i, static_cast<uint8_t>(16 * i)));
        h->feed(make_raw_picture(raw, 10 + i));
    }
    h->feed(new cmd::EndOfStream(raw.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    auto const packets = packets_of(h->emitted);
    ASSERT_EQ(packets.size(), 3u);
    for (auto const& p : packets)
        EXPECT_LT(p->dts() + p->pts_offset(), 3);
}

// Sound and other streams reach an encoder that stands behind a branch of decoders (the
// cue blackout's, say): they are passed over, and only the encoder's own pictures decide
// whether it takes frames or raw pictures, whichever comes first.
TEST_F(VideoEncoder, PacketsOfOtherStreamsArePassedOverAndDecideNothing) {
    for (bool const frames : {true, false}) {
        SCOPED_TRACE(frames ? "frames" : "raw pictures");
        LogCapture log;
        auto h = make_encoder();
        auto const sound = make_audio(channel);
        // A raw video stream of the same size, which only its identity sets apart. If its picture
        // at time 1 were taken, it would make the encoder refuse frames in the first round, and
        // push out the encoder's own picture at 1 in the second.
        auto const other = make_raw_video(channel, 160, 120, "other");
        h->feed(sound);
        h->feed(make_packet(sound, 0, 64, true));
        h->feed(raw);
        h->feed(make_packet(sound, 1, 64, true));
        h->feed(make_raw_picture(other, 1));
        for (int i = 1; i <= 3; ++i) {
            if (frames)
                h->feed(frame_at(i, static_cast<uint8_t>(16 * i)));
            else
                h->feed(make_raw_picture(raw, i));
        }
        // The end of the sound must not end the video. The expected list has a single EndOfStream,
        // the one for raw.
        h->feed(new cmd::EndOfStream(sound.get()));
        h->feed(new cmd::EndOfStream(raw.get()));
        ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
        auto const messages = h->emitted.messages();
        std::vector<std::string> expected{"Data", "Channel", "Video", "TimeSync"};
        expected.insert(expected.end(), 3, "Packet");
        expected.push_back("EndOfStream");
        EXPECT_EQ(kinds(messages), expected);
        EXPECT_EQ(only<cmd::TimeSync>(messages).at(0)->start_pts(), 1);
        EXPECT_EQ(log.text().find("no open encoder"), std::string::npos) << log.text();
    }
}

// A description of the same pictures (a scaler ahead describing its stream again) leaves
// the encoder open; one of another size drains it and opens another, whose key frames
// carry their own setup ahead of them, since a muxer keeps the first description's.
TEST_F(VideoEncoder, ADescriptionOfOtherPicturesReopensTheEncoder) {
    // The height stays at 120 in both cases, so a change in one dimension alone has to be enough
    // to reopen the encoder.
    struct Case {
        int width;
        bool reopens;
    } const cases[] = {{160, false}, {96, true}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.width);
        LogCapture log;
        auto h = make_encoder();
        h->feed(raw);
        for (int i = 1; i <= 5; ++i)
            h->feed(make_raw_picture(raw, i));
        // Another description object: the filter takes each message once.
        auto const again = make_raw_video(channel, c.width, 120);
        h->feed(again);
        // The first picture shares its time with the last one before: it is dropped.
        for (int i = 5; i <= 10; ++i)
            h->feed(make_raw_picture(again, i));
        h->feed(new cmd::EndOfStream(again.get()));
        ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
        // Ten packets either way: 1 to 5 from the first description and 6 to 10 from the second. A
        // reopened encoder announces the channel and the video again but sends no new Data or
        // TimeSync, and it keeps the last time, or the second picture at 5 would not be dropped.
        std::vector<std::string> expected{"Data", "Channel", "Video", "TimeSync"};
        expected.insert(expected.end(), 5, "Packet");
        if (c.reopens)
            expected.insert(expected.end(), {"Channel", "Video"});
        expected.insert(expected.end(), 5, "Packet");
        expected.push_back("EndOfStream");
        EXPECT_EQ(kinds(h->emitted.messages()), expected);
        // Logged before the end of the stream went out: read now, not waited for.
        EXPECT_EQ(
            log.text().find("venc: pictures change from 160x120 to 96x120, encoder reopened") != std::string::npos,
            c.reopens);

        auto const outs = only<cmd::VideoStreamInfo>(h->emitted.messages());
        auto const packets = packets_of(h->emitted);
        ASSERT_EQ(packets.size(), 10u);
        for (size_t i = 0; i < packets.size(); ++i) {
            // The condition groups as (i < 5 || !c.reopens) ? 0 : 1: the first description holds
            // for all packets when the encoder stayed open, and for the first five when it did
            // not.
            EXPECT_EQ(packets[i]->stream(), outs[i < 5 || !c.reopens ? 0 : 1]) << i;
            EXPECT_EQ(packets[i]->dts() + packets[i]->pts_offset(), static_cast<cmd::ts_type>(i + 1)) << i;
        }
        // Only the second encoder's first key frame starts with its setup.
        auto const [setup, setup_size] = outs.back()->extradata();
        ASSERT_GT(setup_size, 0u);
        // Index 5 is the packet of the picture at 6, the first of the reopened encoder. The first
        // encoder's key frame carries no setup, since its description already has it. Comparing
        // the sizes first keeps memcmp within the packet.
        std::vector<size_t> with_setup;
        for (size_t i = 0; i < packets.size(); ++i) {
            auto const [data, size] = packets[i]->data();
            if (size > setup_size && std::memcmp(data, setup, setup_size) == 0)
                with_setup.push_back(i);
        }
        EXPECT_EQ(with_setup, c.reopens ? std::vector<size_t>{5} : std::vector<size_t>{});
        EXPECT_EQ(packets[5]->is_keyframe(), c.reopens);
    }
}

TEST_F(VideoEncoder, OnlyTheNamedInputIsEncoded) {
    auto h = make_encoder();
    // The two streams differ in name and in time base, 1/25 against 1/50, so the time base of the
    // data stream further down also shows which of the two was used.
    h->filter->set_input_stream_name("wanted");
    auto const wanted = make_raw_video(channel, 160, 120, "wanted", {1, 50}, {50, 1});
    h->feed(raw);
    h->feed(make_raw_picture(raw, 1));
    h->feed(wanted);
    h->feed(make_raw_picture(wanted, 2));
    h->feed(new cmd::EndOfStream(wanted.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    auto const messages = h->emitted.messages();
    EXPECT_EQ(kinds(messages),
              (std::vector<std::string>{"Data", "Channel", "Video", "TimeSync", "Packet", "EndOfStream"}));
    EXPECT_EQ(only<cmd::DataStreamInfo>(messages).at(0)->tb(), cmd::timebase_type(1, 50));
    EXPECT_EQ(only<cmd::VideoStreamInfo>(messages).at(0)->name(), "venc");
}

TEST_F(VideoEncoder, TheEndOfTheInputEndsTheOutputAndANewDescriptionReopens) {
    auto h = make_encoder();
    auto const other = make_raw_video(channel, 160, 120, "other");
    h->feed(raw);
    h->feed(make_raw_picture(raw, 1));
    h->feed(new cmd::EndOfStream(other.get()));
    h->feed(new cmd::EndOfStream(raw.get()));
    h->feed(new cmd::EndOfStream(raw.get()));
    auto const again = make_raw_video(channel, 160, 120);
    h->feed(again);
    h->feed(make_raw_picture(again, 2));
    h->feed(new cmd::EndOfStream(again.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream", 3));
    // The end of the other stream leaves no trace, while each end of raw is passed on, even the
    // second, when the encoder is closed already. The new description then brings Channel and
    // Video again, but no Data and no TimeSync.
    EXPECT_EQ(kinds(h->emitted.messages()),
              (std::vector<std::string>{"Data", "Channel", "Video", "TimeSync", "Packet", "EndOfStream", "EndOfStream",
                                        "Channel", "Video", "Packet", "EndOfStream"}));
}

TEST_F(VideoEncoder, X264InterlacingReachesThePictures) {
    // The interlacing is set through the codec's own parameter text, not through an option of the
    // filter, so only decoding the pictures shows whether it took effect.
    auto h = make_encoder({{"x264-params", "keyint=50:interlaced=1:tff=1"}});
    encode(*h, range(1, 4));
    auto const out = only<cmd::VideoStreamInfo>(h->emitted.messages()).at(0);
    auto const frames = decode_all(*out, packets_of(h->emitted));
    ASSERT_EQ(frames.size(), 4u);
    for (auto const& f : frames) {
        EXPECT_TRUE(f->interlaced_frame);
        EXPECT_TRUE(f->top_field_first);
    }
}

TEST_F(VideoEncoder, ParamsReportTheOpenEncoder) {
    // crf is given twice on purpose: the report shows 23, the first value. This is the opposite of
    // gop, where the last one given wins.
    auto h = make_encoder({{"crf", "23"}, {"x264-params", "keyint=50"}, {"crf", "30"}});
    ModuleEndpoint http(h->filter);

    // Before a description arrives there is no open encoder: the codec name can be told already,
    // but the picture size cannot, and it is left out rather than reported as zero.
    boost::property_tree::ptree before;
    std::istringstream before_text(body_of(http.request("GET", "/module/venc/params")));
    boost::property_tree::read_json(before_text, before);
    EXPECT_EQ(before.get<std::string>("codec"), "libx264");
    EXPECT_FALSE(before.get_child_optional("width"));

    h->feed(raw);
    ASSERT_TRUE(wait_for_kind(h->emitted, "Video"));
    std::string const answer = http.request("GET", "/module/venc/params");
    // rfind from position 0 can match only at the very start, so this checks what the answer
    // begins with. The same form is used for the error texts further down.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
    std::string const body = body_of(answer);
    // Compared as text, since parsing would hide the layout: indented by four spaces, with the
    // numbers written as quoted strings.
    EXPECT_NE(body.find("    \"time_base\": {\n        \"num\": \"1\",\n        \"den\": \"25\"\n    },"),
              std::string::npos)
        << body;
    boost::property_tree::ptree params;
    std::istringstream text(body);
    boost::property_tree::read_json(text, params);
    EXPECT_EQ(params.get<std::string>("width"), "160");
    EXPECT_EQ(params.get<std::string>("height"), "120");
    EXPECT_EQ(params.get<std::string>("sample_aspect_ratio.num"), "1");
    EXPECT_EQ(params.get<std::string>("pix_fmt"), std::to_string(AV_PIX_FMT_YUV420P));
    EXPECT_EQ(params.get<std::string>("crf"), "23");
    EXPECT_EQ(params.get<std::string>("preset"), "ultrafast");
    EXPECT_EQ(params.get<std::string>("x264-params"), "keyint=50");
}

TEST_F(VideoEncoder, OtherRequestsGetTheModulesNotFound) {
    auto h = make_encoder();
    ModuleEndpoint http(h->filter);
    // Three ways to miss: an unknown name, the right path with another method, and a path that
    // goes on past params. The header shows that the 404 comes from the module itself.
    for (auto const& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/module/venc/unknown"}, {"POST", "/module/venc/params"}, {"GET", "/module/venc/params/x"}}) {
        std::string const answer = http.request(method, path);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not found\r\n", 0), 0u) << method << " " << path << ": " << answer;
        EXPECT_NE(answer.find("X-Tessaline-Module: venc\r\n"), std::string::npos) << answer;
    }
}

TEST(VideoEncoderDevice, TheCodecNameChoosesTheDeviceType) {
    struct Case {
        char const* codec;
        char const* hwaccel;
    };
    // The name qsv_over_vaapi contains both words and has to give vaapi, so a plain search for qsv
    // first would fail here. A codec with neither word nor nvenc gives an empty type, which means
    // no device.
    for (auto const& c :
         {Case{"h264_nvenc", "cuda"}, Case{"hevc_nvenc", "cuda"}, Case{"h264_qsv", "qsv"}, Case{"h264_vaapi", "vaapi"},
          Case{"libx264", ""}, Case{"qsv_over_vaapi", "vaapi"}, Case{"mjpeg", ""}})
        EXPECT_EQ(AVVideoEncoder::hwaccel_for(c.codec), c.hwaccel) << c.codec;
}

// Pictures of a description with 1/90000 time base at 25 pictures a second, so the
// picture at index i has the timestamp 3600 * i.
class VideoEncoderCues : public VideoEncoder {
protected:
    boost::intrusive_ptr<cmd::VideoStreamInfo const> video =
        make_raw_video(channel, 160, 120, "raw", {1, 90000}, {25, 1});
    boost::intrusive_ptr<cmd::StreamInfo const> cues =
        new cmd::DataStreamInfoImpl(channel, "in.d.0", "scte_35", 0, {1, 90000}, "", {}, nullptr);

    // Builds a real SCTE 35 section, so that the bytes passed on can be compared and decoded
    // later. The fields have to be set before encode, which produces the bytes that data returns,
    // and the cue's storage is made to their size before they are copied in. Automatic return with
    // a duration is what lets the encoder work out the end of the break.
    boost::intrusive_ptr<cmd::Cue> break_start(cmd::ts_type at, cmd::ts_type duration) {
        scte_35::SpliceInfoSection s;
        s.set_table_id(0xFC);
        s.set_tier(0xFFF);
        s.set_splice_command_type(scte_35::SPLICE_INSERT);
        s.splice_insert().set_splice_event_id(77);
        s.splice_insert().set_out_of_network_indicator(true);
        s.splice_insert().set_program_splice_flag(true);
        s.splice_insert().set_duration_flag(true);
        s.set_time_specified_flag(true);
        s.set_auto_return(true);
        s.set_break_duration(static_cast<uint64_t>(duration));
        s.set_pts(static_cast<uint64_t>(at));
        s.encode();
        boost::intrusive_ptr<cmd::Scte35Cue> cue(
            new cmd::Scte35Cue(cues, at, duration, s.data().size(), true, false, false, {}));
        std::memcpy(cue->data_storage(), s.data().data(), s.data().size());
        return cue;
    }
};

TEST_F(VideoEncoderCues, ACueForcesAKeyFrameAndTravelsOnAsACutCue) {
    LogCapture log;
    auto h = make_encoder({{"g", "1000"}, {"sc_threshold", "0"}});
    h->feed(video);
    // The cue is at 36100, between picture 10 at 36000 and picture 11 at 39600, so the cut moves
    // to 11. The break ends at 36100 + 72000 = 108100, between picture 30 at 108000 and 31 at
    // 111600, so the return falls on 31.
    auto const start = break_start(10 * 3600 + 100, 20 * 3600);
    h->feed(start);
    for (int i = 0; i < 40; ++i)
        h->feed(make_raw_picture(video, 3600 * i, i));
    h->feed(new cmd::EndOfStream(video.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));

    auto const messages = h->emitted.messages();
    auto const data = only<cmd::DataStreamInfo>(messages).at(0);
    auto const cuts = only<cmd::CutCue>(messages);
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(cuts[0]->stream(), data);
    EXPECT_EQ(cuts[0]->time(), 11 * 3600);
    EXPECT_TRUE(cuts[0]->out());
    EXPECT_EQ(cuts[0]->duration(), 20 * 3600);
    // The cue's bytes go on unchanged although the cut itself has moved to a picture: the section
    // still says 36100 while the CutCue says 39600.
    auto const raw_start = start->raw_cue();
    EXPECT_EQ(cuts[0]->buffer(), std::vector<unsigned char>(raw_start.first, raw_start.first + raw_start.second));

    EXPECT_EQ(cuts[1]->time(), 31 * 3600);
    EXPECT_FALSE(cuts[1]->out());
    EXPECT_EQ(cuts[1]->duration(), 0);
    // No such section was fed in: the encoder makes the one for the return. It keeps the event id
    // of the start and gives the exact end of the break, 108100, not the time of picture 31.
    // decode returns true on failure, hence the ASSERT_FALSE.
    auto const back_bytes = cuts[1]->buffer();
    scte_35::SpliceInfoSection back(back_bytes.data(), back_bytes.size());
    ASSERT_FALSE(back.decode());
    EXPECT_EQ(back.splice_insert().splice_event_id(), 77u);
    EXPECT_EQ(back.splice_insert().splice_time().pts_time(), uint64_t(30 * 3600 + 100));

    // Each CutCue goes out before its key frame's packet, which is marked as the cue's.
    std::vector<int64_t> marked;
    // Counts the cuts sent so far. At the nth marked packet exactly n must have gone out: fewer
    // would mean that a packet overtook its cut, more that a cut ran ahead of an earlier key
    // frame.
    size_t cut_seen = 0;
    for (auto const& m : messages) {
        if (dynamic_cast<cmd::CutCue const*>(m.get()))
            ++cut_seen;
        if (auto const* p = dynamic_cast<tl::AVMediaPkt const*>(m.get()); p && p->cue_keyframe()) {
            EXPECT_TRUE(p->is_keyframe());
            marked.push_back(p->_pkt->pts);
            EXPECT_EQ(cut_seen, marked.size());
        }
    }
    // Packets count in the encoder's 1/25, cuts in the input's 1/90000: 11 here and 11 * 3600
    // above are the same moment. The key frame at 0 is the encoder's own start and carries no
    // mark.
    EXPECT_EQ(marked, (std::vector<int64_t>{11, 31}));
    EXPECT_EQ(key_frames(packets_of(h->emitted)), (std::set<int64_t>{0, 11, 31}));
    EXPECT_TRUE(log.contains("New IFrame 39600 based on cue 36100"));
    EXPECT_TRUE(log.contains("Get IFrame 11 based on cue"));
}

// A decoder ahead describes its pictures only once it has decoded one, so cues of the
// source's first moments come before the encoder has a time base or a picture to measure
// them against: they wait for the first picture, which places them.
TEST_F(VideoEncoderCues, CuesBeforeTheFirstPictureWaitForIt) {
    LogCapture log;
    auto h = make_encoder({{"g", "1000"}, {"sc_threshold", "0"}});
    // Fed even before the description, when there is no time base at all. It falls exactly on
    // picture 10 and its end on picture 30, so neither cut is moved.
    h->feed(break_start(10 * 3600, 20 * 3600));
    h->feed(video);
    // Four hours ahead, 14400 s, which is past the horizon of 10800 s. It is judged only when the
    // first picture gives a time to measure from, and its refusal must leave the earlier cue
    // standing: two cuts come out, both from that one.
    h->feed(break_start(4 * 3600 * 90000, 20 * 3600));
    for (int i = 0; i < 40; ++i)
        h->feed(make_raw_picture(video, 3600 * i, i));
    h->feed(new cmd::EndOfStream(video.get()));
    ASSERT_TRUE(wait_for_kind(h->emitted, "EndOfStream"));
    auto const cuts = only<cmd::CutCue>(h->emitted.messages());
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_TRUE(cuts[0]->out());
    EXPECT_EQ(cuts[0]->time(), 10 * 3600);
    EXPECT_FALSE(cuts[1]->out());
    EXPECT_EQ(cuts[1]->time(), 30 * 3600);
    EXPECT_TRUE(log.contains("venc: cue held until the first picture: "));
    EXPECT_TRUE(log.contains("splice 14400.000s ahead of the stream, beyond the splice horizon of 10800s: refused"));
}

class VideoEncodeContext : public ::testing::Test {
protected:
    using Options = std::vector<std::pair<std::string, std::string>>;

    // Passes the options in two forms, the values by key and the keys in the order given, repeats
    // included. Opening happens in the constructor, so a failure comes out of here as an exception
    // and no context is returned.
    std::unique_ptr<tl::details::AVVEncodeContext> open(Options const& given, std::string const& codec = "libx264",
                                                        std::string const& hwaccel = "", bool reuse = true) {
        tl::details::AVVEncodeContext::Options options;
        std::vector<std::string> order;
        for (auto const& [key, value] : given) {
            options.emplace(key, value);
            order.push_back(key);
        }
        return std::make_unique<tl::details::AVVEncodeContext>(codec, hwaccel, options, order, raw.get(), reuse);
    }

    // The values differ from the usual 1/25 and square pixels, so a setting that was left at a
    // default would be noticed.
    boost::intrusive_ptr<cmd::VideoStreamInfo const> raw =
        make_raw_video(make_channel(), 160, 120, "raw", {1, 50}, {50, 1}, {4, 3});
};

TEST_F(VideoEncodeContext, TheDescriptionSetsGeometryAndTiming) {
    auto ctx = open({});
    AVCodecContext const* c = ctx->context();
    EXPECT_EQ(c->width, 160);
    EXPECT_EQ(c->height, 120);
    // The encoder counts in pictures, one tick for each at 50 a second. The description's own time
    // base is 1/50 as well here; the cue tests, with 1/90000 at 25 a second, are where the two
    // differ.
    EXPECT_EQ(c->time_base.num, 1);
    EXPECT_EQ(c->time_base.den, 50);
    EXPECT_EQ(c->sample_aspect_ratio.num, 4);
    EXPECT_EQ(c->sample_aspect_ratio.den, 3);
    EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUV420P);
}

TEST_F(VideoEncodeContext, GlobalHeaderIsABooleanOption) {
    struct Case {
        std::optional<std::string> value;
        bool header;
    };
    // With the flag the codec's setup goes into the extradata instead of the key frames. Leaving
    // the option out means true, and signs and leading zeros are allowed as long as the value is 0
    // or 1; -1 and 2 are refused below.
    for (auto const& c : {Case{std::nullopt, true}, Case{"1", true}, Case{"+1", true}, Case{"0", false},
                          Case{"00", false}, Case{"-0", false}}) {
        Options options;
        if (c.value)
            options.emplace_back("global_header", *c.value);
        auto ctx = open(options);
        EXPECT_EQ(bool(ctx->context()->flags & AV_CODEC_FLAG_GLOBAL_HEADER), c.header) << c.value.value_or("absent");
    }
    for (char const* bad : {"yes", "-1", "", "2"})
        EXPECT_THROW(open({{"global_header", bad}}), boost::bad_lexical_cast) << bad;
}

TEST_F(VideoEncodeContext, ThreadsDefaultToAutoAndUnknownOptionsAreListed) {
    LogCapture log;
    // The two messages looked for are at INFO, below the level the other tests use.
    utility::logger::adjust_category("avvencoder", utility::logger::INFO);
    EXPECT_EQ(open({})->context()->thread_count, 0);
    // An option that the codec does not know is only logged: the context still opens, and the
    // option before it still takes effect. A thread count of 0 leaves the choice to FFmpeg.
    EXPECT_EQ(open({{"threads", "3"}, {"nosuchoption", "7"}})->context()->thread_count, 3);
    EXPECT_TRUE(log.contains("Can't set option: nosuchoption=7"));
    EXPECT_TRUE(log.contains("Video encoder codec name: libx264"));
    utility::logger::adjust_category("avvencoder", utility::logger::WARNING);
}

TEST_F(VideoEncodeContext, FailuresNameWhatFailed) {
    struct Case {
        std::string codec, hwaccel;
        bool reuse;
        std::string text;
    };
    // The reuse flag chooses the way a device is made, and so the same codec and device fail with
    // two different texts. An unknown device type fails with one text either way. The vaapi cases
    // need a machine where no such device can be made. The texts stop at the bracket, as the
    // reason after it can vary.
    for (auto const& c : {Case{"nosuch", "", true, "Cannot find encoder: nosuch"},
                          Case{"h264_vaapi", "vaapi", true, "Can't create HWDeviceContext vaapi ("},
                          Case{"h264_vaapi", "vaapi", false, "Cannot create hwdevice ctx for h264_qsv ("},
                          Case{"libx264", "nosuch", false, "Can't find HWDevice for hwaccel nosuch"},
                          Case{"libx264", "nosuch", true, "Can't find HWDevice for hwaccel nosuch"}}) {
        try {
            open({}, c.codec, c.hwaccel, c.reuse);
            ADD_FAILURE() << c.codec << " opened";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
        }
    }
}

TEST_F(VideoEncodeContext, AnEncoderThatDoesNotOpenSaysWhy) {
    try {
        // Unlike an option name that the codec does not know, a value it does not know for one of
        // its own options keeps the encoder from opening.
        open({{"preset", "nosuchpreset"}});
        ADD_FAILURE() << "opened";
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Cannot init encoder: libx264 (", 0), 0u) << e.what();
    }
}

class VideoEncoderFactory : public ::testing::Test {
protected:
    // The factory gets a pointer to the tree, so the tree is a member of the fixture and not a
    // local of this method. The cast is unchecked and relies on create_VEncoder making an
    // AVVideoEncoder.
    boost::shared_ptr<AVVideoEncoder> make(std::string const& info) {
        std::istringstream in(info);
        boost::property_tree::read_info(in, params);
        tl::flowassembler::FactoryContext ctx;
        ctx.params = &params;
        return boost::static_pointer_cast<AVVideoEncoder>(tl::flowassembler::create_VEncoder(ctx));
    }

    boost::property_tree::ptree params;
    boost::intrusive_ptr<cmd::VideoStreamInfo const> raw = make_raw_video(make_channel(), 160, 120);
};

TEST_F(VideoEncoderFactory, TheCodecIsRequired) {
    // Thrown while the encoder is being created, before any description has been given or a device
    // opened.
    EXPECT_THROW(make("hwaccel vaapi"), tl::flowassembler::BadKey);
}

TEST_F(VideoEncoderFactory, FlagsAreBooleansOrPresence) {
    EXPECT_THROW(make("codec libx264\nreuse_hw_context yes"), tl::flowassembler::BadKey);
    EXPECT_THROW(make("codec libx264\nscte_in_duration on"), tl::flowassembler::BadKey);
    // The quotes keep the blanks as part of the value, so this shows that a flag may have blanks
    // around it. An empty value counts as the flag being present, while words such as yes and on
    // are refused above.
    EXPECT_NO_THROW(make("codec libx264\nreuse_hw_context \" false \"\nscte_in_duration \"\""));
}

// The device the encoder opens shows in the error of a machine without one; the
// encoder opens when the description arrives.
TEST_F(VideoEncoderFactory, TheDeviceTypeFollowsTheCodecUnlessGiven) {
    struct Case {
        std::string info, text;
    };
    // The second case takes vaapi from the codec's name; the third has a codec without a device
    // type, so the given hwaccel must be what is used. The fourth turns reuse off in the
    // configuration, which shows in the other error text.
    for (auto const& c :
         {Case{"codec h264_nvenc", "Can't create HWDeviceContext cuda ("},
          Case{"codec h264_vaapi", "Can't create HWDeviceContext vaapi ("},
          Case{"codec libx264\nhwaccel vaapi", "Can't create HWDeviceContext vaapi ("},
          Case{"codec libx264\nhwaccel vaapi\nreuse_hw_context 0", "Cannot create hwdevice ctx for h264_qsv ("}}) {
        params.clear();
        auto encoder = make(c.info);
        try {
            // Called directly rather than through a harness, so that the exception from opening
            // reaches this try block.
            encoder->handler(raw.get());
            ADD_FAILURE() << c.info << ": opened";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << c.info << ": " << e.what();
        }
    }
    params.clear();
    // The counterpart to the cases above: a software codec with no hwaccel needs no device and
    // opens on any machine that has libx264.
    EXPECT_NO_THROW(make("codec libx264\noptions\n{\npreset ultrafast\n}")->handler(raw.get()));
}

TEST_F(VideoEncoderFactory, NamesAndOptionsAreHandedOn) {
    // The preset stands twice in the options block. A property tree keeps both entries, and the
    // encoder has to open with such a repeat.
    auto encoder = make("codec libx264\ninput wanted\noutput coded\noptions\n{\npreset ultrafast\npreset slow\n}");
    Emitted emitted;
    emitted.connect_to(*encoder);
    encoder->handler(raw.get());
    // The handler does its work before it returns, so the result can be read at once. The
    // description named raw is not the wanted input and must bring out nothing, not even the data
    // stream.
    EXPECT_TRUE(emitted.messages().empty());
    auto const wanted = make_raw_video(make_channel(), 160, 120, "wanted");
    encoder->handler(wanted.get());
    auto const outs = only<cmd::VideoStreamInfo>(emitted.messages());
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0]->name(), "coded");
}

}  // namespace
}  // namespace tessaline_test
