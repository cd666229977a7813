// RTMP players on 127.0.0.1 served metadata and media by the server.
#include "tessaline/rtmp/rtmpserver.hpp"

#include <gtest/gtest.h>

#include "rtmp_bytes.hpp"

namespace tessaline_test {
namespace {

using Message = RtmpPlayer::Message;

std::vector<Message> only(std::vector<Message> const& all, std::uint8_t type) {
    std::vector<Message> out;
    for (auto const& m : all)
        if (m.type == type)
            out.push_back(m);
    return out;
}

std::vector<std::uint8_t> types_of(std::vector<Message> const& all) {
    std::vector<std::uint8_t> out;
    for (auto const& m : all)
        out.push_back(m.type);
    return out;
}

std::string text_of_value(AMF::Value const& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

Bytes as_bytes(std::string const& s) {
    return Bytes(s.begin(), s.end());
}

std::string as_text(Bytes const& b) {
    return std::string(b.begin(), b.end());
}

// A parameter set pair as x264 writes it.
Bytes const sps{0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB, 0x01, 0x10};
Bytes const pps{0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
Bytes const avc_record = cat({{0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x0C}, sps, {0x01, 0x00, 0x06}, pps});

TEST(RtmpServerMedia, AudioTagByteFollowsTheStream) {
    struct Case {
        char const* codec;
        std::uint32_t freq;
        char const* layout;
        AVSampleFormat fmt;
        std::string extradata;
        std::uint8_t byte;
        char const* metadata;  // the audio properties of onMetaData
    };
    for (auto const& c : {
             Case{"aac", 44100, "stereo", AV_SAMPLE_FMT_FLTP, "\x12\x10", 0xAD,
                  "audiosamplerate=n:44100 ; audiocodecid=n:10"},
             Case{"aac", 48000, "stereo", AV_SAMPLE_FMT_FLTP, "\x11\x90", 0xA1,
                  "audiosamplerate=n:48000 ; audiocodecid=n:10"},
             Case{"aac", 22050, "mono", AV_SAMPLE_FMT_S16, "\x13\x88", 0xAA,
                  "audiosamplerate=n:22050 ; audiocodecid=n:10"},
             Case{"libfdk_aac", 11025, "mono", AV_SAMPLE_FMT_FLTP, "\x14\x08", 0xA4,
                  "audiosamplerate=n:11025 ; audiocodecid=n:10"},
             Case{"mp3", 48000, "mono", AV_SAMPLE_FMT_S16, "", 0x22, "audiosamplerate=n:48000 ; audiocodecid=n:2"},
         }) {
        SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.freq) + " " + c.layout);
        RtmpApp app(rtmp_params(fresh_app("audio")));
        ASSERT_TRUE(app.announce(video_stream(app.channel),
                                 audio_stream(app.channel, c.codec, c.freq, c.layout, c.fmt, c.extradata)));
        RtmpPlayer player;
        ASSERT_TRUE(player.play(app.name));
        app.feed(media(app.video, 0, {0x00, 0x00, 0x00, 0x01, 0x65, 0x88}, true));
        app.feed(media(app.audio, 0, {0x21, 0x1A}));
        bool const aac = (c.byte >> 4) == 0x0A;
        ASSERT_TRUE(player.run_until([&] { return player.count(8) == (aac ? 2u : 1u); }));

        auto const audio = only(player.messages, 8);
        if (aac) {
            EXPECT_EQ(audio[0].body, cat({{c.byte, 0x00}, as_bytes(c.extradata)})) << "the sequence header";
            EXPECT_EQ(audio[1].body, (Bytes{c.byte, 0x01, 0x21, 0x1A}));
            EXPECT_EQ(types_of(player.messages), (std::vector<std::uint8_t>{18, 8, 9, 8}));
        } else {
            EXPECT_EQ(audio[0].body, (Bytes{c.byte, 0x21, 0x1A})) << "no sequence header without extradata";
            EXPECT_EQ(types_of(player.messages), (std::vector<std::uint8_t>{18, 9, 8}));
        }
        EXPECT_NE(text_of_value(player.messages[0].values.at(1)).find(c.metadata), std::string::npos)
            << text_of_value(player.messages[0].values.at(1));
    }
}

// AAC from a transport stream: ADTS frames and a description without extradata.
TEST(RtmpServerMedia, AdtsFramesGoOutRawAfterAConfigurationFromTheirHeader) {
    Bytes const adts{0xFF, 0xF1, 0x4C, 0x80, 0x01, 0x3F, 0xFC};  // AAC LC, 48 kHz, stereo, 9 bytes
    RtmpApp app(rtmp_params(fresh_app("adts")));
    ASSERT_TRUE(app.announce(video_stream(app.channel), audio_stream(app.channel)));
    RtmpPlayer player;
    ASSERT_TRUE(player.play(app.name));
    app.feed(media(app.video, 0, {0x00, 0x00, 0x00, 0x01, 0x65, 0x88}, true));
    app.feed(media(app.audio, 0, cat({adts, {0x21, 0x1A}})));
    app.feed(media(app.audio, 1024, cat({adts, {0x21, 0x1B}})));
    ASSERT_TRUE(player.run_until([&] { return player.count(8) == 3; }));
    auto const audio = only(player.messages, 8);
    EXPECT_EQ(audio[0].body, (Bytes{0xA1, 0x00, 0x11, 0x90})) << "the configuration";
    EXPECT_EQ(audio[1].body, (Bytes{0xA1, 0x01, 0x21, 0x1A}));
    EXPECT_EQ(audio[2].body, (Bytes{0xA1, 0x01, 0x21, 0x1B}));
}

TEST(RtmpServerMedia, MetadataDescribesTheStreams) {
    struct Case {
        char const* codec;
        cmd::rational_type aspect;
        char const* video;  // the video properties of onMetaData
    };
    for (auto const& c : {
             Case{"h264", {16, 9}, "width=n:640 ; height=n:360 ; aspect=n:1.77778 ; framerate=n:25 ; videocodecid=n:7"},
             Case{"libx264", {0, 1}, "width=n:640 ; height=n:360 ; framerate=n:25 ; videocodecid=n:7"},
             Case{"h263", {4, 3}, "width=n:640 ; height=n:360 ; aspect=n:1.33333 ; framerate=n:25 ; videocodecid=n:2"},
         }) {
        SCOPED_TRACE(c.codec);
        RtmpApp app(rtmp_params(fresh_app("meta")));
        ASSERT_TRUE(app.announce(video_stream(app.channel, c.codec, "", c.aspect), audio_stream(app.channel)));
        RtmpPlayer player;
        ASSERT_TRUE(player.play(app.name));
        app.feed(media(app.video, 0, {0x01}, true));
        ASSERT_TRUE(player.run_until([&] { return player.count(9) == 1; }));

        auto const& meta = player.messages.at(0);
        EXPECT_EQ(meta.type, 18);
        EXPECT_EQ(meta.ts, 0u);
        EXPECT_EQ(meta.cs_id, 5);
        EXPECT_EQ(meta.ms_id, 1);
        ASSERT_EQ(meta.values.size(), 2u);
        EXPECT_EQ(text_of_value(meta.values[0]), "s:onMetaData");
        EXPECT_EQ(text_of_value(meta.values[1]), std::string("obj{ ") + c.video +
                                                     " ; audiosamplerate=n:48000 ; audiocodecid=n:10 ; track=s:" +
                                                     app.channel->name() + " ; can_seek=n:0 }");
    }
}

TEST(RtmpServerMedia, AvcSequenceHeaderComesBeforeTheFirstFrame) {
    Bytes const record = cat({{0x17, 0, 0, 0, 0}, avc_record});
    Bytes const start_code_frame{0, 0, 0, 1, 0x65, 0x88};
    struct Case {
        char const* what;
        Bytes extradata;
        Bytes body;
        Bytes frame;  // in the form the extradata gives
    };
    for (auto const& c : {
             Case{"4-byte start codes", cat({{0, 0, 0, 1}, sps, {0, 0, 0, 1}, pps}), record, start_code_frame},
             Case{"3-byte start codes", cat({{0, 0, 1}, sps, {0, 0, 1}, pps, {0}}), record, start_code_frame},
             Case{"a ready record", avc_record, record, {0, 0, 0, 2, 0x65, 0x88}},
             // A record needs both parameter sets: one alone goes as it came.
             Case{"an SPS alone", cat({{0, 0, 0, 1}, sps}), cat({{0x17, 0, 0, 0, 0, 0, 0, 0, 1}, sps}),
                  start_code_frame},
         }) {
        SCOPED_TRACE(c.what);
        RtmpApp app(rtmp_params(fresh_app("avcc")));
        ASSERT_TRUE(app.announce(video_stream(app.channel, "h264", as_text(c.extradata)), audio_stream(app.channel)));
        RtmpPlayer player;
        ASSERT_TRUE(player.play(app.name));
        app.feed(media(app.video, 0, c.frame, true));
        ASSERT_TRUE(player.run_until([&] { return player.count(9) == 2; }));

        auto const video = only(player.messages, 9);
        EXPECT_EQ(video[0].body, c.body);
        EXPECT_EQ(video[0].ts, 0u);
        EXPECT_EQ(video[1].body, (Bytes{0x17, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88}));
    }
}

TEST(RtmpServerMedia, StartCodeFramesBecomeLengthPrefixed) {
    RtmpApp app(rtmp_params(fresh_app("nal")));
    RtmpPlayer player;
    ASSERT_TRUE(app.announce() && player.play(app.name));
    struct Case {
        char const* what;
        Bytes payload;
        bool key;
        cmd::ts_offset_type pts_offset;  // in 1/90000
        Bytes body;
    };
    std::vector<Case> const cases{
        {"two units, 4- and 3-byte start codes",
         {0, 0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 1, 0x06, 0x05},
         true,
         0,
         {0x17, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 2, 0x06, 0x05}},
        {"a composition offset of 40 ms",
         {0, 0, 1, 0x41, 0x9A, 0x02},
         false,
         3600,
         {0x27, 0x01, 0, 0, 40, 0, 0, 0, 3, 0x41, 0x9A, 0x02}},
        {"already length-prefixed", {0, 0, 0, 2, 0x41, 0x9B}, false, 0, {0x27, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x41, 0x9B}},
        {"a bare start code", {0, 0, 1}, false, 0, {0x27, 0x01, 0, 0, 0, 0, 0, 1}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        app.feed(media(app.video, cmd::ts_type(i) * 3600, cases[i].payload, cases[i].key, cases[i].pts_offset));
    ASSERT_TRUE(player.run_until([&] { return player.count(9) == cases.size(); }));

    auto const video = only(player.messages, 9);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(video[i].body, cases[i].body) << cases[i].what;
        EXPECT_EQ(video[i].ts, i * 40) << cases[i].what;
    }
}

// MP4, Matroska and FLV sources: the stream's avcC says its frames are length-prefixed.
TEST(RtmpServerMedia, LengthPrefixedFramesGoOutAsTheyCame) {
    RtmpApp app(rtmp_params(fresh_app("avcc_frames")));
    ASSERT_TRUE(app.announce(video_stream(app.channel, "h264", as_text(avc_record)), audio_stream(app.channel)));
    RtmpPlayer player;
    ASSERT_TRUE(player.play(app.name));
    // A 256-byte unit: its length, 00 00 01 00, reads like a start code.
    Bytes unit(256, 0x9A);
    unit[0] = 0x41;
    Bytes const frame = cat({{0, 0, 1, 0}, unit, {0, 0, 0, 2, 0x06, 0x05}});
    app.feed(media(app.video, 0, cat({{0, 0, 0, 2, 0x65, 0x88}}), true));
    app.feed(media(app.video, 3600, frame));
    app.feed(media(app.video, 7200, {0, 0, 0, 9, 0x41}));  // a length past the end
    app.feed(media(app.video, 10800, {0, 0, 0, 1, 0x41}));
    ASSERT_TRUE(player.run_until([&] { return player.count(9) == 4; }));

    auto const video = only(player.messages, 9);
    EXPECT_EQ(video[0].body, cat({{0x17, 0, 0, 0, 0}, avc_record}));
    EXPECT_EQ(video[1].body, (Bytes{0x17, 0x01, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88}));
    EXPECT_EQ(video[2].body, cat({{0x27, 0x01, 0, 0, 0}, frame}));
    EXPECT_EQ(video[3].body, (Bytes{0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x41})) << "the broken frame is dropped";
}

TEST(RtmpServerMedia, PlayerJoiningMidStreamStartsAtAKeyFrame) {
    RtmpApp app(rtmp_params(fresh_app("join")));
    ASSERT_TRUE(app.announce(video_stream(app.channel, "h264", as_text(avc_record)),
                             audio_stream(app.channel, "aac", 48000, "stereo", AV_SAMPLE_FMT_FLTP, "\x11\x90")));
    RtmpPlayer first;
    ASSERT_TRUE(first.play(app.name));
    app.feed(media(app.video, 0, {0, 0, 0, 1, 0x65}, true));
    app.feed(media(app.video, 3600, {0, 0, 0, 1, 0x41}));
    ASSERT_TRUE(first.run_until([&] { return first.count(9) == 3; }));

    RtmpPlayer late;
    ASSERT_TRUE(late.play(app.name));
    app.feed(media(app.audio, 1920, {0xA1}));
    app.feed(media(app.video, 7200, {0, 0, 0, 1, 0x42}));
    app.feed(media(app.audio, 3840, {0xA2}));
    app.feed(media(app.video, 10800, {0, 0, 0, 1, 0x66}, true));
    app.feed(media(app.audio, 5760, {0xA3}));
    ASSERT_TRUE(RtmpPlayer::read_until({&first, &late}, [&] { return late.count(8) == 2 && first.count(8) == 4; }));

    // The sequence headers, then the key frame of 120 ms and what follows it.
    auto const got = late.media();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].body, cat({{0x17, 0, 0, 0, 0}, avc_record}));
    EXPECT_EQ(got[1].body, (Bytes{0xA1, 0x00, 0x11, 0x90}));
    EXPECT_EQ(got[2].body, (Bytes{0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x66}));
    EXPECT_EQ(got[2].ts, 0u) << "the late player's time starts at its join";
    EXPECT_EQ(got[3].body, (Bytes{0xA1, 0x01, 0xA3}));
    EXPECT_EQ(got[3].ts, 0u);

