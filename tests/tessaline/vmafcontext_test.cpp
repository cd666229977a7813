#include "tessaline/vmafcontext.hpp"

#include <boost/property_tree/json_parser.hpp>

#include "metrics_helpers.hpp"

using namespace tessaline_test;

namespace {

using boost::property_tree::ptree;
using tl::VMAFContext;

struct Call {
    std::string fmt, model, log_path, log_fmt, pool;
    int width = 0, height = 0;
    std::vector<int> flags;
    int n_thread = 0, n_subsample = 0;
    std::vector<float> first_ref, first_dist;
    int frames = 0;
};

// Stands in for libvmaf: records its arguments and reads every frame through the
// callback, as the library does.
tl::ComputeVmaf recording(Call& call, double score, int rc) {
    return [&call, score, rc](double* out, char* fmt, int w, int h, tl::VmafReadFrame read, void* ud, char* model,
                              char* log_path, char* log_fmt, int clip, int avx, int transform, int phone, int psnr,
                              int ssim, int ms_ssim, char* pool, int n_thread, int n_subsample, int ci) {
        call = {fmt,      model,       log_path, log_fmt,
                pool,     w,           h,        {clip, avx, transform, phone, psnr, ssim, ms_ssim, ci},
                n_thread, n_subsample, {},       {},
                0};
        int const stride = w * 4 + 6;  // not a multiple of 4: rows are 4-byte aligned below it
        std::vector<float> ref(static_cast<size_t>(stride) * h), dist(ref.size()), tmp(ref.size());
        while (read(ref.data(), dist.data(), tmp.data(), stride, ud) == 0) {
            if (!call.frames++) {
                call.first_ref.assign(ref.begin(), ref.begin() + stride / 4 + 1);
                call.first_dist.assign(dist.begin(), dist.begin() + stride / 4 + 1);
            }
        }
        *out = score;
        return rc;
    };
}

ptree options(std::initializer_list<std::pair<char const*, char const*>> kv) {
    ptree t;
    for (auto const& [k, v] : kv)
        t.put(k, v);
    return t;
}

void fill_pairs(VMAFContext& engine) {
    auto stream = make_picture_stream(make_channel(), "");
    for (int64_t key : {3, 1, 2}) {
        auto& pair = engine.frames_queue()[key];
        pair.set_reference_frame(make_picture_packet(stream, static_cast<int>(key), moving_picture).get());
        if (key != 2)
            pair.set_compressed_frame(make_frame(static_cast<int>(key), [](int, int, int, int) { return 7; }));
    }
}

TEST(VMAFContext, PassesOptionsAndCompletePairsInKeyOrder) {
    Call call;
    VMAFContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h,
                       options({{"model_path", "/models/m.json"},
                                {"psnr", ""},
                                {"ssim", "YES"},
                                {"ms_ssim", "2"},
                                {"phone_model", "On"},
                                {"n_thread", "4"},
                                {"n_subsample", "x"},
                                {"pool", "harmonic_mean"}}),
                       recording(call, 93.4567, 0));
    fill_pairs(engine);
    engine.process();
    EXPECT_EQ(call.fmt, "yuv420p");
    EXPECT_EQ(call.model, "/models/m.json");
    EXPECT_EQ(call.log_path, "");
    EXPECT_EQ(call.pool, "harmonic_mean");
    EXPECT_EQ(call.width, pic_w);
    EXPECT_EQ(call.flags, (std::vector<int>{0, 0, 0, 1, 1, 1, 0, 0}));
    EXPECT_EQ(call.n_thread, 4);
    EXPECT_EQ(call.n_subsample, 1);
    EXPECT_EQ(call.frames, 2);  // key 2 has no decoded picture
    // The first pair handed out is key 1: row 0 then row 1 at the aligned stride.
    EXPECT_EQ(call.first_ref[1], moving_picture(1, 0, 1, 0));
    EXPECT_EQ(call.first_ref.back(), moving_picture(1, 0, 0, 1));
    EXPECT_EQ(call.first_dist[0], 7.0f);
    std::istringstream in(engine.get_report());
    ptree report;
    boost::property_tree::read_json(in, report);
    EXPECT_EQ(report.get<std::string>("vmaf.score"), "93.46%");
}

TEST(VMAFContext, DefaultsAndWholeScores) {
    Call call;
    VMAFContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h, {}, recording(call, 100, 0));
    engine.process();
    EXPECT_EQ(call.model, "/opt/Flowassembler/share/model/vmaf_v0.6.1.json");
    EXPECT_EQ(call.pool, "mean");
    EXPECT_EQ(call.flags, (std::vector<int>(8, 0)));
    EXPECT_NE(engine.get_report().find("\"score\": \"100%\""), std::string::npos) << engine.get_report();
}

TEST(VMAFContext, FailedComputationIsReportedAsAnError) {
    Call call;
    VMAFContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h, {}, recording(call, 0, -1));
    fill_pairs(engine);
    engine.process();
    auto const report = engine.get_report();
    EXPECT_EQ(report.find("score"), std::string::npos) << report;
    EXPECT_NE(report.find("compute_vmaf failed with code -1"), std::string::npos) << report;
}

TEST(VMAFContext, RefusedWithoutTheLibraryAndForOtherFormats) {
    Call call;
    EXPECT_THROW(VMAFContext(AV_PIX_FMT_NV12, pic_w, pic_h, {}, recording(call, 0, 0)), std::runtime_error);
    if (!VMAFContext::available()) {
        EXPECT_THROW(VMAFContext(AV_PIX_FMT_YUV420P, pic_w, pic_h, {}), std::runtime_error);
    }
}

TEST(VMAFContext, FlagWords) {
    struct Case {
        char const* value;
        bool expected;
    };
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
