/*
 * Joins a hardware decoder to a hardware encoder and checks that pictures travel between them as
 * surfaces instead of bytes. Coded packets go into the decoder, and the harness around the encoder
 * collects what comes out of the pair. A packet holds one lock on its surface and gives it back at
 * its end, which lets a limited set of surfaces serve a long stream. The codecs keep some pictures
 * until the input ends, so tests that send no end wait for fewer frames than they fed. The last
 * tests take the surface packet and the surface allocator by themselves.
 */
#include <cstdlib>

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "hw/hw_test_helpers.hpp"
#include "standin/control.hpp"
#include "tessaline/hw/generalallocator.hpp"
#include "tessaline/hw/hwopaquedecoder.hpp"
#include "tessaline/hw/hwopaqueencoder.hpp"
#include "tessaline/hw/vaapiallocator.hpp"

namespace {

using namespace tessaline_test;
using namespace tessaline_test::hw_helpers;
namespace details = zq::korvalis::tessaline::details;
namespace ts = TranscodingSample;

// An opaque decoder joined to an opaque encoder, as a job joins them.
class HWOpaque : public ::testing::Test {
protected:
    // The pipe hands the decoder's output to the encoder, so a test feeds only the decoder. The
    // options come from a static function because they are needed before any member exists.
    explicit HWOpaque(tl::HWOpaqueVideoEncoder::Options o = options()) : enc(std::string("h264"), o) {
        decoder->set_name("hdec");
        enc.filter->set_name("henc");
        tl::FilterPtr(decoder) | tl::FilterPtr(enc.filter);
    }
    ~HWOpaque() override { standin::reset(); }

    static tl::HWOpaqueVideoEncoder::Options options() {
        tl::HWOpaqueVideoEncoder::Options o;
        o.encode.gop_size = 25;
        return o;
    }

    boost::shared_ptr<tl::HWOpaqueVideoDecoder> decoder = boost::make_shared<tl::HWOpaqueVideoDecoder>();
    FilterHarness<tl::HWOpaqueVideoEncoder> enc;
    ScratchDir dir;
};

// Far more pictures than the decoder has surfaces: each surface comes back once its
// packet is encoded, and the frames decode to the pictures.
TEST_F(HWOpaque, SurfacesTravelWithoutCopiesAndComeBack) {
    // Without B pictures (-bf 0) the coded order is the display order, so frame i can be compared
    // with input packet i.
    auto const v = video_of(coded_video(dir, "64x48", 400, "-c:v libx264 -g 25 -bf 0"));
    for (auto const& p : v.packets)
        decoder->process(p);
    // What the codecs still hold at the end stays there.
    ASSERT_TRUE(eventually([&] { return of_type<cmd::MediaPacket>(enc.emitted.messages()).size() >= 390; }));
    auto const msgs = enc.emitted.messages();
    auto const ctx = of_type<details::HWOpaqueEncodeContext>(msgs);
    ASSERT_EQ(ctx.size(), 1u);
    EXPECT_EQ(ctx[0]->name(), "henc");
    EXPECT_EQ(ctx[0]->codec(), "h264");
    EXPECT_EQ(ctx[0]->width(), 64u);
    EXPECT_EQ(ctx[0]->tb(), v.stream->tb());
    auto const [extradata, size] = ctx[0]->extradata();
    ASSERT_GT(size, 8u);
    ASSERT_LT(size, 100u);
    EXPECT_EQ(std::string(extradata, 5), std::string("\0\0\0\1\x67", 5));
    EXPECT_NE(dynamic_cast<cmd::Channel const*>(msgs[0].get()), nullptr);

    auto const frames = of_type<cmd::MediaPacket>(msgs);
    std::vector<std::vector<uint8_t>> bytes;
    for (size_t i = 0; i < frames.size(); ++i) {
        // 25 is the gop_size set in options(), so key frames fall on 0, 25, 50 and so on.
        EXPECT_EQ(frames[i]->is_keyframe(), i % 25 == 0) << i;
        EXPECT_EQ(frames[i]->dts() + frames[i]->pts_offset(), v.packets[i]->dts() + v.packets[i]->pts_offset()) << i;
        bytes.push_back(bytes_of(*frames[i]));
    }
    EXPECT_EQ(ffmpeg_pictures(AV_CODEC_ID_H264, bytes, ctx[0]->extradata()).size(), frames.size());
}

// Mean absolute difference of two pictures of the same layout, over all their samples.
double difference(std::vector<uint8_t> const& a, std::vector<uint8_t> const& b) {
    double sum = 0;
    // The samples are widened to int before the subtraction, so a negative difference does not
    // wrap: 10 and 13 give 3.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        sum += std::abs(a[i] - b[i]);
    return a.empty() ? 0 : sum / static_cast<double>(a.size());
}

// At the end of the input the pair hands out what its codecs hold: each input picture
// comes out once and in its place, the last one included, and then the end of the
// output.
TEST_F(HWOpaque, TheEndOfTheInputBringsOutEveryPictureOnce) {
    // Two pictures a second: each differs clearly from its neighbours.
    auto const v = video_of(coded_video(dir, "128x96", 60, "-c:v libx264 -g 25 -bf 0", "2"));
    for (auto const& p : v.packets)
        decoder->process(p);
    // The end goes in at the decoder and has to travel through both filters; the one that comes
    // out names the encoder's description.
    decoder->process(new cmd::EndOfStream(v.stream.get()));
    ASSERT_TRUE(wait_for_type<cmd::EndOfStream>(enc.emitted));
    auto const msgs = enc.emitted.messages();
    auto const ctx = of_type<details::HWOpaqueEncodeContext>(msgs);
    ASSERT_EQ(ctx.size(), 1u);
    auto const ends = of_type<cmd::EndOfStream>(msgs);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]->stream().get(), ctx[0].get());
    auto const frames = of_type<cmd::MediaPacket>(msgs);
    // The exact number, unlike in the test above: after an end nothing may stay behind in the
    // codecs.
    ASSERT_EQ(frames.size(), v.packets.size());
    std::vector<std::vector<uint8_t>> out_bytes, in_bytes;
    for (auto const& f : frames)
        out_bytes.push_back(bytes_of(*f));
    for (auto const& p : v.packets)
        in_bytes.push_back(bytes_of(*p));
    // Both sides are decoded by FFmpeg, since the pictures were coded anew and the packets' bytes
    // cannot be compared directly.
    auto const out = ffmpeg_pictures(AV_CODEC_ID_H264, out_bytes, ctx[0]->extradata());
    auto const in = ffmpeg_pictures(AV_CODEC_ID_H264, in_bytes, v.stream->extradata());
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // Coding a second time changes the samples a little, so own need not be 0. It has to stay
        // below 4 and be smaller than the difference to the pictures before and after, which a
        // repeated, lost or shifted picture would break.
        double const own = difference(out[i], in[i]);
        EXPECT_LT(own, 4.0) << "picture " << i;
        if (i > 0) {
            EXPECT_LT(own, difference(out[i], in[i - 1])) << "picture " << i;
        }
        if (i + 1 < in.size()) {
            EXPECT_LT(own, difference(out[i], in[i + 1])) << "picture " << i;
        }
    }
}

