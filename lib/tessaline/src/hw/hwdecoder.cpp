// HWDecoder: decodes H.264 or MPEG-2 on Intel graphics into raw planar 4:2:0 pictures.
#include "tessaline/hw/hwdecoder.hpp"

#include <cstring>
#include <iostream>

#include "tessaline/fatal.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/hw/mfxutils.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

utility::logger::category log_hwdecoder("hwdecoder");

using utility::logger::DEBUG;
using utility::logger::WARNING;

}  // namespace

HWVideoDecoder::HWVideoDecoder() {
    static ffmpeg::Init const init;
}

HWVideoDecoder::~HWVideoDecoder() = default;

void HWVideoDecoder::handler(const command::MediaPacket* pkt) {
    command::StreamInfo const* s = pkt->stream().get();
    if (!_ctx) {
        if (!details::follows_stream(s, _streamname, _instream) || !pkt->is_keyframe())
            return;
        start(pkt);
    } else if (s != _ctx->source()) {
        if (_new_descriptions.first_seen(s, *_instream))
            utility::logger::log(log_hwdecoder, WARNING, _name, ": packets of a new description of stream \"",
                                 s->name(), "\" are dropped: the decoder keeps to the one it started on");
        return;
    } else {
        utility::logger::log(log_hwdecoder, DEBUG, "mediapacket:", *pkt);
        Pipeline.AddPacket(pkt);
    }
    Pipeline.DecodeFrame();
    send_pictures();
}

// The key frame stays in the pipeline from its start on and is decoded first; it is not
// queued again.
void HWVideoDecoder::start(const command::MediaPacket* pkt) {
    if (_outname.empty())
        _outname = _name;
    _ctx = new details::HWDecodeContext(_instream, _outname);
    Pipeline.AddPacket(pkt);
    _ctx->first_pts = pkt->dts();
    sts = Pipeline.Init(&_ctx->Params);
    Pipeline.PrintInfo();
    if (sts < MFX_ERR_NONE) {
        // One write, so that no other thread's line lands inside it.
        std::cerr << ("decoder init error " + std::to_string(sts) + " \n") << std::flush;
        exit_after_pause(1);
    }
    auto const channel = _instream->channel();
    utility::logger::log(log_hwdecoder, DEBUG, "pass_command(", *channel, ")");
    pass_command(channel);
    utility::logger::log(log_hwdecoder, DEBUG, "pass_command(", *_ctx, ")");
    pass_command(_ctx);
}

// Pictures come stamped in 90 kHz from the first key frame on.
void HWVideoDecoder::send_pictures() {
    auto& pictures = Pipeline.GetMs();
    AVRational const tb = tsconvert::to_av(_instream->tb());
    for (auto& r : pictures) {
        command::ts_type const dts = _ctx->first_pts + av_rescale_q(static_cast<int64_t>(r.pts), mfx_clock, tb);
        boost::intrusive_ptr<command::MediaPacketImpl> out(
            new command::MediaPacketImpl(_ctx, static_cast<size_t>(r.size), dts, r.flag, 0));
        std::memcpy(out->data_storage(), r.data.get(), static_cast<size_t>(r.size));
        pass_command(out);
    }
    pictures.clear();
}

void HWVideoDecoder::handler(const command::EndOfStream* eos) {
    if (!_ctx || eos->stream().get() != _ctx->source())
        return;
    Pipeline.Drain();
    send_pictures();
    pass_command(new command::EndOfStream(_ctx.get()));
}

}  // namespace zq::korvalis::tessaline
