// The opaque transcode pipeline: decode, optional video processing and encode on shared surfaces.
#include "tessaline/hw/transcodingpipeline.hpp"

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "tessaline/hw/encoderoutput.hpp"
#include "tessaline/hw/mfxutils.hpp"
#include "tessaline/hw/msdkmutex.hpp"

namespace TranscodingSample {

namespace {

// Runs one half of a transcode per object: a Sink decodes, and a Source scales or deinterlaces if
// asked and encodes. In a Sink, packets pass through m_Bitstream and the decoder into m_Surf; in a
// Source, dpackets pass through optional video processing and the encoder into m_OutBitstream and
// leave as messages. The Source borrows its parent's allocator, decode parameters and session, so
// the parent must be initialised first and outlive it. Init settles parameters, CompleteInit
// allocates and starts the components, Run does one step, and Drain empties what is still held.
constexpr mfxU32 bitstream_size = 1048576;
constexpr mfxU16 pool_size = 100;
// With a pause of one millisecond between looks, this is a wait of about 12 seconds, and the one
// for video processing below about 250 seconds.
constexpr int decode_surface_tries = 12000;
constexpr int vpp_surface_tries = 250000;
constexpr mfxU32 transcode_sync_ms = 250000;
constexpr mfxU16 idr_frame_type = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;

// Rounds up to a multiple of to, which must be a power of two for the mask to work: 1080 to 16
// gives 1088, and 720 to 32 gives 736.
mfxU16 align(mfxU16 v, mfxU16 to) {
    return static_cast<mfxU16>((v + to - 1) & ~(to - 1));
}

void pause_a_moment() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The first unlocked surface of the pool, looking again every millisecond up to tries
// times; null when none frees up.
mfxFrameSurface1* free_surface(std::vector<mfxFrameSurface1>& pool, int tries) {
    for (int i = 0; i <= tries; ++i) {
        mfxU16 const index = GetFreeSurfaceIndex(pool.data(), static_cast<mfxU16>(pool.size()));
        // 0xFFFF is the index that means no surface is free. A pool of 100 never reaches it as a
        // real index.
        if (index != 0xFFFF)
            return &pool[index];
        // No pause after the last look, since nothing would be checked afterwards.
        if (i < tries)
            pause_a_moment();
    }
    return nullptr;
}

// Repeats an asynchronous call while the device is busy or it warns without a sync point.
template <class Call>
mfxStatus submit(Call const& call, mfxSyncPoint const& syncp) {
    for (;;) {
        mfxStatus const sts = call();
        // Errors, including MFX_ERR_MORE_DATA, go back unchanged. A warning with a sync point
        // means the work was accepted and becomes MFX_ERR_NONE; a warning without one repeats the
        // call. syncp is a reference because the call itself fills it in.
        if (sts <= MFX_ERR_NONE || (sts > MFX_ERR_NONE && syncp))
            return sts > MFX_ERR_NONE ? MFX_ERR_NONE : sts;
        if (sts == MFX_WRN_DEVICE_BUSY)
            pause_a_moment();
    }
}

}  // namespace

CTranscodingPipeline::CTranscodingPipeline() {
    // A Media SDK extension buffer is recognised by its id and size, so both are set before
    // VPPPreInit attaches it.
    m_VppDoNotUse.Header.BufferId = MFX_EXTBUFF_VPP_DONOTUSE;
    m_VppDoNotUse.Header.BufferSz = sizeof m_VppDoNotUse;
}

CTranscodingPipeline::~CTranscodingPipeline() {
    // Close needs the components still alive. They are then destroyed before the session they were
    // built on, and the bitstream buffers go last.
    Close();
    m_pmfxVPP.reset();
    m_pmfxENC.reset();
    m_pmfxDEC.reset();
    m_pmfxSession.reset();
    WipeMfxBitstream(&m_Bitstream);
    WipeMfxBitstream(&m_OutBitstream);
}

// Queues compressed input for the decoder; ReadNextFrame takes it in the same order.
void CTranscodingPipeline::AddPacket(PacketPtr pkt) {
    packets.push_back(std::move(pkt));
}

// Queues a decoded picture for the encoder. Encode expects a HWMediaPacketImpl with a surface and
// turns down anything else.
void CTranscodingPipeline::AddDPacket(PacketPtr pkt) {
    dpackets.push_back(std::move(pkt));
}

mfxStatus CTranscodingPipeline::Init(sInputParams* pParams, MFXFrameAllocator* pMFXAllocator, mfxHDL hdl,
                                     CTranscodingPipeline* pParentPipeline, mfxVersion version) {
    if (!pParams || !pMFXAllocator)
        return MFX_ERR_NULL_PTR;
    if (mfxStatus sts = InitMfxBitstream(&m_Bitstream, bitstream_size); sts < MFX_ERR_NONE)
        return report_error(sts);
    // The allocator is not owned, yet Close and so the destructor call it; it has to outlive this
    // pipeline.
    m_pMFXAllocator = pMFXAllocator;
    m_pParentPipeline = pParentPipeline;
    switch (pParams->eMode) {
        case Sink:
            m_bEncodeEnable = false;
            break;
        case Source:
            if (!pParentPipeline)
                return MFX_ERR_NULL_PTR;
            // Decoding is on unless switched off here, just as the Sink case switches encoding
            // off. The surfaces come from the parent, so their ids mean something only to the
            // parent's allocator.
            m_bDecodeEnable = false;
            m_pMFXAllocator = pParentPipeline->m_pMFXAllocator;
            break;
        default:
            // One session that both decodes and encodes is not built here.
            return MFX_ERR_UNSUPPORTED;
    }

    m_pmfxSession = std::make_unique<MFXVideoSession>();
    // A type with the MFX_IMPL_HARDWARE_ANY bit is narrowed to plain MFX_IMPL_HARDWARE, which also
    // drops its via bits; other types pass unchanged.
    mfxIMPL const impl = (pParams->libType & MFX_IMPL_HARDWARE_ANY) ? MFX_IMPL_HARDWARE : pParams->libType;
    mfxStatus sts = m_pmfxSession->Init(impl, &version);
    if (sts < MFX_ERR_NONE)
        return report_error(sts);
    // Replaces the requested version with the session's actual one, which the priority check at
    // the end relies on.
    if (sts = m_pmfxSession->QueryVersion(&version); sts < MFX_ERR_NONE)
        return report_error(sts);
    mfxIMPL actual = 0;
    m_pmfxSession->QueryIMPL(&actual);
    if (sts = m_pmfxSession->SetFrameAllocator(m_pMFXAllocator); sts < MFX_ERR_NONE)
        return report_error(sts);
    m_mfxhdl = hdl;
    // The mask keeps the via part of the implementation, so the display is set only for a session
    // that runs over VA-API. It is set before the components are created on the session.
    if (hdl && (actual & 0x0F00) == MFX_IMPL_VIA_VAAPI)
        if (sts = m_pmfxSession->SetHandle(MFX_HANDLE_VA_DISPLAY, hdl); sts < MFX_ERR_NONE)
            return report_error(sts);

    // The three steps depend on this order: video processing starts from the decoder's frame info,
    // and the encoder from the output of either. MFX_ERR_MORE_DATA means the queue ran out before
    // a stream header was found, so it goes back without being reported as an error.
    if (sts = DecodePreInit(pParams); sts == MFX_ERR_MORE_DATA)
        return sts;
    if (sts < MFX_ERR_NONE)
        return report_error(sts);
    if (sts = VPPPreInit(pParams); sts < MFX_ERR_NONE)
        return report_error(sts);
    if (sts = EncodePreInit(pParams); sts < MFX_ERR_NONE)
        return report_error(sts);
    if (m_bEncodeEnable)
        if (sts = CalculateNumberOfReqFrames(); sts != MFX_ERR_NONE)
            return report_error(sts);
    if (version.Major && version.Minor)
        sts = m_pmfxSession->SetPriority(pParams->priority);
    return sts;
}

mfxStatus CTranscodingPipeline::DecodePreInit(sInputParams* pParams) {
    if (!m_bDecodeEnable) {
        // An encoding pipeline has no stream of its own to parse, so it copies what the parent
        // read. The parent's header must therefore be known by now.
        m_mfxDecParams = m_pParentPipeline->m_mfxDecParams;
        return MFX_ERR_NONE;
    }
    m_pmfxDEC = std::make_unique<MFXVideoDECODE>(*m_pmfxSession);
    m_mfxDecParams.mfx.CodecId = pParams->DecodeId;
    mfxStatus const sts = InitDecMfxParams(pParams);
    if (sts == MFX_ERR_MORE_DATA)
        m_pmfxDEC.reset();
    else if (sts != MFX_ERR_NONE)
        return report_error(sts);
    return sts;
}

// Reads queued packets until the decoder finds the stream header; the header stays in
// the bitstream for the first decode step.
mfxStatus CTranscodingPipeline::InitDecMfxParams(sInputParams* pParams) {
    if (mfxStatus sts = ReadNextFrame(); sts != MFX_ERR_NONE)
        return sts;
    mfxStatus sts;
    // Every pass adds one queued packet behind the bytes already read, so a header spread over
    // several packets can still be found. An empty queue ends the search with MFX_ERR_MORE_DATA.
    while ((sts = m_pmfxDEC->DecodeHeader(&m_Bitstream, &m_mfxDecParams)) == MFX_ERR_MORE_DATA) {
        std::cerr << " DecodeHeader MFX_ERR_MORE_DATA \n" << std::flush;
        if (ReadNextFrame() == MFX_ERR_MORE_DATA)
            return MFX_ERR_MORE_DATA;
    }
    m_mfxDecParams.mfx.ExtendedPicStruct = 1;
    if (sts == MFX_WRN_PARTIAL_ACCELERATION)
        std::cout << "DecodeHeader WARNING: partial acceleration\n" << std::flush;
    else if (sts < MFX_ERR_NONE)
        return report_error(sts);
    m_mfxDecParams.IOPattern =
        pParams->libType == MFX_IMPL_SOFTWARE ? MFX_IOPATTERN_OUT_SYSTEM_MEMORY : MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    mfxFrameInfo& fi = m_mfxDecParams.mfx.FrameInfo;
    // For a stream marked bottom field first, the header's height is taken as that of one field
    // and doubled: a CropH of 540 becomes 1080, with Height 1088.
    if (m_Bitstream.PicStruct == MFX_PICSTRUCT_FIELD_BFF) {
        fi.CropH = static_cast<mfxU16>(fi.CropH * 2);
        fi.Height = align(fi.CropH, 16);
        fi.PicStruct = m_Bitstream.PicStruct;
    }
    // The caller's rate wins over the stream's; 30/1 stands in when neither gives a usable one.
    if (pParams->dFrameRate != 0)
        ConvertFrameRate(pParams->dFrameRate, &fi.FrameRateExtN, &fi.FrameRateExtD);
    else if (fi.FrameRateExtN == 0 || fi.FrameRateExtD == 0) {
        fi.FrameRateExtN = 30;
        fi.FrameRateExtD = 1;
    }
    return MFX_ERR_NONE;
}

// Scaling and deinterlacing go through video processing before the encoder.
mfxStatus CTranscodingPipeline::VPPPreInit(sInputParams* pParams) {
    if (!m_bEncodeEnable)
        return MFX_ERR_NONE;
    mfxFrameInfo const& dec = m_mfxDecParams.mfx.FrameInfo;
    // A target size of 0 means keep the source size. A size equal to the source does not bring in
    // video processing either, so such pictures go straight to the encoder.
    m_bIsVpp = (pParams->nDstWidth && pParams->nDstWidth != dec.CropW) ||
               (pParams->nDstHeight && pParams->nDstHeight != dec.CropH) || pParams->bEnableDeinterlacing;
    if (!m_bIsVpp)
        return MFX_ERR_NONE;
    m_mfxVppParams.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    m_mfxVppParams.vpp.In = dec;
    mfxFrameInfo& out = m_mfxVppParams.vpp.Out;
    out = dec;
    if (pParams->bEnableDeinterlacing)
        out.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
    if (pParams->nDstWidth) {
        out.CropW = pParams->nDstWidth;
        out.Width = align(pParams->nDstWidth, 16);
    }
    if (pParams->nDstHeight) {
        out.CropH = pParams->nDstHeight;
        // Interlaced pictures need a height in multiples of 32, so that each field is a multiple
        // of 16. A target of 720 stays 720 when progressive and becomes 736 otherwise.
        out.Height = align(pParams->nDstHeight, out.PicStruct == MFX_PICSTRUCT_PROGRESSIVE ? 16 : 32);
    }
    // Covers deinterlacing without a target size, where Width and Height still come from the
    // source and may carry its interlaced alignment.
    if (pParams->bEnableDeinterlacing) {
        out.Width = align(out.CropW, 16);
        out.Height = align(out.CropH, 16);
    }
    // The parameters keep pointers to these members instead of copies, so the members must stay in
    // place for as long as m_mfxVppParams is used, including the Init call in CompleteInit.
    m_VppDoNotUse.NumAlg = 2;
    m_VppDoNotUse.AlgList = m_VppDoNotUseAlgs;
    m_VppExtParams[0] = &m_VppDoNotUse.Header;
    m_mfxVppParams.ExtParam = m_VppExtParams;
    m_mfxVppParams.NumExtParam = 1;
    m_pmfxVPP = std::make_unique<MFXVideoVPP>(*m_pmfxSession);
    return MFX_ERR_NONE;
}

mfxStatus CTranscodingPipeline::EncodePreInit(sInputParams* pParams) {
    if (!m_bEncodeEnable)
        return MFX_ERR_NONE;
    m_pmfxENC = std::make_unique<MFXVideoENCODE>(*m_pmfxSession);
    if (mfxStatus sts = InitEncMfxParams(pParams); sts != MFX_ERR_NONE)
        return report_error(sts);
    return MFX_ERR_NONE;
}

mfxStatus CTranscodingPipeline::InitEncMfxParams(sInputParams* pParams) {
    mfxInfoMFX& mfx = m_mfxEncParams.mfx;
    mfx.CodecId = pParams->EncodeId;
    mfx.TargetUsage = pParams->nTargetUsage;
    mfx.NumSlice = pParams->nSlices;
    mfx.GopPicSize = sParams.GopSize;
    mfx.GopRefDist = sParams.GopRefDist;
    mfx.CodecProfile = sParams.CodecProfile;
    mfx.CodecLevel = sParams.CodecLevel;
    mfx.RateControlMethod = sParams.RateControlMethod;
    std::cerr << ("GopRefDist " + std::to_string(mfx.GopRefDist) + " GopPicSize " + std::to_string(mfx.GopPicSize) +
                  " \n")
              << std::flush;
    // The encoder sees whichever picture comes last before it: the processed one, or the decoder's
    // own.
    mfx.FrameInfo = m_bIsVpp ? m_mfxVppParams.vpp.Out : m_mfxDecParams.mfx.FrameInfo;
    // The input's own picture shape is the stream's.
    if (sParams.AspectRatioW && sParams.AspectRatioH) {
        mfx.FrameInfo.AspectRatioW = sParams.AspectRatioW;
        mfx.FrameInfo.AspectRatioH = sParams.AspectRatioH;
    }
    if (pParams->dFrameRate != 0)
        ConvertFrameRate(pParams->dFrameRate, &mfx.FrameInfo.FrameRateExtN, &mfx.FrameInfo.FrameRateExtD);
    if (mfx.FrameInfo.FrameRateExtN == 0 || mfx.FrameInfo.FrameRateExtD == 0)
        return report_error(MFX_ERR_INVALID_VIDEO_PARAM);
    // The computed default is written back into the caller's parameters, so a later use of them
    // sees it as a given rate.
    if (pParams->nBitRate == 0)
        pParams->nBitRate =
            CalculateDefaultBitrate(pParams->EncodeId, pParams->nTargetUsage, mfx.FrameInfo.Width, mfx.FrameInfo.Height,
                                    CalculateFrameRate(mfx.FrameInfo.FrameRateExtN, mfx.FrameInfo.FrameRateExtD));
    // TargetKbps has 16 bits, so the rate is capped rather than cut: 80000 becomes 65535.
    mfx.TargetKbps = static_cast<mfxU16>(std::min<mfxU32>(pParams->nBitRate, 0xFFFF));
    mfx.FrameInfo.CropX = 0;
    mfx.FrameInfo.CropY = 0;
    // The encoder reads from the kind of memory the decoder writes to.
    m_mfxEncParams.IOPattern = m_mfxDecParams.IOPattern == MFX_IOPATTERN_OUT_VIDEO_MEMORY
                                   ? MFX_IOPATTERN_IN_VIDEO_MEMORY
                                   : MFX_IOPATTERN_IN_SYSTEM_MEMORY;
    // One task in flight is enough, because Encode waits for each finished frame before it
    // returns.
    m_mfxEncParams.AsyncDepth = 1;
    return MFX_ERR_NONE;
}

mfxStatus CTranscodingPipeline::CalculateNumberOfReqFrames() {
    mfxFrameAllocRequest enc{};
    if (mfxStatus sts = m_pmfxENC->QueryIOSurf(&m_mfxEncParams, &enc); sts < MFX_ERR_NONE)
        return report_error(sts);
    // Without video processing the encoder reads the decoder's surfaces directly and needs no pool
    // of its own.
    if (!m_bIsVpp)
        return MFX_ERR_NONE;
    mfxFrameAllocRequest vpp[2] = {};
    if (mfxStatus sts = m_pmfxVPP->QueryIOSurf(&m_mfxVppParams, vpp); sts < MFX_ERR_NONE)
        return report_error(sts);
    // The surfaces are written by video processing and read by the encoder, so the encoder's
    // request gains the matching type flag and takes the processed picture's format.
    enc.Type |= MFX_MEMTYPE_FROM_VPPOUT;
    enc.Info = m_mfxVppParams.vpp.Out;
    return AllocFrames(enc, false);
}

// One pool of 100 surfaces, whatever the request suggested.
mfxStatus CTranscodingPipeline::AllocFrames(mfxFrameAllocRequest& request, bool isDecAlloc) {
    std::printf("Pipeline surfaces number: min=%d, max=%d, chosen=%d\n", request.NumFrameMin, request.NumFrameSuggested,
                pool_size);
    std::fflush(stdout);
    // Raising the minimum along with the suggestion makes an allocator that honours it fail rather
    // than return a smaller pool.
    request.NumFrameMin = request.NumFrameSuggested = pool_size;
    // The response is kept in a member because Close needs it to give the frames back.
    mfxFrameAllocResponse& response = isDecAlloc ? m_mfxDecResponse : m_mfxEncResponse;
    MFXFrameAllocator& alloc = *m_pMFXAllocator;
    if (mfxStatus sts = alloc.Alloc(alloc.pthis, &request, &response); sts < MFX_ERR_NONE)
        return report_error(sts);
    // The pool is shared so that Decode can hand a reference to each surface's holder, which keeps
    // the records valid after Close drops this one.
    auto pool = std::make_shared<std::vector<mfxFrameSurface1>>(response.NumFrameActual);
    for (mfxU16 i = 0; i < response.NumFrameActual; ++i) {
        (*pool)[i].Info = request.Info;
        (*pool)[i].Data.MemId = response.mids[i];
    }
    (isDecAlloc ? m_pSurfaceDecPool : m_pSurfaceEncPool) = std::move(pool);
    return MFX_ERR_NONE;
}

mfxStatus CTranscodingPipeline::CompleteInit() {
    // Further calls do nothing until Close clears the flag.
    if (m_bIsInit)
        return MFX_ERR_NONE;
    mfxStatus sts = MFX_ERR_NONE;
    if (m_bDecodeEnable) {
        mfxFrameAllocRequest request{};
        if (sts = m_pmfxDEC->QueryIOSurf(&m_mfxDecParams, &request); sts < MFX_ERR_NONE)
            return report_error(sts);
        // The surfaces are allocated before the decoder starts, from the count and type it has
        // just asked for.
        if (sts = AllocFrames(request, true); sts < MFX_ERR_NONE)
            return report_error(sts);
        sts = m_pmfxDEC->Init(&m_mfxDecParams);
        if (sts == MFX_WRN_PARTIAL_ACCELERATION)
            std::cout << "Decode init WARNING: partial acceleration\n" << std::flush;
        else if (sts < MFX_ERR_NONE)
            return report_error(sts);
    }
    if (m_pmfxVPP)
        if (sts = m_pmfxVPP->Init(&m_mfxVppParams); sts < MFX_ERR_NONE)
            return report_error(sts);
    if (m_pmfxENC) {
        sts = m_pmfxENC->Init(&m_mfxEncParams);
        if (sts == MFX_WRN_PARTIAL_ACCELERATION)
            std::cout << " Encode init WARNING: partial acceleration\n" << std::flush;
        else if (sts < MFX_ERR_NONE)
            return report_error(sts);
        // The parameter sets are read back from the encoder, so this has to follow its Init. The
        // output buffer is then grown to what the encoder needs.
        if (sts = ReadParameterSets(*m_pmfxENC, m_extradata); sts < MFX_ERR_NONE)
            return report_error(sts);
        if (mfxStatus grown = AllocateSufficientBuffer(&m_OutBitstream); grown < MFX_ERR_NONE)
            return report_error(grown);
    }
    // Set only once each step has succeeded; Run and Drain refuse to work before that. The status
    // returned may still be a warning.
    m_bIsInit = true;
    return sts;
}

void CTranscodingPipeline::Close() {
    // The components are closed before the frames they work on are freed.
    if (m_pmfxDEC)
        m_pmfxDEC->Close();
    if (m_pmfxENC)
        m_pmfxENC->Close();
    if (m_pmfxVPP)
        m_pmfxVPP->Close();
    // The surface records stay while packets carrying them are alive; the frames go back.
    m_pSurfaceDecPool.reset();
    m_pSurfaceEncPool.reset();
    if (m_pMFXAllocator) {
        m_pMFXAllocator->Free(m_pMFXAllocator->pthis, &m_mfxEncResponse);
        m_pMFXAllocator->Free(m_pMFXAllocator->pthis, &m_mfxDecResponse);
    }
    m_bIsInit = false;
}

// One step for each call: a decoding pipeline adds at most one surface to m_Surf, and an encoding
// one uses up one queued picture. MFX_ERR_MORE_DATA from a decoder means the packet queue is used
// up.
mfxStatus CTranscodingPipeline::Run() {
    if (!m_bIsInit)
        return MFX_ERR_NOT_INITIALIZED;
    if (m_bDecodeEnable)
        return Decode(&m_Bitstream);
    if (m_bEncodeEnable)
        return Encode();
    return MFX_ERR_UNSUPPORTED;
}

mfxStatus CTranscodingPipeline::Drain() {
    if (!m_bIsInit)
        return MFX_ERR_NOT_INITIALIZED;
    if (!m_bDecodeEnable)
        return DrainEncoder();
    mfxStatus sts;
    // First decodes what is left in the bitstream and the queue. The null bitstream in the second
    // loop then asks the decoder for the pictures it still holds back. Each loop normally ends
    // with MFX_ERR_MORE_DATA, which is why the second one turns it into success.
    while ((sts = Decode(&m_Bitstream)) == MFX_ERR_NONE) {
    }
    if (sts != MFX_ERR_MORE_DATA)
        return sts;
    while ((sts = Decode(nullptr)) == MFX_ERR_NONE) {
    }
    return sts == MFX_ERR_MORE_DATA ? MFX_ERR_NONE : sts;
}

// Appends the oldest queued packet behind the unread bytes; the decoder times the
// pictures itself.
mfxStatus CTranscodingPipeline::ReadNextFrame() {
    if (packets.empty())
        return MFX_ERR_MORE_DATA;
    PacketPtr const pkt = std::move(packets.front());
    packets.pop_front();
    auto const [data, size] = pkt->data();
    mfxBitstream& bs = m_Bitstream;
    // Moves the unread bytes to the front, so the space already consumed can be used again. The
    // two ranges may overlap, hence memmove.
    std::memmove(bs.Data, bs.Data + bs.DataOffset, bs.DataLength);
    bs.DataOffset = 0;
    if (size > bs.MaxLength - bs.DataLength) {
        // Counted in 64 bits and limited to half the 32-bit range, so that doubling still fits.
        // With 1000000 unread bytes and a packet of 200000, the needed 1200000 exceed the initial
        // 1048576 and the buffer grows to 2400000. Doubling leaves room for later packets.
        uint64_t const needed = uint64_t{bs.DataLength} + size;
        if (needed > UINT32_MAX / 2)
            return report_error(MFX_ERR_NOT_ENOUGH_BUFFER);
        if (mfxStatus sts = ExtendMfxBitstream(&bs, static_cast<mfxU32>(needed * 2)); sts < MFX_ERR_NONE)
            return report_error(sts);
    }
    std::memcpy(bs.Data + bs.DataLength, data, size);
    bs.DataLength += static_cast<mfxU32>(size);
    // Tells the decoder the data holds a complete frame, so it need not wait for the start of the
    // next one.
    bs.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    bs.TimeStamp = static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN);
    return MFX_ERR_NONE;
}

