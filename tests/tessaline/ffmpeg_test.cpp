/*
 * Exercises the FFmpeg wrapper against the real libraries: how av_log lines reach the logger, how
 * errors and versions print, and what the helpers for silence, devices, codecs and listings
 * return. The log tests build their objects in one order, Init, LogCapture, FFmpegLogAtDebug, then
 * a Context to log for, so the level is put back before the capture ends. They log through av_log
 * itself and search the captured text. The other tests call the helpers directly.
 */
#include <libavutil/ffversion.h>

#include <gmock/gmock.h>

#include "filter_harness.hpp"
#include "tessaline/ffmpeg.hpp"

using namespace tessaline_test;
namespace ff = zq::korvalis::tessaline::ffmpeg;

namespace {

AVClass make_class() {
    AVClass c{};
    c.class_name = "probe";
    c.item_name = av_default_item_name;
    c.version = LIBAVUTIL_VERSION_INT;
    return c;
}

AVClass const test_class = make_class();

// An object FFmpeg logs for: its first member is its class.
struct Context {
    // av_log reads an AVClass pointer from the first bytes of the object it is given, so a member
    // or virtual function placed before this one would make it follow a wrong pointer.
    AVClass const* cls = &test_class;
};

// Raises the "ffmpeg" category to DEBUG for one test.
class FFmpegLogAtDebug {
public:
    FFmpegLogAtDebug() { utility::logger::adjust_category("ffmpeg", utility::logger::DEBUG); }
    ~FFmpegLogAtDebug() { utility::logger::adjust_category("ffmpeg", utility::logger::WARNING); }
};

}  // namespace

TEST(FFmpegLog, LinesReachTheLoggerAtTheMappedLevel) {
    ff::Init init;
    LogCapture log;
    FFmpegLogAtDebug debug;
    Context ctx;
    struct Case {
        // -8 lies below AV_LOG_PANIC, which is 0, and must come out as VERBOSE rather than as
        // something graver than a panic.
        int av_level;
        char const* text;
        char const* level;
    } const cases[] = {
        {AV_LOG_PANIC, "m-panic", "ERROR"},    {AV_LOG_ERROR, "m-error", "WARNING"},
        {AV_LOG_WARNING, "m-warn", "WARNING"}, {AV_LOG_INFO, "m-info", "INFO"},
        {AV_LOG_VERBOSE, "m-verb", "NOTICE"},  {AV_LOG_DEBUG, "m-debug", "DEBUG"},
        {AV_LOG_TRACE, "m-trace", "VERBOSE"},  {-8, "m-negative", "VERBOSE"},
    };
    for (auto const& tc : cases)
        av_log(&ctx, tc.av_level, "%s\n", tc.text);
    for (auto const& tc : cases)
        EXPECT_TRUE(log.contains(std::string("[ffmpeg] [") + tc.level + "] [probe @ ")) << tc.text;
    auto text = log.text();
    for (auto const& tc : cases) {
        // For the first line there is no earlier line break: rfind gives npos, npos + 1 wraps to
        // 0, and with the line ending at 30 the length is 30 - npos - 1, which wraps back to 30.
        auto line_start = text.rfind('\n', text.find(tc.text));
        auto line = text.substr(line_start + 1, text.find('\n', line_start + 1) - line_start - 1);
        EXPECT_NE(line.find(std::string("[") + tc.level + "]"), std::string::npos) << line;
    }
}

