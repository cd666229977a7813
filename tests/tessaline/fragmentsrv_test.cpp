// The live HLS server: its segment index fed with SegmentWritten messages, its playlists
// and segments fetched with curl on its own port and through the graph monitor.

#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "live_server_helpers.hpp"
#include "scte/splice_info_section.hpp"
#include "tessaline/fragmentsrv.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/monitor_graph.hpp"
#include "tessaline/segmentname.hpp"
#include "tessaline/servedindex.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

constexpr int64_t t0 = 1714554000000;  // 2024-05-01T09:00:00Z

// A splice_insert section with event id, direction, splice time and break duration (90 kHz).
scte_35::SpliceInfoSection splice_insert(uint32_t id, bool out, uint64_t duration_90k, bool with_duration = true) {
    scte_35::SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_tier(0xFFF);
    s.set_splice_command_type(scte_35::SPLICE_INSERT);
    auto& insert = s.splice_insert();
    insert.set_splice_event_id(id);
    insert.set_out_of_network_indicator(out);
    insert.set_program_splice_flag(true);
    insert.set_duration_flag(with_duration);
    s.set_time_specified_flag(true);
    s.set_pts(900000);
    if (with_duration)
        s.set_break_duration(duration_90k);
    s.encode();
    return s;
}

boost::intrusive_ptr<cmd::Cue const> cue_of(boost::intrusive_ptr<cmd::StreamInfo const> stream,
                                            std::vector<uint8_t> const& bytes, bool out, int64_t duration) {
    auto* cue = new cmd::CutCue(std::move(stream), 900000, out);
    cue->set_buffer(bytes);
    cue->set_duration(duration);
    return cue;
}

std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The tag lines a media playlist writes for the segment whose URI ends with uri_end.
std::vector<std::string> tags_of(std::string const& playlist, std::string const& uri_end) {
    std::vector<std::string> tags;
    for (auto const& line : lines_of(playlist)) {
        if (line.starts_with("#EXTINF"))
            tags = {line};
        else if (!line.empty() && line[0] != '#' && line.ends_with(uri_end))
            return tags;
        else if (line.starts_with("#"))
            tags.push_back(line);
    }
    return {};
}

// Codec parameters of a coded stream.
struct Params {
    explicit Params(AVCodecID id) : p(avcodec_parameters_alloc()) { p->codec_id = id; }
    ~Params() { avcodec_parameters_free(&p); }
    AVCodecParameters* p;
};

// An Annex B H.264 sequence parameter set of High profile, level 3.1.
std::string const h264_extradata("\x00\x00\x00\x01\x67\x64\x00\x1f\xac\xd9\x40", 11);

struct Segment {
    std::string channel = "news";
    std::string quality = "hd";
    int64_t time = t0;
    int64_t dur = 6000;
    size_t size = 6000;
    bool stream_inf = true;
    std::string attributes{};
    std::string extension = ".ts";
    std::string keyuri{};
    std::string iv{};
    bool discontinuity = false;
    boost::intrusive_ptr<cmd::Cue const> cue{};
    bool out = false;
    bool in_cue = false;
    uint64_t elapsed = 0;
};

class HlsServerTest : public ::testing::Test {
protected:
    using Config = tl::FragmentSrv::Config;

    void start(std::function<void(Config&)> const& adjust = {}) {
        port = free_port();
        Config c;
        c.ip = "127.0.0.1:" + std::to_string(port);
        if (adjust)
            adjust(c);
        hls.emplace(c);
        hls->filter->set_name(module);
        ASSERT_TRUE(wait_listening(port));
    }

    void TearDown() override { hls.reset(); }

    boost::intrusive_ptr<cmd::Channel const> channel(std::string const& name) {
        auto& c = channels[name];
        if (!c)
            c = make_channel(name);
        return c;
    }

    boost::intrusive_ptr<cmd::VideoStreamInfo const> video_of(std::string const& name) {
        auto& v = videos[name];
        if (!v) {
            Params params(AV_CODEC_ID_H264);
            v = new cmd::VideoStreamInfoImpl(channel(name), "video", "h264", 250000, {1, 90000}, h264_extradata, 1280,
                                             720, {25, 1}, {16, 9}, AV_PIX_FMT_YUV420P, {}, params.p, nullptr);
        }
        return v;
    }

    boost::intrusive_ptr<cmd::AudioStreamInfo const> audio_of(std::string const& name) {
        auto& a = audios[name];
        if (!a) {
            Params params(AV_CODEC_ID_AAC);
            a = new cmd::AudioStreamInfoImpl(channel(name), "audio", "aac", 16000, {1, 48000}, "", 48000,
                                             cmd::AudioLayout("stereo"), AV_SAMPLE_FMT_FLTP, {}, params.p);
        }
        return a;
    }

    fs::path file_of(Segment const& s) const {
        return media.path / s.quality / tl::util::segment_relative_path(s.time, s.extension);
    }

    boost::intrusive_ptr<cmd::SegmentWritten> message(Segment const& s) {
        write_text(file_of(s), std::string(s.size, 'x'));
        boost::intrusive_ptr<cmd::SegmentWritten> m(new cmd::SegmentWritten);
        m->_segtime_ms = s.time;
        m->_segdur_ms = s.dur;
        m->_keyuri = s.keyuri;
        m->_iv = s.iv;
        m->_stream_id = s.quality;
        m->_channel = channel(s.channel);
        if (s.stream_inf)
            m->_video = video_of(s.channel);
        m->_audio = audio_of(s.channel);
        m->_root = media.path;
        m->_filename = tl::util::segment_relative_path(s.time, s.extension);
        m->_attributes = s.attributes;
        m->_is_discontinuity = s.discontinuity;
        m->_stream_inf = s.stream_inf;
        m->_cue = s.cue;
        m->_cut = bool(s.cue);
        m->_out_of_network = s.out;
        m->_in_cue = s.in_cue;
        m->_elapsed = s.elapsed;
        return m;
    }

    void store(std::vector<Segment> const& segments) {
        for (auto const& s : segments)
            hls->feed(message(s));
        settle(*hls);
    }

    // Segments of one quality every 6 s from t0 on.
    void store_run(int count, std::string const& quality = "hd") {
        std::vector<Segment> run;
        for (int i = 0; i < count; ++i)
            run.push_back({.quality = quality, .time = t0 + 6000 * i});
        store(run);
    }

    // Writes a request for path on a connection of the own port and reads until the answer
    // so far satisfies done or the connection ends, while the main thread drives the loop.
    static std::string ask(int fd, std::string const& path, std::function<bool(std::string const&)> const& done) {
        std::string const request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::string answer;
        std::atomic<bool> ended{false};
        std::thread reader([&] {
            char buf[4096];
            ssize_t n;
            while (!done(answer) && (n = ::read(fd, buf, sizeof buf)) > 0)
                answer.append(buf, static_cast<size_t>(n));
            ended = true;
        });
        EXPECT_TRUE(run_loop_until([&] { return ended.load(); }));
        reader.join();
        return answer;
    }

