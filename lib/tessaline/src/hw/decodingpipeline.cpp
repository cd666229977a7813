// The Media SDK decode pipeline of HWDecoder: session, allocator and surfaces, packets in, 4:2:0 pictures out.
#include "tessaline/hw/decodingpipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tessaline/hw/mfxutils.hpp"

namespace {

// Turns queued compressed packets into planar pictures through a Media SDK session. Init opens the
// session, reads the stream header from packets that are already queued, and allocates the
// surfaces the decoder writes into. Each DecodeFrame call then moves packets into one shared
// bitstream buffer, decodes until the queue runs dry, and appends the finished pictures to
// messages; Drain fetches the pictures the decoder still holds at the end. The last decoder status
// is kept in _sts between DecodeFrame calls, so a call resumes where the one before it stopped.
constexpr mfxU32 bitstream_size = 1048576;
// A single coded picture never comes near this; a packet that would need more is dropped.
constexpr mfxU32 bitstream_cap = 64u << 20;
constexpr mfxU32 decode_sync_ms = 60000;

bool is_field_pair(mfxU16 pic_struct) {
    return pic_struct == MFX_PICSTRUCT_FIELD_TFF || pic_struct == MFX_PICSTRUCT_FIELD_BFF;
}

// Copies an NV12 picture out as planar 4:2:0: rows packed, U and V planes of
// ceil(width/2) x ceil(height/2) each, as FFmpeg lays out YUV 4:2:0 at alignment 1.
void nv12_to_planar(mfxFrameInfo const& info, mfxFrameData const& data, uint8_t* out) {
    // The SDK splits the row stride into two 16-bit halves; a stride above 65535 needs both.
    size_t const pitch = (size_t{data.PitchHigh} << 16) | data.PitchLow;
    size_t const w = info.CropW;
    size_t const h = info.CropH;
    // Rounding up keeps the last column and row of odd sizes: 1919x1079 gives chroma planes of
    // 960x540.
    size_t const cw = (w + 1) / 2;
    size_t const ch = (h + 1) / 2;
    mfxU8 const* y = data.Y + info.CropY * pitch + info.CropX;
    for (size_t r = 0; r < h; ++r)
        std::memcpy(out + r * w, y + r * pitch, w);
    uint8_t* u = out + w * h;
    uint8_t* v = u + cw * ch;
    // CropY is halved because chroma has half the rows, but CropX is not: skipping 16 luma pixels
    // skips 8 UV pairs of two bytes, which is again 16 bytes.
    mfxU8 const* uv = data.UV + info.CropY / 2 * pitch + info.CropX;
    for (size_t r = 0; r < ch; ++r)
        for (size_t c = 0; c < cw; ++c) {
            u[r * cw + c] = uv[r * pitch + 2 * c];
            v[r * cw + c] = uv[r * pitch + 2 * c + 1];
        }
}

}  // namespace

CDecodingPipeline::CDecodingPipeline() = default;

CDecodingPipeline::~CDecodingPipeline() {
    Close();
}

// Only queues the packet; ReadNextFrame takes it out later. The packets carrying the stream header
// must be queued before Init, which fails when the queue ends before a header is found.
void CDecodingPipeline::AddPacket(PacketPtr packet) {
    packets.push_back(std::move(packet));
}

