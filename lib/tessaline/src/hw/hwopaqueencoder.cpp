// HWOpaqueEncoder: encodes an opaque decoder's surfaces to H.264 through a pipeline joined to the decoder's.
#include "tessaline/hw/hwopaqueencoder.hpp"

#include <cstring>
#include <iostream>
#include <stdexcept>

#include "tessaline/fatal.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/hw/hwopaquedecodercontext.hpp"
#include "tessaline/hw/mfxutils.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Turns the surface packets of one hardware-decoded stream into coded H.264 packets. A stream
// description selects the input, and the first packet of that stream makes start build a pipeline
// joined to the decoder's. From then on encode queues each packet, runs the pipeline and lets
// send_coded pass on whatever was produced. check turns error statuses into exceptions, which the
// packet and end-of-stream handlers log before calling exit_after_pause. At the end the pipeline
// is drained and its last frames leave before the end marker.
utility::logger::category log_hwopaqueencoder("hwopaquevencoder");

using utility::logger::DEBUG;
using utility::logger::ERROR;

}  // namespace

HWOpaqueVideoEncoder::HWOpaqueVideoEncoder(std::string codec, Options const& options)
    : _codec(std::move(codec)), _options(options) {
    static ffmpeg::Init const init;
}

// The first match is kept: an empty _streamname accepts whichever video stream is described first,
// and later descriptions change nothing.
void HWOpaqueVideoEncoder::handler(const command::VideoStreamInfo* s) {
    if (!_instream && (_streamname.empty() || s->name() == _streamname))
        _instream = s;
}

void HWOpaqueVideoEncoder::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_hwopaqueencoder, DEBUG, "handler:", *pkt);
    // Streams are compared by address, so a packet that refers to another description object is
    // ignored even if the names agree.
    if (!_instream || pkt->stream().get() != _instream || _ended)
        return;
    try {
        // The start waits for a packet because it needs the decoder's running pipeline. The
        // decoder announces its context only after storing the pipeline there.
        if (!_ctx)
            start();
        encode(pkt);
    } catch (std::exception const& e) {
        utility::logger::log(log_hwopaqueencoder, ERROR, "HWOpaqueVideoEncoder error:", e.what());
        exit_after_pause(1);
    }
}

// Only the surfaces of an HWOpaqueDecoder join its pipeline: frames decoded elsewhere
// would leave the output empty without a word.
void HWOpaqueVideoEncoder::handler(const command::MediaFrame* frame) {
    if (!_instream || frame->stream().get() != _instream || _ended)
        return;
    utility::logger::log(log_hwopaqueencoder, ERROR, "HWOpaqueVideoEncoder error: ", _name,
                         ": decoded frames of stream ", frame->stream()->name(),
                         " cannot be encoded: it encodes the surfaces of an HWOpaqueDecoder only");
    exit_after_pause(1);
}