    static bool lists_channels(std::string const& answer) { return answer.ends_with(".m3u8\r\n"); }

    Reply get(std::string const& path, std::vector<std::string> const& args = {}) {
        return curl(scratch.path, args, "http://127.0.0.1:" + std::to_string(port) + path);
    }

    // The same path below the module on the graph monitor, on a local socket of its own.
    Reply get_monitor(std::string const& path, std::vector<std::string> args = {}) {
        if (!monitor_started) {
            tl::run_graph_monitor(utility::make_sockaddr((scratch.path / "monitor.sock").string()));
            monitor_started = true;
        }
        args.insert(args.begin(), {"--unix-socket", (scratch.path / "monitor.sock").string()});
        return curl(scratch.path, args, "http://localhost/module/" + module + path);
    }

    std::string media_uri(Segment const& s) const {
        return "/channel/" + s.channel + "/" + s.quality + "/" + std::to_string(s.time) + s.extension;
    }

    // Every path below the media root with its size.
    std::set<std::string> media_listing() const {
        std::set<std::string> out;
        for (auto const& e : fs::recursive_directory_iterator(media.path))
            out.insert(e.path().string() + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : ""));
        return out;
    }

    ScratchDir scratch;
    ScratchDir media;
    std::string module = "hls";
    int port = 0;
    bool monitor_started = false;
    std::optional<FilterHarness<tl::FragmentSrv>> hls;
    std::map<std::string, boost::intrusive_ptr<cmd::Channel const>> channels;
    std::map<std::string, boost::intrusive_ptr<cmd::VideoStreamInfo const>> videos;
    std::map<std::string, boost::intrusive_ptr<cmd::AudioStreamInfo const>> audios;
};

}  // namespace

TEST_F(HlsServerTest, MasterPlaylistListsRenditionsThenVariantStreams) {
    start();
    store({{.quality = "hd"},
           {.quality = "aud", .stream_inf = false, .attributes = "TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\""},
           {.quality = "sd", .stream_inf = true, .attributes = "AUDIO=\"a\""}});
    Reply const r = get("/channel/news.m3u8");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"/channel/news/aud.m3u8\"\r\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=9000,AVERAGE-BANDWIDTH=8000,CODECS=\"avc1.64001f,mp4a.40.2\","
              "RESOLUTION=1280x720,FRAME-RATE=25.000,AUDIO=\"a\"\r\n/channel/news/hd.m3u8\r\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=9000,AVERAGE-BANDWIDTH=8000,CODECS=\"avc1.64001f,mp4a.40.2\","
              "RESOLUTION=1280x720,FRAME-RATE=25.000,AUDIO=\"a\"\r\n/channel/news/sd.m3u8\r\n");
    EXPECT_EQ(r.header("Content-Type"), "application/vnd.apple.mpegURL");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no_cache");
    EXPECT_EQ(r.header("Pragma"), "no-cache");
    EXPECT_TRUE(r.header("Expires").value_or("").ends_with(" GMT"));
}

TEST_F(HlsServerTest, MasterPlaylistOfRenditionsOnlyAndSubtitleGroup) {
    start();
    store({{.quality = "aud", .stream_inf = false, .attributes = "TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\""},
           {.quality = "subs",
            .stream_inf = false,
            .attributes = "TYPE=SUBTITLES,GROUP-ID=\"st\",NAME=\"en\"",
            .extension = ".vtt"}});
    EXPECT_EQ(get("/channel/news.m3u8").body,
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"/channel/news/aud.m3u8\"\r\n"
              "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"st\",NAME=\"en\",URI=\"/channel/news/subs.m3u8\"\r\n");
    store({{.quality = "hd"}});
    EXPECT_EQ(lines_of(get("/channel/news.m3u8").body)[4],
              "#EXT-X-STREAM-INF:BANDWIDTH=9000,AVERAGE-BANDWIDTH=8000,CODECS=\"avc1.64001f,mp4a.40.2\","
              "RESOLUTION=1280x720,FRAME-RATE=25.000,AUDIO=\"a\",SUBTITLES=\"st\"");
}

// Attributes the segment writers announce that the server also writes (the codecs of an
// audio variant, the subtitle group named in the HLS writer's keys) come once.
TEST_F(HlsServerTest, NoAttributeComesTwiceInAVariant) {
    start();
    store({{.quality = "subs",
            .stream_inf = false,
            .attributes = "TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"en\"",
            .extension = ".vtt"},
           {.quality = "hd", .attributes = "NAME=\"hd\",SUBTITLES=\"subs\""},
           {.quality = "radio", .stream_inf = true, .attributes = "CODECS=\"mp4a.40.2\"", .extension = ".aac"}});
    auto const lines = lines_of(get("/channel/news.m3u8").body);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[3],
              "#EXT-X-STREAM-INF:BANDWIDTH=9000,AVERAGE-BANDWIDTH=8000,CODECS=\"avc1.64001f,mp4a.40.2\","
              "RESOLUTION=1280x720,FRAME-RATE=25.000,NAME=\"hd\",SUBTITLES=\"subs\"");
    EXPECT_EQ(lines[5],
              "#EXT-X-STREAM-INF:BANDWIDTH=9000,AVERAGE-BANDWIDTH=8000,CODECS=\"avc1.64001f,mp4a.40.2\","
              "RESOLUTION=1280x720,FRAME-RATE=25.000,SUBTITLES=\"subs\"");
}

// The job's input played to the end: every media playlist says no segment follows, and
// the end waits until a player that was reading a playlist has read it again.
TEST_F(HlsServerTest, TheEndOfThePresentationEndsThePlaylistsOnceThePlayersHaveReadIt) {
    start();
    store_run(3);
    store({{.quality = "aud", .stream_inf = false, .attributes = "TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\""}});
    // The test's own stops are ones of a branch: they end nothing.
    Reply const live = get("/channel/news/hd.m3u8");
    ASSERT_EQ(live.status, 200);
    EXPECT_EQ(live.body.find("#EXT-X-ENDLIST"), std::string::npos);
    hls->feed(tl::job_stop());
    settle(*hls);
    auto const ended = [&] { return passed_on(hls->emitted, tl::job_stop()); };
    // Two target durations of 7 s at most: the player comes back well within.
    auto const since = std::chrono::steady_clock::now();
    run_loop_until(
        [&] { return ended() || std::chrono::steady_clock::now() >= since + std::chrono::milliseconds(500); });
    EXPECT_FALSE(ended());
    std::string const media = get("/channel/news/hd.m3u8").body;
    EXPECT_TRUE(media.ends_with("/channel/news/hd/" + std::to_string(t0 + 12000) + ".ts\r\n#EXT-X-ENDLIST\r\n"))
        << media;
    EXPECT_TRUE(run_loop_until(ended));
    EXPECT_TRUE(get("/channel/news/aud.m3u8").body.ends_with("#EXT-X-ENDLIST\r\n"));
}

