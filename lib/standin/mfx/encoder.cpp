// Media SDK stand-in: H.264 encoding through FFmpeg's libx264. The encoder is set up like
// a hardware encoder: no look-ahead, no scene-cut key frames (key frames come every
// GopPicSize pictures and where the application asks for an IDR picture), B-frames from
// GopRefDist, and the parameter sets repeated before every IDR picture.
#include "encoder.hpp"

#include <cstring>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/opt.h>
}

#include "components.hpp"
#include "operations.hpp"

namespace standin::mfx {

namespace {

// Bounds the full surface Width and Height in check, not the crop.
constexpr int max_encoded_side = 4096;

// Methods steered by a bit rate. For these TargetKbps must be set, and get_video_param may rescale
// the rate fields.
bool bitrate_method(mfxU16 method) {
    switch (method) {
        case MFX_RATECONTROL_CBR:
        case MFX_RATECONTROL_VBR:
        case MFX_RATECONTROL_AVBR:
        case MFX_RATECONTROL_LA:
        case MFX_RATECONTROL_VCM:
            return true;
        default:
            return false;
    }
}

bool quality_method(mfxU16 method) {
    return method == MFX_RATECONTROL_CQP || method == MFX_RATECONTROL_ICQ || method == MFX_RATECONTROL_LA_ICQ;
}

// 0 is refused, so a quantizer or ICQ quality left unset fails the check.
bool valid_qp(mfxU16 qp) {
    return qp >= 1 && qp <= 51;
}

// Which fields count depends on the method: a rate, three quantizers or one quality value. A
// method in neither group, including an unset 0, ends in the last line and is refused.
bool valid_rate_control(mfxInfoMFX const& m) {
    if (bitrate_method(m.RateControlMethod))
        return m.TargetKbps > 0;
    if (m.RateControlMethod == MFX_RATECONTROL_CQP)
        return valid_qp(m.QPI) && valid_qp(m.QPP) && valid_qp(m.QPB);
    return quality_method(m.RateControlMethod) && valid_qp(m.ICQQuality);
}

// libx264's name of an H.264 profile; constraint flags do not change it.
char const* profile_name(mfxU16 profile) {
    // Only the low byte names the profile. The result is null for an unknown one, which check uses
    // as a refusal and open as a reason to leave the choice to libx264.
    switch (profile & 0xff) {
        case MFX_PROFILE_AVC_BASELINE:
            return "baseline";
        case MFX_PROFILE_AVC_MAIN:
            return "main";
        case MFX_PROFILE_AVC_HIGH:
            return "high";
        default:
            return nullptr;
    }
}

// Only listed levels pass, because open hands the number to libx264 as text: MFX_LEVEL_AVC_41
// becomes "41".
bool valid_level(mfxU16 level) {
    switch (level) {
        case MFX_LEVEL_UNKNOWN:
        case MFX_LEVEL_AVC_1:
        case MFX_LEVEL_AVC_1b:
        case MFX_LEVEL_AVC_11:
        case MFX_LEVEL_AVC_12:
        case MFX_LEVEL_AVC_13:
        case MFX_LEVEL_AVC_2:
        case MFX_LEVEL_AVC_21:
        case MFX_LEVEL_AVC_22:
        case MFX_LEVEL_AVC_3:
        case MFX_LEVEL_AVC_31:
        case MFX_LEVEL_AVC_32:
        case MFX_LEVEL_AVC_4:
        case MFX_LEVEL_AVC_41:
        case MFX_LEVEL_AVC_42:
        case MFX_LEVEL_AVC_5:
        case MFX_LEVEL_AVC_51:
        case MFX_LEVEL_AVC_52:
            return true;
        default:
            return false;
    }
}

// Target usage 1 (quality) to 7 (speed) as libx264 presets; 0 is the balanced default.
char const* preset(mfxU16 target_usage) {
    static char const* const presets[] = {"veryfast", "medium",    "fast",      "faster",
                                          "veryfast", "superfast", "superfast", "ultrafast"};
    // There is no bounds check here: the index must be 0 to 7, which check ensures by refusing a
    // TargetUsage above MFX_TARGETUSAGE_7.
    return presets[target_usage];
}

// Bits per second from a rate field and its multiplier, where a multiplier of 0 counts as 1: 3000
// with 0 gives 3000000. The product is formed in 64 bits, since two 16-bit factors times 1000 can
// exceed 32.
int64_t kbps(mfxU16 value, mfxU16 multiplier) {
    return int64_t{value} * std::max<mfxU16>(multiplier, 1) * 1000;
}

// The NAL units of Annex-B bytes, each with its start code.
std::vector<std::pair<uint8_t const*, size_t>> nal_units(uint8_t const* d, size_t n) {
    // First finds where each start code begins, then cuts the bytes at those places. A unit runs
    // up to the next start code, the last one to the end, and bytes before the first start code
    // are dropped.
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A zero just before 00 00 01 belongs to a four-byte start code, so the unit begins
            // one byte earlier. For 00 00 00 01 67 the match is at 1 and the recorded start is 0.
            starts.push_back(i > 0 && d[i - 1] == 0 && (starts.empty() || starts.back() < i - 1) ? i - 1 : i);
            i += 2;
        }
    std::vector<std::pair<uint8_t const*, size_t>> units;
    for (size_t k = 0; k < starts.size(); ++k)
        units.emplace_back(d + starts[k], (k + 1 < starts.size() ? starts[k + 1] : n) - starts[k]);
    return units;
}

// Copies the first NAL unit of the type into an application buffer whose size the field
// gives and receives the unit's length.
mfxStatus copy_unit(std::vector<std::pair<uint8_t const*, size_t>> const& units, int type, mfxU8* to, mfxU16& size) {
    for (auto const& [data, length] : units) {
        // The third byte tells the start code's length: 1 in 00 00 01, 0 in 00 00 00 01. The byte
        // after it is the NAL header, whose low five bits hold the type; a unit with nothing after
        // its start code is skipped.
        size_t const code = data[2] == 1 ? 3 : 4;
        if (length <= code || (data[code] & 0x1f) != type)
            continue;
        if (!to)
            return MFX_ERR_NULL_PTR;
        if (length > size)
            return MFX_ERR_NOT_ENOUGH_BUFFER;
        std::memcpy(to, data, length);
        // The length fits the 16-bit field, as it was just found to be no larger than the buffer
        // size held there. On an error the field keeps its old value.
        size = static_cast<mfxU16>(length);
        return MFX_ERR_NONE;
    }
    return MFX_ERR_NOT_FOUND;
}

// Finds the first attached buffer with the id, passing over null entries; a null array counts as
// empty. The cast relies on the caller pairing T with the right id. The result points into the
// application's memory.
template <class T>
T* find_ext(mfxVideoParam const& par, mfxU32 id) {
    for (mfxU16 i = 0; par.ExtParam && i < par.NumExtParam; ++i)
        if (par.ExtParam[i] && par.ExtParam[i]->BufferId == id)
            return reinterpret_cast<T*>(par.ExtParam[i]);
    return nullptr;
}

}  // namespace

