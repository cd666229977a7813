// HWImageResampler: scales and crops raw 4:2:0 pictures through the Media SDK's video processing.
#include "tessaline/hw/hwimageresampler.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_hwimageresampler("hwimageresampler");

using utility::logger::DEBUG;
using utility::logger::ERROR;
using utility::logger::WARNING;

// The widest chroma row a picture may have: input pictures are at most 4097 pixels wide.
constexpr size_t max_chroma_row = 2048;
constexpr mfxU32 vpp_sync_ms = 60000;

// The size of the picture that a surface's frame info copies: its crop, or all of it.
std::pair<size_t, size_t> copied_size(mfxFrameInfo const& fi) {
    if (fi.CropW && fi.CropH)
        return {fi.CropW, fi.CropH};
    return {fi.Width, fi.Height};
}

// A failed step of one picture: the picture is given up, with the reason in the log.
struct StepFailure {
    char const* step;
    mfxStatus status;
};

}  // namespace

HWImageResampler::HWImageResampler(Options const& options) : _options(options) {
    static ffmpeg::Init const init;
}

void HWImageResampler::default_handler(const MessageBase* m) {
    if (goes_by<command::VideoStreamInfo>(*m))
        pass_command(m);
}

void HWImageResampler::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_hwimageresampler, DEBUG, "handler:", *pkt);
    if (goes_by<command::VideoStreamInfo>(*pkt))
        return pass_command(pkt);
    if (!_ctx) {
        if (!start(pkt))
            return;
    } else if (pkt->stream().get() != _ctx->source()) {
        return;
    }
    if (!whole_picture(pkt))
        return;
    packets.push_back(pkt);
    utility::logger::log(log_hwimageresampler, DEBUG, "mediapacket:", *pkt);
    convert();
    send();
}

// The first video packet fixes the stream and sets the processing up; the channel and the
// new description go first.
bool HWImageResampler::start(const command::MediaPacket* pkt) {
    boost::intrusive_ptr<command::VideoStreamInfo const> video(video_of(pkt));
    if (!video)
        return false;
    _ctx = new details::HWImageResamplerContext(_name, video, _options);
    pass_command(_ctx->channel());
    pass_command(_ctx);
    return true;
}

bool HWImageResampler::whole_picture(const command::MediaPacket* pkt) const {
    size_t const w = _ctx->source()->width();
    size_t const h = _ctx->source()->height();
    size_t const size = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    size_t const length = pkt->data().second;
    if (length >= size)
        return true;
    utility::logger::log(log_hwimageresampler, WARNING, _name, ": picture of ", length, " bytes is shorter than its ",
                         w, "x", h, " picture, dropped");
    return false;
}

// Runs the queued pictures through the processing until it wants more input; a picture
// whose step fails is dropped and the next one is taken.
void HWImageResampler::convert() {
    for (;;) {
        try {
            sts = process_one();
        } catch (StepFailure const& f) {
            utility::logger::log(log_hwimageresampler, ERROR, _name, ": ", f.step, " failed with status ", f.status,
                                 ", picture dropped");
            _ctx->isMultipleOut = false;
            sts = f.status;
            continue;
        }
        if (sts == MFX_ERR_MORE_DATA) {
            sts = MFX_ERR_NONE;
            return;
        }
    }
}

// One round: a picture into an input surface (unless the last round's input has more
// output), the processing, and its result out of the output surface.
mfxStatus HWImageResampler::process_one() {
    details::HWImageResamplerContext& c = *_ctx;
    sMemoryAllocator& pools = c.Allocator;
    auto check = [](char const* step, mfxStatus s) {
        if (s < MFX_ERR_NONE)
            throw StepFailure{step, s};
        return s;
    };
    if (!c.isMultipleOut) {
        if (packets.empty())
            return MFX_ERR_MORE_DATA;
        auto& in = pools.pSurfaces[0];
        if (mfxStatus s = GetFreeSurface(in.data(), static_cast<mfxU16>(in.size()), &c.pSurf[0]); s < MFX_ERR_NONE) {
            packets.pop_front();
            throw StepFailure{"input surface", s};
        }
        check("load", with_surface(*c.pSurf[0], &HWImageResampler::LoadNextFrame, &c.frameInfo[0]));
    }
    auto& out = pools.pSurfaces[1];
    check("output surface", GetFreeSurface(out.data(), static_cast<mfxU16>(out.size()), &c.pSurf[1]));
    c.isMultipleOut = false;
    mfxStatus s;
    while ((s = c.FrameProcessor.pmfxVPP->RunFrameVPPAsync(c.pSurf[0], c.pSurf[1], nullptr, &c.syncPoint)) ==
           MFX_WRN_DEVICE_BUSY)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s == MFX_ERR_MORE_DATA)
        return MFX_ERR_NONE;
    if (s == MFX_ERR_MORE_SURFACE)
        c.isMultipleOut = true;
    else
        check("processing", s);
    check("sync", c.FrameProcessor.mfxSession.SyncOperation(c.syncPoint, vpp_sync_ms));
    check("write", with_surface(*c.pSurf[1], &HWImageResampler::WriteFrame, &c.frameInfo[1]));
    return MFX_ERR_NONE;
}