// A player that has read the last playlist goes on to fetch its segments: the end waits
// until the server has been asked nothing for half a target duration (of 7 s here).
TEST_F(HlsServerTest, TheEndWaitsForThePlayersToFetchWhatTheLastPlaylistLists) {
    start();
    store_run(3);
    ASSERT_EQ(get("/channel/news/hd.m3u8").status, 200);
    hls->feed(tl::job_stop());
    settle(*hls);
    ASSERT_TRUE(get("/channel/news/hd.m3u8").body.ends_with("#EXT-X-ENDLIST\r\n"));
    auto const asked = std::chrono::steady_clock::now();
    ASSERT_EQ(get(media_uri({.time = t0 + 12000})).status, 200);
    EXPECT_TRUE(run_loop_until([&] { return passed_on(hls->emitted, tl::job_stop()); }));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3500));
}

TEST_F(HlsServerTest, WithoutPlayersTheEndPassesAtOnce) {
    start();
    store_run(2);
    hls->feed(tl::job_stop());
    EXPECT_TRUE(eventually([&] { return passed_on(hls->emitted, tl::job_stop()); }));
    EXPECT_TRUE(get("/channel/news/hd.m3u8").body.ends_with("#EXT-X-ENDLIST\r\n"));
}

TEST_F(HlsServerTest, MediaPlaylistListsTheWindowWithSequenceAndTargetDuration) {
    start();
    std::vector<Segment> run;
    for (int i = 0; i < 12; ++i)
        run.push_back({.time = t0 + 6000 * i, .dur = i == 0 ? 9500 : 6000});
    store(run);
    std::string expected = "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:10\r\n";
    for (int i = 1; i < 12; ++i)
        expected += "#EXTINF:6.000,\r\n/channel/news/hd/" + std::to_string(t0 + 6000 * i) + ".ts\r\n";
    Reply const r = get("/channel/news/hd.m3u8");
    EXPECT_EQ(r.status, 200);
    // 60 s back from the newest: the first segment is left out, but its length still
    // counts for the target duration while it is in the index.
    EXPECT_EQ(r.body, expected);
}

TEST_F(HlsServerTest, ASegmentOfAnIndexedTimeReplacesItAndTheSequenceStillAdvances) {
    start();
    store({{.time = t0}, {.time = t0 + 6000}, {.time = t0, .size = 1200}});
    Reply const r = get("/channel/news/hd.m3u8");
    EXPECT_EQ(lines_of(r.body)[1], "#EXT-X-MEDIA-SEQUENCE:2");
    EXPECT_EQ(get(media_uri({.time = t0})).body.size(), 1200u);
}

TEST_F(HlsServerTest, KeyLinesDiscontinuitiesDatesAndConfiguredTags) {
    start([](Config& c) {
        c.datetime_tag = true;
        c.use_fts = true;
        c.shift_ms = 250;
        c.tags = {{"#EXT-X-INDEPENDENT-SEGMENTS", ""}};
    });
    store({{.time = t0, .keyuri = "https://keys/k1", .iv = "0x01"},
           {.time = t0 + 6000, .keyuri = "https://keys/k1", .iv = "0x01"},
           {.time = t0 + 12000, .keyuri = "https://keys/k1", .iv = "0x02", .discontinuity = true},
           {.time = t0 + 18000}});
    EXPECT_EQ(get("/channel/news/hd.m3u8").body,
              "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:0\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:7\r\n"
              "#EXT-X-INDEPENDENT-SEGMENTS:\r\n#EXT-X-MEDIA-FTS:1714554000000\r\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys/k1\",IV=0x01\r\n#EXTINF:6.000,\r\n"
              "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T08:59:59.750+0000\r\n/channel/news/hd/1714554000000.ts\r\n"
              "#EXTINF:6.000,\r\n"
              "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T09:00:05.750+0000\r\n/channel/news/hd/1714554006000.ts\r\n"
              "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys/k1\",IV=0x02\r\n#EXTINF:6.000,\r\n#EXT-X-DISCONTINUITY\r\n"
              "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T09:00:11.750+0000\r\n/channel/news/hd/1714554012000.ts\r\n"
              "#EXTINF:6.000,\r\n"
              "#EXT-X-PROGRAM-DATE-TIME:2024-05-01T09:00:17.750+0000\r\n/channel/news/hd/1714554018000.ts\r\n");
}

TEST_F(HlsServerTest, NamesAreEncodedInUrisAndTheQueryIsRepeated) {
    start();
    store({{.channel = "news/hd", .quality = "720 p"}});
    Reply const master = get("/channel/news/hd.m3u8?a=1&b=x%20y");
    EXPECT_EQ(lines_of(master.body)[3], "/channel/news/hd/720%20p.m3u8?a=1&b=x+y");
    Reply const media = get("/channel/news/hd/720%20p.m3u8?token=t%7E1");
    EXPECT_EQ(lines_of(media.body).back(), "/channel/news/hd/720%20p/1714554000000.ts?token=t~1");
    EXPECT_EQ(get("/channel/news/hd/720%20p/1714554000000.ts").status, 200);
}

TEST_F(HlsServerTest, AMediaPlaylistFollowsTheIndexAndTheFormOfEachRequest) {
    start();
    store_run(2);
    auto const last_uri = [&](std::string const& path) { return lines_of(get(path).body).back(); };
    auto const uri = [](int64_t time, std::string const& query) {
        return "/channel/news/hd/" + std::to_string(time) + ".ts" + query;
    };
    EXPECT_EQ(last_uri("/channel/news/hd.m3u8?a=1"), uri(t0 + 6000, "?a=1"));
    EXPECT_EQ(last_uri("/channel/news/hd.m3u8"), uri(t0 + 6000, ""));
    store({{.time = t0 + 12000}});
    EXPECT_EQ(last_uri("/channel/news/hd.m3u8"), uri(t0 + 12000, ""));
    EXPECT_EQ(last_uri("/channel/news/hd.m3u8?a=1"), uri(t0 + 12000, "?a=1"));
}