// Options reach the encoder; deinterlacing puts video processing before it.
class HWOpaqueOptions : public HWOpaque {
protected:
    HWOpaqueOptions() : HWOpaque(with_options()) {}

    static tl::HWOpaqueVideoEncoder::Options with_options() {
        // The encoder options go through the same reader as a configuration, while deinterlacing
        // is a field beside them and is set directly.
        boost::property_tree::ptree tree;
        tree.put("b", "4000000");
        tree.put("TargetUsage", "speed");
        tree.put("g", "10");
        tl::HWOpaqueVideoEncoder::Options o;
        o.encode = details::HWEncodeOptions::read(zq::korvalis::tessaline::flowassembler::ModuleKeys(tree, "options"));
        o.deinterlacing = true;
        return o;
    }
};

TEST_F(HWOpaqueOptions, SetTheEncoder) {
    auto const v = video_of(coded_video(dir, "64x48", 60, "-c:v libx264 -g 10 -bf 0"));
    for (auto const& p : v.packets)
        decoder->process(p);
    // No end is sent, so up to ten of the 60 pictures may still be held by the codecs.
    ASSERT_TRUE(eventually([&] { return of_type<cmd::MediaPacket>(enc.emitted.messages()).size() >= 50; }));
    auto const msgs = enc.emitted.messages();
    auto const ctx = of_type<details::HWOpaqueEncodeContext>(msgs)[0];
    // 4000000 bit/s are 4000 kbit/s, and 4000 * 125 gives the 500000 bytes per second of the
    // description.
    EXPECT_EQ(ctx->InputParams.nBitRate, 4000u);
    EXPECT_EQ(ctx->bitrate(), 500000u);
    EXPECT_EQ(ctx->InputParams.nTargetUsage, MFX_TARGETUSAGE_BEST_SPEED);
    EXPECT_TRUE(ctx->InputParams.bEnableDeinterlacing);
    auto const frames = of_type<cmd::MediaPacket>(msgs);
    std::vector<std::vector<uint8_t>> bytes;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]->is_keyframe(), i % 10 == 0) << i;
        bytes.push_back(bytes_of(*frames[i]));
    }
    EXPECT_EQ(ffmpeg_pictures(AV_CODEC_ID_H264, bytes, ctx->extradata()).size(), frames.size());
}