// Surfaces of an allocator the session uses are mapped only around each copy.
mfxStatus HWImageResampler::with_surface(mfxFrameSurface1& surface,
                                         mfxStatus (HWImageResampler::*copy)(mfxFrameData*, mfxFrameInfo*),
                                         mfxFrameInfo* info) {
    PipelineAllocator& pa = _ctx->Allocator.allocator;
    MFXFrameAllocator& alloc = pa.allocator();
    if (pa.external())
        if (mfxStatus s = alloc.Lock(alloc.pthis, surface.Data.MemId, &surface.Data); s < MFX_ERR_NONE)
            return s;
    mfxStatus const s = (this->*copy)(&surface.Data, info);
    if (pa.external())
        alloc.Unlock(alloc.pthis, surface.Data.MemId, &surface.Data);
    return s;
}

mfxStatus HWImageResampler::LoadNextFrame(mfxFrameData* pData, mfxFrameInfo* pInfo) {
    if (packets.empty())
        return MFX_ERR_MORE_DATA;
    // Taken whatever the copy gives: a picture that cannot be loaded is dropped.
    auto const pkt = packets.front();
    packets.pop_front();
    pData->TimeStamp = static_cast<mfxU64>(pkt->dts());
    if (pInfo->FourCC != MFX_FOURCC_NV12 && pInfo->FourCC != MFX_FOURCC_YV12)
        return MFX_ERR_UNSUPPORTED;
    auto const [w, h] = copied_size(*pInfo);
    if (w / 2 > max_chroma_row)
        return MFX_ERR_UNSUPPORTED;
    auto const* src = reinterpret_cast<mfxU8 const*>(pkt->data().first);
    mfxU32 const pitch = pData->Pitch;
    mfxU8* y = pData->Y + pInfo->CropX + size_t{pInfo->CropY} * pitch;
    for (size_t row = 0; row < h; ++row, src += w)
        std::memcpy(y + row * pitch, src, w);
    mfxU8* uv = pData->UV + (pInfo->CropY / 2) * size_t{pitch} + pInfo->CropX;
    for (size_t plane = 0; plane < 2; ++plane)
        for (size_t row = 0; row < h / 2; ++row)
            for (size_t i = 0; i < w / 2; ++i)
                uv[row * pitch + 2 * i + plane] = *src++;
    return MFX_ERR_NONE;
}

mfxStatus HWImageResampler::WriteFrame(mfxFrameData* pData, mfxFrameInfo* pInfo) {
    if (pInfo->FourCC != MFX_FOURCC_NV12)
        return MFX_ERR_UNSUPPORTED;
    int const size = av_image_get_buffer_size(AV_PIX_FMT_YUV420P, pInfo->Width, pInfo->Height, 1);
    boost::intrusive_ptr<command::MediaPacketImpl> out(new command::MediaPacketImpl(
        _ctx, static_cast<size_t>(size), static_cast<command::ts_type>(pData->TimeStamp), true, 0));
    auto* dst = reinterpret_cast<mfxU8*>(out->data_storage());
    size_t const w = pInfo->CropW;
    size_t const h = pInfo->CropH;
    mfxU32 const pitch = pData->Pitch;
    mfxU8 const* y = pData->Y + pInfo->CropX + size_t{pInfo->CropY} * pitch;
    for (size_t row = 0; row < h; ++row, dst += w)
        std::memcpy(dst, y + row * pitch, w);
    mfxU8 const* uv = pData->UV + (size_t{pInfo->CropY} * pitch) / 2 + pInfo->CropX;
    for (size_t plane = 0; plane < 2; ++plane)
        for (size_t row = 0; row < h / 2; ++row)
            for (size_t i = plane; i < w; i += 2)
                *dst++ = uv[row * pitch + i];
    messages.push_back(out);
    return MFX_ERR_NONE;
}

void HWImageResampler::handler(const command::EndOfStream* eos) {
    if (goes_by<command::VideoStreamInfo>(*eos))
        return pass_command(eos);
    if (_ctx && eos->stream().get() == _ctx->source())
        pass_command(new command::EndOfStream(_ctx.get()));
}

void HWImageResampler::send() {
    for (auto const& m : messages) {
        utility::logger::log(log_hwimageresampler, DEBUG, "out mediapacket:", *m);
        pass_command(m);
    }
    messages.clear();
}

}  // namespace zq::korvalis::tessaline