TEST_F(HlsServerTest, AbsoluteUrisTakeAValidHostElseTheServersOwnAddress) {
    start([](Config& c) { c.abspath = true; });
    store({{}});
    std::string const own = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string host;
        std::string prefix;
    } const cases[] = {
        {"cdn.example:8080", "http://cdn.example:8080"},
        {"cdn.example", "http://cdn.example"},
        {"a\"b", own},
        {"evil.example/x", own},
        {"host:99999", own},
        {"", own},
    };
    for (auto const& c : cases) {
        Reply const r = get("/channel/news.m3u8", {"-H", "Host: " + c.host});
        EXPECT_EQ(lines_of(r.body)[3], c.prefix + "/channel/news/hd.m3u8") << c.host;
    }
}

TEST_F(HlsServerTest, ChannelListNamesTheListenPortOnTheRequestsHost) {
    start();
    store({{.channel = "b"}, {.channel = "a"}});
    std::string const p = std::to_string(port);
    struct Case {
        std::string host;
        std::string shown;
    } const cases[] = {
        {"example.com:9999", "example.com"},
        {"example.com", "example.com"},
        {"x'y\"z", "127.0.0.1"},
        {"", "127.0.0.1"},
    };
    for (auto const& c : cases) {
        Reply const r = get("/channel", {"-H", "Host: " + c.host});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/plain");
        EXPECT_EQ(r.body, "2\r\na http://" + c.shown + ":" + p + "/channel/a.m3u8\r\nb http://" + c.shown + ":" + p +
                              "/channel/b.m3u8\r\n")
            << c.host;
    }
}

TEST_F(HlsServerTest, AnEmptyIndexListsNoChannel) {
    start();
    EXPECT_EQ(get("/channel/").body, "0\r\n");
    EXPECT_EQ(get("/channel/news.m3u8").status, 503);
}

TEST_F(HlsServerTest, SegmentsAreServedWholeOrBySingleByteRanges) {
    start();
    store({{.size = 1000}});
    std::string const uri = media_uri({});
    Reply const whole = get(uri);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, std::string(1000, 'x'));
    EXPECT_EQ(whole.header("Content-Type"), "video/MP2T");
    EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(whole.header("Access-Control-Allow-Origin"), "*");

    struct Case {
        std::string range;
        int status;
        std::string content_range;
        size_t bytes;
    } const cases[] = {
        {"0-99", 206, "bytes 0-99/1000", 100},
        {"-100", 206, "bytes 900-999/1000", 100},
        {"900-", 206, "bytes 900-999/1000", 100},
        {"999-999", 206, "bytes 999-999/1000", 1},
        // A last position past the end stands for the end; a longer suffix for all.
        {"0-1000", 206, "bytes 0-999/1000", 1000},
        {"-1001", 206, "bytes 0-999/1000", 1000},
        {"1000-", 416, "bytes */1000", 0},
        {"-0", 416, "bytes */1000", 0},
        // Several ranges, or a value that is no range, are answered whole.
        {"0-1,5-6", 200, "", 1000},
        {"5-4", 200, "", 1000},
        {"0x10-20", 200, "", 1000},
    };
    for (auto const& c : cases) {
        Reply const r = get(uri, {"-H", "Range: bytes=" + c.range});
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range) << c.range;
        EXPECT_EQ(r.body.size(), c.bytes) << c.range;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.range;
    }
}

