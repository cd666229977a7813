/*
 * Checks the PSNR engine on pictures whose error is known in advance. A pair, kept in the engine's
 * queue under a key, holds a reference packet and a decoded frame; process compares the queued
 * pairs and get_report gives the outcome as JSON. Samples of one pair all differ by the same
 * delta, so its mean squared error is simply delta squared.
 */
#include "tessaline/psnrcontext.hpp"

#include <cmath>

#include <boost/property_tree/json_parser.hpp>

#include "metrics_helpers.hpp"

using namespace tessaline_test;

namespace {

using tl::PSNRContext;

// 100 leaves room for the deltas used here, so no sum leaves the range of a byte.
uint8_t flat(int, int, int, int) {
    return 100;
}

// Adds a pair whose decoded picture differs from the reference by delta in every sample.
void add_pair(PSNRContext& engine, int64_t key, int delta, bool complete = true) {
    auto stream = make_picture_stream(make_channel(), "");
    auto& pair = engine.frames_queue()[key];
    pair.set_reference_frame(make_picture_packet(stream, 0, flat).get());
    if (complete)
        pair.set_compressed_frame(
            make_frame(0, [delta](int, int, int, int) { return static_cast<uint8_t>(100 + delta); }));
}

boost::property_tree::ptree report_of(PSNRContext const& engine) {
    std::istringstream in(engine.get_report());
    boost::property_tree::ptree t;
    boost::property_tree::read_json(in, t);
    return t;
}

TEST(PSNRContext, NothingComputedKeepsTheInitialReport) {
    PSNRContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h);
    add_pair(engine, 1, 2, false);
    engine.process();
    EXPECT_EQ(engine.get_report(), "{}");
    EXPECT_EQ(engine.get_number_of_pairs(), 0u);
}

TEST(PSNRContext, IdenticalPicturesAreInfinite) {
    PSNRContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h);
    add_pair(engine, 1, 0);
    add_pair(engine, 2, 0);
    engine.process();
    auto const t = report_of(engine);
    // The error is 0, for which there is no finite decibel value, so the report holds the text
    // inf.
    for (auto key : {"psnr.avg", "psnr.min", "psnr.max"})
        EXPECT_EQ(t.get<std::string>(key), "inf") << key;
    EXPECT_NE(t.get<std::string>("created"), "0");
}

TEST(PSNRContext, AverageWorstAndBestFrameSkippingIncompletePairs) {
    PSNRContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h);
    add_pair(engine, 1, 2);
    add_pair(engine, 2, 9, false);
    add_pair(engine, 3, 4);
    engine.process();
    auto const t = report_of(engine);
    // 65025 is 255 squared. Deltas 2 and 4 give errors of 4 and 16, and the average is taken over
    // errors, (4 + 16) / 2 = 10, not over decibels. The pair with delta 9 has no decoded picture
    // and doesn't count.
    EXPECT_NEAR(t.get<double>("psnr.avg"), 10 * std::log10(65025.0 / 10), 1e-9);
    // The lowest PSNR belongs to the largest error, so min goes with 16 and max with 4.
    EXPECT_NEAR(t.get<double>("psnr.min"), 10 * std::log10(65025.0 / 16), 1e-9);
    EXPECT_NEAR(t.get<double>("psnr.max"), 10 * std::log10(65025.0 / 4), 1e-9);
}

TEST(PSNRContext, RefusesOtherPictureFormats) {
    EXPECT_THROW(PSNRContext(AV_PIX_FMT_YUV422P, pic_w, pic_h), std::runtime_error);
}

TEST(PSNRContext, RefusesCodedAndShortReferences) {
    PSNRContext engine(AV_PIX_FMT_YUV420P, pic_w, pic_h);
    auto coded = make_picture_stream(make_channel(), "h264");
    EXPECT_THROW(engine.frames_queue()[0].set_reference_frame(make_packet(coded, 0, 100).get()), std::runtime_error);
    auto raw = make_picture_stream(make_channel(), "");
    EXPECT_THROW(engine.frames_queue()[0].set_reference_frame(make_packet(raw, 0, 100).get()), std::runtime_error);
}

TEST(PSNRContext, SmallerDecodedPictureIsNotCompared) {
    // The engine is set up for twice the width of the frames add_pair makes.
    PSNRContext engine(AV_PIX_FMT_YUV420P, pic_w * 2, pic_h);
    add_pair(engine, 1, 0);
    engine.process();
    EXPECT_EQ(engine.get_report(), "{}");
}

}  // namespace
