/*
 * Checks what the VMAFContext engine asks of the VMAF library and what it reports, with a
 * recording library put in its place. The engine gets a maker; each library the maker builds
 * writes its calls and their arguments into a Calls object owned by the test, then answers with a
 * fixed score or fails at a chosen call. A test fills the engine's queue with pairs of pictures,
 * runs process, and compares the record and the JSON report. The painted patterns depend on key,
 * plane and position, so a wrong pair, plane or row shows up as different bytes.
 */
#include "tessaline/vmafcontext.hpp"

#include <boost/property_tree/json_parser.hpp>

#include "metrics_helpers.hpp"

using namespace tessaline_test;

namespace {

using boost::property_tree::ptree;
using tl::VMAFContext;
using tl::VmafLibrary;

// What the engine asked of the library, call by call.
struct Calls {
    // Owned by the test and filled through a reference, so it can still be read when the library
    // objects that wrote it are gone.
    std::vector<std::string> order;
    VmafLibrary::Settings settings;
    int width = 0, height = 0;
    std::vector<unsigned> indices;
    // Every sample of every plane of each pair handed over: reference, then distorted.
    std::vector<std::vector<uint8_t>> references, distorted;
    // This and log_format start at values that no test expects, so an expectation cannot be met by
    // a call that was never made.
    VmafLibrary::Pool pool = VmafLibrary::Pool::min;
    unsigned count = 0;
    std::string log_path;
    VmafLibrary::LogFormat log_format = VmafLibrary::LogFormat::sub;
    // Counts library objects made, while closed counts those destroyed; equal numbers mean that
    // none is left open.
    int libraries = 0;
    int closed = 0;
};

// Stands in for libvmaf: records the calls and reads each picture whole, as the library
// copies it. failing names a call that fails with code -22.
class Recording : public VmafLibrary {
public:
    Recording(Calls& calls, double score, std::string failing) : _calls(calls), _score(score), _failing(failing) {
        ++calls.libraries;
    }
    ~Recording() override { ++_calls.closed; }

    void open(Settings const& settings, int width, int height) override {
        // The call is noted before its arguments are stored. When it is the failing one, its name
        // is in order but settings, width and height keep their old values.
        call("vmaf_init");
        _calls.settings = settings;
        _calls.width = width;
        _calls.height = height;
    }
    void read(Picture const& reference, Picture const& distorted, unsigned index) override {
        call("vmaf_read_pictures");
        _calls.indices.push_back(index);
        // The samples are copied out during the call, so the record does not depend on how long
        // the picture's memory lives. The plane sizes come from open, which must have been called
        // before.
        _calls.references.push_back(samples(reference));
        _calls.distorted.push_back(samples(distorted));
    }
    double score(Pool pool, unsigned count) override {
        call("vmaf_score_pooled");
        _calls.pool = pool;
        _calls.count = count;
        return _score;
    }
    void write_log(std::string const& path, LogFormat format) override {
        call("vmaf_write_output");
        _calls.log_path = path;
        _calls.log_format = format;
    }

private:
    // The name goes into order before the throw, so a failing call is the last one recorded if the
    // engine asks nothing more after it.
    void call(char const* name) {
        _calls.order.push_back(name);
        if (_failing == name)
            throw Error(name, -22);
    }
    std::vector<uint8_t> samples(Picture const& p) const {
        std::vector<uint8_t> out;
        for (int plane = 0; plane < 3; ++plane) {
            // The chroma planes of 4:2:0 are half as wide and high, rounded up: a width of 5 gives
            // 3. Rows are found by linesize but only w bytes of each are taken, so padding never
            // gets into the comparison.
            int const w = plane ? (_calls.width + 1) / 2 : _calls.width;
            int const h = plane ? (_calls.height + 1) / 2 : _calls.height;
            for (int y = 0; y < h; ++y)
                out.insert(out.end(), p.data[plane] + y * p.linesize[plane], p.data[plane] + y * p.linesize[plane] + w);
        }
        return out;
    }