    // The player that was there all along had everything.
    auto const all = first.media();
    ASSERT_EQ(all.size(), 2u + 5u + 2u);
    EXPECT_EQ(all[4].body, (Bytes{0xA1, 0x01, 0xA1}));
    EXPECT_EQ(all[5].body, (Bytes{0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x42}));
}

// Video and audio each on a chunk stream of their own; the first message of each goes
// alone with its full time, those after it carry the time since the one before, and a
// jump too long for that goes alone again, in the extended field past 0xFFFFFF.
TEST(RtmpServerMedia, TimestampsCountOnInFullOnTheirChunkStreams) {
    RtmpApp app(rtmp_params(fresh_app("clock")));
    RtmpPlayer player;
    ASSERT_TRUE(app.announce() && player.play(app.name));
    struct Case {
        bool video;
        cmd::ts_type dts;  // 1/90000 for video, 1/48000 for audio
        std::size_t size;
        std::uint32_t ts;
        bool relative;
        bool extended;
    };
    std::vector<Case> const cases{
        {true, 0, 1, 0, false, false},
        {false, 816, 1, 17, false, false},
        {true, 725850, 1, 8065, true, false},
        {true, 900000, 1, 10000, true, false},
        {false, 960, 1, 20, true, false},
        {true, cmd::ts_type(0xFFFFFE) * 90, 1, 0xFFFFFE, true, false},
        {true, cmd::ts_type(0xFFFFFF) * 90, 1, 0xFFFFFF, true, false},
        // Longer than the 4096-byte chunk: the continuation repeats the extended field.
        {true, cmd::ts_type(0x2000005) * 90, 6000, 0x2000005, false, true},
        {true, cmd::ts_type(0x2000045) * 90, 6000, 0x2000045, true, false},
        {false, cmd::ts_type(0x1000030) * 48, 1, 0x1000030, false, true},
    };
    for (auto const& c : cases)
        app.feed(media(c.video ? app.video : app.audio, c.dts, Bytes(c.size, 0x5A), c.dts == 0));
    ASSERT_TRUE(player.run_until([&] { return player.media().size() == cases.size(); }));

    auto const got = player.media();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].type, cases[i].video ? 9 : 8);
        EXPECT_EQ(got[i].ts, cases[i].ts);
        EXPECT_EQ(got[i].relative, cases[i].relative);
        EXPECT_EQ(got[i].extended, cases[i].extended);
        EXPECT_EQ(got[i].body.size(), cases[i].size + (cases[i].video ? 5 : 2));
        EXPECT_EQ(got[i].cs_id, cases[i].video ? 6 : 4);
        EXPECT_EQ(got[i].ms_id, 1);
    }
}

