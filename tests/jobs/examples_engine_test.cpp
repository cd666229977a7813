// The examples of the modules beyond delivery (examples/*.info): overlays, cues from
// sound and from a schedule server, a guide's blackouts, the segment table, analysis and
// the hardware stand-in, each run as a user runs it with only what a test must change
// replaced, and checked with real clients: ffprobe and ffmpeg on what the job writes,
// curl on its monitor and servers, psql on its table.

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../tessaline/key_server.hpp"
#include "../tessaline/pg_cluster.hpp"
#include "../tessaline/reservedport.hpp"
#include "examples_helpers.hpp"
#include "working_dir.hpp"

namespace examples_test {
namespace {

using key_server_test::http_answer;
using key_server_test::KeyServer;

// ---------------------------------------------------------------------------------
// logo-overlay-hls.info

// The means of the planes of a part of each picture.
std::vector<std::array<double, 3>> plane_means(TempDir const& dir, std::string const& input, std::string const& crop) {
    std::vector<std::array<double, 3>> out;
    for (auto const& stats : picture_stats(dir, input, crop))
        out.push_back({stats.at("YAVG"), stats.at("UAVG"), stats.at("VAVG")});
    return out;
}

// Red as the scaler makes it of an opaque red PNG: Y 81, U 90, V 240.
std::array<double, 3> const logo_red{81, 90, 240};

TEST(LogoOverlayHlsExample, TheLogoIsInItsCornerOfEveryPictureOfBothQualitiesEveryPlane) {
    TempDir dir;
    constexpr int seconds = 8;
    // The film at the size of the larger quality; the logo a quarter of its width and
    // height, at the shifts the example gives it from the bottom right corner.
    auto const film = make_film(dir, "film.mp4", seconds, 320, 180, 25);
    ASSERT_TRUE(ffmpeg(dir, "-f lavfi -i color=red:size=64x48 -frames:v 1 " + (dir / "logo.png").string()));
    auto const root = dir / "branded";
    Tessaline job(dir, changed_example("logo-overlay-hls.info",
                                       {{R"(\buri film\.mp4\b)", "uri " + film.string()},
                                        {R"(\bpng_uri logo\.png\b)", "png_uri " + (dir / "logo.png").string()},
                                        {R"(\bdocroot branded\b)", "docroot " + root.string()},
                                        {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                        {R"(\bwidth 640\s+height 360\b)", "width 160\n height 90"},
                                        {R"(\bpreset veryfast\b)", "preset ultrafast"}}));
    ASSERT_EQ(job.wait(time_bound(120s)), 0) << job.err();

    // The logo stands at 256,132 to 320,180 of the hd pictures, at half that in the sd
    // ones; a margin of 4 pixels leaves out the edges the scaler and the encoder blur.
    struct Quality {
        std::string id;
        int scale;
    };
    for (auto const& q : {Quality{"hd", 1}, Quality{"sd", 2}}) {
        SCOPED_TRACE(q.id);
        auto const crop = [&](int x, int y, int w, int h) {
            return "crop=" + std::to_string(w / q.scale) + ":" + std::to_string(h / q.scale) + ":" +
                   std::to_string(x / q.scale) + ":" + std::to_string(y / q.scale);
        };
        fs::path const playlist = root / q.id / "manifest.m3u8";
        auto const p = media_playlist(read_file(playlist));
        EXPECT_TRUE(p.ended);
        EXPECT_NEAR(p.seconds, seconds, 0.15);
        ASSERT_GE(p.uris.size(), 2u);
        size_t pictures = 0;
        for (auto const& uri : p.uris) {
            SCOPED_TRACE(uri);
            auto const segment = (root / q.id / uri).string();
            EXPECT_EQ(read_through(dir, segment).err, "");
            auto const logo = plane_means(dir, segment, crop(264, 140, 48, 32));
            ASSERT_FALSE(logo.empty());
            for (size_t i = 0; i < logo.size(); ++i)
                for (int plane = 0; plane < 3; ++plane)
                    EXPECT_NEAR(logo[i][plane], logo_red[plane], 6) << "picture " << i << " plane " << plane;
            pictures += logo.size();
        }
        EXPECT_EQ(pictures, static_cast<size_t>(seconds * 25));
        // Beside the logo, the film's pictures, every plane: no red there.
        auto const beside = plane_means(dir, playlist.string(), crop(0, 0, 240, 120));
        auto const source = plane_means(dir, film.string(), "crop=240:120:0:0");
        ASSERT_EQ(beside.size(), source.size());
        for (size_t i = 0; i < beside.size(); ++i)
            for (int plane = 0; plane < 3; ++plane)
                EXPECT_NEAR(beside[i][plane], source[i][plane], 3) << "picture " << i << " plane " << plane;
    }
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// subtitles-burn-hls.info

TEST(SubtitlesBurnHlsExample, EachSubtitleIsInThePicturesOfItsWindowAndNowhereElse) {
    TempDir dir;
    constexpr int seconds = 8;
    // Flat grey pictures (any text drawn stands out) with sound, and two subtitles, from
    // 1 s to 2 s and from 4 s to 5 s. No B-pictures: Matroska gives the first pictures of
    // such H.264 no decoding time.
    auto const srt = dir.write("film.srt",
                               "1\n00:00:01,000 --> 00:00:02,000\nHELLO\n\n"
                               "2\n00:00:04,000 --> 00:00:05,000\nWORLD\n");
    auto const film = dir / "film.mkv";
    ASSERT_TRUE(ffmpeg(dir,
                       "-f lavfi -i color=gray:size=320x180:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000"
                       " -i " +
                           srt.string() + " -t " + std::to_string(seconds) +
                           " -map 0 -map 1 -map 2 -c:v libx264 -g 50 -bf 0 -c:a aac -c:s srt " + film.string()));
    auto const root = dir / "subtitled";
    Tessaline job(
        dir, changed_example("subtitles-burn-hls.info", {{R"(\buri film\.mkv\b)", "uri " + film.string()},
                                                         {R"(\bdocroot subtitled\b)", "docroot " + root.string()},
                                                         {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                                         {R"(\bpreset veryfast\b)", "preset ultrafast"}}));
    ASSERT_EQ(job.wait(time_bound(120s)), 0) << job.err();

    fs::path const playlist = root / "hd/manifest.m3u8";
    auto const p = media_playlist(read_file(playlist));
    EXPECT_TRUE(p.ended);
    EXPECT_NEAR(p.seconds, seconds, 0.15);
    for (auto const& uri : p.uris) {
        auto const segment = (root / "hd" / uri).string();
        EXPECT_EQ(streams_of(dir, segment), std::vector<std::string>({"h264 320x180", "aac"})) << uri;
        EXPECT_EQ(read_through(dir, segment).err, "") << uri;
    }
    // The brightest sample of the bottom third and of the rest of each picture: grey
    // (126) but where the white text is.
    auto const bottom = picture_stats(dir, playlist.string(), "crop=320:60:0:120");
    auto const top = picture_stats(dir, playlist.string(), "crop=320:120:0:0");
    ASSERT_EQ(bottom.size(), static_cast<size_t>(seconds * 25));
    ASSERT_EQ(top.size(), bottom.size());
    std::string shown;
    for (size_t i = 0; i < bottom.size(); ++i) {
        EXPECT_LT(top[i].at("YMAX"), 140) << "picture " << i;
        shown += bottom[i].at("YMAX") > 200 ? 'T' : '.';
    }
    // Text on the pictures of 1 s to 2 s and of 4 s to 5 s (the first and last picture of
    // each window, where the encoder may blur the change, left out of the count).
    std::string expected(bottom.size(), '.');
    std::fill_n(expected.begin() + 25, 25, 'T');
    std::fill_n(expected.begin() + 100, 25, 'T');
    for (size_t i : {24u, 25u, 49u, 50u, 99u, 100u, 124u, 125u})
        shown[i] = expected[i];
    EXPECT_EQ(shown, expected);
    // The sound goes on beside the pictures.
    auto const sound = channel_crossings(dir, playlist.string(), "0:a:0");
    ASSERT_EQ(sound.size(), 2u);
    for (double rate : sound)
        EXPECT_NEAR(rate, crossings_of(440, 48000), crossings_of(440, 48000) * 0.05);
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// guide-blackout-hls.info

// A time as XMLTV writes it, in UTC.
std::string xmltv_time(std::time_t t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S +0000", std::gmtime(&t));
    return text;
}

bool is_black(double luma) {
    return luma < 20;
}

TEST(GuideBlackoutHlsExample, TheRestrictedProgrammeIsBlackForItsLengthBetweenFreeOnes) {
    TempDir dir;
    // A restricted programme of 6 s starting 10 s from now, free ones around it, as the
    // guide server publishes it before the job starts.
    std::time_t const now = std::time(nullptr);
    std::time_t const from = now + 10, to = now + 16;
    auto const programme = [](std::time_t start, std::time_t stop, bool restricted) {
        return "<programme start=\"" + xmltv_time(start) + "\" stop=\"" + xmltv_time(stop) + "\" channel=\"c\"" +
               (restricted ? " restricted=\"true\"" : "") + "><title>p</title></programme>\n";
    };
    std::string const guide_xml = "<?xml version=\"1.0\"?>\n<tv>\n<channel id=\"c\"/>\n" +
                                  programme(now - 3600, from, false) + programme(from, to, true) +
                                  programme(to, now + 3600, false) + "</tv>\n";
    KeyServer guide([&](std::string const&) { return http_answer(200, guide_xml, "Content-Type: text/xml\r\n"); });
    auto const root = dir / "hls";
    MonitoredJob m(
        dir, changed_example("guide-blackout-hls.info", {{R"(\bxml http://127\.0\.0\.1:8088/guide\.xml\b)",
                                                          "xml http://" + guide.address() + "/guide.xml"},
                                                         {R"(\bdocroot hls\b)", "docroot " + root.string()},
                                                         {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                                         {R"(\bpreset veryfast\b)", "preset ultrafast"}}));
    auto const state = [&] { return m.fetch("module/blackout/state").body; };
    std::string const on = "{\"state\": \"on\", \"forced\": \"default\"}\n";
    std::string const off = "{\"state\": \"off\", \"forced\": \"default\"}\n";
    // The guide as the module read it, through the monitor.
    ASSERT_TRUE(m.job().until([&] {
        return m.fetch("module/blackout/schedule").body.find("\"restricted\": true") != std::string::npos;
    })) << m.job().err();
    EXPECT_NE(m.fetch("module/blackout/schedule").body.find("\"start\": \"" + xmltv_time(from) + "\""),
              std::string::npos);
    // Free (the programme before), blacked out, free again.
    ASSERT_TRUE(m.job().until([&] { return state() == off; })) << m.job().err();
    ASSERT_TRUE(m.job().until([&] { return state() == on; }, time_bound(60s))) << m.job().err();
    ASSERT_TRUE(m.job().until([&] { return state() == off; }, time_bound(30s))) << m.job().err();
    // Two segments of the programme after it.
    fs::path const playlist = root / "live/manifest.m3u8";
    size_t const listed = media_playlist(read_file(playlist)).uris.size();
    ASSERT_TRUE(m.job().until([&] { return media_playlist(read_file(playlist)).uris.size() >= listed + 2; }))
        << m.job().err();
    m.job().signal(SIGTERM);
    ASSERT_EQ(m.job().wait(time_bound(10s)), 0) << m.job().err();

    // The segments the playlist lists, in order (a player of the live playlist would wait
    // for more): programme pictures, one black run of the restricted programme's length,
    // programme pictures again. (The pictures before the first fetch of the guide may be
    // black too: no guide reached the present yet.)
    std::vector<std::map<std::string, double>> pictures;
    for (auto const& uri : media_playlist(read_file(playlist)).uris) {
        auto const segment = root / "live" / uri;
        EXPECT_EQ(read_through(dir, segment.string()).err, "") << uri;
        auto const more = picture_stats(dir, segment.string(), "null");
        pictures.insert(pictures.end(), more.begin(), more.end());
    }
    auto const dark = [](std::map<std::string, double> const& p) { return is_black(p.at("YAVG")); };
    std::string seen;
    for (auto const& p : pictures)
        seen += dark(p) ? 'B' : '.';
    auto const first_programme = std::find_if_not(pictures.begin(), pictures.end(), dark);
    ASSERT_NE(first_programme, pictures.end()) << seen;
    auto const black = std::find_if(first_programme, pictures.end(), dark);
    ASSERT_NE(black, pictures.end()) << seen;
    auto const back = std::find_if_not(black, pictures.end(), dark);
    ASSERT_NE(back, pictures.end()) << seen;
    EXPECT_EQ(std::find_if(back, pictures.end(), dark), pictures.end()) << seen;
    EXPECT_GE(back - first_programme, 25);
    EXPECT_GE(pictures.end() - back, 25);
    // Whole seconds, both ends included: from the start of the programme's first second
    // to the end of its stop second (7 s of the clock), checked five times a second. The
    // clock is read as the pictures pass the module, so a picture's own time may differ
    // by what the pipeline before it holds, more at one end than at the other on a busy
    // machine: within a second.
    double const seconds = back->at("pts_time") - black->at("pts_time");
    EXPECT_NEAR(seconds, static_cast<double>(to - from + 1), 1.0) << seen;
    expect_every_module_in_place(m.job().err());
}

// ---------------------------------------------------------------------------------
// dtmf-blackout-hls.info

// Each segment of a live playlist as a player gets it from the server: the date-range
// tags before it, its length and the mean luma of each of its pictures. A player plays
// them one after the other: so they are read, joined in their order, to their end.
struct TaggedSegment {
    std::string tags;
    double seconds = 0;
    std::vector<double> lumas;
};

std::vector<TaggedSegment> live_segments(TempDir const& dir, std::string const& server, std::string const& playlist) {
    auto const listed = media_playlist(playlist);
    EXPECT_EQ(listed.durations.size(), listed.uris.size()) << playlist;
    std::vector<TaggedSegment> out;
    std::string joined;
    for (size_t k = 0; k < listed.uris.size() && k < listed.durations.size(); ++k) {
        TaggedSegment g;
        for (auto const& tag : listed.tags[k])
            if (tag.starts_with("#EXT-X-DATERANGE:"))
                g.tags += tag + "\n";
        g.seconds = listed.durations[k];
        auto const file = dir / ("segment-" + std::to_string(k) + ".ts");
        EXPECT_EQ(fetch(dir, server + listed.uris[k], {"-o", file.string()}).status, 200) << listed.uris[k];
        joined += read_file(file);
        g.lumas = lumas(dir, file);
        if (g.lumas.empty()) {
            ADD_FAILURE() << "no picture in " << listed.uris[k];
            continue;
        }
        out.push_back(std::move(g));
    }
    auto const played = dir.write("played.ts", joined);
    EXPECT_EQ(read_through(dir, played.string()).err, "");
    return out;
}

// Whether a live playlist lists the segment that a break's end tags.
bool lists_break_end(std::string const& playlist) {
    auto const p = media_playlist(playlist);
    for (auto const& tags : p.tags)
        for (auto const& tag : tags)
            if (tag.find("SCTE35-IN=") != std::string::npos)
                return true;
    return false;
}

// The break of a live playlist: tagged once at each end, black from the one to the
// other and not around; its length in seconds. The job's log goes with a failure.
double tagged_black_break(std::vector<TaggedSegment> const& segments, std::string const& log) {
    std::ostringstream listing;
    for (auto const& g : segments)
        listing << g.tags << g.seconds << " s, first luma " << g.lumas.front() << ", last " << g.lumas.back() << "\n";
    listing << log;
    auto const tagged = [&](std::string const& kind) {
        std::vector<size_t> at;
        for (size_t i = 0; i < segments.size(); ++i)
            if (segments[i].tags.find(kind) != std::string::npos)
                at.push_back(i);
        return at;
    };
    auto const outs = tagged("SCTE35-OUT=");
    auto const ins = tagged("SCTE35-IN=");
    EXPECT_EQ(outs.size(), 1u) << listing.str();
    EXPECT_EQ(ins.size(), 1u) << listing.str();
    if (outs.size() != 1 || ins.size() != 1 || outs[0] == 0 || ins[0] <= outs[0]) {
        ADD_FAILURE() << "no break with a segment before it\n" << listing.str();
        return 0;
    }
    size_t const o = outs[0], i = ins[0];
    EXPECT_FALSE(is_black(segments[o - 1].lumas.back())) << listing.str();
    EXPECT_FALSE(is_black(segments[i].lumas.front())) << listing.str();
    double seconds = 0;
    for (size_t k = o; k < i; ++k) {
        for (double luma : segments[k].lumas)
            EXPECT_TRUE(is_black(luma)) << "segment " << k << "\n" << listing.str();
        seconds += segments[k].seconds;
    }
    // The in tag gives the break's length as its segments add it up.
    std::smatch length;
    EXPECT_TRUE(std::regex_search(segments[i].tags, length, std::regex(R"(,DURATION=([\d.]+),)"))) << listing.str();
    if (length.size() > 1) {
        EXPECT_NEAR(std::stod(length[1]), seconds, 0.05) << listing.str();
    }
    return seconds;
}

// A key of a DTMF sequence: its start and its two tones, for ffmpeg's aevalsrc.
struct DtmfKey {
    double from;
    int row, column;
};

std::string keyed(std::vector<DtmfKey> const& keys) {
    std::string sum;
    for (auto const& k : keys) {
        char term[160];
        std::snprintf(term, sizeof term, "%sbetween(t\\,%.2f\\,%.2f)*0.4*(sin(2*PI*%d*t)+sin(2*PI*%d*t))",
                      sum.empty() ? "" : "+", k.from, k.from + 0.1, k.row, k.column);
        sum += term;
    }
    return sum;
}

TEST(DtmfBlackoutHlsExample, TheKeyedBreakIsMarkedByTheScheduleBlackAndTagged) {
    TempDir dir;
    // The blackout keeps its breaks in ./blackout.cues.json: the job's own folder.
    WorkingDir cwd(dir);
    // "12#" keyed at 6 s and "34" at 12 s of the source, 100 ms a key with 100 ms pauses,
    // in a mono sound that is silent otherwise.
    std::string const sound =
        keyed({{6.0, 697, 1209}, {6.2, 697, 1336}, {6.4, 941, 1477}, {12.0, 697, 1477}, {12.2, 770, 1209}});
    auto const keyed_ts = dir / "keyed.ts";
    ASSERT_TRUE(ffmpeg(dir, "-f lavfi -i testsrc2=size=320x180:rate=25 -f lavfi -i aevalsrc=" + sound +
                                ":s=48000 -t 20 -c:v libx264 -g 25 -sc_threshold 0 -c:a aac -b:a 128k " +
                                keyed_ts.string()));
    // The schedule server marks every cue at its own time, as the example's notes say.
    KeyServer schedule([](std::string const&, std::string const& body) {
        auto const asked = nlohmann::json::parse(body, nullptr, false);
        if (asked.is_discarded() || !asked.contains("pts_time"))
            return http_answer(400, "");
        nlohmann::json mark = {
            {"code", 200},
            {"Name", 7},
            {"pts_time", asked["pts_time"]},
            {"params", {{"splice_insert", {{"out_of_network_indicator", asked.value("OutOfNetwork", false)}}}}}};
        return http_answer(200, mark.dump());
    });
    int const udp = tessaline_test::free_udp_port();
    int const http = unused_port();
    Child const feed = udp_feed(dir, keyed_ts, udp);
    Tessaline job(
        dir,
        changed_example("dtmf-blackout-hls.info",
                        {{R"(\buri udp://127\.0\.0\.1:5000\b)", "uri udp://127.0.0.1:" + std::to_string(udp)},
                         {R"(\buri http://127\.0\.0\.1:8085/marks\b)", "uri http://" + schedule.address() + "/marks"},
                         {R"(\bip 127\.0\.0\.1:8081\b)", "ip 127.0.0.1:" + std::to_string(http)},
                         {R"(\bdocroot hls\b)", "docroot " + (dir / "hls").string()},
                         {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                         {R"(\bpreset veryfast\b)", "preset ultrafast"},
                         {R"(\bsegment_length 4\b)", "segment_length 2"}}),
        {"--log", "cue_blackout=INFO", "--log", "scte_scheduled=NOTICE", "--log", "syncgop=NOTICE"});
    std::string const server = "http://127.0.0.1:" + std::to_string(http);
    std::string playlist;
    ASSERT_TRUE(job.until(
        [&] {
            playlist = fetch(dir, server + "/channel/live/hd.m3u8").body;
            return lists_break_end(playlist);
        },
        90s))
        << job.err() << playlist;

    // The server was asked at each sequence, the DTMF keys as its code.
    auto const bodies = schedule.bodies();
    ASSERT_EQ(bodies.size(), 2u) << job.err();
    for (auto const& [i, code, out] : {std::tuple{0, "12#", true}, {1, "34", false}}) {
        auto const asked = nlohmann::json::parse(bodies[i]);
        EXPECT_EQ(asked.at("trigger"), "dtmf") << bodies[i];
        EXPECT_EQ(asked.at("code"), code) << bodies[i];
        EXPECT_EQ(asked.at("OutOfNetwork"), out) << bodies[i];
        EXPECT_EQ(asked.at("channel"), "live") << bodies[i];
    }
    // From a second after the "#" (6.5 s) to a second after the "4" (12.3 s).
    double const seconds = tagged_black_break(live_segments(dir, server, playlist), job.err());
    EXPECT_NEAR(seconds, 5.8, 0.3);
    EXPECT_NE(playlist.find("ID=\"splice-7\""), std::string::npos) << playlist;
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// pushed-marks-hls.info

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string pushed_mark(int64_t at_ms, bool out, std::string const& extra = "") {
    return R"({"channel": "live", "Name": 9, "pts_time": )" + std::to_string(at_ms) +
           R"(, "params": {"splice_insert": {"out_of_network_indicator": )" + (out ? "true" : "false") + extra + "}}}";
}

TEST(PushedMarksHlsExample, TheBreakPushedToTheMonitorIsBlackAndTagged) {
    TempDir dir;
    // The blackout keeps its breaks in ./blackout.cues.json: the job's own folder.
    WorkingDir cwd(dir);
    int const http = unused_port();
    MonitoredJob m(dir,
                   changed_example("pushed-marks-hls.info",
                                   {{R"(\bip 127\.0\.0\.1:8081\b)", "ip 127.0.0.1:" + std::to_string(http)},
                                    {R"(\bdocroot hls\b)", "docroot " + (dir / "hls").string()},
                                    {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                    {R"(\bpreset veryfast\b)", "preset ultrafast"},
                                    {R"(\bsegment_length 4\b)", "segment_length 2"}}),
                   {"--log", "cue_blackout=INFO", "--log", "scte_scheduled=NOTICE", "--log", "syncgop=NOTICE"});
    auto const push = [&](std::string const& body) {
        return m.fetch("module/sched/insert", {"-X", "POST", "--data-binary", body});
    };
    // A break of 5 s, 6 s from now, as the schedule system pushes it; until the channel's
    // clock is known the module answers 503 and places nothing.
    int64_t out_at = 0;
    ASSERT_TRUE(m.job().until([&] {
        out_at = wall_ms() + 6000;
        auto const a = push(pushed_mark(out_at, true, R"(, "break_duration": 5000)"));
        EXPECT_TRUE(a.status == 200 || a.status == 503) << a.status << " " << a.body;
        return a.status == 200;
    })) << m.job().err();
    EXPECT_EQ(push(pushed_mark(out_at + 5000, false)).status, 200);
    // The same mark again, one of another channel, and no mark at all are refused.
    EXPECT_EQ(push(pushed_mark(out_at + 5000, false)).status, 409);
    auto other = pushed_mark(out_at + 7000, true);
    other.replace(other.find("\"live\""), 6, "\"news\"");
    EXPECT_EQ(push(other).status, 400);
    EXPECT_EQ(push("{").status, 400);

    std::string const server = "http://127.0.0.1:" + std::to_string(http);
    std::string playlist;
    ASSERT_TRUE(m.job().until(
        [&] {
            playlist = fetch(dir, server + "/channel/live/hd.m3u8").body;
            return lists_break_end(playlist);
        },
        60s))
        << m.job().err() << playlist;
    double const seconds = tagged_black_break(live_segments(dir, server, playlist), m.job().err());
    EXPECT_NEAR(seconds, 5.0, 0.1);
    EXPECT_NE(playlist.find("ID=\"splice-9\",START-DATE="), std::string::npos) << playlist;
    EXPECT_NE(playlist.find("PLANNED-DURATION=5.000,SCTE35-OUT=0x"), std::string::npos) << playlist;
    m.job().signal(SIGTERM);
    EXPECT_EQ(m.job().wait(time_bound(10s)), 0) << m.job().err();
    expect_every_module_in_place(m.job().err());
}

// ---------------------------------------------------------------------------------
// hls-table.info, hls-table.sql

TEST(HlsTableExample, TheSchemaLoadsAndEverySegmentOnDiskIsOneRowOfTheTable) {
    auto& cluster = pg_test::shared_cluster();
    TempDir dir;
    // A database of its own, the example's schema loaded by psql as a user loads it.
    std::string const server = "host=" + cluster.dir().string() + " port=5432 user=postgres";
    auto const psql = [&](std::string const& dbname, std::vector<std::string> const& args) {
        std::vector<std::string> argv{"psql", server + " dbname=" + dbname, "-X", "-q", "-v", "ON_ERROR_STOP=1"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_tool(dir, argv);
    };
    for (auto const& sql : {"DROP DATABASE IF EXISTS segments", "CREATE DATABASE segments"}) {
        auto const made = psql("postgres", {"-c", sql});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    auto const loaded = psql("segments", {"-f", (examples_dir / "hls-table.sql").string()});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.err, "");

    constexpr int seconds = 12;
    auto const film = make_film(dir, "film.ts", seconds, 320, 180, 50);
    auto const root = dir / "hls";
    Tessaline job(
        dir, changed_example("hls-table.info", {{R"(\bdsn "host=/var/run/postgresql dbname=tessaline user=tessaline")",
                                                 "dsn \"" + server + " dbname=segments\""},
                                                {R"(\buri film\.ts\b)", "uri " + film.string()},
                                                {R"(\bdocroot hls\b)", "docroot " + root.string()}}));
    ASSERT_EQ(job.wait(time_bound(90s)), 0) << job.err();

    // The playlist of the quality, ended, and its segments on disk.
    auto const p = media_playlist(read_file(root / "hd/manifest.m3u8"));
    EXPECT_TRUE(p.ended);
    EXPECT_NEAR(p.seconds, seconds, 0.15);
    ASSERT_EQ(std::set<std::string>(p.uris.begin(), p.uris.end()), segment_files(root / "hd"));
    ASSERT_GE(p.uris.size(), 3u);
    auto const rows = psql("segments", {"-A", "-t", "-F", "|", "-c",
                                        "SELECT channel, quality, has_video, has_audio, has_subtitles, width, height,"
                                        " extract(epoch FROM started)::bigint, path, duration, discontinuity,"
                                        " key_method IS NULL, key_uri, iv, host_name, host_address"
                                        " FROM hls_segments ORDER BY id"});
    ASSERT_EQ(rows.status, 0) << rows.err;
    auto const lines = text_lines(rows.out);
    ASSERT_EQ(lines.size(), p.uris.size()) << rows.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(p.uris[i]);
        // The segment's name is its start in milliseconds; its length in whole seconds.
        std::string const ms = fs::path(p.uris[i]).stem().string();
        std::string const path = (root / "hd" / p.uris[i]).string();
        // Not encrypted: no method and no key, the IV its counter all the same.
        char iv[35];
        std::snprintf(iv, sizeof iv, "0x%032zx", i);
        std::string const expected = "film|hd|t|t|f|320|180|" + ms.substr(0, ms.size() - 3) + "|" + path + "|" +
                                     std::to_string(static_cast<int>(p.durations[i])) + "|" + (i == 0 ? "t" : "f") +
                                     "|t||" + iv + "|edge-1|127.0.0.1";
        EXPECT_EQ(lines[i], expected);
        EXPECT_EQ(streams_of(dir, path), std::vector<std::string>({"h264 320x180", "aac"}));
    }
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// hw-ladder-hls.info

TEST(HwLadderHlsExample, OnTheStandInBothQualitiesHoldEveryPictureOfTheFileEveryPlane) {
    TempDir dir;
    constexpr int seconds = 8;
    // The film of the size of the smaller quality: the larger is its double and is
    // compared with the film scaled back.
    auto const film = make_film(dir, "film.mp4", seconds, 160, 90, 25, "-bf 0");
    auto const root = dir / "hw";
    auto const config =
        dir.write("hw-ladder-hls.info",
                  changed_example("hw-ladder-hls.info", {{R"(\buri film\.mp4\b)", "uri " + film.string()},
                                                         {R"(\bdocroot hw\b)", "docroot " + root.string()},
                                                         {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                                                         {R"(\bwidth 640\s+height 360\b)", "width 160\n height 90"}}));
    // The program the example names for a machine without the runtime.
    Child job({TESSALINE_BIN_DIR "/tessaline-standin", config.string()}, dir.path(), "standin");
    ASSERT_EQ(job.wait(time_bound(120s)), 0) << job.err();

    for (auto const& [quality, size] : {std::pair{"hd", "320x180"}, {"sd", "160x90"}}) {
        SCOPED_TRACE(quality);
        fs::path const playlist = root / quality / "manifest.m3u8";
        auto const p = media_playlist(read_file(playlist));
        EXPECT_TRUE(p.ended);
        EXPECT_NEAR(p.seconds, seconds, 0.15);
        EXPECT_EQ(std::set<std::string>(p.uris.begin(), p.uris.end()), segment_files(root / quality));
        for (auto const& uri : p.uris) {
            auto const segment = (root / quality / uri).string();
            EXPECT_EQ(streams_of(dir, segment), std::vector<std::string>({std::string("h264 ") + size, "aac"})) << uri;
            EXPECT_EQ(read_through(dir, segment).err, "") << uri;
        }
        // Every picture of the file, in order, each plane close to the file's at the
        // quality's size.
        auto const pictures = pictures_against(dir, playlist.string(), "0:v:0", film, 160, 90);
        EXPECT_EQ(pictures.pictures, seconds * 25);
        for (auto const& [plane, db] : pictures.planes)
            EXPECT_GT(db, 30) << plane;
        EXPECT_GT(pictures.worst, 25);
        expect_film_tones(dir, playlist.string());
    }
    expect_every_module_in_place(job.err());
}

// ---------------------------------------------------------------------------------
// analysis-hls.info

TEST(AnalysisHlsExample, TheAnalysersAnswerTheirCommandsWhileTheChannelIsEncoded) {
    TempDir dir;
    auto const source = make_film(dir, "in.ts", 40, 320, 180, 25);
    int const udp = tessaline_test::free_udp_port();
    Child const feed = udp_feed(dir, source, udp);
    auto const root = dir / "hls";
    MonitoredJob m(
        dir, changed_example("analysis-hls.info",
                             {{R"(\buri udp://127\.0\.0\.1:5000\b)", "uri udp://127.0.0.1:" + std::to_string(udp)},
                              {R"(\bdocroot hls\b)", "docroot " + root.string()},
                              {R"(\bwidth 320\s+height 180\b)", "width 64\n height 36"},
                              {R"(\bwidth 1280\s+height 720\b)", "width 320\n height 180"},
                              {R"(\bpreset veryfast\b)", "preset ultrafast"}}));
    // The scene detector: a moving picture is "ok"; its snapshot a JPEG of the size asked.
    Answer pic;
    ASSERT_TRUE(m.job().until([&] {
        pic = m.fetch("module/scenes/pic");
        return pic.body.size() > 2;
    })) << m.job().err();
    EXPECT_EQ(pic.header("Content-Type"), "image/jpeg");
    auto const snapshot = dir.write("snap.jpg", pic.body);
    EXPECT_EQ(streams_of(dir, snapshot.string()), std::vector<std::string>({"mjpeg 64x36"}));
    EXPECT_EQ(m.fetch("module/scenes/status").body, "ok");
    EXPECT_EQ(m.fetch("module/scenes/channel").body, "live");

    // The metrics: before any measurement the engine's empty report, then a measurement
    // asked for, and its report.
    EXPECT_EQ(m.fetch("module/metrics/get_report").body, "{}");
    auto const prepared = m.fetch("module/metrics/prepare_report");
    EXPECT_EQ(prepared.status, 200);
    EXPECT_EQ(prepared.body, "OK\n");
    std::string report;
    ASSERT_TRUE(m.job().until([&] {
        report = m.fetch("module/metrics/get_report").body;
        return report.find("\"psnr\"") != std::string::npos;
    })) << report
        << m.job().err();
    EXPECT_EQ(m.fetch("module/metrics/get_report").header("Content-Type"), "application/json");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        report, found, std::regex(R"re("psnr": \{\s*"avg": "([\d.]+)",\s*"min": "([\d.]+)",\s*"max": "([\d.]+)")re")))
        << report;
    double const avg = std::stod(found[1]), worst = std::stod(found[2]), best = std::stod(found[3]);
    EXPECT_GT(worst, 25) << report;
    EXPECT_LE(worst, avg) << report;
    EXPECT_LE(avg, best) << report;
    // A second ask within the sampling period starts nothing: the report stays.
    EXPECT_EQ(m.fetch("module/metrics/prepare_report").status, 200);
    EXPECT_EQ(m.fetch("module/metrics/get_report").body, report);

    // The stream-health analyser: each stream running.
    Answer info;
    ASSERT_TRUE(m.job().until([&] {
        info = m.fetch("module/Analyzer/dumpInfo");
        return info.body.find("\"status\": \"running\"") != std::string::npos &&
               info.body.find("\"bitrate\"") != std::string::npos;
    })) << info.body
        << m.job().err();
    EXPECT_EQ(info.header("Content-Type"), "text/javascript");
    EXPECT_NE(info.body.find("\"videostreams\": ["), std::string::npos) << info.body;
    EXPECT_NE(m.fetch("module/Analyzer/shortInfo").body.find(": tb 1/90000, pts: "), std::string::npos);

    // Meanwhile the channel is encoded: segments that play.
    fs::path const playlist = root / "live/manifest.m3u8";
    ASSERT_TRUE(m.job().until([&] { return media_playlist(read_file(playlist)).uris.size() >= 2; })) << m.job().err();
    m.job().signal(SIGTERM);
    ASSERT_EQ(m.job().wait(time_bound(10s)), 0) << m.job().err();
    auto const p = media_playlist(read_file(playlist));
    for (auto const& uri : p.uris) {
        auto const segment = (root / "live" / uri).string();
        EXPECT_EQ(streams_of(dir, segment), std::vector<std::string>({"h264 320x180", "aac"})) << uri;
        EXPECT_EQ(read_through(dir, segment).err, "") << uri;
    }
    expect_every_module_in_place(m.job().err());
}

}  // namespace
}  // namespace examples_test