    // A reference, so the Calls object must outlive each library made for it.
    Calls& _calls;
    double _score;
    std::string _failing;
};

// Each call of the maker builds a new Recording, which is how a second computation shows up as a
// second library. The record is captured by reference, the score and the failing name by value.
// The default score has four decimals so that the rounding in the report can be seen.
tl::VmafLibraryMaker recording(Calls& calls, double score = 93.4567, std::string failing = "") {
    return [&calls, score, failing] { return std::make_unique<Recording>(calls, score, failing); };
}

ptree options(std::initializer_list<std::pair<char const*, char const*>> kv) {
    ptree t;
    for (auto const& [k, v] : kv)
        t.put(k, v);
    return t;
}

// The samples differ from the reference by 2, 3 and 4 in planes 0, 1 and 2, wrapping at 256.
// Swapped pictures or planes therefore cannot pass for the right ones.
uint8_t distorted_picture(int n, int p, int x, int y) {
    return static_cast<uint8_t>(moving_picture(n, p, x, y) + 2 + p);
}

// Keys 3, 1 and 2; key 2 has no decoded picture, so it is not complete.
void fill_pairs(VMAFContext& engine) {
    auto stream = make_picture_stream(make_channel(), "");
    // The keys are filled in out of order so that the engine has to bring them into key order
    // itself. The key is also the picture number given to the painter, so the bytes tell which key
    // they came from.
    for (int64_t key : {3, 1, 2}) {
        auto& pair = engine.frames_queue()[key];
        pair.set_reference_frame(make_picture_packet(stream, static_cast<int>(key), moving_picture).get());
        if (key != 2)
            pair.set_compressed_frame(make_frame(static_cast<int>(key), distorted_picture));
    }
}

// Every plane of a picture painted by paint, rows packed.
std::vector<uint8_t> painted(int n, Painter const& paint) {
    std::vector<uint8_t> out;
    // Chroma sizes are rounded down here but up in Recording::samples, so the two agree only while
    // pic_w and pic_h are even.
    for (int p = 0; p < 3; ++p)
        for (int y = 0; y < (p ? pic_h / 2 : pic_h); ++y)
            for (int x = 0; x < (p ? pic_w / 2 : pic_w); ++x)
                out.push_back(paint(n, p, x, y));
    return out;
}

ptree report_of(VMAFContext const& engine) {
    std::istringstream in(engine.get_report());
    ptree report;
    // read_json throws on malformed text, so every test that reads the report this way also checks
    // that it is valid JSON.
    boost::property_tree::read_json(in, report);
    return report;
}

// The library is opened, given each complete pair whole, in key order and numbered from
// 0, then asked for the pooled score and the log, and closed.
TEST(VMAFContext, HandsCompletePairsInKeyOrderAndPoolsTheirScore) {
    Calls calls;
    // The flags are spelled differently on purpose: an empty value, YES and On switch a flag on,
    // while 2 does not. n_subsample is no number and has to come out as 1. disable_avx arrives as
    // no_simd and phone_model as enable_transform.
    VMAFContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h,
                       options({{"model_path", "/models/m.json"},
                                {"log_path", "/tmp/vmaf.json"},
                                {"log_fmt", "json"},
                                {"psnr", ""},
                                {"ssim", "YES"},
                                {"ms_ssim", "2"},
                                {"phone_model", "On"},
                                {"disable_avx", "1"},
                                {"n_thread", "4"},
                                {"n_subsample", "x"},
                                {"pool", "harmonic_mean"}}),
                       recording(calls));
    fill_pairs(engine);
    engine.process();
    EXPECT_EQ(calls.order, (std::vector<std::string>{"vmaf_init", "vmaf_read_pictures", "vmaf_read_pictures",
                                                     "vmaf_score_pooled", "vmaf_write_output"}));
    EXPECT_EQ(calls.libraries, 1);
    EXPECT_EQ(calls.closed, 1);
    EXPECT_EQ(calls.width, pic_w);
    EXPECT_EQ(calls.height, pic_h);
    EXPECT_EQ(calls.settings.model, "/models/m.json");
    EXPECT_EQ(calls.settings.threads, 4u);
    EXPECT_EQ(calls.settings.subsample, 1u);
    EXPECT_TRUE(calls.settings.no_simd);
    EXPECT_FALSE(calls.settings.disable_clip);
    EXPECT_TRUE(calls.settings.enable_transform);
    EXPECT_TRUE(calls.settings.psnr);
    EXPECT_TRUE(calls.settings.ssim);
    EXPECT_FALSE(calls.settings.ms_ssim);
    // The index counts the pairs handed over and is not the key: keys 1 and 3 become 0 and 1, and
    // the incomplete key 2 leaves no gap.
    EXPECT_EQ(calls.indices, (std::vector<unsigned>{0, 1}));
    ASSERT_EQ(calls.references.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        int const key = i == 0 ? 1 : 3;
        EXPECT_EQ(calls.references[i], painted(key, moving_picture)) << "pair " << i;
        EXPECT_EQ(calls.distorted[i], painted(key, distorted_picture)) << "pair " << i;
    }
    EXPECT_EQ(calls.pool, VmafLibrary::Pool::harmonic_mean);
    // The pooled score is asked for over the two pairs that were read, not over the three keys in
    // the queue.
    EXPECT_EQ(calls.count, 2u);
    EXPECT_EQ(calls.log_path, "/tmp/vmaf.json");
    EXPECT_EQ(calls.log_format, VmafLibrary::LogFormat::json);
    // 93.4567 is rounded to two digits after the point.
    EXPECT_EQ(report_of(engine).get<std::string>("vmaf.score"), "93.46%");
}

