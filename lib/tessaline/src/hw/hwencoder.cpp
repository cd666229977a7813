// HWEncoder: encodes raw 4:2:0 pictures to H.264 on Intel graphics, with IDR pictures at cues.
#include "tessaline/hw/hwencoder.hpp"

#include <sys/time.h>

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "tessaline/fatal.hpp"
#include "tessaline/hw/mfxutils.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Encodes the raw pictures of one stream and forces IDR pictures where cues ask for them. The
// stream description fixes _instream and announces the data stream; the first packet sets up the
// encoder. A packet may then give the TimeSync, has its length checked, takes a due cue and is
// encoded, after which the finished frames are sent. Cues wait in _cues until a picture passes
// their time, and _last_encoded_dts decides which come too late. After the end of the stream
// _ended turns further packets away.
utility::logger::category log_hwencoder("hwencoder");

using utility::logger::DEBUG;
using utility::logger::ERROR;
using utility::logger::NOTICE;
using utility::logger::WARNING;

// Rates above this are no video the encoder takes; they would overflow its fractions.
constexpr double max_frame_rate = 1000;

int64_t wall_clock_us() {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    // Widened before the multiplication, which could overflow a 32-bit time_t. 2 s and 500 us give
    // 2000500.
    return int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
}

}  // namespace

HWVideoEncoder::HWVideoEncoder(std::string codec, details::HWEncodeOptions options)
    : _codec(std::move(codec)), _options(options) {}

HWVideoEncoder::~HWVideoEncoder() = default;

void HWVideoEncoder::handler(const command::VideoStreamInfo* vsi) {
    // The first description that fits is kept, and later ones are ignored; with no _streamname
    // set, whichever comes first is taken.
    if (_instream || (!_streamname.empty() && vsi->name() != _streamname))
        return;
    _instream = vsi;
    _out_data_stream =
        new command::DataStreamInfoImpl(vsi->channel(), _name + ".data", "", 0, vsi->tb(), "", {}, nullptr);
    // Announced before a CutCue can refer to it, as cut_at runs for packets of _instream alone.
    pass_command(_out_data_stream);
}

void HWVideoEncoder::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_hwencoder, DEBUG, "handler:", *pkt);
    command::StreamInfo const* s = pkt->stream().get();
    if (!_instream || _ended)
        return;
    if (s != _instream.get()) {
        if (_new_descriptions.first_seen(s, *_instream))
            utility::logger::log(log_hwencoder, WARNING, _name, ": packets of a new description of stream \"",
                                 s->name(), "\" are dropped: the encoder keeps to the one it started on");
        return;
    }
    if (!_ctx)
        set_up();
    // Comes before the length check, so a picture that is then dropped can still give the
    // TimeSync.
    time_sync(pkt);
    if (!whole_picture(pkt))
        return;
    // cut_at sees just the pictures that passed the check, so a dropped one uses up no cue. Its
    // CutCue leaves before the picture is encoded.
    encode(pkt, cut_at(pkt));
}