// At most one decoded surface: locked once more for the packet that will carry it.
mfxStatus CTranscodingPipeline::Decode(mfxBitstream* pBS) {
    ExtendedSurface out;
    if (mfxStatus sts = DecodeOneFrame(&out, pBS); sts != MFX_ERR_NONE)
        return sts;
    // free_surface passes over a locked surface, so the picture is not overwritten while its
    // packet is alive. Whoever drops the packet has to undo this count.
    msdk_atomic_inc16(&out.pSurface->Data.Locked);
    out.pool = m_pSurfaceDecPool;
    m_Surf.push_back(std::move(out));
    return MFX_ERR_NONE;
}

mfxStatus CTranscodingPipeline::DecodeOneFrame(ExtendedSurface* pExtSurface, mfxBitstream* pBS) {
    // The outer loop supplies another working surface on MFX_ERR_MORE_SURFACE; the inner one
    // supplies another packet on MFX_ERR_MORE_DATA. ReadNextFrame always fills m_Bitstream, so pBS
    // must be that bitstream, or null when draining, in which case no packet is read.
    for (;;) {
        mfxFrameSurface1* work = free_surface(*m_pSurfaceDecPool, decode_surface_tries);
        if (!work)
            return MFX_ERR_MEMORY_ALLOC;
        mfxStatus sts;
        do {
            sts = submit(
                [&] { return m_pmfxDEC->DecodeFrameAsync(pBS, work, &pExtSurface->pSurface, &pExtSurface->Syncp); },
                pExtSurface->Syncp);
        } while (sts == MFX_ERR_MORE_DATA && pBS && ReadNextFrame() == MFX_ERR_NONE);
        if (sts != MFX_ERR_MORE_SURFACE)
            return sts;
    }
}