// Without options: the default model file, the mean, no log; a whole score has no digits
// after the point. Each computation opens the library anew.
TEST(VMAFContext, DefaultsAndWholeScores) {
    Calls calls;
    VMAFContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h, {}, recording(calls, 100));
    fill_pairs(engine);
    engine.process();
    EXPECT_EQ(calls.settings.model, "/opt/Flowassembler/share/model/vmaf_v0.6.1.json");
    EXPECT_EQ(calls.settings.threads, 0u);
    EXPECT_EQ(calls.settings.subsample, 1u);
    EXPECT_FALSE(calls.settings.no_simd || calls.settings.disable_clip || calls.settings.enable_transform ||
                 calls.settings.psnr || calls.settings.ssim || calls.settings.ms_ssim);
    EXPECT_EQ(calls.pool, VmafLibrary::Pool::mean);
    EXPECT_EQ(std::count(calls.order.begin(), calls.order.end(), "vmaf_write_output"), 0);
    // The text itself is searched, so the quotes and the percent sign around the whole number
    // count too.
    EXPECT_NE(engine.get_report().find("\"score\": \"100%\""), std::string::npos) << engine.get_report();
    engine.process();
    EXPECT_EQ(calls.libraries, 2);
    EXPECT_EQ(calls.closed, 2);
}

// A failed call is no score: the report names the call and its code, and the library is
// closed all the same.
TEST(VMAFContext, AFailedCallIsReportedAsAnError) {
    for (char const* failing : {"vmaf_init", "vmaf_read_pictures", "vmaf_score_pooled", "vmaf_write_output"}) {
        SCOPED_TRACE(failing);
        Calls calls;
        // A log path is needed for the last case, because without one vmaf_write_output is not
        // called at all.
        VMAFContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h, options({{"log_path", "/tmp/vmaf.xml"}}),
                           recording(calls, 50, failing));
        fill_pairs(engine);
        engine.process();
        auto const report = report_of(engine);
        // This holds for vmaf_write_output as well: a score that was already computed is not
        // reported when the log cannot be written.
        EXPECT_FALSE(report.get_optional<std::string>("vmaf.score")) << engine.get_report();
        EXPECT_EQ(report.get<std::string>("vmaf.error"), std::string(failing) + " failed with code -22");
        // Nothing more is asked of the library once a call has failed.
        EXPECT_EQ(calls.order.back(), failing);
        EXPECT_EQ(calls.closed, 1);
    }
}

// Pairs too small for the engine's size, and a queue without a complete pair, are no
// pictures to score.
TEST(VMAFContext, NothingCompleteToScoreIsAnError) {
    Calls calls;
    // The engine expects two columns more than the pictures have, so the complete pairs of keys 1
    // and 3 are passed over as well. process does not throw for this; the error stands in the
    // report.
    VMAFContext engine(AV_PIX_FMT_YUV420P, pic_w + 2, pic_h, {}, recording(calls));
    fill_pairs(engine);
    engine.process();
    EXPECT_TRUE(calls.indices.empty());
    EXPECT_EQ(report_of(engine).get<std::string>("vmaf.error"), "no complete pair of pictures to score");
}

TEST(VMAFContext, RefusedWithoutTheLibraryForOtherFormatsAndUnknownChoices) {
    Calls calls;
    EXPECT_THROW(VMAFContext(AV_PIX_FMT_NV12, pic_w, pic_h, {}, recording(calls)), std::runtime_error);
    // Without a maker the engine turns to the real library, so these refusals can be expected only
    // where that is not available.
    if (!VMAFContext::available()) {
        EXPECT_THROW(VMAFContext(AV_PIX_FMT_YUV420P, pic_w, pic_h, {}), std::runtime_error);
        EXPECT_THROW(tl::open_libvmaf(), std::runtime_error);
    }
    struct Case {
        char const* key;
        char const* value;
        char const* error;
    };
    for (auto const& c : std::vector<Case>{
             {"pool", "median", "VMAF pool method \"median\" is not one of min, max, mean, harmonic_mean"},
             {"log_fmt", "yaml", "VMAF log format \"yaml\" is not one of xml, json, csv, sub"}}) {
        try {
            // The choices are checked by the constructor, so a wrong word is refused before any
            // picture is queued. The message quotes the word and lists the accepted ones.
            VMAFContext(AV_PIX_FMT_YUV420P, pic_w, pic_h, options({{c.key, c.value}}), recording(calls));
            ADD_FAILURE() << c.value << " accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(VMAFContext, FlagWords) {
    struct Case {
        char const* value;
        bool expected;
    };
    // The fallback passed is false, so each true comes from the word itself. A key that is present
    // with an empty value counts as set, whereas a missing key gives the fallback, as the last
    // line checks.
    for (auto const& c : std::vector<Case>{{"", true},
                                           {"YES", true},
                                           {"ON", true},
                                           {"Enabled", true},
                                           {"1", true},
                                           {"true", true},
                                           {"2", false},
                                           {"no", false},
                                           {"false", false}})
        EXPECT_EQ(tl::get_param_or_flag(options({{"f", c.value}}), "f", false), c.expected) << c.value;
    EXPECT_FALSE(tl::get_param_or_flag(ptree(), "f", false));
}

}  // namespace
