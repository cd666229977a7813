// Media SDK stand-in: decoding. FFmpeg's parser cuts the bitstream into pictures as the
// runtime's does (a picture is whole once the next one starts), FFmpeg's decoder decodes
// them, and each picture is written into the application's work surface, which stays
// locked until the picture's sync point is synchronised.
#include "decoder.hpp"

#include <climits>
#include <utility>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "components.hpp"
#include "operations.hpp"

namespace standin::mfx {

namespace {

// Larger pictures than the stand-in's device takes.
constexpr int max_decoded_side = 8192;

// AV_CODEC_ID_NONE marks an unsupported codec; header and check test for it, and open relies on
// check having done so.
AVCodecID codec_of(mfxU32 codec_id) {
    switch (codec_id) {
        case MFX_CODEC_AVC:
            return AV_CODEC_ID_H264;
        case MFX_CODEC_MPEG2:
            return AV_CODEC_ID_MPEG2VIDEO;
        default:
            return AV_CODEC_ID_NONE;
    }
}

// Rounds up to a multiple of to: 1080 with 16 gives 1095 / 16 = 68, times 16 = 1088.
constexpr mfxU16 align(int v, int to) {
    return static_cast<mfxU16>((v + to - 1) / to * to);
}

// Where the sequence header starts (with a four-byte start code, its leading zero), or n.
size_t header_start(AVCodecID id, uint8_t const* d, size_t n) {
    // The bound leaves room for the byte after the start code. A start code cut off before that
    // byte is not found, and header then asks for more data.
    for (size_t i = 0; i + 3 < n; ++i) {
        if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1)
            continue;
        // In H.264 the low five bits are the NAL unit type, and 7 is a sequence parameter set, as
        // in 0x67. MPEG-2 marks its sequence header with the whole byte 0xB3.
        bool const sequence = id == AV_CODEC_ID_H264 ? (d[i + 3] & 0x1f) == 7 : d[i + 3] == 0xb3;
        if (sequence)
            return i > 0 && d[i - 1] == 0 ? i - 1 : i;
    }
    return n;
}

// The device decodes 8-bit 4:2:0 only; a format the parser cannot tell is taken as that.
bool decodable(int format) {
    if (format < 0)
        return true;
    AVPixFmtDescriptor const* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    // One halving step in each direction is 4:2:0. Three components rule out grey formats, and the
    // depth rules out 10-bit ones.
    return d && d->nb_components >= 3 && d->log2_chroma_w == 1 && d->log2_chroma_h == 1 && d->comp[0].depth == 8;
}

mfxU16 pic_struct(AVFieldOrder order) {
    // Grouped by the field that is coded first, the first letter of FFmpeg's names. An unknown
    // order counts as progressive.
    switch (order) {
        case AV_FIELD_TT:
        case AV_FIELD_TB:
            return MFX_PICSTRUCT_FIELD_TFF;
        case AV_FIELD_BB:
        case AV_FIELD_BT:
            return MFX_PICSTRUCT_FIELD_BFF;
        default:
            return MFX_PICSTRUCT_PROGRESSIVE;
    }
}

void profile_and_level(AVCodecID id, AVCodecContext const& c, mfxInfoMFX& mfx) {
    if (id == AV_CODEC_ID_H264) {
        // The mask takes off the flags FFmpeg adds above the profile number: constrained baseline,
        // 578, becomes 66. An unknown profile is negative and goes out as 0.
        mfx.CodecProfile = c.profile > 0 ? static_cast<mfxU16>(c.profile & 0xff) : 0;
        mfx.CodecLevel = c.level > 0 ? static_cast<mfxU16>(c.level) : 0;
    } else {
        // FFmpeg numbers MPEG-2 profiles one nibble lower than the Media SDK; levels alike.
        mfx.CodecProfile = c.profile > 0 ? static_cast<mfxU16>(c.profile << 4) : 0;
        mfx.CodecLevel = c.level > 0 ? static_cast<mfxU16>(c.level) : 0;
    }
}

// Pictures a second; H.264 counts fields in its timing, and without timing 30 is assumed.
AVRational frame_rate(AVCodecID id, AVRational parsed) {
    if (parsed.num <= 0 || parsed.den <= 0)
        return {30, 1};
    // Doubling the denominator halves the rate, so a parsed 50/1 becomes 25/1; the 64-bit factor
    // keeps the doubling from overflowing.
    if (id == AV_CODEC_ID_H264)
        av_reduce(&parsed.num, &parsed.den, parsed.num, int64_t{parsed.den} * 2, INT_MAX);
    return parsed;
}

}  // namespace

