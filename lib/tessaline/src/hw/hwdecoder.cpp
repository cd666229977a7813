// HWDecoder: decodes H.264 or MPEG-2 on Intel graphics into raw planar 4:2:0 pictures.
#include "tessaline/hw/hwdecoder.hpp"

#include <cstring>
#include <new>

#include "tessaline/annexbconverter.hpp"
#include "tessaline/fatal.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/hw/mfxutils.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Turns the compressed packets of one stream into raw pictures through Pipeline. Nothing is
// decoded until a key frame of the followed stream arrives; start then creates _ctx, queues that
// frame, initialises the pipeline and announces the output stream. From then on a packet is
// brought to start-code form if needed, queued and decoded, and the finished pictures are sent on
// under _ctx. The end of the stream drains the pipeline before it is passed on.
utility::logger::category log_hwdecoder("hwdecoder");

using utility::logger::DEBUG;
using utility::logger::ERROR;
using utility::logger::WARNING;

// The converter to start codes for a stream whose pictures are length-prefixed (MP4,
// Matroska, FLV), as the pipeline reads start codes only; none for any other stream.
std::unique_ptr<AnnexBConverter> start_codes_for(command::VideoStreamInfo const& s) {
    std::unique_ptr<AVCodecParameters, ffmpeg::CodecParametersDeleter> par(avcodec_parameters_alloc());
    if (!par)
        throw std::bad_alloc();
    if (AVCodecParameters const* given = s.av_params()) {
        if (avcodec_parameters_copy(par.get(), given) < 0)
            throw std::bad_alloc();
    } else {
        AVCodec const* codec = ffmpeg::codec_by_name(s.codec());
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = codec ? codec->id : AV_CODEC_ID_NONE;
        auto const [data, size] = s.extradata();
        if (size > 0) {
            // FFmpeg wants zeroed padding after the extradata, as its readers may run past the
            // end. The buffer comes from FFmpeg's allocator because the codec parameters own it
            // from here on.
            par->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata)
                throw std::bad_alloc();
            std::memcpy(par->extradata, data, size);
            par->extradata_size = static_cast<int>(size);
        }
    }
    return AnnexBConverter::for_stream(*par, tsconvert::to_av(s.tb()));
}

}  // namespace

HWVideoDecoder::HWVideoDecoder() {
    // A function-local static is initialised once per process, however many decoders are made.
    static ffmpeg::Init const init;
}

HWVideoDecoder::~HWVideoDecoder() = default;

void HWVideoDecoder::handler(const command::MediaPacket* pkt) {
    command::StreamInfo const* s = pkt->stream().get();
    if (!_ctx) {
        // Packets before the first key frame are skipped, since their pictures may refer to ones
        // that were not received.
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
        if (auto const picture = decodable(pkt))
            Pipeline.AddPacket(picture);
    }
    // Reached after start as well, which has already queued the key frame.
    Pipeline.DecodeFrame();
    send_pictures();
}

CDecodingPipeline::PacketPtr HWVideoDecoder::decodable(const command::MediaPacket* pkt) {
    if (!_start_codes)
        return pkt;
    ffmpeg::PacketPtr converted(av_packet_alloc());
    // The conversion rewrites the packet it is given, so it works on a copy and the received
    // packet stays as it was.
    if (!converted || av_new_packet(converted.get(), static_cast<int>(pkt->data().second)) < 0)
        throw std::bad_alloc();
    std::memcpy(converted->data, pkt->data().first, pkt->data().second);
    // The copy holds bare bytes, so the key flag is set by hand for the converter to see; the
    // times are taken from the original packet further down.
    if (pkt->is_keyframe())
        converted->flags |= AV_PKT_FLAG_KEY;
    if (auto const why = _start_codes->convert(*converted); !why.empty()) {
        utility::logger::limited(log_hwdecoder, WARNING, _name, ": picture of stream ", pkt->stream()->name(),
                                 " dropped: its NAL units cannot be put after start codes: ", why);
        return nullptr;
    }
    boost::intrusive_ptr<command::MediaPacketImpl> out(
        new command::MediaPacketImpl(pkt->stream(), static_cast<size_t>(converted->size), pkt->dts(),
                                     pkt->is_keyframe(), pkt->pts_offset(), command::MediaPacketImpl::written_whole));
    std::memcpy(out->data_storage(), converted->data, static_cast<size_t>(converted->size));
    return out;
}