// The oldest queued surface, once its decoding is done, through the encoder; the frame
// comes out in the same step.
mfxStatus CTranscodingPipeline::Encode() {
    if (dpackets.empty())
        return report_error(MFX_ERR_MORE_SURFACE);
    // Points into the front packet, so the packet stays queued until the encoder has been given
    // the surface, and each way out below removes it.
    auto const* carrier = dynamic_cast<HWMediaPacketImpl const*>(dpackets.front().get());
    if (!carrier || !carrier->getSurface().pSurface) {
        dpackets.pop_front();
        return report_error(MFX_ERR_UNDEFINED_BEHAVIOR);
    }
    ExtendedSurface const& decoded = carrier->getSurface();
    mfxStatus sts = MFX_ERR_NONE;
    // The sync point came from the decoding session, so the wait has to go through the parent's
    // session and not this one.
    if (decoded.Syncp)
        if (sts = m_pParentPipeline->m_pmfxSession->SyncOperation(decoded.Syncp, transcode_sync_ms);
            sts < MFX_ERR_NONE) {
            dpackets.pop_front();
            return report_error(sts);
        }
    // Starts with the decoded surface and no sync point, since submit treats a warning with a sync
    // point as accepted work. Video processing replaces the surface with its own output.
    ExtendedSurface input{decoded.pSurface, nullptr, {}};
    if (m_pmfxVPP) {
        mfxStatus const vpp = VPPOneFrame(decoded.pSurface, &input);
        // Video processing needs more input before it gives a picture. That is not a failure, so
        // the step ends without output.
        if (vpp == MFX_ERR_MORE_DATA) {
            dpackets.pop_front();
            return sts;
        }
        if (vpp < MFX_ERR_NONE) {
            dpackets.pop_front();
            return report_error(vpp);
        }
    }
    sts = EncodeOneFrame(&input, &m_OutBitstream);
    dpackets.pop_front();
    // The encoder has taken the picture but has no frame to give yet; the frame comes out of a
    // later call or of DrainEncoder.
    if (sts == MFX_ERR_MORE_DATA)
        return MFX_ERR_NONE;
    if (sts < MFX_ERR_NONE)
        return report_error(sts);
    m_OutSyncp = input.Syncp;
    if (mfxStatus put = PutBS(); put != MFX_ERR_NONE)
        return report_error(put);
    return MFX_ERR_NONE;
}