// Players that join at different moments are sent the same messages, each on its own
// clock from its join.
TEST(RtmpServerMedia, EachPlayersTimeStartsAtItsJoin) {
    RtmpApp app(rtmp_params(fresh_app("joins")));
    ASSERT_TRUE(app.announce());
    RtmpPlayer first;
    ASSERT_TRUE(first.play(app.name));
    app.feed(media(app.video, 90000, {0, 0, 0, 1, 0x65}, true));
    app.feed(media(app.audio, 48000, {0x21}));
    app.feed(media(app.video, 93600, {0, 0, 0, 1, 0x41}));
    ASSERT_TRUE(first.run_until([&] { return first.count(9) == 2; }));

    RtmpPlayer second;
    ASSERT_TRUE(second.play(app.name));
    app.feed(media(app.video, 180000, {0, 0, 0, 1, 0x65}, true));
    app.feed(media(app.audio, 96000, {0x22}));
    app.feed(media(app.video, 183600, {0, 0, 0, 1, 0x41}));
    app.feed(media(app.audio, 96960, {0x23}));
    ASSERT_TRUE(RtmpPlayer::read_until(
        {&first, &second}, [&] { return first.count(9) == 4 && first.count(8) == 3 && second.count(8) == 2; }));

    struct Expected {
        std::uint32_t ts;
        bool relative;
    };
    auto check = [](RtmpPlayer const& player, std::vector<Expected> const& expected) {
        auto const got = player.media();
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].ts, expected[i].ts);
            EXPECT_EQ(got[i].relative, expected[i].relative);
        }
    };
    {
        SCOPED_TRACE("first");
        check(first, {{0, false}, {0, false}, {40, true}, {1000, true}, {1000, true}, {1040, true}, {1020, true}});
    }
    {
        SCOPED_TRACE("second");
        check(second, {{0, false}, {0, false}, {40, true}, {20, true}});
    }
    auto const a = first.media();
    auto const b = second.media();
    EXPECT_EQ(a[3].body, b[0].body);
    EXPECT_EQ(a[5].body, b[2].body);
}