// The encoder is set up from the input's description with the module's options; a size
// or rate it cannot take, or a failing initialisation, ends the process.
void HWVideoEncoder::set_up() {
    if (_outname.empty())
        _outname = _name;
    _ctx = new details::HWEncodeContext(_instream, _outname, _codec);
    sInputParams& p = _ctx->Params;
    // The encoder parameters hold the size in 16 bits, so a larger one would be cut short by the
    // casts below.
    if (_instream->width() == 0 || _instream->height() == 0 || _instream->width() > 0xFFFF ||
        _instream->height() > 0xFFFF)
        throw std::runtime_error("HWEncoder: the picture size " + std::to_string(_instream->width()) + "x" +
                                 std::to_string(_instream->height()) + " is not one the encoder takes");
    p.nWidth = static_cast<mfxU16>(_instream->width());
    p.nHeight = static_cast<mfxU16>(_instream->height());
    // 0 stands for no rate given; the default replaces it below, once the usage, size and frame
    // rate it is worked out from are set.
    p.nBitRate = _options.bitrate_kbps.value_or(0);
    p.nTargetUsage = _options.target_usage.value_or(MFX_TARGETUSAGE_BALANCED);
    utility::logger::log(log_hwencoder, NOTICE, " nWidth: ", p.nWidth, " nHeight: ", p.nHeight,
                         " nBitRate: ", p.nBitRate);
    // Usages other than the two extremes become balanced, before the default bit rate is derived
    // from the usage.
    if (p.nTargetUsage != MFX_TARGETUSAGE_BEST_QUALITY && p.nTargetUsage != MFX_TARGETUSAGE_BEST_SPEED)
        p.nTargetUsage = MFX_TARGETUSAGE_BALANCED;

    // The rate as it is: 30000/1001 stays 29.97 (the encoder's fraction is 30000/1001).
    command::rational_type const fps = _instream->fps();
    p.dFrameRate = boost::rational_cast<double>(fps);
    // Written as a negated range test, so NaN would be refused as well.
    if (!(p.dFrameRate > 0 && p.dFrameRate <= max_frame_rate))
        throw std::runtime_error("HWEncoder: the frame rate " + std::to_string(fps.numerator()) + "/" +
                                 std::to_string(fps.denominator()) + " is not one the encoder takes");
    p.nDstWidth = p.nWidth;
    p.nDstHeight = p.nHeight;
    if (p.nBitRate == 0)
        p.nBitRate = CalculateDefaultBitrate(p.CodecId, p.nTargetUsage, p.nDstWidth, p.nDstHeight, p.dFrameRate);
    p.nPicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    p.numViews = 1;

    pPipeline = std::make_unique<CEncodingPipeline>();
    InputParams& sp = pPipeline->sParams;
    // These go into the pipeline's own parameters, apart from p, and are set before Init runs.
    _options.apply(sp, _instream->aspect());
    sp.tb_den = _instream->tb().denominator();
    sp.tb_num = _instream->tb().numerator();
    utility::logger::log(log_hwencoder, NOTICE, " nWidth: ", p.nWidth, " nHeight: ", p.nHeight,
                         " nBitRate: ", p.nBitRate, " dFrameRate ", p.dFrameRate, " _codecname ", _codec);

    sts = pPipeline->Init(&p);
    if (sts < MFX_ERR_NONE) {
        utility::logger::log(log_hwencoder, ERROR, "encoder init error ", sts);
        exit_after_pause(1);
    }
    // Taken once Init has succeeded, and stored before the description goes out so that receivers
    // find it there.
    _ctx->set_extradata(pPipeline->GetExtraDataBuffer());
    pass_command(_ctx->channel());
    pass_command(_ctx);
}

// One TimeSync, at the first packet with a timestamp.
void HWVideoEncoder::time_sync(const command::MediaPacket* pkt) {
    if (_time_synced || pkt->dts() == AV_NOPTS_VALUE)
        return;
    _time_synced = true;
    _start_ts = wall_clock_us();
    // The presentation time: dts 1000 with an offset of 80 gives 1080, paired with the wall clock
    // read just above.
    _start_pts = pkt->dts() + pkt->pts_offset();
    utility::logger::log(log_hwencoder, NOTICE, "Setting start ts/pts values: ", _start_ts, ", ", _start_pts);
    pass_command(new command::TimeSync(pkt->channel(), _start_ts, _start_pts, std::nullopt));
}

// A packet must hold a whole planar 4:2:0 picture of the input's size.
bool HWVideoEncoder::whole_picture(const command::MediaPacket* pkt) const {
    size_t const w = _instream->width();
    size_t const h = _instream->height();
    // Chroma sides round up: 5x3 needs 15 + 2 * 3 * 2 = 27 bytes, and 1920x1080 needs 3110400. A
    // longer packet passes too.
    size_t const size = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    size_t const length = pkt->data().second;
    if (length >= size)
        return true;
    utility::logger::log(log_hwencoder, WARNING, _name, ": raw picture of ", length, " bytes is shorter than its ", w,
                         "x", h, " picture, dropped");
    return false;
}

