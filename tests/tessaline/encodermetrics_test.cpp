/*
 * Checks the filter that compares the raw pictures given to an encoder with the coded ones that
 * come out and reports the quality as JSON. measure() announces both streams, starts collecting,
 * feeds raw and coded packets alternately and reads the report once collecting has stopped by
 * itself. The other tests cover empty reports, refused settings and the HTTP commands that start a
 * measurement and fetch its report.
 */
#include "tessaline/encodermetrics.hpp"

#include <boost/property_tree/json_parser.hpp>

#include "metrics_helpers.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/vmafcontext.hpp"

using namespace tessaline_test;

namespace {

using tl::EncoderMetrics;

// Runs one measurement over pictures that go raw into the named encoder and come out
// coded, fed as the filter would see them, and returns the report.
std::string measure(char const* encoder, int num_frames) {
    FilterHarness<EncoderMetrics> h("psnr", 60, num_frames, boost::property_tree::ptree());
    auto channel = make_channel();
    auto raw = make_picture_stream(channel, "", "raw");
    PictureEncoder enc(encoder, channel);
    h.feed(raw);
    h.feed(enc.stream);
    // Collecting starts after both streams are known and before the first picture. num_frames has
    // to be small enough for the ten pictures fed below, or collecting would not end.
    h.filter->start_collecting();
    auto const packets = enc.encode(10, moving_picture);
    for (int n = 0; n < 10; ++n) {
        h.feed(make_picture_packet(raw, n, moving_picture));
        // The encoder may return fewer packets than it was given pictures, so the index is
        // checked.
        if (n < static_cast<int>(packets.size()))
            h.feed(packets[n]);
    }
    // The last packet being fed does not mean that it has been compared, so the report waits for
    // the end of collecting.
    EXPECT_TRUE(eventually([&] { return !h.filter->collecting(); }));
    return h.filter->report();
}

boost::property_tree::ptree parse(std::string const& text) {
    std::istringstream in(text);
    boost::property_tree::ptree t;
    boost::property_tree::read_json(in, t);
    return t;
}

TEST(EncoderMetrics, LosslessEncodeIsInfinite) {
    auto const t = parse(measure("ffv1", 5));
    // Without loss the squared error is 0 and PSNR has no finite value. JSON has no number for
    // infinity, so the report carries text.
    EXPECT_EQ(t.get<std::string>("psnr.avg"), "inf");
    EXPECT_EQ(t.get<std::string>("psnr.min"), "inf");
}

TEST(EncoderMetrics, LossyEncodeIsInAPlausibleRange) {
    auto const t = parse(measure("mpeg2video", 6));
    auto const avg = t.get<double>("psnr.avg");
    EXPECT_GT(avg, 15.0);
    EXPECT_LT(avg, 70.0);
    EXPECT_LE(t.get<double>("psnr.min"), avg);
    EXPECT_GE(t.get<double>("psnr.max"), avg);
}

TEST(EncoderMetrics, ReportBeforeAnyStreamAndTheInitialReport) {
    FilterHarness<EncoderMetrics> h("psnr", 60, 25, boost::property_tree::ptree());
    EXPECT_EQ(h.filter->report(), "{}");
    h.filter->handler(make_picture_stream(make_channel(), "").get());
    EXPECT_EQ(h.filter->report(), "{}");
}

TEST(EncoderMetrics, UnknownMetricAndMissingVmafAreRefused) {
    EXPECT_THROW(EncoderMetrics("ssim", 60, 25, {}), std::runtime_error);
    // The refusal is expected only where VMAF is absent, so the check depends on what is available
    // at run time.
    if (!tl::VMAFContext::available()) {
        EXPECT_THROW(EncoderMetrics("vmaf", 60, 25, {}), std::runtime_error);
    }
}

TEST(EncoderMetrics, HttpCommandsAndTheirRefusals) {
    FilterHarness<EncoderMetrics> h("psnr", 60, 1, boost::property_tree::ptree());
    HttpProbe probe([&](auto const& server) { h.filter->on_http(server); });
    auto const first = probe.request("GET", "/module/m/prepare_report");
    EXPECT_NE(first.find("HTTP/1.1 200 OK"), std::string::npos) << first;
    // No stream was fed, so the measurement is still running and the report fetched next is an
    // empty object.
    EXPECT_TRUE(h.filter->collecting());
    auto const report = probe.request("GET", "/module/m/get_report");
    EXPECT_NE(report.find("Content-Type: application/json"), std::string::npos) << report;
    EXPECT_NE(report.find("\r\n\r\n{}"), std::string::npos) << report;
    // Another method or a longer path than the exact one gets 404, even though a plain GET has
    // just succeeded.
    for (auto const& [method, target] : std::vector<std::pair<char const*, char const*>>{
             {"HEAD", "/module/m/get_report"}, {"POST", "/module/m/get_report"}, {"GET", "/module/m/get_report/x"}})
        EXPECT_NE(probe.request(method, target).find("404"), std::string::npos) << method << " " << target;
}

}  // namespace

namespace {

TEST(EncoderMetricsFactory, KeysAreReadStrictly) {
    for (auto const& [key, value, ok] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"num_frames", "10", true},
                                                                 {"num_frames", "0", false},
                                                                 {"num_frames", "ten", false},
                                                                 {"sampling_period_s", "-1", false},
                                                                 {"metric", "psnr", true}}) {
        // A fresh tree holds one key per case, so a BadKey can only come from that key. A count of
        // 0, a word instead of a number and a negative period are refused.
        boost::property_tree::ptree params;
        params.put(key, value);
        tl::flowassembler::FactoryContext ctx;
        ctx.params = &params;
        if (ok)
            EXPECT_TRUE(tl::flowassembler::create_EncoderMetrics(ctx)) << key << value;
        else
            EXPECT_THROW(tl::flowassembler::create_EncoderMetrics(ctx), tl::flowassembler::BadKey) << key << value;
    }
}

}  // namespace