void HWOpaqueVideoEncoder::start() {
    // The cast is what proves where the stream comes from, and it also opens the way to the
    // decoder's allocator and pipeline, which are used below.
    auto const* source = dynamic_cast<details::HWOpaqueDecoderContext const*>(_instream);
    if (!source || !source->getPipeline())
        throw std::runtime_error("stream \"" + _instream->name() + "\" does not come from an HWOpaqueDecoder");
    if (_outname.empty())
        _outname = _name;
    _ctx = new details::HWOpaqueEncodeContext(source, _outname, _codec);
    TranscodingSample::sInputParams& p = _ctx->InputParams;
    details::HWEncodeOptions const& o = _options.encode;
    // An option left unset becomes 0 for the bitrate and balanced for the target usage.
    p.nBitRate = o.bitrate_kbps.value_or(0);
    p.nTargetUsage = o.target_usage.value_or(MFX_TARGETUSAGE_BALANCED);
    p.nLADepth = o.lookahead_depth;
    p.nDstWidth = static_cast<mfxU16>(source->width());
    p.nDstHeight = static_cast<mfxU16>(source->height());
    // An unset or invalid rate leaves dFrameRate as it was and avoids a division by zero.
    // 30000/1001 gives about 29.97.
    command::rational_type const fps = source->fps();
    if (fps.numerator() > 0 && fps.denominator() > 0)
        p.dFrameRate = static_cast<double>(fps.numerator()) / fps.denominator();
    p.bEnableDeinterlacing = _options.deinterlacing;

    APIChangeFeatures features;
    features.LookAheadBRC = p.bLABRC || p.nLADepth;
    TranscodingSample::CTranscodingPipeline* parent = source->getPipeline();
    pPipeline = std::make_unique<TranscodingSample::CTranscodingPipeline>();
    // The options are written into the new pipeline's parameters before Init, so that Init finds
    // them in place.
    o.apply(pPipeline->sParams, source->aspect());
    std::cerr << ("GOP " + std::to_string(o.gop_size) + " \n") << std::flush;

    // The decoder's allocator and display serve this pipeline too.
    if (sts = pPipeline->Init(&p, source->m_pAllocator.get(), parent->GetHandle(), parent,
                              getMinimalRequiredVersion(features));
        sts < MFX_ERR_NONE) {
        utility::logger::log(log_hwopaqueencoder, ERROR, "Init", sts);
        throw std::runtime_error("pPipeline->Init ");
    }
    if (sts = pPipeline->CompleteInit(); sts < MFX_ERR_NONE) {
        utility::logger::log(log_hwopaqueencoder, ERROR, "CompleteInit", sts);
        throw std::runtime_error("pPipeline->CompleteInit ");
    }
    // The parameter sets are stored in the context before it is announced, so a receiver of the
    // description can already read them.
    _ctx->set_extradata(pPipeline->GetExtradata());
    // The channel goes first, then the stream, and both precede the first coded packet because
    // encode runs only after start returns.
    pass_command(_ctx->channel());
    pass_command(_ctx);
}

void HWOpaqueVideoEncoder::handler(const command::EndOfStream* eos) {
    if (!_ctx || _ended || eos->stream().get() != _instream)
        return;
    _ended = true;
    try {
        // Draining brings out frames the encoder still holds, and they must be sent before the end
        // marker below.
        check("Drain", pPipeline->Drain());
        send_coded();
    } catch (std::exception const& e) {
        utility::logger::log(log_hwopaqueencoder, ERROR, "HWOpaqueVideoEncoder error:", e.what());
        exit_after_pause(1);
    }
    pass_command(new command::EndOfStream(_ctx.get()));
}

void HWOpaqueVideoEncoder::encode(const command::MediaPacket* pkt) {
    pPipeline->AddDPacket(pkt);
    check("Run", pPipeline->Run());
    send_coded();
}

void HWOpaqueVideoEncoder::check(char const* step, mfxStatus status) {
    sts = status;
    // A device failure is an error status too, so it is tested before the general case to keep its
    // own message. Warnings are positive and pass through, with the last status left in sts.
    if (sts == MFX_ERR_DEVICE_FAILED) {
        utility::logger::log(log_hwopaqueencoder, ERROR, "MFX_ERR_DEVICE_FAILED");
        throw std::runtime_error("MFX_ERR_DEVICE_FAILED ");
    }
    if (sts < MFX_ERR_NONE) {
        utility::logger::log(log_hwopaqueencoder, ERROR, step, sts);
        throw std::runtime_error(std::string(step) + " error ");
    }
}

void HWOpaqueVideoEncoder::send_coded() {
    auto& frames = *pPipeline->GetMs();
    // One run may leave no frame or several, and the loop covers both.
    for (auto const& f : frames) {
        // A packet carries its decoding time and the distance to its presentation time: pts 6000
        // with dts 3000 is passed as 3000 and an offset of 3000.
        auto const dts = static_cast<command::ts_type>(f.dts);
        boost::intrusive_ptr<command::MediaPacketImpl> out(
            new command::MediaPacketImpl(_ctx, f.data.size(), dts, f.flag, static_cast<command::ts_type>(f.pts) - dts));
        std::memcpy(out->data_storage(), f.data.data(), f.data.size());
        pass_command(out);
    }
    // The pipeline owns this list, so frames left in it would be sent twice.
    frames.clear();
}

}  // namespace zq::korvalis::tessaline