TEST(RtmpServerMedia, NothingOlderThanTheFirstFrameFollowsIt) {
    struct Case {
        char const* what;
        cmd::ts_type first;               // ms of the first key frame
        std::vector<cmd::ts_type> later;  // ms of audio packets that follow it
        std::vector<std::uint32_t> sent;  // ms of those the player receives
    };
    for (auto const& c : {
             Case{"a join at 5 s", 5000, {4990, 5000, 5020}, {0, 20}},
             // B-frames put the first decode time before zero.
             Case{"a first frame before zero", -80, {-100, -40, 0, 20}, {40, 80, 100}},
         }) {
        SCOPED_TRACE(c.what);
        RtmpApp app(rtmp_params(fresh_app("offset")));
        ASSERT_TRUE(app.announce());
        RtmpPlayer player;
        ASSERT_TRUE(player.play(app.name));
        app.feed(media(app.video, c.first * 90, {0x65}, true));
        for (auto ms : c.later)
            app.feed(media(app.audio, ms * 48, {0x21}));
        // A last video frame marks the end of what was fed.
        app.feed(media(app.video, (c.later.back() + 40) * 90, {0x41}));
        ASSERT_TRUE(player.run_until([&] { return player.count(9) == 2; }));

        std::vector<std::uint32_t> sent;
        for (auto const& m : only(player.messages, 8))
            sent.push_back(m.ts);
        EXPECT_EQ(sent, c.sent);
    }
}