TEST_F(HlsServerTest, PlaylistsHonourRangesAndKeepTheirHeaders) {
    start();
    store({{}});
    std::string const text = get("/channel/news/hd.m3u8").body;
    Reply const part = get("/channel/news/hd.m3u8", {"-H", "Range: bytes=0-9"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, text.substr(0, 10));
    EXPECT_EQ(part.header("Content-Range"), "bytes 0-9/" + std::to_string(text.size()));
    EXPECT_EQ(part.header("Content-Type"), "application/vnd.apple.mpegURL");
    Reply const refused = get("/channel/news/hd.m3u8", {"-H", "Range: bytes=100000-"});
    EXPECT_EQ(refused.status, 416);
    EXPECT_EQ(refused.reason, "Not satisfiable");
    EXPECT_EQ(refused.body, "");
    EXPECT_EQ(refused.header("Content-Range"), "bytes */" + std::to_string(text.size()));
    EXPECT_EQ(refused.header("Cache-Control"), "no-cache, no_cache");
}

TEST_F(HlsServerTest, AFragmentElementIsReadAsTheNumberItStartsWith) {
    start();
    store({{}});
    for (std::string const fragment : {"1714554000000.ts", "0001714554000000", "1714554000000.anything"})
        EXPECT_EQ(get("/channel/news/hd/" + fragment).status, 200) << fragment;
    EXPECT_EQ(get("/channel/news/hd/1714554000001.ts").status, 503);
}

TEST_F(HlsServerTest, HeadAnswersLikeGetWithoutTheBody) {
    start();
    store({{.size = 700}});
    Reply const r = get(media_uri({}), {"-I"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Length"), "700");
    EXPECT_EQ(r.body, "");
}

TEST_F(HlsServerTest, TheMonitorRouteGivesTheSameAnswers) {
    start();
    store({{.size = 1000}});
    for (std::string const path :
         {"/channel/news.m3u8", "/channel/news/hd.m3u8", "/channel/news/hd/1714554000000.ts"}) {
        Reply const own = get(path, {"-H", "Host: example.com"});
        Reply const mon = get_monitor(path, {"-H", "Host: example.com"});
        EXPECT_EQ(mon.status, own.status) << path;
        EXPECT_EQ(mon.body, own.body) << path;
    }
    EXPECT_EQ(get_monitor("/channel").body,
              "1\r\nnews http://localhost:" + std::to_string(port) + "/channel/news.m3u8\r\n");
    Reply const range = get_monitor("/channel/news/hd/1714554000000.ts", {"-H", "Range: bytes=-10"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.header("Content-Range"), "bytes 990-999/1000");
}

TEST_F(HlsServerTest, RefusalsOnTheOwnPortAndTheMonitor) {
    start();
    store({{}});
    struct Case {
        bool monitor;
        std::vector<std::string> args;
        std::string path;
        int status;
        std::string reason;
    } const cases[] = {
        {false, {"-X", "POST", "-d", ""}, "/channel/news.m3u8", 403, "Bad request"},
        {false, {"-X", "DELETE"}, "/channel/news.m3u8", 403, "Bad request"},
        {true, {"-X", "POST", "-d", ""}, "/channel/news.m3u8", 405, "Not allowed"},
        {false, {}, "/x/crossdomain.xml", 404, "Not found"},
        {false, {}, "/", 404, "Not found"},
        {false, {}, "/news/hd.m3u8", 404, "Not found"},
        {true, {}, "/other/news.m3u8", 404, "Not found"},
        {false, {}, "/channel/nosuch.m3u8", 404, "Not found"},
        {false, {}, "/channel/news/nosuch.m3u8", 404, "Not found"},
        {false, {}, "/channel/news/nosuch/1714554000000.ts", 404, "Not found"},
        {false, {}, "/%ff%fe.ts", 404, "Not found"},
        {false, {"-X", "BREW"}, "/channel/news.m3u8", 501, "Not Implemented"},
        {true, {"-X", "BREW"}, "/channel/news.m3u8", 501, "Not Implemented"},
        {false, {"--request-target", "/channel/a=b"}, "/", 400, "Bad Request"},
    };
    for (auto const& c : cases) {
        Reply const r = c.monitor ? get_monitor(c.path, c.args) : get(c.path, c.args);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.reason, c.reason) << c.path;
    }
}

TEST_F(HlsServerTest, CrossDomainPolicyIsTheConfiguredFileOrTheOpenOne) {
    write_text(scratch.path / "policy.xml", "<policy/>");
    start([&](Config& c) { c.crossdomain = (scratch.path / "policy.xml").string(); });
    Reply const configured = get("/crossdomain.xml");
    EXPECT_EQ(configured.status, 200);
    EXPECT_EQ(configured.header("Content-Type"), "text/xml");
    EXPECT_EQ(configured.body, "<policy/>");
    hls.reset();
    start([&](Config& c) { c.crossdomain = (scratch.path / "missing.xml").string(); });
    EXPECT_EQ(get("/crossdomain.xml").body,
              "<?xml version=\"1.0\"?><cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>");
}

TEST_F(HlsServerTest, PathsThatClimbOutOfTheTreeChangeNothingOnDisk) {
    start();
    store({{}, {.time = t0 + 6000}});
    write_text(scratch.path / "outside.txt", "keep");
    auto const before = media_listing();
    for (std::string const path :
         {"/channel/../../outside.txt", "/channel/news/hd/../../../outside.txt", "/channel/news/..%2f..%2foutside.txt",
          "/channel/%2e%2e/%2e%2e/outside.txt", "/channel/news/hd/..", "/channel/news/hd/%00.ts"}) {
        Reply const r = get(path, {"--path-as-is"});
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body.find("keep"), std::string::npos) << path;
    }
    EXPECT_EQ(media_listing(), before);
    EXPECT_EQ(read_file(scratch.path / "outside.txt"), "keep");
}

TEST_F(HlsServerTest, OldEntriesLeaveTheIndexAndTheirFilesGoLater) {
    struct Case {
        int outdated;
        int grace;
        std::vector<int64_t> later;  // offsets of the segments after the first
        bool indexed;                // the first is still fetchable afterwards
        bool on_disk;                // its file is still there
    } const cases[] = {
        {120, 60, {121000}, false, false}, {120, 60, {120000}, true, true},         {0, 60, {121000}, false, true},
        {10, 60, {66000}, true, true},     {10, 60, {66000, 121000}, false, false}, {300, 60, {121000}, false, true},
    };
    for (auto const& c : cases) {
        start([&](Config& config) {
            config.outdated = c.outdated;
            config.grace_period = c.grace;
        });
        Segment const first{.time = t0};
        std::vector<Segment> run{first};
        for (int64_t offset : c.later)
            run.push_back({.time = t0 + offset});
        store(run);
        EXPECT_EQ(get(media_uri(first)).status, c.indexed ? 200 : 503) << c.outdated << " " << c.later.back();
        EXPECT_EQ(fs::exists(file_of(first)), c.on_disk) << c.outdated << " " << c.later.back();
        hls.reset();
        remove_tree(media.path / "hd");
    }
}

TEST_F(HlsServerTest, OneEntryLeavesPerStoredSegment) {
    start();
    store({{.time = t0}, {.time = t0 + 6000}, {.time = t0 + 200000}});
    // Both old entries are past the grace period, but only the oldest left.
    EXPECT_EQ(get(media_uri({.time = t0})).status, 503);
    EXPECT_EQ(get(media_uri({.time = t0 + 6000})).status, 200);
    store({{.quality = "sd", .time = t0 + 206000}});
    EXPECT_EQ(get(media_uri({.time = t0 + 6000})).status, 200) << "another quality does not slide this one";
}

// Segment files removed from under the server leave the index with the older ones when
// the next segment comes, so the playlist lists only what can be served, numbered on; a
// segment already opened for a player can still be served, and stays.
TEST_F(HlsServerTest, SegmentFilesGoneFromDiskLeaveTheIndexWithTheOlderOnes) {
    start();
    store_run(4);
    Segment const opened{.time = t0 + 18000};
    ASSERT_EQ(get(media_uri(opened)).status, 200);
    remove_tree(media.path / "hd");
    LogCapture log;
    store({{.time = t0 + 24000}});
    EXPECT_EQ(get("/channel/news/hd.m3u8").body,
              "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:3\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:7\r\n"
              "#EXTINF:6.000,\r\n/channel/news/hd/" +
                  std::to_string(t0 + 18000) + ".ts\r\n#EXTINF:6.000,\r\n/channel/news/hd/" +
                  std::to_string(t0 + 24000) + ".ts\r\n");
    EXPECT_EQ(get(media_uri(opened)).body, std::string(6000, 'x'));
    EXPECT_EQ(get(media_uri({.time = t0})).status, 503);
    EXPECT_TRUE(log.contains("segment files of news/hd are gone: 3 segments left the index"));
}

TEST_F(HlsServerTest, ASegmentOfAnotherChannelsStreamsIsIgnored) {
    LogCapture log;
    start();
    auto mixed = message({});
    mixed->_video = video_of("other");
    hls->feed(mixed);
    settle(*hls);
    EXPECT_TRUE(log.contains("Mixed channels in segment"));
    EXPECT_EQ(get("/channel").body, "0\r\n");
}

TEST_F(HlsServerTest, CodecStringsAreFixedByTheFirstSegmentThatGivesOne) {
    start();
    store({{}});
    Params hevc(AV_CODEC_ID_HEVC);
    videos["news"] = new cmd::VideoStreamInfoImpl(channel("news"), "video", "hevc", 1, {1, 90000}, "", 640, 360,
                                                  {50, 1}, {16, 9}, AV_PIX_FMT_YUV420P, {}, hevc.p, nullptr);
    store({{.time = t0 + 6000}});
    EXPECT_EQ(lines_of(get("/channel/news.m3u8").body)[2],
              "#EXT-X-STREAM-INF:BANDWIDTH=9000,AVERAGE-BANDWIDTH=8000,CODECS=\"avc1.64001f,mp4a.40.2\","
              "RESOLUTION=640x360,FRAME-RATE=50.000");
}

TEST_F(HlsServerTest, BitratesFollowTheEntriesInTheIndex) {
    start();
    store({{.time = t0, .dur = 4000, .size = 4000},
           {.time = t0 + 4000, .dur = 4000, .size = 2000},
           {.time = t0 + 8000, .dur = 0, .size = 9000}});
    store({{.quality = "sd", .dur = 0}});
    std::string const master = get("/channel/news.m3u8").body;
    // 8000 and 4000 bits/s; an entry without duration has no rate.
    EXPECT_NE(master.find("BANDWIDTH=9000,AVERAGE-BANDWIDTH=6000,"), std::string::npos) << master;
    // No rate at all: the streams' 250000 and 16000 bytes/s, with 5 % more.
    EXPECT_NE(master.find("BANDWIDTH=1000,AVERAGE-BANDWIDTH=2234400,"), std::string::npos) << master;
}

// A connection still open answers "Gone."; the port itself closes with the filter, so that
// a module built and taken apart in a running process leaves nothing listening.
TEST_F(HlsServerTest, TheFilterGoneItsOpenConnectionsAnswerGoneAndItsPortCloses) {
    start();
    store({{}});
    int const fd = connect_to(port);
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(lists_channels(ask(fd, "/channel/", lists_channels)));
    hls.reset();
    auto const whole_head = [](std::string const& a) { return a.find("\r\n\r\n") != std::string::npos; };
    EXPECT_TRUE(ask(fd, "/channel/news.m3u8", whole_head).starts_with("HTTP/1.1 500 Gone.\r\n"));
    EXPECT_NE(ask(fd, "/crossdomain.xml", whole_head).find("HTTP/1.1 200 "), std::string::npos);
    ::close(fd);
    EXPECT_TRUE(run_loop_until([&] {
        int const probe = connect_to(port);
        if (probe != -1)
            ::close(probe);
        return probe == -1;
    }));
}

TEST_F(HlsServerTest, ConnectionsBeyondMaxClientsAreRefused) {
    LogCapture log;
    start([](Config& c) { c.maxclients = 1; });
    store({{}});
    // A keep-alive client that has had its answer holds the one place (once the probe
    // that found the port listening is gone).
    int holder = -1;
    ASSERT_TRUE(poll_until([&] { return holder != -1; },
                           [&] {
                               int const fd = connect_to(port);
                               if (lists_channels(ask(fd, "/channel/", lists_channels)))
                                   holder = fd;
                               else
                                   ::close(fd);
                           }));

    Reply const refused = get("/channel/news.m3u8");
    EXPECT_EQ(refused.status, 0);
    EXPECT_TRUE(log.contains("connection refused: 1 clients are connected"));
    ::close(holder);
    Reply served;
    EXPECT_TRUE(poll_until([&] { return served.status == 200; }, [&] { served = get("/channel/news.m3u8"); }));
}

TEST_F(HlsServerTest, IdleConnectionsOfTheOwnPortAreClosed) {
    start();
    int const fd = connect_to(port);
    ASSERT_NE(fd, -1);
    std::atomic<bool> closed{false};
    std::thread reader([&] {
        char c;
        closed = ::read(fd, &c, 1) == 0;
    });
    EXPECT_TRUE(run_loop_until([&] { return closed.load(); }));
    reader.join();
    ::close(fd);
}

// Ad breaks: an out cue at t0+12 s with a planned 30 s, segments inside the break, and
// the in cue at t0+48 s, so the measured break is 36 s.
class AdBreakTest : public HlsServerTest {
protected:
    void store_break(std::string const& name = "news", uint32_t id = 42, int64_t planned_90k = 30 * 90000) {
        auto const out = splice_insert(id, true, planned_90k);
        auto const in = splice_insert(id, false, planned_90k);
        std::vector<Segment> run;
        for (int i = 0; i < 10; ++i) {
            Segment s{.channel = name, .time = t0 + 6000 * i};
            if (i == 2) {
                s.cue = cue_of(video_of(name), out.data(), true, planned_90k);
                s.out = true;
            } else if (i == 8) {
                s.cue = cue_of(video_of(name), in.data(), false, 0);
            } else if (i > 2 && i < 8) {
                s.in_cue = true;
                s.elapsed = 6000 * static_cast<uint64_t>(i - 2);
            }
            run.push_back(s);
        }
        store(run);
    }

    std::vector<std::string> tags_at(int64_t offset, std::string const& name = "news") {
        return tags_of(get("/channel/" + name + "/hd.m3u8").body, std::to_string(t0 + offset) + ".ts");
    }

    static std::string hex_of(uint32_t id, bool out, uint64_t duration_90k) {
        return splice_insert(id, out, duration_90k).to_hex(true);
    }
};

TEST_F(AdBreakTest, DateRangesAroundABreakInEachStyle) {
    std::string const out_hex = hex_of(42, true, 30 * 90000);
    struct Case {
        std::function<void(Config&)> style;
        std::vector<std::string> out_tags;
        std::vector<std::string> in_tags;
    } const cases[] = {
        {{},
         {"#EXTINF:6.000,",
          "#EXT-X-DATERANGE:ID=\"splice-42\",START-DATE=\"2024-05-01T09:00:12Z\",PLANNED-DURATION=30.000,"
          "SCTE35-OUT=0x" +
              out_hex},
         {"#EXTINF:6.000,",
          "#EXT-X-DATERANGE:ID=\"splice-42\",DURATION=30.000,SCTE35-IN=0x" + hex_of(42, false, 30 * 90000)}},
        {[](Config& c) {
             c.scte_milliseconds = true;
             c.close_scte_start = true;
             c.scte_end_date = true;
         },
         {"#EXTINF:6.000,",
          "#EXT-X-DATERANGE:ID=\"splice-42\",START-DATE=\"2024-05-01T09:00:12.000Z\","
          "PLANNED-DURATION=30.000,SCTE35-OUT=0x" +
              out_hex},
         {"#EXTINF:6.000,",
          "#EXT-X-DATERANGE:ID=\"splice-42\",START-DATE=\"2024-05-01T09:00:12.000Z\","
          "END-DATE=\"2024-05-01T09:00:48.000Z\",DURATION=30.000,SCTE35-IN=0x" +
              hex_of(42, false, 30 * 90000)}},
        {[](Config& c) {
             c.shift_scte = true;
             c.close_scte_start = true;
             c.scte_end_date = true;
             c.shift_ms = 1000;
         },
         // The dates are those of the segments that start at the break and at its return;
         // "shift_scte" makes the in cue's length the measured one.
         {"#EXTINF:6.000,",
          "#EXT-X-DATERANGE:ID=\"splice-42\",START-DATE=\"2024-05-01T09:00:11Z\",PLANNED-DURATION=30.000,"
          "SCTE35-OUT=0x" +
              out_hex},
         {"#EXTINF:6.000,",
          "#EXT-X-DATERANGE:ID=\"splice-42\",START-DATE=\"2024-05-01T09:00:11Z\","
          "END-DATE=\"2024-05-01T09:00:47Z\",DURATION=36.000,SCTE35-IN=0x" +
              hex_of(42, false, 36 * 90000)}},
    };
    for (auto const& c : cases) {
        start(c.style);
        store_break();
        EXPECT_EQ(tags_at(12000), c.out_tags);
        EXPECT_EQ(tags_at(24000), std::vector<std::string>{"#EXTINF:6.000,"});
        EXPECT_EQ(tags_at(48000), c.in_tags);
        hls.reset();
    }
}

TEST_F(AdBreakTest, CustomCueLinesCarryTheBreaksPlannedLengthAndSection) {
    start([](Config& c) { c.scte_custom = true; });
    store_break();
    std::string const b64 = splice_insert(42, true, 30 * 90000).to_base64();
    EXPECT_EQ(tags_at(12000),
              (std::vector<std::string>{"#EXTINF:6.000,", "#EXT-OATCLS-SCTE35:" + b64, "#EXT-X-CUE-OUT:30.000"}));
    EXPECT_EQ(tags_at(24000),
              (std::vector<std::string>{"#EXTINF:6.000,",
                                        "#EXT-X-CUE-OUT-CONT:ElapsedTime=12.000,Duration=30.000,SCTE35=" + b64}));
    EXPECT_EQ(tags_at(48000), (std::vector<std::string>{"#EXTINF:6.000,", "#EXT-X-CUE-IN"}));
    // Ad-break lines end in LF alone.
    std::string const text = get("/channel/news/hd.m3u8").body;
    EXPECT_NE(text.find("#EXT-X-CUE-IN\n/channel/news/hd/"), std::string::npos);
}

TEST_F(AdBreakTest, EachChannelKeepsTheStateOfItsOwnBreaks) {
    start([](Config& c) { c.scte_custom = true; });
    store_break("one", 7, 30 * 90000);
    store_break("two", 7, 60 * 90000);
    for (auto const& [name, planned] : {std::pair{"one", "30.000"}, std::pair{"two", "60.000"}}) {
        std::string const line = "#EXT-X-CUE-OUT-CONT:ElapsedTime=12.000,Duration=" + std::string(planned) + ",SCTE35=";
        EXPECT_EQ(tags_at(24000, name).back().substr(0, line.size()), line) << name;
    }
    hls.reset();
    start();
    store_break("one", 7, 30 * 90000);
    store_break("two", 7, 60 * 90000);
    EXPECT_NE(tags_at(48000, "one").back().find(",DURATION=30.000,"), std::string::npos);
    EXPECT_NE(tags_at(48000, "two").back().find(",DURATION=60.000,"), std::string::npos);
}

TEST_F(AdBreakTest, AnInCueWithoutAnOutCueUsesItsOwnBreakDuration) {
    LogCapture log;
    start([](Config& c) { c.close_scte_start = true; });
    auto const in = splice_insert(9, false, 20 * 90000);
    store({{.time = t0}, {.time = t0 + 6000, .cue = cue_of(video_of("news"), in.data(), false, 0)}});
    EXPECT_TRUE(log.contains("No open mark for splice_insert: 9"));
    EXPECT_EQ(tags_at(6000),
              (std::vector<std::string>{"#EXTINF:6.000,",
                                        "#EXT-X-DATERANGE:ID=\"splice-9\",START-DATE=\"2024-05-01T08:59:46Z\","
                                        "DURATION=20.000,SCTE35-IN=0x" +
                                            hex_of(9, false, 20 * 90000)}));
}

TEST_F(AdBreakTest, ACueThatDoesNotDecodeGetsNoTag) {
    LogCapture log;
    start();
    std::vector<uint8_t> const garbage{0xFC, 0x30, 0x11, 0x00};
    store({{.time = t0},
           {.time = t0 + 6000, .cue = cue_of(video_of("news"), garbage, true, 0), .out = true},
           {.time = t0 + 12000}});
    EXPECT_TRUE(log.contains("SCTE-35 decode: "));
    EXPECT_EQ(tags_at(6000), std::vector<std::string>{"#EXTINF:6.000,"});
    EXPECT_EQ(lines_of(get("/channel/news/hd.m3u8").body).size(), 10u);
}

// A server started again over the same folder in the middle of a break (the out cue at
// t0+12 s planned for 30 s, two segments inside it): the entries come back with their
// numbers and tags, the first new segment follows behind a discontinuity and is inside the
// break until its planned end, though its writer, started afresh, does not know of it.
TEST_F(AdBreakTest, AServerStartedAgainGoesOnWithItsNumbersEntriesAndRunningBreak) {
    start([](Config& c) { c.scte_custom = true; });
    auto const out = splice_insert(42, true, 30 * 90000);
    store({{.time = t0},
           {.time = t0 + 6000},
           {.time = t0 + 12000, .cue = cue_of(video_of("news"), out.data(), true, 30 * 90000), .out = true},
           {.time = t0 + 18000, .in_cue = true, .elapsed = 6000},
           {.time = t0 + 24000, .in_cue = true, .elapsed = 12000}});
    std::string const before = get("/channel/news/hd.m3u8").body;
    hls.reset();

    start([](Config& c) { c.scte_custom = true; });
    store({{.time = t0 + 36000}});
    std::string const after = get("/channel/news/hd.m3u8").body;
    std::string const b64 = out.to_base64();
    // The earlier run's playlist, then the new segment.
    std::string const listed_before = before.substr(before.find("#EXTINF"));
    EXPECT_EQ(after.substr(0, after.find("#EXTINF")), before.substr(0, before.find("#EXTINF")));
    EXPECT_EQ(after.substr(after.find("#EXTINF"), listed_before.size()), listed_before);
    EXPECT_EQ(tags_at(36000), (std::vector<std::string>{"#EXTINF:6.000,", "#EXT-X-DISCONTINUITY",
                                                        "#EXT-X-CUE-OUT-CONT:ElapsedTime=24.000,Duration=30.000,"
                                                        "SCTE35=" +
                                                            b64}));
    // At its planned end the break is over.
    store({{.time = t0 + 42000}});
    EXPECT_EQ(tags_at(42000), std::vector<std::string>{"#EXTINF:6.000,"});
    auto const lines = lines_of(get("/channel/news/hd.m3u8").body);
    EXPECT_EQ(lines[1], "#EXT-X-MEDIA-SEQUENCE:0");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto const& l) { return l.starts_with("/channel/"); }), 7);

    // A third run: the new entries were kept too, numbered on.
    hls.reset();
    start([](Config& c) { c.scte_custom = true; });
    store({{.time = t0 + 48000}});
    EXPECT_TRUE(
        get("/channel/news/hd.m3u8")
            .body.ends_with("#EXT-X-DISCONTINUITY\r\n/channel/news/hd/" + std::to_string(t0 + 48000) + ".ts\r\n"));
    EXPECT_EQ(tl::ServedIndex::read(media.path / "hd/hls.hlsindex").next_sequence, 8);
}