// Each frame the encoder still holds, until it has none.
mfxStatus CTranscodingPipeline::DrainEncoder() {
    for (;;) {
        // An empty surface tells the encoder that no more input follows. A new one on each pass
        // also clears the previous sync point.
        ExtendedSurface none;
        mfxStatus const sts = EncodeOneFrame(&none, &m_OutBitstream);
        if (sts == MFX_ERR_MORE_DATA)
            return MFX_ERR_NONE;
        if (sts < MFX_ERR_NONE)
            return report_error(sts);
        m_OutSyncp = none.Syncp;
        if (mfxStatus put = PutBS(); put != MFX_ERR_NONE)
            return report_error(put);
    }
}

mfxStatus CTranscodingPipeline::VPPOneFrame(mfxFrameSurface1* pSurfaceIn, ExtendedSurface* pExtSurface) {
    // Waits for the encoder to let go of a surface; if none frees up in time, the step fails with
    // MFX_ERR_MEMORY_ALLOC.
    mfxFrameSurface1* out = free_surface(*m_pSurfaceEncPool, vpp_surface_tries);
    if (!out)
        return MFX_ERR_MEMORY_ALLOC;
    // Written on each use because the records are reused, and the encoder reads the picture
    // structure from the surface.
    out->Info.PicStruct = m_mfxEncParams.mfx.FrameInfo.PicStruct;
    pExtSurface->pSurface = out;
    return submit([&] { return m_pmfxVPP->RunFrameVPPAsync(pSurfaceIn, out, nullptr, &pExtSurface->Syncp); },
                  pExtSurface->Syncp);
}