mfxStatus Encoder::check(mfxVideoParam const& par) {
    mfxInfoMFX const& m = par.mfx;
    mfxFrameInfo const& fi = m.FrameInfo;
    if (m.CodecId != MFX_CODEC_AVC)
        return MFX_ERR_UNSUPPORTED;
    int const w = crop_width(fi);
    int const h = crop_height(fi);
    // Surfaces are sized in whole 16-pixel macroblocks and the crop holds the real picture:
    // 1920x1080 comes as 1920x1088 with a crop height of 1080. The crop must lie inside the
    // surface and have even sides, since NV12 stores chroma at half resolution. Neither frame rate
    // term may be 0, because both serve as divisors later.
    bool const frame_ok = fi.FourCC == MFX_FOURCC_NV12 && fi.Width > 0 && fi.Height > 0 && fi.Width % 16 == 0 &&
                          fi.Height % 16 == 0 && fi.Width <= max_encoded_side && fi.Height <= max_encoded_side &&
                          fi.CropX + w <= fi.Width && fi.CropY + h <= fi.Height && w % 2 == 0 && h % 2 == 0 &&
                          fi.FrameRateExtN > 0 && fi.FrameRateExtD > 0 &&
                          (fi.PicStruct == MFX_PICSTRUCT_PROGRESSIVE || fi.PicStruct == MFX_PICSTRUCT_UNKNOWN);
    bool const io_ok =
        par.IOPattern == MFX_IOPATTERN_IN_SYSTEM_MEMORY || par.IOPattern == MFX_IOPATTERN_IN_VIDEO_MEMORY;
    // A GopRefDist of 17 means 16 B-frames in a row, the most libx264 takes.
    bool const coding_ok = m.TargetUsage <= MFX_TARGETUSAGE_7 && valid_rate_control(m) &&
                           (m.CodecProfile == MFX_PROFILE_UNKNOWN || profile_name(m.CodecProfile)) &&
                           valid_level(m.CodecLevel) && m.GopRefDist <= 17;
    return frame_ok && io_ok && coding_ok ? MFX_ERR_NONE : MFX_ERR_INVALID_VIDEO_PARAM;
}