TEST_F(HWOpaque, TheDecoderDescribesRawPicturesOfTheInput) {
    auto const v = video_of(coded_video(dir, "64x48", 10, "-c:v libx264 -g 5 -bf 0"));
    // This decoder is joined to no encoder; its own harness collects the description and the
    // surface packets.
    FilterHarness<tl::HWOpaqueVideoDecoder> alone;
    for (auto const& p : v.packets)
        alone.feed(p);
    ASSERT_TRUE(wait_for_type<details::HWOpaqueDecoderContext>(alone.emitted));
    auto const ctx = of_type<details::HWOpaqueDecoderContext>(alone.emitted.messages())[0];
    EXPECT_EQ(ctx->codec(), "");
    EXPECT_EQ(ctx->extradata().second, 0u);
    EXPECT_EQ(ctx->bitrate(), static_cast<uint32_t>(64 * 48 * 3 / 2 / 25.0 * 0.125));
    EXPECT_NE(ctx->getPipeline(), nullptr);
    ASSERT_TRUE(eventually([&] { return !of_type<cmd::MediaPacket>(alone.emitted.messages()).empty(); }));
    auto const p = of_type<cmd::MediaPacket>(alone.emitted.messages())[0];
    // The picture stays in its surface, so the packet has no bytes to show.
    EXPECT_EQ(p->data().second, 0u);
    EXPECT_TRUE(p->is_keyframe());
    EXPECT_EQ(p->pts_offset(), 0);
}

// A carried surface is locked once for its packet, whoever holds that packet.
TEST(HWMediaPacket, GivesItsLockBackWhenTheLastHolderLetsGo) {
    mfxFrameSurface1 surface{};
    // The count starts at 2 and is still 2 while one holder is left, so making the packet adds no
    // lock: it takes over one that the surface already has. When the last holder lets go, the
    // count falls to 1.
    surface.Data.Locked = 2;
    boost::intrusive_ptr<cmd::MediaPacket const> first(
        new ts::HWMediaPacketImpl(raw_video(16, 16), ts::ExtendedSurface{&surface, nullptr, {}}, 9, true, 0));
    auto second = first;
    EXPECT_EQ(first->data().first, nullptr);
    EXPECT_EQ(first->data().second, 0u);
    EXPECT_EQ(first->dts(), 9);
    first.reset();
    EXPECT_EQ(surface.Data.Locked, 2);
    second.reset();
    EXPECT_EQ(surface.Data.Locked, 1);
    // Without a surface there is no lock to give back, and the packet must still be made and
    // released without trouble.
    boost::intrusive_ptr<cmd::MediaPacket const> empty(
        new ts::HWMediaPacketImpl(raw_video(16, 16), ts::ExtendedSurface{}, 0, true, 0));
}

// Video-memory requests go to the VA-API allocator, the rest to process memory, and every
// id is routed back to its maker.
TEST(GeneralAllocator, RoutesByMemoryKind) {
    // The display is created before the allocator and therefore destroyed after it, so it outlasts
    // the allocator that was set up with it.
    auto display = CreateLibVA();
    vaapiAllocatorParams params;
    params.m_dpy = display->GetVADisplay();
    ts::GeneralAllocator alloc;
    ASSERT_EQ(alloc.Init(&params), MFX_ERR_NONE);
    auto video =
        frame_request(MFX_FOURCC_NV12, 64, 48, 2,
                      MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    auto system = frame_request(MFX_FOURCC_NV12, 64, 48, 2, MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_SYSTEM_MEMORY);
    mfxFrameAllocResponse vr{}, sr{};
    ASSERT_EQ(alloc.AllocFrames(&video, &vr), MFX_ERR_NONE);
    ASSERT_EQ(alloc.AllocFrames(&system, &sr), MFX_ERR_NONE);
    EXPECT_TRUE(alloc.isD3DMid(vr.mids[0]));
    EXPECT_FALSE(alloc.isD3DMid(sr.mids[0]));
    // An address that the allocator never gave out as an id does not count as video memory.
    EXPECT_FALSE(alloc.isD3DMid(&vr));
    mfxFrameData data{};
    EXPECT_EQ(alloc.LockFrame(sr.mids[1], &data), MFX_ERR_NONE);
    EXPECT_EQ(data.Pitch, 64);
    EXPECT_EQ(alloc.UnlockFrame(sr.mids[1], &data), MFX_ERR_NONE);
    mfxHDL handle = nullptr;
    EXPECT_EQ(alloc.GetFrameHDL(vr.mids[0], &handle), MFX_ERR_NONE);
    // A frame in process memory has no video handle, so the refusal shows that the call was routed
    // to the other allocator.
    EXPECT_EQ(alloc.GetFrameHDL(sr.mids[0], &handle), MFX_ERR_UNSUPPORTED);
    // Storing ids that are already known must not change their kind: those of vr remain video
    // memory although false is passed.
    alloc.StoreFrameMids(false, &vr);
    EXPECT_TRUE(alloc.isD3DMid(vr.mids[0]));
    EXPECT_EQ(alloc.FreeFrames(&vr), MFX_ERR_NONE);
    EXPECT_EQ(alloc.FreeFrames(&sr), MFX_ERR_NONE);
}

}  // namespace