// Started again inside the break, the job's cue blackout replays the break's start: the
// segment it cuts is inside the running break, which keeps its first start (the elapsed
// time counts from it, through the writer's own segments after the replay), and the
// return ends it. One start is shown, and each quality of one run marks its own start.
TEST_F(AdBreakTest, TheStartOfARunningBreakComingAgainOpensNoSecondOne) {
    auto const count = [](std::string const& text, std::string const& piece) {
        size_t n = 0;
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++n;
        return n;
    };
    start([](Config& c) { c.scte_custom = true; });
    auto const out = splice_insert(42, true, 40 * 90000);
    store({{.time = t0},
           {.time = t0 + 6000, .cue = cue_of(video_of("news"), out.data(), true, 40 * 90000), .out = true},
           {.quality = "sd",
            .time = t0 + 6000,
            .cue = cue_of(video_of("news"), out.data(), true, 40 * 90000),
            .out = true},
           {.time = t0 + 12000, .in_cue = true, .elapsed = 6000}});
    EXPECT_EQ(count(get("/channel/news/sd.m3u8").body, "#EXT-X-CUE-OUT:"), 1u);
    hls.reset();

    start([](Config& c) { c.scte_custom = true; });
    auto const replay = splice_insert(42, true, 28 * 90000);
    auto const in = splice_insert(42, false, 0);
    store({{.time = t0 + 18000, .cue = cue_of(video_of("news"), replay.data(), true, 28 * 90000), .out = true},
           {.time = t0 + 24000, .in_cue = true, .elapsed = 6000},
           {.time = t0 + 30000, .cue = cue_of(video_of("news"), in.data(), false, 0)}});
    std::string const b64 = out.to_base64();
    std::string const shown = get("/channel/news/hd.m3u8").body;
    EXPECT_EQ(count(shown, "#EXT-X-CUE-OUT:"), 1u) << shown;
    EXPECT_EQ(tags_at(18000), (std::vector<std::string>{"#EXTINF:6.000,", "#EXT-X-DISCONTINUITY",
                                                        "#EXT-X-CUE-OUT-CONT:ElapsedTime=12.000,Duration=40.000,"
                                                        "SCTE35=" +
                                                            b64}));
    EXPECT_EQ(tags_at(24000), (std::vector<std::string>{"#EXTINF:6.000,",
                                                        "#EXT-X-CUE-OUT-CONT:ElapsedTime=18.000,Duration=40.000,"
                                                        "SCTE35=" +
                                                            b64}));
    EXPECT_EQ(tags_at(30000), (std::vector<std::string>{"#EXTINF:6.000,", "#EXT-X-CUE-IN"}));
}