// FFmpeg writes some lines in pieces: "Packet corrupt (stream = 0, dts = 9)", then ".".
TEST(FFmpegLog, CompleteNonEmptyLinesWithAContextObjectJoinedFromTheirPieces) {
    ff::Init init;
    LogCapture log;
    FFmpegLogAtDebug debug;
    Context ctx;
    Context other;
    av_log(nullptr, AV_LOG_ERROR, "orphan-line\n");
    av_log(&ctx, AV_LOG_ERROR, "piece-a\n\npiece-b\n");
    av_log(&ctx, AV_LOG_ERROR, "fragment-c");
    // Comes between the two pieces of ctx's line. A single buffer for all objects would give
    // "fragment-cfragment-never-ended and its end.", so the pieces have to be kept per object;
    // this one gets no line break and stays unlogged.
    av_log(&other, AV_LOG_ERROR, "fragment-never-ended");
    av_log(&ctx, AV_LOG_ERROR, " and its end.\nend-marker\n");
    // The marker is logged last, so waiting for it keeps the checks for absent text from passing
    // merely because nothing has come through yet.
    ASSERT_TRUE(log.contains("end-marker"));
    auto text = log.text();
    EXPECT_NE(text.find("] piece-a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("piece-b\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("orphan-line"), std::string::npos) << text;
    EXPECT_NE(text.find("] fragment-c and its end.\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("fragment-never-ended"), std::string::npos) << text;
}

// A decoder fed a damaged stream complains of nearly every packet.
TEST(FFmpegLog, LinesLikeOneWrittenWithinASecondAreHeldBack) {
    ff::Init init;
    LogCapture log;
    FFmpegLogAtDebug debug;
    Context ctx;
    // The lines differ in their numbers alone, "0 0", "1 2" up to "9 18", so likeness has to be
    // judged without them: the first goes out and the second is held back.
    for (int i = 0; i < 10; ++i)
        av_log(&ctx, AV_LOG_ERROR, "damaged macroblock %d %d\n", i, 2 * i);
    av_log(&ctx, AV_LOG_ERROR, "end-marker\n");
    ASSERT_TRUE(log.contains("end-marker"));
    EXPECT_EQ(log.text().find("damaged macroblock 1 2"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("damaged macroblock 0 0"), std::string::npos) << log.text();
}

TEST(FFmpegError, TextAndCategory) {
    EXPECT_EQ(ff::Error(AVERROR(ENOENT)).text(), "No such file or directory");
    std::ostringstream os;
    os << ff::Error(AVERROR_EOF);
    EXPECT_EQ(os.str(), "End of file");
    EXPECT_STREQ(ff::get_category().name(), "ffmpeg");
    EXPECT_EQ(ff::get_category().message(AVERROR(ENOENT)), "No such file or directory");
    EXPECT_TRUE(ff::match_category(ff::get_category()));
    EXPECT_FALSE(ff::match_category(boost::system::generic_category()));
    std::ostringstream r;
    r << AVRational{1, 25};
    EXPECT_EQ(r.str(), "AVRational(1/25)");
}

TEST(FFmpegSilence, FilledWithTheFormatsSilence) {
    struct Case {
        // The size is samples * channels * bytes per sample, for planar formats too: 1024 * 2 * 2
        // = 4096 for S16 and 10 * 12 * 4 = 480 for FLTP. 12 and 16 channels exceed the 8 data
        // pointers an AVFrame holds directly.
        int samples, channels;
        AVSampleFormat fmt;
        size_t size;
        // Unsigned 8-bit samples have their middle at 0x80, so zero bytes would be a full negative
        // swing there and not silence.
        uint8_t value;
    } const cases[] = {
        {1024, 2, AV_SAMPLE_FMT_S16, 4096, 0},
        {100, 1, AV_SAMPLE_FMT_U8, 100, 0x80},
        {10, 16, AV_SAMPLE_FMT_U8P, 160, 0x80},
        {10, 12, AV_SAMPLE_FMT_FLTP, 480, 0},
    };
    for (auto const& tc : cases) {
        auto [buf, size] = ff::get_silence(tc.samples, tc.channels, tc.fmt);
        std::unique_ptr<uint8_t, decltype(&av_free)> owned(buf, av_free);
        ASSERT_EQ(size, tc.size);
        EXPECT_TRUE(std::all_of(buf, buf + size, [&](uint8_t b) { return b == tc.value; }));
    }
    EXPECT_THROW(ff::get_silence(0, 2, AV_SAMPLE_FMT_S16), std::invalid_argument);
}

TEST(FFmpegHwDevice, UnknownTypeIsReportedAndNotStored) {
    LogCapture log;
    // The second round shows that a failed look-up leaves nothing behind that would answer for the
    // name later.
    for (int i = 0; i < 2; ++i) {
        try {
            ff::get_hw_device("no-such-device", nullptr);
            FAIL() << "no error";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Can't find HWDevice for hwaccel no-such-device");
        }
    }
    EXPECT_TRUE(log.contains("Can't find HWDevice type no-such-device"));
}

TEST(FFmpegDeleters, AcceptNull) {
    ff::free_input(nullptr);
    ff::free_avformatcontext(nullptr);
    ff::free_avcodeccontext(nullptr);
    ff::free_avdictionary(nullptr);
    ff::free_avframe(nullptr);
    ff::free_swscontext(nullptr);
    ff::free_swrcontext(nullptr);
    ff::free_aviocontext(nullptr);
    ff::free_avaudiofifo(nullptr);
}

TEST(FFmpegCodecs, NextCodecForIdWalksEveryCodecOfTheId) {
    // The cursor starts as null and is moved on by the callee. Decoder and encoder are separate
    // entries under one id, so a walk that ended at the first match would leave one of the counts
    // at 0.
    void* iter = nullptr;
    int decoders = 0, encoders = 0;
    while (AVCodec const* c = ff::next_codec_for_id(AV_CODEC_ID_PCM_S16LE, &iter)) {
        EXPECT_EQ(c->id, AV_CODEC_ID_PCM_S16LE);
        decoders += av_codec_is_decoder(c);
        encoders += av_codec_is_encoder(c);
    }
    EXPECT_GE(decoders, 1);
    EXPECT_GE(encoders, 1);
}

TEST(FFmpegVersion, BuildVersionsInOrder) {
    std::ostringstream os;
    os << ff::version;
    auto text = os.str();
    EXPECT_TRUE(text.starts_with(FFMPEG_VERSION " libavutil ")) << text;
    size_t pos = 0;
    for (auto const* lib : {"libavutil", "libavcodec", "libavformat", "libavdevice", "libavfilter", "libswscale",
                            "libswresample", "libpostproc"}) {
        auto at = text.find(std::string(" ") + lib + " ", pos);
        ASSERT_NE(at, std::string::npos) << lib;
        // The next search starts past this match, so a library named out of order is not found.
        pos = at + 1;
    }
    EXPECT_NE(text.find(" (" + std::to_string(LIBAVUTIL_VERSION_INT) + ")"), std::string::npos);
}

TEST(FFmpegListings, CodecsFiltersAndBuildConfiguration) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ff::show_codecs(), 0);
    auto codecs = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(codecs.starts_with("Codecs:\n D..... = Decoding supported\n")) << codecs.substr(0, 80);
    EXPECT_THAT(codecs, ::testing::HasSubstr("\n DEAIL. aac "));
    EXPECT_THAT(codecs, ::testing::Not(::testing::HasSubstr("_deprecated")));

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ff::show_filters(), 0);
    auto filters = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(filters.starts_with("Filters:\n  T.. = Timeline support\n")) << filters.substr(0, 80);
    // The flags are matched loosely, since they depend on how FFmpeg was built; the name and the
    // video-to-video shape are fixed.
    EXPECT_THAT(filters, ::testing::ContainsRegex("\n [.T][.S][.C] scale +V->V "));

    ::testing::internal::CaptureStdout();
    ff::show_buildconf();
    auto conf = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(conf.starts_with("ffmpeg " FFMPEG_VERSION " libavutil ")) << conf.substr(0, 80);
    EXPECT_THAT(conf, ::testing::HasSubstr("\n  configuration: "));
}

TEST(FFmpegListings, StreamInfoOfAMissingInput) {
    char name[] = "/no/such/input.ts";
    char* argv[] = {name, nullptr};
    ::testing::internal::CaptureStderr();
    ff::dump_stream_info(1, argv);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not open input file '/no/such/input.ts'");
}
