/*
 * Feeds announcements of written segments to the HLS playlist writer and compares the playlists it
 * leaves on disk with the expected text. The fixture's segment method puts a real file below the
 * scratch folder and returns its announcement; feed passes a batch to the writer and settles it,
 * and the playlists are read after that. Segment times and durations are in milliseconds, so
 * window and numbering can be worked out by hand. Derived fixtures set the time zone, turn on the
 * deletion of files, or put a second writer over the folder of a first.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include "file_write_step.hpp"
#include "hls_test_helpers.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/m3u8maker.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

std::string const crlf = "\r\n";

// The start of a media playlist: the target duration in whole seconds and the number of the first
// segment listed.
std::string head(int target, int sequence) {
    return "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
           "\r\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(sequence) + crlf;
}

// Settles once after the whole batch, so callers see the state after its last segment and not the
// rounds in between.
void feed_to(FilterHarness<tl::M3U8Maker>& maker,
             std::vector<boost::intrusive_ptr<cmd::SegmentWritten>> const& segments) {
    for (auto const& s : segments)
        maker.feed(s);
    settle(maker);
}

// A writer with a 30 s window over a folder of its own; the constructor's arguments let derived
// fixtures change its settings.
class M3U8MakerTest : public ::testing::Test {
protected:
    explicit M3U8MakerTest(int window_ms = 30000, bool delete_segments = false, bool datetime_tag = false)
        : maker(window_ms, delete_segments, datetime_tag) {}

    fs::path www() const { return dir.path / "www"; }

    // A segment file of that many bytes, announced as a saver announces it.
    boost::intrusive_ptr<cmd::SegmentWritten> segment(std::string const& quality, int64_t segtime_ms,
                                                      int64_t duration_ms, size_t size = 1000,
                                                      std::string const& keyuri = "", std::string const& iv = "") {
        // No size is set in the announcement. The bandwidths expected below follow from the file's
        // length on disk: 1000 bytes in 4 s are 1000 * 8 / 4 = 2000 bits per second.
        boost::intrusive_ptr<cmd::SegmentWritten> w(new cmd::SegmentWritten);
        w->_segtime_ms = segtime_ms;
        w->_segdur_ms = duration_ms;
        w->_stream_id = quality;
        w->_root = www();
        w->_filename = std::to_string(segtime_ms) + ".ts";
        w->_keyuri = keyuri;
        w->_iv = iv;
        w->_stream_inf = true;
        // The file is written when the announcement is made, not when it is fed, so a test may
        // move or remove it in between.
        write_text(www() / quality / w->_filename, std::string(size, 'x'));
        return w;
    }

    // A segment of an audio or subtitle rendition writer, with the attributes it announces.
    boost::intrusive_ptr<cmd::SegmentWritten> rendition(std::string const& quality, int64_t segtime_ms,
                                                        std::string const& attributes, bool stream_inf = false) {
        // With stream_inf false the quality is listed as EXT-X-MEDIA, with true as a variant
        // stream that brings its own attributes.
        auto w = segment(quality, segtime_ms, 4000);
        w->_attributes = attributes;
        w->_stream_inf = stream_inf;
        return w;
    }

    void feed(std::vector<boost::intrusive_ptr<cmd::SegmentWritten>> const& segments) { feed_to(maker, segments); }

    std::string playlist(std::string const& quality) { return read_file(www() / quality / "manifest.m3u8"); }
    std::string master() { return read_file(www() / "manifest.m3u8"); }

    // Declared before maker and so destroyed after it: the writer does not outlive the folder it
    // works in.
    ScratchDir dir;
    FilterHarness<tl::M3U8Maker> maker;
};

TEST_F(M3U8MakerTest, OneQualityGivesMediaAndMasterPlaylists) {
    // 1500000 bytes in 4 s give the 3000000 bits per second of the master.
    feed({segment("hd", 1000000, 4000, 1500000)});
    EXPECT_EQ(playlist("hd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n");
    EXPECT_EQ(
        master(),
        "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=3000000\r\nhd/manifest.m3u8\r\n");
    // Playlists are written under this temporary name first, and nothing of it may stay beside the
    // finished one.
    EXPECT_FALSE(fs::exists(www() / "hd/tmp.m3u8"));
    auto media = of_type<cmd::M3U8Written2>(maker.emitted.messages());
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0]->_quality, "hd");
    // The media playlist's path is given relative to the root, the master's below as a full path.
    EXPECT_EQ(media[0]->_path, "hd/manifest.m3u8");
    auto masters = of_type<cmd::M3U8Written1>(maker.emitted.messages());
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_EQ(masters[0]->_path, www() / "manifest.m3u8");
}

// A variant names the codecs of the video and the audio it carries, as players need them
// to choose a variant before loading it.
TEST_F(M3U8MakerTest, AVariantNamesTheCodecsOfItsVideoAndAudio) {
    AVCodecParameters* h264 = avcodec_parameters_alloc();
    h264->codec_id = AV_CODEC_ID_H264;
    AVCodecParameters* aac = avcodec_parameters_alloc();
    aac->codec_id = AV_CODEC_ID_AAC;
    // The bytes 64 00 1f behind the 67 come back as the digits of avc1.64001f in the master.
    std::string const sps{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, static_cast<char>(0xac)};
    boost::intrusive_ptr<cmd::VideoStreamInfo const> video(
        new cmd::VideoStreamInfoImpl(make_channel(), "v", "h264", 0, {1, 90000}, sps, 64, 64, {25, 1}, {1, 1},
                                     AV_PIX_FMT_YUV420P, {}, h264, nullptr));
    boost::intrusive_ptr<cmd::AudioStreamInfo const> audio(new cmd::AudioStreamInfoImpl(
        make_channel(), "a", "aac", 0, {1, 48000}, "", 48000, cmd::AudioLayout("stereo"), AV_SAMPLE_FMT_FLTP, {}, aac));
    avcodec_parameters_free(&h264);
    avcodec_parameters_free(&aac);
    auto hd = segment("hd", 1000000, 4000, 2000);
    hd->_video = video;
    hd->_audio = audio;
    auto radio = segment("radio", 1000000, 4000, 1000);
    radio->_audio = audio;
    feed({hd, radio, segment("plain", 1000000, 4000, 1000)});
    // The variants come in the order of their names, not as they were fed: plain stands before
    // radio. A quality without stream information gets no CODECS at all, and one with audio alone
    // names just the audio codec.
    EXPECT_EQ(master(),
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=4000,CODECS=\"avc1.64001f,mp4a.40.2\"\r\nhd/manifest.m3u8\r\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2000\r\nplain/manifest.m3u8\r\n"
              "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2000,CODECS=\"mp4a.40.2\"\r\nradio/manifest.m3u8\r\n");
}

TEST_F(M3U8MakerTest, WindowSlidesAndSequenceAdvances) {
    std::vector<boost::intrusive_ptr<cmd::SegmentWritten>> segments;
    for (int64_t t = 0; t <= 36000; t += 4000)
        segments.push_back(segment("hd", 1000000 + t, 4000));
    // The window is counted back from the start of the newest segment: 1036000 - 30000 = 1006000.
    // The segment of 1004000 still reaches into it but starts before it, and is left out.
    feed(segments);
    // The window starts at 1006000: the segments from 1008000 on stay, the third is first.
    std::string expected = head(4, 3);
    for (int64_t t = 8000; t <= 36000; t += 4000)
        expected += "#EXTINF:4.0,\r\n" + std::to_string(1000000 + t) + ".ts\r\n";
    EXPECT_EQ(playlist("hd"), expected);
    // Deletion is off in this fixture, so a segment that left the playlist keeps its file.
    EXPECT_TRUE(fs::exists(www() / "hd/1000000.ts"));
}

// Durations are taken to a tenth of a second, as EXTINF writes them, and then to whole seconds.
// 4449 ms become 4.4 and so 4, while 4450 ms become 4.5 and so 5; the target is the largest of
// these.
TEST_F(M3U8MakerTest, TargetDurationCoversEveryRoundedDuration) {
    struct Case {
        std::vector<int64_t> durations;
        int target;
        std::string first_extinf;
    };
    int64_t t = 1000000;
    for (auto const& c : std::vector<Case>{{{500}, 1, "0.5"},
                                           {{4999}, 5, "5.0"},
                                           {{4000, 4449}, 4, "4.0"},
                                           {{4000, 4450}, 5, "4.0"},
                                           {{4000, 6000}, 6, "4.0"}}) {
        // A new writer for each case, so that its numbers start at 1.
        FilterHarness<tl::M3U8Maker> m(30000, false, false);
        std::vector<boost::intrusive_ptr<cmd::SegmentWritten>> segments;
        for (auto d : c.durations) {
            segments.push_back(segment("q", t, d));
            t += d;
        }
        feed_to(m, segments);
        std::string const text = playlist("q");
        EXPECT_TRUE(text.starts_with(head(c.target, 1) + "#EXTINF:" + c.first_extinf + ",")) << text;
        // The next case starts with an empty folder and finds no playlist of this one.
        fs::remove_all(www());
    }
}

TEST_F(M3U8MakerTest, KeyLinesOnlyWhenKeyOrIvChanges) {
    // 31 zeros and one digit make the 32 hex digits of a 16-byte IV.
    std::string const iv1 = "0x" + std::string(31, '0') + "1";
    std::string const iv2 = "0x" + std::string(31, '0') + "2";
    // The second segment repeats key and IV and gets no line of its own; the third has the same
    // key with another IV, which is enough for a new line.
    feed({segment("hd", 1000000, 4000, 1000, "https://k/a", iv1),
          segment("hd", 1004000, 4000, 1000, "https://k/a", iv1),
          segment("hd", 1008000, 4000, 1000, "https://k/a", iv2), segment("hd", 1012000, 4000)});
    std::string const key1 = "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/a\",IV=" + iv1 + crlf;
    std::string const key2 = "#EXT-X-KEY:METHOD=AES-128,URI=\"https://k/a\",IV=" + iv2 + crlf;
    EXPECT_EQ(playlist("hd"), head(4, 1) + key1 + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXTINF:4.0,\r\n1004000.ts\r\n" +
                                  key2 + "#EXTINF:4.0,\r\n1008000.ts\r\n#EXTINF:4.0,\r\n1012000.ts\r\n");
}

class M3U8MakerDates : public M3U8MakerTest {
protected:
    // Sets a local time three hours ahead of UTC. The sign in a POSIX TZ value is turned round: it
    // says what to add to local time to get UTC, hence -3 for +03. tzset makes the C library take
    // up the change.
    M3U8MakerDates() : M3U8MakerTest(30000, false, true) {
        if (char const* tz = std::getenv("TZ"))
            _saved = tz;
        ::setenv("TZ", "<+03>-3", 1);
        ::tzset();
    }
    // Gives the process its earlier zone back, for the tests that run after this one.
    ~M3U8MakerDates() override {
        if (_saved)
            ::setenv("TZ", _saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which is restored by unsetting it and not by an empty
    // value.
    std::optional<std::string> _saved;
};

TEST_F(M3U8MakerDates, ProgramDateIsLocalTimeToTheMillisecond) {
    // 1709294405120 ms are 12:00:05.120 UTC on 2024-03-01, so 15:00:05.120 in the zone set above.
    feed({segment("hd", 1709294405120, 4000)});
    EXPECT_EQ(
        playlist("hd"),
        head(4, 1) + "#EXTINF:4.0,\r\n#EXT-X-PROGRAM-DATE-TIME:2024-03-01T15:00:05.120+0300\r\n1709294405120.ts\r\n");
}

TEST_F(M3U8MakerTest, QualitiesOfOneSegmentTimeAreWrittenTogether) {
    feed({segment("hd", 1000000, 4000, 2000), segment("sd", 1000000, 4000, 1000)});
    // sd has no segment of 1004000 yet, so the playlist of hd must stay as it is.
    feed({segment("hd", 1004000, 4000, 2000)});
    EXPECT_EQ(playlist("hd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n");
    // Taken while hd waits, so the two more counted below are what the segment of sd set off: one
    // playlist for each quality.
    auto const written = of_type<cmd::M3U8Written2>(maker.emitted.messages()).size();
    feed({segment("sd", 1004000, 4000, 1000)});
    EXPECT_EQ(of_type<cmd::M3U8Written2>(maker.emitted.messages()).size(), written + 2);
    EXPECT_EQ(playlist("hd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXTINF:4.0,\r\n1004000.ts\r\n");
    EXPECT_EQ(playlist("sd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXTINF:4.0,\r\n1004000.ts\r\n");
    std::string const m = master();
    EXPECT_NE(m.find("BANDWIDTH=4000\r\nhd/manifest.m3u8\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("BANDWIDTH=2000\r\nsd/manifest.m3u8\r\n"), std::string::npos) << m;
}

TEST_F(M3U8MakerTest, QualityThatFallsSilentStopsHoldingTheOthersBack) {
    feed({segment("hd", 1000000, 4000), segment("sd", 1000000, 4000)});
    // Kept to show at the end that the silent quality does not drop out of the master.
    std::string const both = master();
    // Up to three segment lengths behind, sd still holds hd's playlist back.
    feed({segment("hd", 1004000, 4000), segment("hd", 1008000, 4000), segment("hd", 1012000, 4000)});
    EXPECT_EQ(playlist("hd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n");
    // At 1012000 hd was 12 s ahead of the last segment of sd, just three lengths of 4 s. 1016000
    // makes it 16 s, and hd is written without waiting any longer.
    feed({segment("hd", 1016000, 4000)});
    EXPECT_NE(playlist("hd").find("1016000.ts"), std::string::npos);
    EXPECT_EQ(master(), both);
}

TEST_F(M3U8MakerTest, UnchangedMasterIsNotRewritten) {
    // Both segments have the same size and length, so the bandwidth stays 2000 and the second
    // round has the same master to write.
    feed({segment("hd", 1000000, 4000), segment("hd", 1004000, 4000)});
    EXPECT_EQ(of_type<cmd::M3U8Written1>(maker.emitted.messages()).size(), 1u);
    // 3000 bytes in 4 s are 6000 bits per second. The master takes this value and not the mean of
    // the three segments, and as its text changes it is written a second time.
    feed({segment("hd", 1008000, 4000, 3000)});
    EXPECT_EQ(of_type<cmd::M3U8Written1>(maker.emitted.messages()).size(), 2u);
    EXPECT_NE(master().find("BANDWIDTH=6000\r\n"), std::string::npos);
}

TEST_F(M3U8MakerTest, FailedMasterIsLoggedAndWrittenAgainNextRound) {
    LogCapture log;
    fs::create_directories(www() / "tmp.m3u8");  // a temporary that cannot be opened for writing
    feed({segment("hd", 1000000, 4000)});
    EXPECT_TRUE(log.contains("[mkm3u8] [ERROR]"));
    EXPECT_FALSE(fs::exists(www() / "manifest.m3u8"));
    // The failed master does not keep the media playlist from being written.
    EXPECT_TRUE(fs::exists(www() / "hd/manifest.m3u8"));
    fs::remove(www() / "tmp.m3u8");
    // This segment changes nothing in the master's text. It is written all the same, since the
    // failed try does not count as written.
    feed({segment("hd", 1004000, 4000)});
    EXPECT_NE(master().find("hd/manifest.m3u8"), std::string::npos);
}

// A saver that lost segments announces the next one as a discontinuity: the playlist
// marks the gap and numbers on.
TEST_F(M3U8MakerTest, ASegmentAfterLostOnesIsMarkedAsADiscontinuity) {
    // The segments of 1004000 and 1008000 are the lost ones; they are never announced and take up
    // no numbers.
    auto after_gap = segment("hd", 1012000, 4000);
    after_gap->_is_discontinuity = true;
    feed({segment("hd", 1000000, 4000), after_gap, segment("hd", 1016000, 4000)});
    EXPECT_EQ(playlist("hd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXT-X-DISCONTINUITY\r\n" +
                                  "#EXTINF:4.0,\r\n1012000.ts\r\n#EXTINF:4.0,\r\n1016000.ts\r\n");
}

// A playlist a full, read-only or failing disk refuses stays as it was, with no
// temporary beside it, until a round writes it again; the warnings count the refusals.
TEST_F(M3U8MakerTest, APlaylistTheDiskRefusesStaysAsItWasUntilWrittenAgain) {
    feed({segment("hd", 1000000, 4000)});
    std::string const before = playlist("hd");
    // Made before the writes start to fail, as the segment's own file lies below the same folder
    // and would be refused too.
    auto const next = segment("hd", 1004000, 4000);
    LogCapture log;
    {
        // Writes fail only as long as this object lives; the end of the block lets them through
        // again. ENOSPC is the error 28 looked for in the log.
        FailingWrites const full = FailingWrites::below(www(), ENOSPC);
        feed({next});
    }
    EXPECT_EQ(playlist("hd"), before);
    EXPECT_FALSE(fs::exists(www() / "hd/tmp.m3u8"));
    EXPECT_TRUE(log.contains("playlist lost: cannot write " + (www() / "hd/tmp.m3u8").string() + ": error=28"))
        << log.text();
    // The refused round is not lost for good: the writer still knows the segment of 1004000 and
    // lists it together with the new one.
    feed({segment("hd", 1008000, 4000)});
    EXPECT_EQ(playlist("hd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXTINF:4.0,\r\n1004000.ts\r\n" +
                                  "#EXTINF:4.0,\r\n1008000.ts\r\n");
    EXPECT_TRUE(log.contains("writing again after 1 playlist lost"));
}

// The folder of the segments removed under the job: what it held leaves the playlists,
// which number on, and the master, unchanged, is written again.
TEST_F(M3U8MakerTest, SegmentsGoneFromDiskLeaveThePlaylistsAndTheMasterIsWrittenAgain) {
    feed({segment("hd", 1000000, 4000), segment("hd", 1004000, 4000), segment("hd", 1008000, 4000)});
    // The new segment below brings back the folder and its own file only; the three older files
    // stay gone.
    fs::remove_all(www());
    LogCapture log;
    feed({segment("hd", 1012000, 4000)});
    // The three lost segments keep their numbers 1 to 3, so the new one is number 4.
    EXPECT_EQ(playlist("hd"), head(4, 4) + "#EXTINF:4.0,\r\n1012000.ts\r\n");
    EXPECT_NE(master().find("hd/manifest.m3u8"), std::string::npos);
    EXPECT_TRUE(log.contains("segment files below " + www().string() + " are gone: 3 segments left the playlists"));
    feed({segment("hd", 1016000, 4000)});
    EXPECT_EQ(playlist("hd"), head(4, 4) + "#EXTINF:4.0,\r\n1012000.ts\r\n#EXTINF:4.0,\r\n1016000.ts\r\n");
    std::string const text = log.text();
    // The first and the last place of the words are the same, so the loss was reported once and
    // the later round did not repeat it.
    EXPECT_EQ(text.find("are gone"), text.rfind("are gone")) << text;
}

// Audio and subtitle renditions are EXT-X-MEDIA tags of the master, the other qualities
// variant streams that name the renditions' groups, and no attribute comes twice.
TEST_F(M3U8MakerTest, MasterListsRenditionsAsMediaAndVariantsNameTheirGroups) {
    std::string const german = "TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"de\",NAME=\"Deutsch\",DEFAULT=NO,AUTOSELECT=NO";
    std::string const english =
        "TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English\",DEFAULT=YES,AUTOSELECT=YES";
    std::string const subtitles = "TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"en\",LANGUAGE=\"en\"";
    // hd brings no attributes and is given both groups. radio has only CODECS and is given both as
    // well, while sd names SUBTITLES itself, so just AUDIO is added to it.
    feed({segment("hd", 1000000, 4000, 2000), rendition("de", 1000000, german), rendition("en", 1000000, english),
          rendition("sub", 1000000, subtitles), rendition("sd", 1000000, "NAME=\"sd\",SUBTITLES=\"subs\"", true),
          rendition("radio", 1000000, "CODECS=\"mp4a.40.2\"", true)});
    EXPECT_EQ(
        master(),
        "#EXTM3U\r\n#EXT-X-VERSION:3\r\n"
        "#EXT-X-MEDIA:" +
            german +
            ",URI=\"de/manifest.m3u8\"\r\n"
            "#EXT-X-MEDIA:" +
            english +
            ",URI=\"en/manifest.m3u8\"\r\n"
            "#EXT-X-MEDIA:" +
            subtitles +
            ",URI=\"sub/manifest.m3u8\"\r\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=4000,AUDIO=\"aac\",SUBTITLES=\"subs\"\r\nhd/manifest.m3u8\r\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2000,CODECS=\"mp4a.40.2\",AUDIO=\"aac\",SUBTITLES=\"subs\"\r\n"
            "radio/manifest.m3u8\r\n"
            "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2000,NAME=\"sd\",SUBTITLES=\"subs\",AUDIO=\"aac\"\r\n"
            "sd/manifest.m3u8\r\n");
    // A rendition has a media playlist of its own like any variant; the URI in its EXT-X-MEDIA tag
    // leads there.
    for (std::string const q : {"de", "en", "sub"})
        EXPECT_EQ(playlist(q), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n") << q;
}

// The end of the job's input: every playlist is written once more, also a round that
// was waiting for a quality, and each says that no segment follows.
TEST_F(M3U8MakerTest, TheEndOfThePresentationEndsEveryPlaylist) {
    std::string const subtitles = "TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"en\"";
    // The second segment of hd has to wait here, because sub has none of that time.
    feed({segment("hd", 1000000, 4000), rendition("sub", 1000000, subtitles), segment("hd", 1004000, 4000)});
    // The stop lets the waiting round go: hd lists 1004000 although sub never got there.
    maker.feed(tl::job_stop());
    settle(maker);
    std::string const ended = "#EXT-X-ENDLIST\r\n";
    EXPECT_EQ(playlist("hd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXTINF:4.0,\r\n1004000.ts\r\n" + ended);
    EXPECT_EQ(playlist("sub"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n" + ended);
    EXPECT_NE(master().find("SUBTITLES=\"subs\"\r\nhd/manifest.m3u8\r\n"), std::string::npos) << master();
    // The writer hands the stop on, so that what follows it learns of the end too.
    EXPECT_TRUE(passed_on(maker.emitted, tl::job_stop()));
}

// A quality whose writer was given another root goes on there with a playlist and a master
// of its own; below the old root its playlist ends with the segments it had and the master
// lists what stays. Moved back, it numbers on after what it had there.
TEST_F(M3U8MakerTest, AQualityMovedToAnotherRootGoesOnThereAndEndsInTheOld) {
    fs::path const other = dir.path / "other";
    // Does what a writer with the new root would: segment puts the file below www, so it is moved
    // to the other root and the announcement names that root. The file must be in place before it
    // is announced, as the playlist writer looks at it there.
    auto const moved = [&](int64_t segtime_ms) {
        auto w = segment("hd", segtime_ms, 4000);
        fs::path const file = www() / "hd" / w->_filename;
        fs::create_directories(other / "hd");
        fs::rename(file, other / "hd" / w->_filename);
        w->_root = other;
        return w;
    };
    feed({segment("hd", 1000000, 4000), segment("sd", 1000000, 4000), moved(1004000), segment("sd", 1004000, 4000)});
    std::string const ended = "#EXT-X-ENDLIST\r\n";
    EXPECT_EQ(playlist("hd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n" + ended);
    EXPECT_EQ(read_file(other / "hd/manifest.m3u8"), head(4, 1) + "#EXTINF:4.0,\r\n1004000.ts\r\n");
    EXPECT_EQ(playlist("sd"), head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXTINF:4.0,\r\n1004000.ts\r\n");
    // hd has ended below this root and is no longer offered; the master below the other root lists
    // it alone.
    EXPECT_EQ(master(),
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2000\r\n"
              "sd/manifest.m3u8\r\n");
    EXPECT_EQ(read_file(other / "manifest.m3u8"),
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=2000\r\nhd/manifest.m3u8\r\n");

    // Back below www the end mark goes, the segments from before the move stay listed, and a
    // discontinuity marks the part that was written elsewhere.
    feed({segment("hd", 1008000, 4000), segment("sd", 1008000, 4000)});
    EXPECT_EQ(playlist("hd"),
              head(4, 1) + "#EXTINF:4.0,\r\n1000000.ts\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:4.0,\r\n1008000.ts\r\n");
    EXPECT_EQ(read_file(other / "hd/manifest.m3u8"), head(4, 1) + "#EXTINF:4.0,\r\n1004000.ts\r\n" + ended);
    EXPECT_NE(master().find("hd/manifest.m3u8"), std::string::npos) << master();
}

// A stop raised inside one branch (a segment saver's own) is not the end of the input.
TEST_F(M3U8MakerTest, AStopOfABranchLeavesThePlaylistsLive) {
    feed({segment("hd", 1000000, 4000)});
    std::string const before = playlist("hd");
    settle(maker);
    EXPECT_EQ(playlist("hd"), before);
}

// The same 30 s window, now with old segment files and leftovers of earlier runs removed.
class M3U8MakerDeleting : public M3U8MakerTest {
protected:
    M3U8MakerDeleting() : M3U8MakerTest(30000, true, false) {}
};

TEST_F(M3U8MakerDeleting, SegmentFileGoesAMinuteAfterItLeftTheWindow) {
    std::vector<boost::intrusive_ptr<cmd::SegmentWritten>> segments;
    for (int64_t t = 0; t <= 88000; t += 4000)
        segments.push_back(segment("hd", 1000000 + t, 4000));
    // Without the settling of the whole batch the check below could come before the round of
    // 1088000 and would prove nothing.
    feed(segments);
    // The round of 1088000 has its window start at 1058000, 60 s after 998000 only.
    EXPECT_TRUE(fs::exists(www() / "hd/1000000.ts"));
    // The window now starts at 1062000, and 60 s before that is 1002000: the file of 1000000 falls
    // behind it, that of 1004000 does not. The first segment listed is 1064000, the 17th of the
    // run.
    feed({segment("hd", 1092000, 4000)});
    EXPECT_FALSE(fs::exists(www() / "hd/1000000.ts"));
    EXPECT_TRUE(fs::exists(www() / "hd/1004000.ts"));
    EXPECT_TRUE(playlist("hd").starts_with(head(4, 17)));
}

TEST_F(M3U8MakerDeleting, StaleFilesOfAnEarlierRunAreCleared) {
    auto const hour_ago = std::time(nullptr) - 3600;
    // Sets the access and the modification time back by an hour. It has to come after the last
    // write to a path, and for a folder after the files were put in it, because both renew the
    // time.
    auto age = [&](fs::path const& p) {
        timeval times[2] = {{hour_ago, 0}, {hour_ago, 0}};
        ::utimes(p.c_str(), times);
    };
    write_text(www() / "old/1/900000.ts", "a");
    for (auto const& p : {www() / "old/1/900000.ts", www() / "old/1", www() / "old"})
        age(p);
    write_text(www() / "keep/910000.ts", "b");
    age(www() / "keep/910000.ts");
    // Stays new, so the folder keep is not emptied although an old file beside this one goes.
    write_text(www() / "keep/920000.ts", "n");
    write_text(www() / "stale.m3u8", "s");
    age(www() / "stale.m3u8");
    feed({segment("hd", 1000000, 4000)});
    // The clearing may still be at work when feed returns, so its results are waited for.
    EXPECT_TRUE(eventually([&] { return !fs::exists(www() / "old"); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(www() / "keep/910000.ts") && !fs::exists(www() / "stale.m3u8"); }));
    // Checked after the old files were seen to be gone, when a clearing that took too much would
    // show.
    EXPECT_TRUE(fs::exists(www() / "keep/920000.ts"));
    EXPECT_TRUE(fs::exists(www() / "hd/1000000.ts"));
    EXPECT_TRUE(fs::exists(www()));
}

// A restarted job: another playlist writer over the folder an earlier one wrote.
class M3U8MakerRestart : public M3U8MakerDeleting {
protected:
    // Segments of 4 s from..to, each in the qualities given, fed to a writer.
    void run(FilterHarness<tl::M3U8Maker>& writer, int64_t from, int64_t to,
             std::vector<std::string> const& qualities = {"hd"}) {
        std::vector<boost::intrusive_ptr<cmd::SegmentWritten>> segments;
        // All qualities of one time come before the next time, so that no round waits for a
        // quality longer than needed.
        for (int64_t t = from; t <= to; t += 4000)
            for (auto const& q : qualities)
                segments.push_back(segment(q, t, 4000));
        feed_to(writer, segments);
    }
    void first_run(int64_t from, int64_t to, std::vector<std::string> const& qualities = {"hd"}) {
        // Destroyed on return, so what the next writer knows of this run can come only from the
        // files on disk.
        FilterHarness<tl::M3U8Maker> first(30000, true, false);
        run(first, from, to, qualities);
    }

    // The expected lines of the segments from..to, both ends included.
    static std::string entries(int64_t from, int64_t to) {
        std::string text;
        for (int64_t t = from; t <= to; t += 4000)
            text += "#EXTINF:4.0,\r\n" + std::to_string(t) + ".ts\r\n";
        return text;
    }

    // Stands before the first segment of a new run.
    std::string const seam = "#EXT-X-DISCONTINUITY\r\n";
    // Comes in the playlist's head once a discontinuity has left the window.
    std::string const one_left = "#EXT-X-DISCONTINUITY-SEQUENCE:1\r\n";
};

TEST_F(M3U8MakerRestart, NumbersGoOnBehindADiscontinuityInEveryQuality) {
    // The fixture's maker already exists while the first run writes. It can go on from that run's
    // playlist only because it reads it when segments arrive, not when it is built.
    first_run(1000000, 1036000, {"hd", "sd"});
    ASSERT_EQ(playlist("sd"), head(4, 3) + entries(1008000, 1036000));
    // 1040000 is left out on purpose. The sequence counts segments and not time: 1016000 is the
    // fifth of the first run and keeps the number 5.
    run(maker, 1044000, 1044000, {"hd", "sd"});
    // The window starts at 1014000: the first run's segments from 1016000 on stay.
    for (std::string const q : {"hd", "sd"})
        EXPECT_EQ(playlist(q), head(4, 5) + entries(1016000, 1036000) + seam + entries(1044000, 1044000)) << q;
}

TEST_F(M3U8MakerRestart, TakenBackSegmentsLeaveTheWindowAndTheDisk) {
    first_run(1000000, 1036000);
    // The window starts at 1034000 and holds just the last segment of the first run, the tenth.
    run(maker, 1044000, 1064000);
    EXPECT_EQ(playlist("hd"), head(4, 10) + entries(1036000, 1036000) + seam + entries(1044000, 1064000));
    // Once the seam has left the window, the count of discontinuities before it says so.
    run(maker, 1068000, 1076000);
    EXPECT_EQ(playlist("hd"), head(4, 12) + one_left + entries(1048000, 1076000));
    EXPECT_TRUE(fs::exists(www() / "hd/1008000.ts"));
    // A minute after they left the window, the first run's files go.
    run(maker, 1080000, 1100000);
    EXPECT_FALSE(fs::exists(www() / "hd/1008000.ts"));
    EXPECT_TRUE(fs::exists(www() / "hd/1012000.ts"));
}

TEST_F(M3U8MakerRestart, DiscontinuitiesThatLeftAreCountedOnInTheNextRun) {
    first_run(1000000, 1036000);
    run(maker, 1044000, 1076000);
    FilterHarness<tl::M3U8Maker> third(30000, true, false);
    // The start of 1050000 leaves 1052000, number 13, as the first. The count of 1 was written by
    // the second run and is taken over from its playlist; the new seam is still in the window and
    // not counted.
    run(third, 1080000, 1080000);
    EXPECT_EQ(playlist("hd"), head(4, 13) + one_left + entries(1052000, 1076000) + seam + entries(1080000, 1080000));
}

TEST_F(M3U8MakerRestart, AMissingSegmentTakesTheOlderOnesAlong) {
    first_run(1000000, 1008000);
    // The hole is in the middle: 1000000 is still on disk but goes too. Numbers follow the place
    // in the list, so keeping it would shift them, while 1008000 alone can keep its 3.
    fs::remove(www() / "hd/1004000.ts");
    run(maker, 1012000, 1012000);
    EXPECT_EQ(playlist("hd"), head(4, 3) + entries(1008000, 1008000) + seam + entries(1012000, 1012000));
}

TEST_F(M3U8MakerRestart, EarlierSegmentsThatDoNotComeBeforeTheNewOneAreDropped) {
    first_run(2000000, 2008000);
    // The new time lies before the three segments of the first run, so they cannot stand in front
    // of it. Their numbers are used up all the same: the new segment is the fourth, behind a
    // discontinuity.
    run(maker, 1000000, 1000000);
    EXPECT_EQ(playlist("hd"), head(4, 4) + seam + entries(1000000, 1000000));
}

TEST_F(M3U8MakerRestart, DamagedPlaylistIsReportedAndTheJobGoesOn) {
    LogCapture log;
    // The name in the third line would lead out of the folder of the quality. The whole playlist
    // is then given up: the new one starts at 1 without a seam.
    write_text(www() / "hd/manifest.m3u8", "#EXTM3U\r\n#EXTINF:4.0,\r\n../../../etc/1000000.ts\r\n");
    run(maker, 1004000, 1004000);
    EXPECT_TRUE(log.contains("cannot continue " + (www() / "hd/manifest.m3u8").string() +
                             ": line 3: segment name ../../../etc/1000000.ts leads out of the quality directory"));
    EXPECT_TRUE(log.contains("[mkm3u8] [ERROR]"));
    EXPECT_EQ(playlist("hd"), head(4, 1) + entries(1004000, 1004000));
}

TEST(M3U8MakerFactory, FlagsAreReadAsFlags) {
    auto build = [](std::string const& info) { return make_module(fa::create_M3U8Maker, info); };
    // A flag given without a value is accepted, and so are no parameters at all; a word like yes
    // is refused as a bad key.
    EXPECT_TRUE(build("window_ms 30000\ndelete_segments \"\"\ndatetime_tag true"));
    EXPECT_TRUE(build(""));
    for (char const* bad : {"delete_segments yes", "window_ms abc"})
        EXPECT_THROW(build(bad), tl::flowassembler::BadKey) << bad;
}

}  // namespace
