// HWOpaqueDecoder: decodes on Intel graphics into surfaces that travel downstream without a copy.
#include "tessaline/hw/hwopaquedecoder.hpp"

#include <stdexcept>

#include "tessaline/fatal.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/hw/mfxutils.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace zq::korvalis::tessaline {

namespace {

// Decodes one video stream on the graphics hardware and passes each decoded surface on in a packet
// of its own. The first key frame of the followed stream leads to start, which opens the device,
// allocator and pipeline and announces the output; later packets are queued, the pipeline is run,
// and send_surfaces empties its list. _ctx doubles as the sign that decoding has started and owns
// what start built, while _ended shuts out input after the end of the stream. Exceptions while
// handling a packet are logged and lead to exit_after_pause.
utility::logger::category log_hwopaquedecoder("hwopaquevdecoder");

using utility::logger::DEBUG;
using utility::logger::ERROR;

}  // namespace

HWOpaqueVideoDecoder::HWOpaqueVideoDecoder() {
    // A function-local static runs the FFmpeg setup once, however many decoders are created.
    static ffmpeg::Init const init;
}

void HWOpaqueVideoDecoder::handler(const command::MediaPacket* pkt) {
    try {
        command::StreamInfo const* s = pkt->stream().get();
        if (_ctx) {
            if (s != _ctx->source() || _ended)
                return;
            utility::logger::log(log_hwopaquedecoder, DEBUG, "mediapacket:", *pkt);
            _ctx->pPipeline->AddPacket(pkt);
        } else {
            // follows_stream runs first and may settle _instream even when this packet is no key
            // frame, so the wait is then for a key frame of that same stream.
            if (!details::follows_stream(s, _streamname, _instream) || !pkt->is_keyframe())
                return;
            start(pkt);
        }
        sts = _ctx->pPipeline->Run();
        send_surfaces();
    } catch (std::exception const& e) {
        utility::logger::log(log_hwopaquedecoder, ERROR, "HWOpaqueVideoDecoder error: ", e.what());
        exit_after_pause(1);
    }
}

void HWOpaqueVideoDecoder::handler(const command::EndOfStream* eos) {
    // Before the start nothing was announced downstream, so no end is passed on either.
    if (!_ctx || _ended || eos->stream().get() != _ctx->source())
        return;
    _ended = true;
    // A failed drain is only logged: the surfaces already decoded and the end marker still go out,
    // in that order, so receivers can finish.
    if (sts = _ctx->pPipeline->Drain(); sts < MFX_ERR_NONE)
        utility::logger::log(log_hwopaquedecoder, ERROR, _name, ": decoding the end of the stream failed with status ",
                             sts);
    send_surfaces();
    pass_command(new command::EndOfStream(_ctx.get()));
}

// The key frame is queued before the pipeline starts, which finds the stream header in
// it; it stays there to be decoded first and is not queued again.
void HWOpaqueVideoDecoder::start(const command::MediaPacket* pkt) {
    if (_outname.empty())
        _outname = _name;
    _ctx = new details::HWOpaqueDecoderContext(_instream, _outname);
    details::HWOpaqueDecoderContext& c = *_ctx;

    APIChangeFeatures features;
    // Look-ahead raises the required API version from 1.1 to 1.7.
    features.LookAheadBRC = c.Params.bLABRC || c.Params.nLADepth;
    mfxVersion const version = getMinimalRequiredVersion(features);

    c.m_hwdev = CreateVAAPIDevice1();
    if (sts = c.m_hwdev->Init(nullptr, 0, 0); sts < MFX_ERR_NONE) {
        utility::logger::log(log_hwopaquedecoder, ERROR, "m_hwdev Init", sts);
        throw std::runtime_error("m_hwdev Init error ");
    }
    // The display handle goes both to the allocator and to the pipeline, so the device must be
    // initialised before either of them.
    mfxHDL hdl = nullptr;
    sts = c.m_hwdev->GetHandle(MFX_HANDLE_VA_DISPLAY, &hdl);
    c.m_pAllocParam = std::make_unique<vaapiAllocatorParams>();
    c.m_pAllocParam->m_dpy = hdl;
    c.m_pAllocator = std::make_unique<TranscodingSample::GeneralAllocator>();
    c.m_pAllocator->Init(c.m_pAllocParam.get());

    auto pipeline = std::make_unique<TranscodingSample::CTranscodingPipeline>();
    // send_surfaces adds this offset to each surface time, so it has to be set before the first
    // surface leaves.
    c.first_pts = pkt->dts();
    pipeline->AddPacket(pkt);
    if (sts = pipeline->Init(&c.Params, c.m_pAllocator.get(), hdl, nullptr, version); sts < MFX_ERR_NONE) {
        utility::logger::log(log_hwopaquedecoder, ERROR, "pPipeline Init error ", sts);
        throw std::runtime_error("pPipeline Init error");
    }
    if (sts = pipeline->CompleteInit(); sts < MFX_ERR_NONE) {
        utility::logger::log(log_hwopaquedecoder, ERROR, "pPipeline CompleteInit error ", sts);
        throw std::runtime_error("pPipeline CompleteInit error");
    }
    // The context receives the pipeline only after both setup steps have succeeded.
    c.pPipeline = std::move(pipeline);

    auto const channel = _instream->channel();
    utility::logger::log(log_hwopaquedecoder, DEBUG, "pass_command(", *channel, ")");
    pass_command(channel);
    utility::logger::log(log_hwopaquedecoder, DEBUG, "pass_command(", *_ctx, ")");
    pass_command(_ctx);
}

// Each decoded surface leaves in its own packet, timed from the first key frame in the
// input's time base.
void HWOpaqueVideoDecoder::send_surfaces() {
    AVRational const tb = tsconvert::to_av(_instream->tb());
    auto& surfaces = *_ctx->pPipeline->getSurface();
    for (auto& s : surfaces) {
        // The surface time is rescaled from mfx_clock to the input's time base. With a 1/90000
        // clock, a 1/1000 base and first_pts 1000, a time of 3600 becomes 40 and t is 1040.
        int64_t const t =
            _ctx->first_pts + av_rescale_q(static_cast<int64_t>(s.pSurface->Data.TimeStamp), mfx_clock, tb);
        // The surface gets the same time as its packet, and this must happen before s is moved
        // from. The packet lowers the surface's lock count when it is destroyed.
        s.pSurface->Data.TimeStamp = static_cast<mfxU64>(t);
        pass_command(new TranscodingSample::HWMediaPacketImpl(_ctx, std::move(s), static_cast<uint64_t>(t), true, 0));
    }
    // The list belongs to the pipeline, and without this the spent entries would be sent again on
    // the next call.
    surfaces.clear();
}

}  // namespace zq::korvalis::tessaline