mfxStatus Encoder::query_io_surf(mfxVideoParam const& par, mfxFrameAllocRequest& request) {
    // Refused parameters leave the request untouched.
    if (mfxStatus s = check(par); s != MFX_ERR_NONE)
        return s;
    request = {};
    request.Info = par.mfx.FrameInfo;
    request.Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_ENCODE |
                   (par.IOPattern == MFX_IOPATTERN_IN_SYSTEM_MEMORY ? MFX_MEMTYPE_SYSTEM_MEMORY
                                                                    : MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    // The pictures a B-frame run holds back, and the one being coded.
    request.NumFrameMin = std::max<mfxU16>(par.mfx.GopRefDist, 1);
    // Each further operation in flight needs one more surface: GopRefDist 3 and AsyncDepth 4 give
    // a minimum of 3 and a suggestion of 6.
    request.NumFrameSuggested = static_cast<mfxU16>(request.NumFrameMin + std::max<int>(par.AsyncDepth, 1) - 1);
    return MFX_ERR_NONE;
}

Encoder::Encoder(_mfxSession& session, mfxVideoParam const& par) : _session(session), _par(par) {
    // The copied array pointer still refers to the caller's extension buffers, which need not
    // outlive the call, so the kept parameters drop it.
    _par.ExtParam = nullptr;
    _par.NumExtParam = 0;
}

Encoder::~Encoder() {
    // Encode operations are submitted with this encoder as their owner, so they are cancelled
    // before it goes away. Surfaces whose frames never came out are then unlocked.
    cancel_all(this);
    release_held();
}

mfxStatus Encoder::open() {
    AVCodec const* codec = avcodec_find_encoder_by_name("libx264");
    _ctx.reset(avcodec_alloc_context3(codec));
    if (!codec || !_ctx)
        return MFX_ERR_MEMORY_ALLOC;
    mfxInfoMFX const& m = _par.mfx;
    mfxFrameInfo const& fi = m.FrameInfo;
    AVCodecContext* c = _ctx.get();
    // Only the crop is coded; submit reads the same size out of each surface, so alignment rows
    // such as 1080 to 1087 never reach libx264.
    c->width = crop_width(fi);
    c->height = crop_height(fi);
    c->pix_fmt = AV_PIX_FMT_NV12;
    // One tick a picture: pictures are numbered for libx264, times are kept here.
    c->framerate = {static_cast<int>(fi.FrameRateExtN), static_cast<int>(fi.FrameRateExtD)};
    // The inverse of the frame rate, so that consecutive picture numbers serve directly as pts.
    c->time_base = {static_cast<int>(fi.FrameRateExtD), static_cast<int>(fi.FrameRateExtN)};
    if (fi.AspectRatioW && fi.AspectRatioH)
        c->sample_aspect_ratio = {fi.AspectRatioW, fi.AspectRatioH};
    // Makes FFmpeg place the SPS and PPS in extradata, where get_video_param looks for them. The
    // repeat-headers option below puts them in the stream as well.
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    c->thread_count = 1;
    if (m.GopPicSize > 0)
        c->gop_size = m.GopPicSize;
    // GopRefDist is the distance between reference pictures: 3 allows two B-frames between them,
    // while 0 and 1 allow none.
    c->max_b_frames = m.GopRefDist > 0 ? m.GopRefDist - 1 : 0;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", preset(m.TargetUsage), 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    av_dict_set(&options, "x264-params", "repeat-headers=1:scenecut=0", 0);
    if (char const* profile = profile_name(m.CodecProfile))
        av_dict_set(&options, "profile", profile, 0);
    if (m.CodecLevel != MFX_LEVEL_UNKNOWN)
        av_dict_set(&options, "level", std::to_string(m.CodecLevel).c_str(), 0);
    if (bitrate_method(m.RateControlMethod)) {
        c->bit_rate = kbps(m.TargetKbps, m.BRCParamMultiplier);
        if (m.RateControlMethod == MFX_RATECONTROL_CBR) {
            // Equal minimum and maximum rates hold the stream at a constant rate, with a buffer of
            // one second at that rate.
            c->rc_max_rate = c->rc_min_rate = c->bit_rate;
            c->rc_buffer_size = static_cast<int>(c->bit_rate);
        } else if (m.RateControlMethod == MFX_RATECONTROL_VBR && m.MaxKbps > m.TargetKbps) {
            c->rc_max_rate = kbps(m.MaxKbps, m.BRCParamMultiplier);
            c->rc_buffer_size = static_cast<int>(c->rc_max_rate);
        }
    } else if (m.RateControlMethod == MFX_RATECONTROL_CQP) {
        av_dict_set(&options, "qp", std::to_string(m.QPP).c_str(), 0);
    } else {
        av_dict_set(&options, "crf", std::to_string(m.ICQQuality).c_str(), 0);
    }
    int const opened = avcodec_open2(c, codec, &options);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not opening succeeded.
    av_dict_free(&options);
    return opened < 0 ? MFX_ERR_INVALID_VIDEO_PARAM : MFX_ERR_NONE;
}

// A nonzero configured size wins. Otherwise it is the size of one raw NV12 surface, rounded up to
// units of 1000 bytes: 1920x1088 is 3133440 bytes, hence 3134.
uint64_t Encoder::buffer_kb() const {
    if (unsigned kb = standin::encoder_buffer_kb())
        return kb;
    mfxFrameInfo const& fi = _par.mfx.FrameInfo;
    return (uint64_t{fi.Width} * fi.Height * 3 / 2 + 999) / 1000;
}

// Takes in at most one picture and hands out at most one coded frame per call. A null surface
// means the end of input: the application repeats such calls until MFX_ERR_MORE_DATA, each one
// delivering a frame still queued.
mfxStatus Encoder::encode(mfxEncodeCtrl const* ctrl, mfxFrameSurface1* surface, mfxBitstream* bs, mfxSyncPoint* syncp) {
    if (!bs || !syncp)
        return MFX_ERR_NULL_PTR;
    // The sum is formed in 64 bits so that it cannot wrap. Once it is known to be within
    // MaxLength, the 32-bit subtraction below cannot go under zero.
    if (!bs->Data || uint64_t{bs->DataOffset} + bs->DataLength > bs->MaxLength)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    // Room is checked before the surface is submitted, so the application can retry with a larger
    // buffer without a picture being encoded twice.
    if (bs->MaxLength - bs->DataOffset - bs->DataLength < buffer_kb() * 1000)
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    if (surface) {
        if (mfxStatus s = submit(ctrl, *surface); s != MFX_ERR_NONE)
            return s;
    } else if (!std::exchange(_drained, true)) {
        avcodec_send_frame(_ctx.get(), nullptr);
        collect();
    }
    // Also the normal answer while a B-frame run is held back. No sync point is written then.
    if (_coded.empty())
        return MFX_ERR_MORE_DATA;
    Coded coded = std::move(_coded.front());
    _coded.pop_front();
    *syncp = standin::mfx::submit(this, {[bs, coded] {
                                             // The bitstream is filled when the operation runs,
                                             // not in this call, so it must stay alive until then.
                                             // The room is measured again because the application
                                             // or an earlier operation may have used some in
                                             // between. The frame is appended after the data
                                             // already there.
                                             if (bs->MaxLength - bs->DataOffset - bs->DataLength < coded.bytes.size())
                                                 return MFX_ERR_NOT_ENOUGH_BUFFER;
                                             std::memcpy(bs->Data + bs->DataOffset + bs->DataLength, coded.bytes.data(),
                                                         coded.bytes.size());
                                             bs->DataLength += static_cast<mfxU32>(coded.bytes.size());
                                             bs->TimeStamp = coded.timestamp;
                                             bs->DecodeTimeStamp = coded.decode_timestamp;
                                             bs->FrameType = coded.frame_type;
                                             bs->PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
                                             return MFX_ERR_NONE;
                                         },
                                         {}});
    return MFX_ERR_NONE;
}

mfxStatus Encoder::submit(mfxEncodeCtrl const* ctrl, mfxFrameSurface1& surface) {
    // A flushed encoder takes no more pictures.
    if (_drained)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    mfxStatus status = MFX_ERR_NONE;
    FramePtr picture(read_surface(surface, _session.allocator, _ctx->width, _ctx->height, status));
    if (!picture)
        return status;
    int64_t const index = _next_index++;
    picture->pts = index;
    if (ctrl && (ctrl->FrameType & (MFX_FRAMETYPE_I | MFX_FRAMETYPE_IDR)))
        picture->pict_type = AV_PICTURE_TYPE_I;
    // Both entries must exist before the picture is sent, since collect looks them up by number.
    // They are kept apart because a surface is released when its own frame comes out, while its
    // time may still be needed as a later frame's decode time.
    _held.emplace(index, Held{surface.Data.TimeStamp, &surface});
    _timestamps.emplace(index, surface.Data.TimeStamp);
    lock(surface);
    if (avcodec_send_frame(_ctx.get(), picture.get()) < 0) {
        // A refused picture yields no packet that would release it, so its lock and entries are
        // undone here.
        unlock(surface);
        _held.erase(index);
        _timestamps.erase(index);
        return MFX_ERR_UNKNOWN;
    }
    // Draining every ready packet after each picture leaves libx264 free to accept the next one.
    collect();
    return MFX_ERR_NONE;
}

void Encoder::collect() {
    PacketPtr pkt(av_packet_alloc());
    while (pkt && avcodec_receive_packet(_ctx.get(), pkt.get()) == 0) {
        Coded coded;
        coded.bytes.assign(pkt->data, pkt->data + pkt->size);
        coded.timestamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
        // Packets arrive in decode order, so the pts, which is the picture's number, finds the
        // surface and time it came from. With that frame coded, the surface returns to the
        // application.
        if (auto held = _held.find(pkt->pts); held != _held.end()) {
            coded.timestamp = held->second.timestamp;
            unlock(*held->second.surface);
            _held.erase(held);
        }
        coded.decode_timestamp = decode_timestamp(pkt->dts);
        size_t stats_size = 0;
        uint8_t const* stats = av_packet_get_side_data(pkt.get(), AV_PKT_DATA_QUALITY_STATS, &stats_size);
        // In FFmpeg's quality statistics a 32-bit quality comes first and the picture type is the
        // byte after it, hence index 4. Without statistics a frame that is not a key frame is
        // reported as P.
        int const type = stats && stats_size > 4 ? int{stats[4]} : int{AV_PICTURE_TYPE_NONE};
        coded.frame_type = (pkt->flags & AV_PKT_FLAG_KEY) ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR
                           : type == AV_PICTURE_TYPE_I    ? MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF
                           : type == AV_PICTURE_TYPE_B    ? MFX_FRAMETYPE_B
                                                          : MFX_FRAMETYPE_P | MFX_FRAMETYPE_REF;
        _coded.push_back(std::move(coded));
        av_packet_unref(pkt.get());
    }
}

// A coded frame decodes no later than its place in display order allows: the time of
// the picture with its decode number, or before the first picture by whole intervals.
mfxI64 Encoder::decode_timestamp(int64_t index) {
    if (_timestamps.empty())
        return 0;
    // B-frames make libx264 start with negative decode numbers. At 30000/1001 pictures a second
    // the interval is 3003 ticks of 90 kHz, so number -1 lies 3003 before the first picture's
    // time.
    if (index < 0) {
        mfxFrameInfo const& fi = _par.mfx.FrameInfo;
        int64_t const interval = int64_t{90000} * fi.FrameRateExtD / fi.FrameRateExtN;
        return static_cast<mfxI64>(_timestamps.begin()->second) + index * interval;
    }
    auto it = _timestamps.find(index);
    mfxI64 const ts = static_cast<mfxI64>(it != _timestamps.end() ? it->second : _timestamps.rbegin()->second);
    // Decode numbers rise, so earlier times are no longer needed. The entry for this number stays,
    // and with it a fallback for a number that is not found.
    _timestamps.erase(_timestamps.begin(), _timestamps.lower_bound(index));
    return ts;
}

void Encoder::release_held() {
    for (auto& [index, held] : _held)
        unlock(*held.surface);
    _held.clear();
}

mfxStatus Encoder::get_video_param(mfxVideoParam& par) const {
    // The application's SPS/PPS buffer is looked up before assign_params writes to the structure.
    auto* sps_pps = find_ext<mfxExtCodingOptionSPSPPS>(par, MFX_EXTBUFF_CODING_OPTION_SPSPPS);
    assign_params(par, _par);
    mfxInfoMFX& m = par.mfx;
    // Sizes above 65535 kB are given in units of the multiplier, like the bit rates.
    uint64_t const kb = buffer_kb();
    // Only a configured size gets here, as a raw surface of 4096x4096 comes to 25166 kB. Quality
    // methods are left out because their quantizers share storage with the rate fields and must
    // not be rescaled.
    if (kb > 0xffff && bitrate_method(m.RateControlMethod)) {
        // The smallest multiplier that brings the size into 16 bits, by rounding up: 100000 kB
        // gives 2, and a BufferSizeInKB of 50000.
        auto const multiplier = static_cast<mfxU16>((kb + 0xfffe) / 0xffff);
        auto const rescale = [&](mfxU16 v) {
            // Removes the old multiplier before applying the new one, rounding up so that the
            // value never shrinks: 5001 with 1 becomes 2501 with 2.
            uint64_t const total = uint64_t{v} * std::max<mfxU16>(m.BRCParamMultiplier, 1);
            return static_cast<mfxU16>((total + multiplier - 1) / multiplier);
        };
        m.TargetKbps = rescale(m.TargetKbps);
        m.MaxKbps = rescale(m.MaxKbps);
        m.InitialDelayInKB = rescale(m.InitialDelayInKB);
        // Set after the three calls above, since rescale reads the old multiplier through its
        // reference.
        m.BRCParamMultiplier = multiplier;
        m.BufferSizeInKB = static_cast<mfxU16>((kb + multiplier - 1) / multiplier);
    } else {
        m.BufferSizeInKB = static_cast<mfxU16>(std::min<uint64_t>(kb, 0xffff));
    }
    if (!sps_pps)
        return MFX_ERR_NONE;
    auto const units = nal_units(_ctx->extradata, _ctx->extradata ? static_cast<size_t>(_ctx->extradata_size) : 0);
    // NAL type 7 is the SPS and 8 the PPS. If the SPS cannot be copied the PPS is not tried,
    // though the parameters have been written by then.
    if (mfxStatus s = copy_unit(units, 7, sps_pps->SPSBuffer, sps_pps->SPSBufSize); s != MFX_ERR_NONE)
        return s;
    return copy_unit(units, 8, sps_pps->PPSBuffer, sps_pps->PPSBufSize);
}

}  // namespace standin::mfx