// Describes the stream from its sequence header without needing an initialised decoder. par and bs
// are changed only after all the checks have passed, so on an error the caller can add data and
// call again with the same bitstream.
mfxStatus Decoder::header(mfxBitstream& bs, mfxVideoParam& par) {
    AVCodecID const id = codec_of(par.mfx.CodecId);
    if (id == AV_CODEC_ID_NONE)
        return MFX_ERR_UNSUPPORTED;
    // Tested before the pointer, so an empty bitstream without a buffer asks for data instead of
    // failing.
    if (bs.DataLength == 0)
        return MFX_ERR_MORE_DATA;
    if (!bs.Data)
        return MFX_ERR_NULL_PTR;
    // The sum is made in 64 bits because two 32-bit values could wrap around. The parser takes its
    // size as an int, hence the second limit.
    if (uint64_t{bs.DataOffset} + bs.DataLength > bs.MaxLength || bs.DataLength > INT_MAX)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    uint8_t const* data = bs.Data + bs.DataOffset;
    size_t const start = header_start(id, data, bs.DataLength);
    if (start == bs.DataLength)
        return MFX_ERR_MORE_DATA;

    ParserPtr parser(av_parser_init(id));
    CodecContextPtr ctx(avcodec_alloc_context3(nullptr));
    if (!parser || !ctx)
        return MFX_ERR_MEMORY_ALLOC;
    // Tells the parser that the data is a whole picture. Otherwise it would hold it back until the
    // start of the next one and report no size yet.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* frame = nullptr;
    int frame_size = 0;
    av_parser_parse2(parser.get(), ctx.get(), &frame, &frame_size, data + start,
                     static_cast<int>(bs.DataLength - start), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // No size means that the sequence header is not complete in the data so far.
    if (parser->width <= 0 || parser->height <= 0)
        return MFX_ERR_MORE_DATA;
    if (!decodable(parser->format) || parser->coded_width > max_decoded_side || parser->coded_height > max_decoded_side)
        return MFX_ERR_UNSUPPORTED;

    mfxFrameInfo& fi = par.mfx.FrameInfo;
    fi.FourCC = MFX_FOURCC_NV12;
    fi.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    fi.PicStruct = pic_struct(parser->field_order);
    fi.Width = align(parser->coded_width, 16);
    // A field has half the lines and must itself be a multiple of 16, so interlaced heights go to
    // 32: 720 stays 720 when progressive but becomes 736 when interlaced.
    fi.Height = align(parser->coded_height, fi.PicStruct == MFX_PICSTRUCT_PROGRESSIVE ? 16 : 32);
    fi.CropX = 0;
    fi.CropY = 0;
    // The surface size comes from the coded size and the crop from the visible one: 1080 visible
    // lines sit in a surface of 1088.
    fi.CropW = static_cast<mfxU16>(parser->width);
    fi.CropH = static_cast<mfxU16>(parser->height);
    AVRational const rate = frame_rate(id, ctx->framerate);
    fi.FrameRateExtN = static_cast<mfxU32>(rate.num);
    fi.FrameRateExtD = static_cast<mfxU32>(rate.den);
    profile_and_level(id, *ctx, par.mfx);
    // Skips what lies before the sequence header but keeps the header, which the decoder needs as
    // well. Offset and length move by the same amount, so the end of the data stays put.
    bs.DataOffset += static_cast<mfxU32>(start);
    bs.DataLength -= static_cast<mfxU32>(start);
    return MFX_ERR_NONE;
}

// An unknown codec is reported as unsupported, while a bad memory pattern, format, size or crop is
// an invalid parameter. Component runs this for both Query and Init.
mfxStatus Decoder::check(mfxVideoParam const& par) {
    mfxFrameInfo const& fi = par.mfx.FrameInfo;
    if (codec_of(par.mfx.CodecId) == AV_CODEC_ID_NONE)
        return MFX_ERR_UNSUPPORTED;
    if (par.IOPattern != MFX_IOPATTERN_OUT_SYSTEM_MEMORY && par.IOPattern != MFX_IOPATTERN_OUT_VIDEO_MEMORY)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    if (fi.FourCC != MFX_FOURCC_NV12 || fi.Width == 0 || fi.Height == 0 || fi.Width % 16 || fi.Height % 16 ||
        fi.Width > max_decoded_side || fi.Height > max_decoded_side || fi.CropX + crop_width(fi) > fi.Width ||
        fi.CropY + crop_height(fi) > fi.Height)
        return MFX_ERR_INVALID_VIDEO_PARAM;
    return MFX_ERR_NONE;
}

mfxStatus Decoder::query_io_surf(mfxVideoParam const& par, mfxFrameAllocRequest& request) {
    if (mfxStatus s = check(par); s != MFX_ERR_NONE)
        return s;
    request = {};
    request.Info = par.mfx.FrameInfo;
    request.Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE |
                   (par.IOPattern == MFX_IOPATTERN_OUT_SYSTEM_MEMORY ? MFX_MEMTYPE_SYSTEM_MEMORY
                                                                     : MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    request.NumFrameMin = 4;
    // Each step of asynchronous depth beyond the first adds a surface, as pictures stay locked
    // until synchronised: depth 4 suggests 4 + 4 - 1 = 7, and depth 0 counts as 1.
    request.NumFrameSuggested = static_cast<mfxU16>(request.NumFrameMin + std::max<int>(par.AsyncDepth, 1) - 1);
    return MFX_ERR_NONE;
}

Decoder::Decoder(_mfxSession& session, mfxVideoParam const& par) : _session(session), _par(par) {
    // The copied structure still points to the caller's extension buffers, which need not outlive
    // the call, so the pointer is dropped.
    _par.ExtParam = nullptr;
    _par.NumExtParam = 0;
}

Decoder::~Decoder() {
    // hand_out submits its operations under this object as owner, so they are ended before it goes
    // away.
    cancel_all(this);
}

mfxStatus Decoder::open() {
    AVCodecID const id = codec_of(_par.mfx.CodecId);
    AVCodec const* codec = avcodec_find_decoder(id);
    _ctx.reset(avcodec_alloc_context3(codec));
    _parser.reset(av_parser_init(id));
    _packet.reset(av_packet_alloc());
    if (!codec || !_ctx || !_parser || !_packet)
        return MFX_ERR_MEMORY_ALLOC;
    // Frame threads would hold back further pictures; with one thread they come out as early as
    // the coding order allows.
    _ctx->thread_count = 1;
    return avcodec_open2(_ctx.get(), codec, nullptr) < 0 ? MFX_ERR_UNSUPPORTED : MFX_ERR_NONE;
}

// Damaged data is left to FFmpeg's error concealment, as a hardware decoder does.
void Decoder::send(uint8_t const* data, int size, int64_t pts) {
    // The cast is there because the packet's field is not const. The packet has no
    // reference-counted buffer, so FFmpeg copies what it needs to keep beyond the call.
    _packet->data = const_cast<uint8_t*>(data);
    _packet->size = size;
    _packet->pts = pts;
    // A null packet starts draining: the decoder gives out the pictures it still holds and takes
    // no more data.
    avcodec_send_packet(_ctx.get(), data ? _packet.get() : nullptr);
    // A packet can yield no picture or several. Taking them all here leaves the decoder ready to
    // accept the next packet.
    for (;;) {
        FramePtr picture(av_frame_alloc());
        if (!picture || avcodec_receive_frame(_ctx.get(), picture.get()) < 0)
            break;
        _pictures.push_back(std::move(picture));
    }
}

// Feeds input until at least one picture is queued, and asks for more data if none came out. A
// null bs means the end of the stream.
mfxStatus Decoder::read_pictures(mfxBitstream* bs) {
    uint8_t* frame = nullptr;
    int frame_size = 0;
    if (!bs) {
        // The draining is done once; later calls only report whether pictures are left in the
        // queue.
        if (!std::exchange(_drained, true)) {
            // Empty input makes the parser release the last picture, which it held for want of a
            // following one. It must be sent before the null packet, after which the decoder
            // refuses data.
            av_parser_parse2(_parser.get(), _ctx.get(), &frame, &frame_size, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE,
                             0);
            if (frame_size > 0)
                send(frame, frame_size, _parser->pts);
            send(nullptr, 0, AV_NOPTS_VALUE);
        }
        return _pictures.empty() ? MFX_ERR_MORE_DATA : MFX_ERR_NONE;
    }
    if (bs->DataLength > 0 && !bs->Data)
        return MFX_ERR_NULL_PTR;
    if (uint64_t{bs->DataOffset} + bs->DataLength > bs->MaxLength)
        return MFX_ERR_UNDEFINED_BEHAVIOR;
    // An unknown time stamp becomes FFmpeg's own mark for it, which hand_out looks for when it
    // times the picture.
    int64_t const pts = bs->TimeStamp == static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN)
                            ? AV_NOPTS_VALUE
                            : static_cast<int64_t>(bs->TimeStamp);
    // A buffer marked as a complete picture goes straight to the decoder, since the parser would
    // wait for the next start code.
    if (bs->DataFlag & MFX_BITSTREAM_COMPLETE_FRAME) {
        int const size = static_cast<int>(std::min<mfxU32>(bs->DataLength, INT_MAX));
        send(bs->Data + bs->DataOffset, size, pts);
        bs->DataOffset += static_cast<mfxU32>(size);
        bs->DataLength -= static_cast<mfxU32>(size);
    }
    // Stops at the first picture, leaving the rest of the data in bs for a later call.
    while (_pictures.empty() && bs->DataLength > 0) {
        int const size = static_cast<int>(std::min<mfxU32>(bs->DataLength, INT_MAX));
        int const used = av_parser_parse2(_parser.get(), _ctx.get(), &frame, &frame_size, bs->Data + bs->DataOffset,
                                          size, pts, pts, 0);
        // On a parser error the whole chunk is dropped, so that the loop moves on.
        int const consumed = used < 0 ? size : used;
        bs->DataOffset += static_cast<mfxU32>(consumed);
        bs->DataLength -= static_cast<mfxU32>(consumed);
        // The picture takes the parser's time stamp, since it may have begun in an earlier buffer
        // than the one now being read. With neither a picture nor progress the loop would never
        // end, hence the break.
        if (frame_size > 0)
            send(frame, frame_size, _parser->pts);
        else if (consumed == 0)
            break;
    }
    return _pictures.empty() ? MFX_ERR_MORE_DATA : MFX_ERR_NONE;
}

// Hands out one picture a call. bs is read only when the queue is empty, so a call can succeed
// without touching its data.
mfxStatus Decoder::decode(mfxBitstream* bs, mfxFrameSurface1* work, mfxFrameSurface1** out, mfxSyncPoint* syncp) {
    if (!work || !out || !syncp)
        return MFX_ERR_NULL_PTR;
    if (_pictures.empty())
        if (mfxStatus s = read_pictures(bs); s != MFX_ERR_NONE)
            return s;
    AVFrame const& next = *_pictures.front();
    mfxFrameInfo const& fi = _par.mfx.FrameInfo;
    // A picture larger than the surfaces agreed at Init cannot be written. The queue is dropped,
    // and the application has to set up the decoder for the new size; a smaller picture passes and
    // is described by the crop.
    if (next.width > fi.Width || next.height > fi.Height) {
        _pictures.clear();
        return MFX_ERR_INCOMPATIBLE_VIDEO_PARAM;
    }
    // The picture stays queued, so the next call with a free surface gets it although its input
    // has already been consumed.
    if (is_locked(*work))
        return MFX_ERR_MORE_SURFACE;
    return hand_out(*work, out, syncp);
}

mfxStatus Decoder::hand_out(mfxFrameSurface1& work, mfxFrameSurface1** out, mfxSyncPoint* syncp) {
    FramePtr picture = std::move(_pictures.front());
    _pictures.pop_front();
    mfxFrameInfo& info = work.Info;
    info.CropX = 0;
    info.CropY = 0;
    info.CropW = static_cast<mfxU16>(picture->width);
    info.CropH = static_cast<mfxU16>(picture->height);
    // Taken from the picture itself, so it can change within a stream and differ from what Init
    // was given.
    info.PicStruct = !picture->interlaced_frame ? MFX_PICSTRUCT_PROGRESSIVE
                     : picture->top_field_first ? MFX_PICSTRUCT_FIELD_TFF
                                                : MFX_PICSTRUCT_FIELD_BFF;
    info.FrameRateExtN = _par.mfx.FrameInfo.FrameRateExtN;
    info.FrameRateExtD = _par.mfx.FrameInfo.FrameRateExtD;
    if (mfxStatus s = _converter.to_surface(*picture, work, _session.allocator); s != MFX_ERR_NONE)
        return s;

    // Without time stamps in the input, pictures are timed by their order and the rate.
    uint64_t const order = _pictures_out++;
    int64_t const pts = picture->best_effort_timestamp;
    // Times are in 90 kHz units: picture 10 at 30/1 gets 10 * 90000 / 30 = 30000. order has 64
    // bits, which keeps the product from wrapping, and the max avoids a division by zero.
    work.Data.TimeStamp = pts != AV_NOPTS_VALUE
                              ? static_cast<mfxU64>(pts)
                              : order * 90000 * info.FrameRateExtD / std::max<mfxU32>(info.FrameRateExtN, 1);
    work.Data.FrameOrder = static_cast<mfxU32>(order);
    // Locked only now, so a failed conversion leaves the surface free. Both actions submitted
    // below hold a reference to work and unlock it, one for completion and one for cancelling, so
    // the surface must stay in place until then.
    lock(work);
    *out = &work;
    *syncp = submit(this, {[&work] {
                               unlock(work);
                               return MFX_ERR_NONE;
                           },
                           [&work] { unlock(work); }});
    return MFX_ERR_NONE;
}

}  // namespace standin::mfx