// The key frame stays in the pipeline from its start on and is decoded first; it is not
// queued again.
void HWVideoDecoder::start(const command::MediaPacket* pkt) {
    if (_outname.empty())
        _outname = _name;
    _ctx = new details::HWDecodeContext(_instream, _outname);
    if (_ctx->Params.videoType == 0) {
        utility::logger::log(log_hwdecoder, ERROR, _name, ": decoder init error: stream ", _instream->name(), " is in ",
                             _instream->codec(), ", which the hardware decoder does not decode (it takes ",
                             "h264 and mpeg2video)");
        exit_after_pause(1);
    }
    _start_codes = start_codes_for(*_instream);
    auto const first = decodable(pkt);
    if (!first) {
        utility::logger::log(log_hwdecoder, ERROR, _name, ": decoder init error: the first key frame of stream ",
                             _instream->name(), " cannot be put in start-code form");
        // The code below relies on this call not returning: a null first must not reach AddPacket.
        exit_after_pause(1);
    }
    // Queued before Init, so the pipeline already holds the key frame when it sets itself up.
    Pipeline.AddPacket(first);
    // The base that send_pictures adds to the pipeline's times; it is the key frame's dts.
    _ctx->first_pts = pkt->dts();
    sts = Pipeline.Init(&_ctx->Params);
    Pipeline.PrintInfo();
    if (sts < MFX_ERR_NONE) {
        utility::logger::log(log_hwdecoder, ERROR, _name, ": decoder init error ", sts, " (", status_text(sts),
                             ") on stream ", _instream->name(), " in ", _instream->codec());
        exit_after_pause(1);
    }
    auto const channel = _instream->channel();
    utility::logger::log(log_hwdecoder, DEBUG, "pass_command(", *channel, ")");
    // The channel and then the description go out ahead of the first picture, as decoding begins
    // after start returns.
    pass_command(channel);
    utility::logger::log(log_hwdecoder, DEBUG, "pass_command(", *_ctx, ")");
    pass_command(_ctx);
}

// Pictures come stamped in 90 kHz from the first key frame on.
void HWVideoDecoder::send_pictures() {
    auto& pictures = Pipeline.GetMs();
    AVRational const tb = tsconvert::to_av(_instream->tb());
    for (auto& r : pictures) {
        // With a time base of 1/1000 and first_pts 5000, a picture stamped 3003 comes to 5000 + 33
        // = 5033.
        command::ts_type const dts = _ctx->first_pts + av_rescale_q(static_cast<int64_t>(r.pts), mfx_clock, tb);
        boost::intrusive_ptr<command::MediaPacketImpl> out(
            new command::MediaPacketImpl(_ctx, static_cast<size_t>(r.size), dts, r.flag, 0));
        std::memcpy(out->data_storage(), r.data.get(), static_cast<size_t>(r.size));
        pass_command(out);
    }
    // The list belongs to the pipeline and is used by reference, so without this the same pictures
    // would be sent again next time.
    pictures.clear();
}

void HWVideoDecoder::handler(const command::EndOfStream* eos) {
    if (!_ctx || eos->stream().get() != _ctx->source())
        return;
    // Pictures still held in the pipeline have to go out before the end of the stream. That end
    // names _ctx, the stream the pictures were sent under, and not the input.
    Pipeline.Drain();
    send_pictures();
    pass_command(new command::EndOfStream(_ctx.get()));
}

}  // namespace zq::korvalis::tessaline