// The payload of the i-th large frame: a length no chunk size divides, bytes its own.
Bytes large_frame(std::size_t i) {
    Bytes b(100000 + i * 131);
    for (std::size_t j = 0; j < b.size(); ++j)
        b[j] = std::uint8_t(i * 31 + j * 7);
    return b;
}

// Feeds frames [from, to) of large_frame, 40 ms apart, the first a key frame.
void feed_large_frames(RtmpApp& app, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        app.feed(media(app.video, cmd::ts_type(i) * 3600, large_frame(i), i == 0));
}

// The frames a player received are frames 0 to n-1, whole and in order.
void expect_frames(RtmpPlayer const& player, std::size_t n) {
    auto const got = player.media();
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ASSERT_GT(got[i].body.size(), 5u);
        EXPECT_TRUE(Bytes(got[i].body.begin() + 5, got[i].body.end()) == large_frame(i));
        EXPECT_EQ(got[i].ts, i * 40);
    }
}

constexpr std::size_t frames_per_batch = 20;  // 2 MB

// Players of the application the server still serves.
std::size_t players_served(RtmpApp const& app) {
    auto const& sinks = tl::broadcasters().at(app.name).sinks;
    return std::size_t(std::count_if(sinks.begin(), sinks.end(), [](auto const& s) { return !s.expired(); }));
}