// The steps depend on each other: the header can only be parsed once the session, decoder object
// and bitstream buffer exist, and the surfaces can only be sized once the header is known. A
// failing step returns at once and leaves what was already built for Close to release.
mfxStatus CDecodingPipeline::Init(sDecodeInputParams* pParams) {
    pmfxOutSurface = nullptr;
    _sts = MFX_ERR_NONE;
    nIndex = 0;
    if (!pParams)
        return MFX_ERR_NULL_PTR;
    if (pParams->bLowLat || pParams->bCalLat) {
        if (pParams->videoType != MFX_CODEC_AVC && pParams->videoType != MFX_CODEC_JPEG)
            return MFX_ERR_UNSUPPORTED;
        // From here on each packet counts as one whole picture, so DecodeFrame fetches a new
        // packet after every picture instead of looking for more in the buffer.
        m_bIsCompleteFrame = true;
    }

    APIChangeFeatures features;
    features.MVCDecode = pParams->bIsMVC;
    features.JpegDecode = pParams->videoType == MFX_CODEC_JPEG;
    features.LowLatency = pParams->bLowLat;
    mfxStatus sts = OpenSession(m_mfxSession, getMinimalRequiredVersion(features), pParams->bUseHWLib,
                                pParams->memType == hwdecoder::D3D11_MEMORY);
    if (sts < MFX_ERR_NONE)
        return report_error(sts);

    m_pmfxDEC = std::make_unique<MFXVideoDECODE>(m_mfxSession);
    m_mfxVideoParams.mfx.CodecId = pParams->videoType;
    m_memType = pParams->memType;
    m_bIsRender = pParams->bRendering;

    if (sts = InitMfxBitstream(&m_mfxBS, bitstream_size); sts < MFX_ERR_NONE)
        return report_error(sts);
    if (sts = CreateAllocator(); sts < MFX_ERR_NONE)
        return report_error(sts);
    if (sts = InitMfxParams(pParams); sts < MFX_ERR_NONE)
        return report_error(sts);
    m_bOutput = pParams->bOutput;
    if (sts = AllocFrames(); sts < MFX_ERR_NONE)
        return report_error(sts);

    mfxFrameInfo& fi = m_mfxVideoParams.mfx.FrameInfo;
    // A quarter turn exchanges the two axes, so 1920x1080 goes to the decoder's Init as 1080x1920,
    // with crop and aspect ratio swapped to match.
    if (m_mfxVideoParams.mfx.Rotation == MFX_ROTATION_90 || m_mfxVideoParams.mfx.Rotation == MFX_ROTATION_270) {
        std::swap(fi.Width, fi.Height);
        std::swap(fi.CropX, fi.CropY);
        std::swap(fi.CropW, fi.CropH);
        std::swap(fi.AspectRatioW, fi.AspectRatioH);
    }

    sts = m_pmfxDEC->Init(&m_mfxVideoParams);
    // Partial acceleration is a warning that some work falls to software; decoding still works, so
    // it is reported and counted as success.
    if (sts == MFX_WRN_PARTIAL_ACCELERATION) {
        report_partial_acceleration();
        sts = MFX_ERR_NONE;
    }
    if (sts < MFX_ERR_NONE)
        return report_error(sts);
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::CreateHWDevice() {
    m_hwdev = CreateVAAPIDevice();
    if (!m_hwdev)
        return MFX_ERR_MEMORY_ALLOC;
    if (mfxStatus sts = m_hwdev->Init(m_bIsRender); sts < MFX_ERR_NONE)
        return report_error(sts);
    return MFX_ERR_NONE;
}

// Video memory always needs a VA display. System memory needs one only when the session runs on a
// hardware implementation, so that case asks the session first; with a software one the allocator
// is created with a null display.
mfxStatus CDecodingPipeline::CreateAllocator() {
    bool const video_memory = m_memType != hwdecoder::SYSTEM_MEMORY;
    mfxIMPL impl = 0;
    if (!video_memory) {
        if (mfxStatus sts = m_mfxSession.QueryIMPL(&impl); sts < MFX_ERR_NONE)
            return report_error(sts);
    }
    mfxHDL display = nullptr;
    if (video_memory || MFX_IMPL_BASETYPE(impl) == MFX_IMPL_HARDWARE) {
        if (mfxStatus sts = CreateHWDevice(); sts < MFX_ERR_NONE)
            return report_error(sts);
        if (mfxStatus sts = m_hwdev->GetHandle(MFX_HANDLE_VA_DISPLAY, &display); sts < MFX_ERR_NONE)
            return report_error(sts);
        // The session must know the display before the decoder does any work on the device, which
        // is why this comes before the header is parsed.
        if (mfxStatus sts = m_mfxSession.SetHandle(MFX_HANDLE_VA_DISPLAY, display); sts < MFX_ERR_NONE)
            return report_error(sts);
    }
    return m_allocator.Create(m_mfxSession, video_memory, display);
}

mfxStatus CDecodingPipeline::InitMfxParams(sDecodeInputParams* pParams) {
    if (!m_pmfxDEC)
        return MFX_ERR_NULL_PTR;
    mfxStatus sts = MFX_ERR_NONE;
    for (;;) {
        if (m_mfxVideoParams.mfx.CodecId == MFX_CODEC_JPEG)
            MJPEG_AVI_ParsePicStruct(&m_mfxBS);
        // MFX_ERR_MORE_DATA means the buffer holds no complete header yet. Each round then appends
        // one more packet and parses again, until a header is found or the queue is empty.
        sts = m_pmfxDEC->DecodeHeader(&m_mfxBS, &m_mfxVideoParams);
        if (sts != MFX_ERR_MORE_DATA)
            break;
        if (ReadNextFrame(&m_mfxBS) == MFX_ERR_MORE_BITSTREAM)
            return report_error(MFX_ERR_MORE_BITSTREAM);
    }
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        report_partial_acceleration();
    if (sts < MFX_ERR_NONE)
        return report_error(sts);

    mfxFrameInfo& fi = m_mfxVideoParams.mfx.FrameInfo;
    // The header gives the height of a single field here, so a frame is twice as high: a CropH of
    // 540 becomes 1080, and Height is rounded up to a multiple of 16, giving 1088.
    if (is_field_pair(m_mfxBS.PicStruct)) {
        fi.PicStruct = m_mfxBS.PicStruct;
        fi.CropH = static_cast<mfxU16>(fi.CropH * 2);
        fi.Height = static_cast<mfxU16>((fi.CropH + 15) & ~15);
    }
    pParams->numViews = 1;
    m_mfxVideoParams.IOPattern =
        m_memType == hwdecoder::SYSTEM_MEMORY ? MFX_IOPATTERN_OUT_SYSTEM_MEMORY : MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    // A depth of 1 allows one operation in flight, trading throughput for less delay.
    if (pParams->bLowLat)
        m_mfxVideoParams.AsyncDepth = 1;
    // Packets not needed for the header are dropped. Those already read stay in m_mfxBS, where
    // decoding finds their unread bytes.
    packets.clear();
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::AllocFrames() {
    if (!m_pmfxDEC)
        return MFX_ERR_NULL_PTR;
    // Query gets the same structure as input and output, so the decoder corrects unsupported
    // values in place before the surfaces are counted.
    if (mfxStatus sts = m_pmfxDEC->Query(&m_mfxVideoParams, &m_mfxVideoParams); sts < MFX_ERR_NONE)
        return report_error(sts);
    mfxFrameAllocRequest request{};
    mfxStatus sts = m_pmfxDEC->QueryIOSurf(&m_mfxVideoParams, &request);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        report_partial_acceleration();
    if (sts < MFX_ERR_NONE)
        return report_error(sts);

    request.Info = m_mfxVideoParams.mfx.FrameInfo;
    // At least one surface is requested even if the decoder suggests none, and both counts are set
    // alike so that the allocator sees one figure.
    request.NumFrameMin = request.NumFrameSuggested = std::max<mfxU16>(request.NumFrameSuggested, 1);
    // The memory kind has to agree with the IOPattern set in InitMfxParams, since both tell where
    // decoded pictures go.
    request.Type =
        MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE |
        (m_memType == hwdecoder::SYSTEM_MEMORY ? MFX_MEMTYPE_SYSTEM_MEMORY : MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET);
    return m_allocator.AllocSurfaces(request, m_mfxResponse, m_pmfxSurfaces);
}

// Appends the oldest queued packet behind the unread data, growing the buffer for it.
mfxStatus CDecodingPipeline::ReadNextFrame(mfxBitstream* pBS) {
    while (!packets.empty()) {
        PacketPtr const packet = std::move(packets.front());
        packets.erase(packets.begin());
        auto const [data, size] = packet->data();
        // Moves the unread bytes to the front so that the new packet can follow them: with
        // DataOffset 300 and DataLength 50, bytes 300 to 349 move to 0 to 49. The ranges may
        // overlap, hence memmove.
        if (pBS->DataOffset > 0 && pBS->DataLength > 0)
            std::memmove(pBS->Data, pBS->Data + pBS->DataOffset, pBS->DataLength);
        pBS->DataOffset = 0;
        uint64_t const needed = uint64_t{pBS->DataLength} + size;
        // Only the packet is dropped; the unread bytes stay and the next packet in the queue is
        // tried.
        if (needed > bitstream_cap) {
            report_error(MFX_ERR_NOT_ENOUGH_BUFFER);
            continue;
        }
        if (needed > pBS->MaxLength) {
            // Doubling keeps reallocations rare: from 1 MiB, a need of 1.2 MiB grows the buffer to
            // 2 MiB, and a need of 3 MiB to exactly 3 MiB. The cap cannot cut below the need,
            // which was checked against it above.
            auto const grown = static_cast<mfxU32>(
                std::min<uint64_t>(std::max<uint64_t>(needed, 2 * uint64_t{pBS->MaxLength}), bitstream_cap));
            if (mfxStatus sts = ExtendMfxBitstream(pBS, grown); sts < MFX_ERR_NONE)
                return report_error(sts);
        }
        if (size > 0)
            std::memcpy(pBS->Data + pBS->DataLength, data, size);
        pBS->DataLength += static_cast<mfxU32>(size);
        // The buffer may mix bytes of several packets, and the decoder is told that their time is
        // unknown.
        pBS->TimeStamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
        return MFX_ERR_NONE;
    }
    // This status means that the queue is empty, and callers rely on it to tell that apart from a
    // failure.
    return MFX_ERR_MORE_BITSTREAM;
}

mfxStatus CDecodingPipeline::WriteNextFrame(mfxFrameSurface1* pSurface) {
    if (!pSurface)
        return MFX_ERR_NULL_PTR;
    mfxFrameInfo const& info = pSurface->Info;
    if (info.FourCC != MFX_FOURCC_NV12)
        return MFX_ERR_UNSUPPORTED;
    size_t const w = info.Width;
    size_t const h = info.Height;
    // Each chroma plane is rounded up on its own, so a 1920x1088 surface takes 2088960 bytes of
    // luma and 2 * 522240 of chroma, 3133440 in all.
    size_t const size = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    CDecodePacket picture;
    picture.size = static_cast<int32_t>(size);
    picture.data = std::make_unique<uint8_t[]>(size);
    // Without a crop height there is nothing to copy, and the picture goes out as the zeros
    // make_unique filled in.
    if (info.CropH > 0)
        nv12_to_planar(info, pSurface->Data, picture.data.get());
    picture.pts = picture.dts = pSurface->Data.TimeStamp;
    messages.push_back(std::move(picture));
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::WriteVideoMemoryFrame(mfxFrameSurface1* pSurface) {
    MFXFrameAllocator& alloc = m_allocator.allocator();
    // Pixels in video memory have no usable address until Lock maps the surface and fills the
    // pointers in Data, which WriteNextFrame reads. Unlock comes after the copy because it ends
    // that mapping.
    if (mfxStatus sts = alloc.Lock(alloc.pthis, pSurface->Data.MemId, &pSurface->Data); sts < MFX_ERR_NONE)
        return report_error(sts);
    if (mfxStatus sts = WriteNextFrame(pSurface); sts != MFX_ERR_NONE)
        return report_error(sts);
    return alloc.Unlock(alloc.pthis, pSurface->Data.MemId, &pSurface->Data);
}

// One step over everything queued, moving between the decoder's answers as a hardware
// decoder needs: more data is read, a busy device is waited for, a held surface makes the
// next one be taken. The status carried from the last step decides where this one starts.
mfxStatus CDecodingPipeline::DecodeFrame() {
    if (!m_pmfxDEC)
        return MFX_ERR_NOT_INITIALIZED;
    // After Init a usual run goes Evaluate, Continue, NewSurface, Decode. If the decoder lacks
    // data it goes on through Read and NewSurface to Decode again; once a picture is ready,
    // through Sync back to Continue.
    enum class Move { Read, NewSurface, Decode, Sync, Busy, Continue, Evaluate };
    Move move = Move::Evaluate;
    for (;;) {
        switch (move) {
            case Move::Read:
                _sts = ReadNextFrame(&m_mfxBS);
                if (_sts == MFX_ERR_MORE_BITSTREAM) {
                    // Stored as MFX_ERR_MORE_DATA so that the next call goes from Evaluate
                    // straight to Read and picks up packets added meanwhile.
                    _sts = MFX_ERR_MORE_DATA;
                    return MFX_ERR_MORE_DATA;
                }
                move = Move::NewSurface;
                break;
            case Move::NewSurface:
                // The decoder may still hold earlier surfaces as references, so one that is free
                // must be found; 0xFFFF means there is none.
                nIndex = GetFreeSurfaceIndex(m_pmfxSurfaces.data(), static_cast<mfxU16>(m_pmfxSurfaces.size()));
                if (nIndex == 0xFFFF)
                    return MFX_ERR_MEMORY_ALLOC;
                move = Move::Decode;
                break;
            case Move::Decode:
                _sts = m_pmfxDEC->DecodeFrameAsync(&m_mfxBS, &m_pmfxSurfaces[nIndex], &pmfxOutSurface, &_syncp);
                // A warning that comes with a sync point still delivers a picture, so it is
                // treated as success and goes on to Sync. Without a sync point the warning is kept
                // and handled below.
                if (_sts > MFX_ERR_NONE && _syncp)
                    _sts = MFX_ERR_NONE;
                if (_sts == MFX_ERR_NONE)
                    move = Move::Sync;
                else if (_sts == MFX_ERR_MORE_DATA)
                    move = Move::Read;
                else if (_sts > MFX_ERR_NONE)
                    move = _sts == MFX_WRN_DEVICE_BUSY ? Move::Busy : Move::Continue;
                else
                    move = Move::Evaluate;
                break;
            case Move::Sync: {
                // DecodeFrameAsync only schedules the work; the surface holds the finished picture
                // once this wait succeeds.
                _sts = m_mfxSession.SyncOperation(_syncp, decode_sync_ms);
                if (_sts != MFX_ERR_NONE) {
                    move = Move::Evaluate;
                    break;
                }
                // System memory pictures are always written out, while video memory ones are
                // copied only if m_bOutput is set.
                if (m_memType == hwdecoder::SYSTEM_MEMORY) {
                    if (mfxStatus sts = WriteNextFrame(pmfxOutSurface); sts != MFX_ERR_NONE)
                        return report_error(sts);
                } else if (m_bOutput) {
                    mfxStatus const sts = WriteVideoMemoryFrame(pmfxOutSurface);
                    if (sts == MFX_WRN_DEVICE_BUSY) {
                        move = Move::Busy;
                        break;
                    }
                    if (sts != MFX_ERR_NONE)
                        return report_error(sts);
                }
                move = Move::Continue;
                break;
            }
            case Move::Busy:
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
                if (m_bIsCompleteFrame)
                    std::printf("Warning : latency increased due to MFX_WRN_DEVICE_BUSY\n");
                // When the decoder itself was busy, _sts still says so and the same surface is
                // offered again, as the call did not take it.
                move = _sts == MFX_ERR_NONE || _sts == MFX_ERR_MORE_SURFACE ? Move::NewSurface : Move::Decode;
                break;
            case Move::Continue:
                if (m_bIsCompleteFrame)
                    move = Move::Read;
                else
                    move = _sts == MFX_ERR_NONE ? Move::NewSurface : Move::Decode;
                break;
            case Move::Evaluate:
                if (_sts >= MFX_ERR_NONE) {
                    move = _sts == MFX_WRN_DEVICE_BUSY ? Move::Busy : Move::Continue;
                } else if (_sts == MFX_ERR_MORE_DATA) {
                    move = Move::Read;
                } else if (_sts == MFX_ERR_MORE_SURFACE) {
                    move = m_bIsCompleteFrame ? Move::Read : Move::NewSurface;
                } else if (_sts == MFX_ERR_MORE_BITSTREAM) {
                    _sts = MFX_ERR_MORE_DATA;
                    return MFX_ERR_MORE_DATA;
                } else if (_sts == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) {
                    _sts = MFX_ERR_NONE;
                    return MFX_ERR_NONE;
                } else {
                    // The next step starts afresh with what is queued by then.
                    mfxStatus const failed = _sts;
                    _sts = MFX_ERR_MORE_DATA;
                    return failed;
                }
                break;
        }
    }
}

// Call this once DecodeFrame has used up the queue: it does not read packets, it only empties the
// decoder.
mfxStatus CDecodingPipeline::Drain() {
    if (!m_pmfxDEC)
        return MFX_ERR_NOT_INITIALIZED;
    for (;;) {
        nIndex = GetFreeSurfaceIndex(m_pmfxSurfaces.data(), static_cast<mfxU16>(m_pmfxSurfaces.size()));
        if (nIndex == 0xFFFF)
            return report_error(MFX_ERR_MEMORY_ALLOC);
        // A null bitstream tells the decoder that no more input follows, so it hands out its
        // buffered pictures one at a time and answers MFX_ERR_MORE_DATA when none are left.
        mfxStatus sts = m_pmfxDEC->DecodeFrameAsync(nullptr, &m_pmfxSurfaces[nIndex], &pmfxOutSurface, &_syncp);
        if (sts == MFX_ERR_MORE_DATA)
            return MFX_ERR_NONE;
        if (sts == MFX_WRN_DEVICE_BUSY)
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
        // No picture came with this answer, so there is nothing to wait for and the loop asks
        // again with a free surface.
        if (sts == MFX_ERR_MORE_SURFACE || (sts > MFX_ERR_NONE && !_syncp))
            continue;
        if (sts < MFX_ERR_NONE)
            return report_error(sts);
        if (sts = m_mfxSession.SyncOperation(_syncp, decode_sync_ms); sts != MFX_ERR_NONE)
            return report_error(sts);
        sts = m_memType == hwdecoder::SYSTEM_MEMORY ? WriteNextFrame(pmfxOutSurface)
              : m_bOutput                           ? WriteVideoMemoryFrame(pmfxOutSurface)
                                                    : MFX_ERR_NONE;
        if (sts < MFX_ERR_NONE)
            return report_error(sts);
    }
}

void CDecodingPipeline::PrintInfo() {
    mfxFrameInfo const& fi = m_mfxVideoParams.mfx.FrameInfo;
    std::printf("Intel(R) Media SDK Decoding Sample Version %s\n\n", "1.0.0.0");
    std::printf("\nInput video\t%s\n", CodecIdToStr(m_mfxVideoParams.mfx.CodecId).c_str());
    std::printf("Output format\t%s\n", "YUV420");
    // These are the allocated dimensions, which can exceed the visible picture; the crop line
    // below gives the visible part.
    std::printf("Resolution\t%dx%d\n", fi.Width, fi.Height);
    std::printf("Crop X,Y,W,H\t%d,%d,%d,%d\n", fi.CropX, fi.CropY, fi.CropW, fi.CropH);
    std::printf("Frame rate\t%.2f\n", CalculateFrameRate(fi.FrameRateExtN, fi.FrameRateExtD));
    std::printf("Memory type\t\t%s\n", m_memType == hwdecoder::D3D9_MEMORY    ? "d3d"
                                       : m_memType == hwdecoder::D3D11_MEMORY ? "d3d11"
                                                                              : "system");
    mfxIMPL impl = 0;
    m_mfxSession.QueryIMPL(&impl);
    std::printf("MediaSDK impl\t\t%s\n", (impl & 0x300) ? "hw_d3d11" : (impl & MFX_IMPL_HARDWARE) ? "hw" : "sw");
    mfxVersion ver{};
    m_mfxSession.QueryVersion(&ver);
    std::printf("MediaSDK version\t%d.%d\n", ver.Major, ver.Minor);
    std::printf("\n");
    std::fflush(stdout);
}

// The allocator goes before the device whose display its frames live on.
void CDecodingPipeline::Close() {
    // The decoder goes first, because it works on the surfaces and belongs to the session released
    // after it. Packets and pictures still queued are left alone.
    WipeMfxBitstream(&m_mfxBS);
    m_pmfxDEC.reset();
    m_allocator.FreeSurfaces(m_mfxResponse, m_pmfxSurfaces);
    m_mfxSession.Close();
    m_allocator.Delete();
    m_hwdev.reset();
}