using standin::mfx::Encoder;
using Encoding = standin::mfx::Component<Encoder, &_mfxSession::encoder>;

mfxStatus MFXVideoENCODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
    return Encoding::query("MFXVideoENCODE_Query", session, in, out);
}

mfxStatus MFXVideoENCODE_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request) {
    // Needs no open encoder: the answer depends on the parameters alone.
    return standin::mfx::in_session("MFXVideoENCODE_QueryIOSurf", session, [&](_mfxSession&) {
        return par && request ? Encoder::query_io_surf(*par, *request) : MFX_ERR_NULL_PTR;
    });
}

mfxStatus MFXVideoENCODE_Init(mfxSession session, mfxVideoParam* par) {
    return Encoding::init("MFXVideoENCODE_Init", session, par);
}

mfxStatus MFXVideoENCODE_Close(mfxSession session) {
    return Encoding::close("MFXVideoENCODE_Close", session);
}

mfxStatus MFXVideoENCODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
    return Encoding::use("MFXVideoENCODE_GetVideoParam", session,
                         [&](Encoder& e) { return par ? e.get_video_param(*par) : MFX_ERR_NULL_PTR; });
}

mfxStatus MFXVideoENCODE_EncodeFrameAsync(mfxSession session, mfxEncodeCtrl* ctrl, mfxFrameSurface1* surface,
                                          mfxBitstream* bs, mfxSyncPoint* syncp) {
    return Encoding::use("MFXVideoENCODE_EncodeFrameAsync", session,
                         [&](Encoder& e) { return e.encode(ctrl, surface, bs, syncp); });
}