TEST_F(HlsServerTest, AnIndexThatCannotBeTakenBackIsReportedAndNumbersStartAgain) {
    struct Case {
        std::string index;
        std::string logged;
    } const cases[] = {
        {"TESSALINE-HLS-INDEX 1\nNEXT x\n",
         "cannot continue " + (media.path / "hd/hls.hlsindex").string() + ": line 2: not a number in range: x"},
        {"TESSALINE-HLS-INDEX 1\nCHANNEL b3RoZXI=\nNEXT 7\n", "it is of channel other"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.logged);
        write_text(media.path / "hd/hls.hlsindex", c.index);
        LogCapture log;
        start();
        store_run(1);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(lines_of(get("/channel/news/hd.m3u8").body)[1], "#EXT-X-MEDIA-SEQUENCE:0");
        hls.reset();
        fs::remove_all(media.path / "hd");
    }
}

// Discontinuities that leave the index are counted, so that players number on.
TEST_F(HlsServerTest, DiscontinuitiesThatLeaveTheIndexAreCounted) {
    start([](Config& c) {
        c.window = 12;
        c.grace_period = 0;
    });
    store({{.time = t0},
           {.time = t0 + 6000, .discontinuity = true},
           {.time = t0 + 12000},
           {.time = t0 + 18000, .discontinuity = true}});
    auto lines = lines_of(get("/channel/news/hd.m3u8").body);
    EXPECT_EQ(lines[1], "#EXT-X-MEDIA-SEQUENCE:1");
    EXPECT_EQ(lines[2], "#EXT-X-VERSION:3");
    store({{.time = t0 + 24000}});
    lines = lines_of(get("/channel/news/hd.m3u8").body);
    EXPECT_EQ(lines[1], "#EXT-X-MEDIA-SEQUENCE:2");
    EXPECT_EQ(lines[2], "#EXT-X-DISCONTINUITY-SEQUENCE:1");
}