// A player that reads only after every third batch while the other is served: 6 MB
// wait for it each time, more than its socket holds, and most of its output is written a
// piece at a time, across message boundaries. It still gets every message whole and in
// order, as the other does.
TEST(RtmpServerOutput, PlayerThatPausesGetsEveryMessageWhole) {
    RtmpApp app(rtmp_params(fresh_app("pause")));
    ASSERT_TRUE(app.announce(video_stream(app.channel, "h263"), audio_stream(app.channel)));
    RtmpPlayer steady;
    RtmpPlayer pausing;
    ASSERT_TRUE(steady.play(app.name) && pausing.play(app.name));
    pausing.narrow_window(128 << 10);
    constexpr std::size_t batches = 9;
    for (std::size_t b = 0; b < batches; ++b) {
        SCOPED_TRACE(b);
        std::size_t const fed = (b + 1) * frames_per_batch;
        feed_large_frames(app, b * frames_per_batch, fed);
        ASSERT_TRUE(steady.run_until([&] { return steady.count(9) == fed; }));
        if (b % 3 == 2) {
            ASSERT_TRUE(RtmpPlayer::read_until({&steady, &pausing}, [&] { return pausing.count(9) == fed; }));
        }
    }
    EXPECT_EQ(players_served(app), 2u);
    {
        SCOPED_TRACE("steady");
        expect_frames(steady, batches * frames_per_batch);
    }
    {
        SCOPED_TRACE("pausing");
        expect_frames(pausing, batches * frames_per_batch);
    }
}

// A player that stops reading is closed once more than the limit (8 MB) of its output
// waits in the server; what it was sent until then is whole, and the player beside it
// gets everything.
TEST(RtmpServerOutput, PlayerThatStopsReadingIsClosedAndTheOthersServed) {
    RtmpApp app(rtmp_params(fresh_app("stalled")));
    ASSERT_TRUE(app.announce(video_stream(app.channel, "h263"), audio_stream(app.channel)));
    RtmpPlayer steady;
    RtmpPlayer stalled;
    ASSERT_TRUE(steady.play(app.name) && stalled.play(app.name));
    stalled.narrow_window(128 << 10);
    // More than the limit and all that the sockets hold.
    constexpr std::size_t batches = 10;
    for (std::size_t b = 0; b < batches; ++b) {
        std::size_t const fed = (b + 1) * frames_per_batch;
        feed_large_frames(app, b * frames_per_batch, fed);
        ASSERT_TRUE(steady.run_until([&] { return steady.count(9) == fed; })) << b;
    }
    EXPECT_EQ(players_served(app), 1u);
    expect_frames(steady, batches * frames_per_batch);
    ASSERT_TRUE(stalled.wait_closed());
    auto const got = stalled.media().size();
    EXPECT_LT(got, batches * frames_per_batch);
    expect_frames(stalled, got);
}

}  // namespace
}  // namespace tessaline_test