// The first picture past a pending cue time becomes an IDR picture, announced on the data
// stream by a CutCue with that picture's time and the cue's bytes.
bool HWVideoEncoder::cut_at(const command::MediaPacket* pkt) {
    // take_due removes what it returns, so one entry forces one picture; when two are due, the
    // second falls to the next picture.
    auto due = _cues.take_due(pkt->dts());
    if (!due)
        return false;
    utility::logger::log(log_hwencoder, NOTICE, "New IFrame ", pkt->dts(), " based on cue");
    boost::intrusive_ptr<command::CutCue> cut(new command::CutCue(_out_data_stream, pkt->dts(), due->out));
    cut->set_buffer(due->raw);
    cut->set_duration(due->duration);
    pass_command(cut);
    return true;
}

void HWVideoEncoder::encode(const command::MediaPacket* pkt, bool force) {
    mfxStatus const status = pPipeline->EncodeFrame(pkt, force);
    // Set whatever the status, so the cue schedule measures lateness against the last picture
    // handed to the encoder.
    _last_encoded_dts = pkt->dts();
    if (status == MFX_ERR_DEVICE_FAILED) {
        utility::logger::log(log_hwencoder, ERROR, "EncodeFrame error MFX_ERR_DEVICE_FAILED");
        throw std::runtime_error("MFX_ERR_DEVICE_FAILED ");
    }
    if (status < MFX_ERR_NONE) {
        utility::logger::log(log_hwencoder, ERROR, "EncodeFrame error ", status);
        // MFX_ERR_MORE_DATA is negative too, but means that the encoder wants more input before it
        // can give a frame, so the process goes on.
        if (status != MFX_ERR_MORE_DATA)
            exit_after_pause(1);
    } else if (status > MFX_ERR_NONE) {
        utility::logger::log(log_hwencoder, WARNING, "EncodeFrame warning ", status);
    }
    send_coded();
}

// Coded frames come stamped in 90 kHz and leave in the input's time base.
void HWVideoEncoder::send_coded() {
    auto& frames = pPipeline->GetMs();
    AVRational const tb = tsconvert::to_av(_ctx->tb());
    for (auto& r : frames) {
        command::ts_type const dts = av_rescale_q(r.dts, mfx_clock, tb);
        // Both times are rescaled before they are subtracted, so dts plus the offset gives back
        // exactly this pts. In 1/1000, 90000 and 93600 become 1000 and 1040, an offset of 40.
        command::ts_type const pts = av_rescale_q(r.pts, mfx_clock, tb);
        boost::intrusive_ptr<command::MediaPacketImpl> out(
            new command::MediaPacketImpl(_ctx, static_cast<size_t>(r.size), dts, r.flag, pts - dts));
        std::memcpy(out->data_storage(), r.data.get(), static_cast<size_t>(r.size));
        pass_command(out);
    }
    frames.clear();
}

void HWVideoEncoder::handler(const command::Cue* cue) {
    utility::logger::log(log_hwencoder, NOTICE, "Cue: ", *cue);
    if (!_instream) {
        utility::logger::log(log_hwencoder, WARNING, _name, ": cue before any input stream, dropped: ", *cue);
        return;
    }
    // The schedule counts in the input's time base, hence the need for _instream. Until a picture
    // has been encoded _last_encoded_dts is unset and no cue counts as late.
    _cues.take(*cue, _instream->tb(), _last_encoded_dts);
}

void HWVideoEncoder::handler(const command::EndOfStream* eos) {
    // Without _ctx no output description was sent, so there is no stream to end.
    if (!_ctx || _ended || eos->stream().get() != _instream.get())
        return;
    _ended = true;
    if (mfxStatus const status = pPipeline->Drain(); status < MFX_ERR_NONE)
        utility::logger::log(log_hwencoder, ERROR, "EncodeFrame error ", status);
    // A failed drain is logged, yet the frames already finished are still sent and the end follows
    // them.
    send_coded();
    pass_command(new command::EndOfStream(_ctx.get()));
}

}  // namespace zq::korvalis::tessaline