using standin::mfx::Decoder;
using Decoding = standin::mfx::Component<Decoder, &_mfxSession::decoder>;

mfxStatus MFXVideoDECODE_Query(mfxSession session, mfxVideoParam* in, mfxVideoParam* out) {
    return Decoding::query("MFXVideoDECODE_Query", session, in, out);
}

mfxStatus MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
    // Goes through in_session, not Decoding::use, because applications read the header before Init
    // has made a decoder.
    return standin::mfx::in_session("MFXVideoDECODE_DecodeHeader", session, [&](_mfxSession&) {
        return bs && par ? Decoder::header(*bs, *par) : MFX_ERR_NULL_PTR;
    });
}

mfxStatus MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par, mfxFrameAllocRequest* request) {
    // Needs no decoder either: the surfaces are worked out from par alone, so that they can be
    // allocated before Init.
    return standin::mfx::in_session("MFXVideoDECODE_QueryIOSurf", session, [&](_mfxSession&) {
        return par && request ? Decoder::query_io_surf(*par, *request) : MFX_ERR_NULL_PTR;
    });
}

mfxStatus MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par) {
    return Decoding::init("MFXVideoDECODE_Init", session, par);
}

mfxStatus MFXVideoDECODE_Close(mfxSession session) {
    return Decoding::close("MFXVideoDECODE_Close", session);
}

mfxStatus MFXVideoDECODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
    // use answers MFX_ERR_NOT_INITIALIZED if there is no decoder, so the pointer is tested only
    // for an initialised session.
    return Decoding::use("MFXVideoDECODE_GetVideoParam", session, [&](Decoder& d) {
        if (!par)
            return MFX_ERR_NULL_PTR;
        standin::mfx::assign_params(*par, d.params());
        return MFX_ERR_NONE;
    });
}

mfxStatus MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs, mfxFrameSurface1* surface_work,
                                          mfxFrameSurface1** surface_out, mfxSyncPoint* syncp) {
    // bs is passed on unchecked because null is valid here and drains the decoder; the other
    // pointers are tested in decode.
    return Decoding::use("MFXVideoDECODE_DecodeFrameAsync", session,
                         [&](Decoder& d) { return d.decode(bs, surface_work, surface_out, syncp); });
}