TEST(HlsServerFactory, ReadsItsKeysWithTheirOwnRules) {
    ScratchDir dir;
    int const port = free_port();
    std::string const ip = "ip 127.0.0.1:" + std::to_string(port) + "\n";
    auto made = make_module(fa::create_HlsServer, ip + "abspath \"\"\nuse_fts \"\"\nwindow 3\ntags { a 1\n a 2 }\n");
    ASSERT_TRUE(dynamic_cast<tl::FragmentSrv*>(made.get()));
    for (char const* bad : {"use_fts maybe\n", "window x\n"})
        EXPECT_THROW(make_module(fa::create_HlsServer, ip + bad), tl::flowassembler::BadKey) << bad;
    EXPECT_THROW(make_module(fa::create_HlsServer, "ip 127.0.0.1:http\n"), tl::flowassembler::BadKey);
    try {
        make_module(fa::create_HlsServer, "ip 127.0.0.1\n");
        ADD_FAILURE() << "an address without a port was taken";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Cannot find listen port in127.0.0.1");
    }
    EXPECT_THROW(make_module(fa::create_HlsServer, ""), std::runtime_error);
    ASSERT_TRUE(wait_listening(port));
    Reply const r = curl(dir.path, {}, "http://127.0.0.1:" + std::to_string(port) + "/channel/");
    EXPECT_EQ(r.body, "0\r\n");
}

TEST_F(HlsServerTest, TheFirstSegmentOfAMediaRootClearsItsStaleFiles) {
    write_text(media.path / "hd/1000/00/00/1000000000000.ts", "old");
    utimbuf const old{1000000000, 1000000000};
    // The file, then the folders it left: an emptied folder goes only when old too.
    for (char const* p : {"hd/1000/00/00/1000000000000.ts", "hd/1000/00/00", "hd/1000/00", "hd/1000"})
        ::utime((media.path / p).c_str(), &old);
    start();
    store({{}});
    EXPECT_TRUE(eventually([&] { return !fs::exists(media.path / "hd/1000"); }));
    EXPECT_TRUE(fs::exists(file_of({})));
}