mfxStatus CTranscodingPipeline::EncodeOneFrame(ExtendedSurface* pExtSurface, mfxBitstream* pBS) {
    for (;;) {
        mfxStatus const sts = submit(
            [&] { return m_pmfxENC->EncodeFrameAsync(nullptr, pExtSurface->pSurface, pBS, &pExtSurface->Syncp); },
            pExtSurface->Syncp);
        // The output buffer was too small and the frame was not taken, so the same surface is
        // submitted again after growing it.
        if (sts != MFX_ERR_NOT_ENOUGH_BUFFER)
            return sts;
        if (mfxStatus grown = AllocateSufficientBuffer(pBS); grown < MFX_ERR_NONE)
            return report_error(grown);
    }
}

mfxStatus CTranscodingPipeline::AllocateSufficientBuffer(mfxBitstream* pBS) {
    return GrowToEncoderBuffer(*m_pmfxENC, pBS);
}

// Waits for the encoded frame and hands it out as a record; the buffer is kept.
mfxStatus CTranscodingPipeline::PutBS() {
    // The bitstream's bytes and fields are complete only after this wait, so nothing is read from
    // it earlier.
    if (mfxStatus sts = m_pmfxSession->SyncOperation(m_OutSyncp, transcode_sync_ms); sts < MFX_ERR_NONE)
        return report_error(sts);
    mfxBitstream& bs = m_OutBitstream;
    Packet p;
    // The bytes are copied because the next frame is written into the same buffer.
    p.data.assign(bs.Data + bs.DataOffset, bs.Data + bs.DataOffset + bs.DataLength);
    p.pts = bs.TimeStamp;
    p.dts = static_cast<uint64_t>(bs.DecodeTimeStamp);
    p.flag = (bs.FrameType & idr_frame_type) == idr_frame_type;
    messages.push_back(std::move(p));
    // Resetting both makes the next frame start at the front; otherwise the encoder would append
    // behind this one.
    bs.DataOffset = 0;
    bs.DataLength = 0;
    return MFX_ERR_NONE;
}

}  // namespace TranscodingSample
