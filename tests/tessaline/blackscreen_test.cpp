/*
 * Checks the plug that makes black pictures and silence from stream descriptions alone. The tests
 * announce formats by name, ask for frames or samples under that name and compare the returned
 * block by content or size. The plug keeps one format per name, and the first announcement wins. A
 * name without a usable format yields an empty block instead of an error.
 */
#include "tessaline/blackscreen.hpp"

#include <limits>

#include "plug_helpers.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

using namespace tessaline_test;

namespace {

TEST(BlackScreen, PicturesAreBlackInTheAnnouncedFormat) {
    struct Case {
        AVPixelFormat fmt;
        size_t luma;  // bytes of the first plane
        int luma_value;
        int rest_value;  // every byte after the first plane
    } const cases[] = {
        {AV_PIX_FMT_YUV420P, 64 * 36, 16, 128},
        {AV_PIX_FMT_NV12, 64 * 36, 16, 128},
        {AV_PIX_FMT_RGB24, 64 * 36 * 3, 0, 0},
    };
    for (auto const& c : cases) {
        tl::BlackScreen plug;
        plug.set_video_format(video_format("v", c.fmt, 64, 36).get());
        Owned const picture(plug.get_video_frame("v"));
        // Alignment 1 means no row padding, so 64x36 in YUV420P is 2304 + 2 * 576 = 3456 bytes.
        ASSERT_EQ(picture.size, static_cast<uint64_t>(av_image_get_buffer_size(c.fmt, 64, 36, 1))) << c.fmt;
        auto const bytes = picture.bytes();
        EXPECT_EQ(bytes.substr(0, c.luma), std::string(c.luma, static_cast<char>(c.luma_value))) << c.fmt;
        EXPECT_EQ(bytes.substr(c.luma), std::string(bytes.size() - c.luma, static_cast<char>(c.rest_value))) << c.fmt;
    }
}

TEST(BlackScreen, TheFirstAnnouncementOfANameStaysInForce) {
    tl::BlackScreen plug;
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 1280, 720).get());
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 640, 360).get());
    // 1280 * 720 * 3 / 2 = 1382400; had the second announcement won, the size would be 345600.
    EXPECT_EQ(Owned(plug.get_video_frame("v")).size, 1382400u);
}

TEST(BlackScreen, EveryRequestGetsABlockOfItsOwn) {
    tl::BlackScreen plug;
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 32, 16).get());
    Owned const kept(plug.get_video_frame("v"));
    std::string const copy = kept.bytes();
    {
        Owned const other(plug.get_video_frame("v"));
        // Compared while both blocks are alive, since a freed address could be handed out again.
        EXPECT_NE(other.data, kept.data);
        EXPECT_EQ(other.bytes(), copy);
    }
    EXPECT_EQ(kept.bytes(), copy);
}

TEST(BlackScreen, AudioIsSilenceOfTheRequestedLength) {
    tl::BlackScreen plug;
    plug.set_audio_format(audio_format("packed", "stereo", AV_SAMPLE_FMT_S16).get());
    plug.set_audio_format(audio_format("planar", "5.1", AV_SAMPLE_FMT_FLTP).get());
    Owned const packed(plug.get_audio_samples("packed", 1024));
    EXPECT_EQ(packed.bytes(), std::string(4096, '\0'));
    Owned const planar(plug.get_audio_samples("planar", 100));
    // Planar samples come as one block: 6 channels of 100 floats of 4 bytes, 2400 bytes in all.
    EXPECT_EQ(planar.bytes(), std::string(6 * 100 * 4, '\0'));
}

TEST(BlackScreen, NeverEndsNorRunsDry) {
    tl::BlackScreen plug;
    plug.set_video_format(video_format("v", AV_PIX_FMT_YUV420P, 32, 16).get());
    plug.reset_input();
    EXPECT_FALSE(plug.eof());
    for (char const* name : {"v", "never announced"}) {
        // The largest size_t stands for an endless supply, reported even for a name that was never
        // announced.
        EXPECT_EQ(plug.video_frame_queue(name), std::numeric_limits<size_t>::max());
        EXPECT_EQ(plug.audio_frame_queue(name), std::numeric_limits<size_t>::max());
    }
    EXPECT_EQ(Owned(plug.get_video_frame("v")).size, 32u * 16 * 3 / 2);
}

TEST(BlackScreen, NamesNeverAnnouncedAndFormatsWithoutPicturesGetNothing) {
    tl::BlackScreen plug;
    // CUDA frames live in device memory and have no byte layout to fill; a width of zero leaves no
    // picture either.
    plug.set_video_format(video_format("cuda", AV_PIX_FMT_CUDA, 32, 16).get());
    plug.set_video_format(video_format("empty", AV_PIX_FMT_YUV420P, 0, 16).get());
    for (char const* name : {"cuda", "empty", "never announced"}) {
        Owned const picture(plug.get_video_frame(name));
        EXPECT_EQ(picture.data, nullptr) << name;
        EXPECT_EQ(picture.size, 0u) << name;
    }
    EXPECT_EQ(Owned(plug.get_audio_samples("never announced", 1024)).size, 0u);
    // A name asked for before its announcement is announced all the same.
    plug.set_video_format(video_format("never announced", AV_PIX_FMT_YUV420P, 32, 16).get());
    // The failed requests above must not register the name, or this announcement would come second
    // and be ignored.
    EXPECT_EQ(Owned(plug.get_video_frame("never announced")).size, 32u * 16 * 3 / 2);
}

}  // namespace
