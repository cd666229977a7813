// The Media SDK encode pipeline of HWEncoder: raw pictures into surfaces, a ring of tasks, coded frames in order.
#include "tessaline/hw/encodingpipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include "tessaline/hw/encoderoutput.hpp"
#include "tessaline/hw/mfxutils.hpp"

namespace {

constexpr mfxU16 idr_frame_type = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
constexpr mfxU32 encode_sync_ms = 250000;
// Beyond this width the encoder takes no picture.
constexpr size_t max_width = 4097;

// Rounds up to a multiple of 16: 1080 becomes 1088, 720 stays. v must not exceed 65520, or the
// cast wraps to 0.
constexpr mfxU16 align16(mfxU16 v) {
    return static_cast<mfxU16>((v + 15) & ~15);
}

constexpr mfxU16 align32(mfxU16 v) {
    return static_cast<mfxU16>((v + 31) & ~31);
}

}  // namespace

sTask::~sTask() {
    Close();
}

// Any earlier buffer is dropped first. out is only borrowed: WriteBitstream stores packets through
// it later, so it must outlive the task.
mfxStatus sTask::Init(mfxU32 nBufferSize, std::vector<Packet>* out) {
    Close();
    messages = out;
    mfxBS.DataOffset = 0;
    mfxBS.DataLength = 0;
    if (mfxStatus sts = InitMfxBitstream(&mfxBS, nBufferSize); sts != MFX_ERR_NONE) {
        WipeMfxBitstream(&mfxBS);
        return report_error(sts);
    }
    return MFX_ERR_NONE;
}

void sTask::Close() {
    WipeMfxBitstream(&mfxBS);
    EncSyncP = nullptr;
    DependentVppTasks.clear();
}

// Unlike Close, this keeps the bitstream's buffer for the next frame, at whatever size it has
// grown to. The null EncSyncP is what marks the task as free.
void sTask::Reset() {
    EncSyncP = nullptr;
    mfxBS.DataOffset = 0;
    mfxBS.DataLength = 0;
    DependentVppTasks.clear();
}

// Copies the coded frame, since the task's buffer is reused. Call it only once the sync point has
// completed; until then the encoder may still be writing.
mfxStatus sTask::WriteBitstream() {
    Packet p;
    p.size = static_cast<int32_t>(mfxBS.DataLength);
    p.data = std::make_unique_for_overwrite<uint8_t[]>(mfxBS.DataLength);
    std::memcpy(p.data.get(), mfxBS.Data + mfxBS.DataOffset, mfxBS.DataLength);
    p.pts = static_cast<int64_t>(mfxBS.TimeStamp);
    p.dts = mfxBS.DecodeTimeStamp;
    p.flag = mfxBS.FrameType == idr_frame_type;
    mfxBS.DataLength = 0;
    messages->push_back(std::move(p));
    return MFX_ERR_NONE;
}

CEncTaskPool::~CEncTaskPool() {
    Close();
}

// Expects a new or closed pool, as m_nTaskBufferStart is not reset here. The tasks share out, so
// packets land there in the order of synchronization.
mfxStatus CEncTaskPool::Init(MFXVideoSession* pmfxSession, mfxU32 nPoolSize, mfxU32 nBufferSize,
                             std::vector<Packet>* out) {
    if (!pmfxSession)
        return MFX_ERR_NULL_PTR;
    if (nPoolSize == 0 || nBufferSize == 0)
        return report_error(MFX_ERR_UNDEFINED_BEHAVIOR);
    m_pmfxSession = pmfxSession;
    m_nPoolSize = nPoolSize;
    m_pTasks = std::make_unique<sTask[]>(nPoolSize);
    messages = out;
    for (mfxU32 i = 0; i < nPoolSize; ++i)
        if (mfxStatus sts = m_pTasks[i].Init(nBufferSize, out); sts != MFX_ERR_NONE)
            return report_error(sts);
    return MFX_ERR_NONE;
}

// Searches from the oldest task and wraps round, which hands tasks out in ring order. With 8
// tasks, start 6 and 6, 7 and 0 busy, it returns 1. The pool size means none is free.
mfxU32 CEncTaskPool::GetFreeTaskIndex() {
    for (mfxU32 i = 0; i < m_nPoolSize; ++i) {
        mfxU32 const at = (m_nTaskBufferStart + i) % m_nPoolSize;
        if (!m_pTasks[at].EncSyncP)
            return at;
    }
    return m_nPoolSize;
}

// MFX_ERR_NOT_FOUND means that every task is in flight. The task returned is not reserved: it
// counts as free until the encoder stores a sync point in it.
mfxStatus CEncTaskPool::GetFreeTask(sTask** ppTask) {
    if (!ppTask)
        return MFX_ERR_NULL_PTR;
    if (!m_pTasks)
        return MFX_ERR_NOT_INITIALIZED;
    mfxU32 const index = GetFreeTaskIndex();
    if (index >= m_nPoolSize)
        return MFX_ERR_NOT_FOUND;
    *ppTask = &m_pTasks[index];
    return MFX_ERR_NONE;
}

// Waits for the oldest task, not for whichever is ready, which keeps packets in submission order.
// MFX_ERR_NOT_FOUND means that nothing is in flight. If the wait fails, the task stays first and
// keeps its sync point.
mfxStatus CEncTaskPool::SynchronizeFirstTask() {
    if (!m_pTasks || !m_pmfxSession)
        return MFX_ERR_NOT_INITIALIZED;
    sTask& first = m_pTasks[m_nTaskBufferStart];
    if (!first.EncSyncP)
        return MFX_ERR_NOT_FOUND;
    mfxStatus const sts = m_pmfxSession->SyncOperation(first.EncSyncP, encode_sync_ms);
    if (sts == MFX_ERR_NONE) {
        first.WriteBitstream();
        first.Reset();
        // Moves the start to the next task in flight. If there is none, the steps go once round
        // the ring and end at the same index.
        for (mfxU32 i = 0; i < m_nPoolSize; ++i) {
            m_nTaskBufferStart = (m_nTaskBufferStart + 1) % m_nPoolSize;
            if (m_pTasks[m_nTaskBufferStart].EncSyncP)
                break;
        }
        return MFX_ERR_NONE;
    }
    // The cause may lie in work this frame depended on, so those sync points are polled without
    // waiting, and the first that did not succeed gives the status returned.
    if (sts == MFX_ERR_ABORTED) {
        while (!first.DependentVppTasks.empty()) {
            mfxStatus const dependent = m_pmfxSession->SyncOperation(first.DependentVppTasks.front(), 0);
            first.DependentVppTasks.pop_front();
            if (dependent != MFX_ERR_NONE)
                return dependent;
        }
    }
    return sts;
}

void CEncTaskPool::Close() {
    m_pTasks.reset();
    m_pmfxSession = nullptr;
    m_nPoolSize = 0;
    m_nTaskBufferStart = 0;
}

CEncodingPipeline::CEncodingPipeline() = default;

CEncodingPipeline::~CEncodingPipeline() {
    Close();
}

// The order matters: the session comes before the allocator and the encoder, and the parameters
// and m_nAsyncDepth before ResetMFXComponents, which sizes surfaces and tasks from them. Headers
// can be read only from an initialised encoder.
mfxStatus CEncodingPipeline::Init(sInputParams* pParams) {
    if (!pParams)
        return MFX_ERR_NULL_PTR;
    // Nothing in the pipeline resizes or converts: the encoder takes the input as it is.
    if (pParams->nDstWidth != pParams->nWidth || pParams->nDstHeight != pParams->nHeight)
        return report_error(MFX_ERR_UNSUPPORTED);

    APIChangeFeatures features;
    features.MVCEncode = pParams->MVC_flags & 1;
    features.ViewOutput = pParams->MVC_flags & 2;
    features.JpegEncode = pParams->CodecId == MFX_CODEC_JPEG;
    mfxStatus sts = OpenSession(m_mfxSession, getMinimalRequiredVersion(features), pParams->bUseHWLib,
                                pParams->memType == MemType::D3D11_MEMORY);
    if (sts < MFX_ERR_NONE)
        return report_error(sts);

    m_memType = pParams->memType;
    if (sts = CreateAllocator(); sts < MFX_ERR_NONE)
        return report_error(sts);
    InitMfxEncParams(pParams);
    m_pmfxENC = std::make_unique<MFXVideoENCODE>(m_mfxSession);
    m_nAsyncDepth = 4;
    if (sts = ResetMFXComponents(pParams); sts < MFX_ERR_NONE)
        return sts;
    if (sts = ReadEncoderHeaders(); sts < MFX_ERR_NONE)
        return report_error(sts);
    return MFX_ERR_NONE;
}

mfxStatus CEncodingPipeline::ReadEncoderHeaders() {
    return ReadParameterSets(*m_pmfxENC, m_extradata);
}

mfxStatus CEncodingPipeline::InitMfxEncParams(sInputParams* p) {
    mfxInfoMFX& mfx = m_mfxEncParams.mfx;
    mfx.CodecId = p->CodecId;
    mfx.CodecProfile = sParams.CodecProfile;
    mfx.CodecLevel = sParams.CodecLevel;
    mfx.TargetUsage = p->nTargetUsage;
    mfx.TargetKbps = p->nBitRate;
    ConvertFrameRate(p->dFrameRate, &mfx.FrameInfo.FrameRateExtN, &mfx.FrameInfo.FrameRateExtD);
    mfx.EncodedOrder = 0;
    mfx.GopPicSize = sParams.GopSize;
    mfx.GopRefDist = sParams.GopRefDist;
    mfx.RateControlMethod = sParams.RateControlMethod;
    mfx.FrameInfo.AspectRatioW = sParams.AspectRatioW;
    mfx.FrameInfo.AspectRatioH = sParams.AspectRatioH;
    mfx.FrameInfo.FourCC = MFX_FOURCC_NV12;
    mfx.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    m_mfxEncParams.IOPattern =
        p->memType == MemType::SYSTEM_MEMORY ? MFX_IOPATTERN_IN_SYSTEM_MEMORY : MFX_IOPATTERN_IN_VIDEO_MEMORY;
    mfx.FrameInfo.PicStruct = p->nPicStruct;
    mfx.FrameInfo.Width = align16(p->nDstWidth);
    // Interlaced pictures need a height in multiples of 32: 720 lines stay 720 when progressive
    // and become 736 otherwise. The crop below keeps the true size, so the padding is not shown.
    mfx.FrameInfo.Height = p->nPicStruct == MFX_PICSTRUCT_PROGRESSIVE ? align16(p->nDstHeight) : align32(p->nDstHeight);
    mfx.FrameInfo.CropX = 0;
    mfx.FrameInfo.CropY = 0;
    mfx.FrameInfo.CropW = p->nDstWidth;
    mfx.FrameInfo.CropH = p->nDstHeight;
    return MFX_ERR_NONE;
}

mfxStatus CEncodingPipeline::CreateAllocator() {
    bool const video_memory = m_memType != MemType::SYSTEM_MEMORY;
    mfxIMPL impl = 0;
    if (mfxStatus sts = m_mfxSession.QueryIMPL(&impl); sts < MFX_ERR_NONE)
        return report_error(sts);
    // A hardware session needs the VA display even when the surfaces are in system memory.
    if (video_memory || MFX_IMPL_BASETYPE(impl) == MFX_IMPL_HARDWARE) {
        m_VALibrary = CreateLibVA();
        if (!m_VALibrary)
            return MFX_ERR_NULL_PTR;
        if (mfxStatus sts = m_mfxSession.SetHandle(MFX_HANDLE_VA_DISPLAY, m_VALibrary->GetVADisplay());
            sts < MFX_ERR_NONE)
            return report_error(sts);
    }
    return m_allocator.Create(m_mfxSession, video_memory, m_VALibrary ? m_VALibrary->GetVADisplay() : nullptr);
}

mfxStatus CEncodingPipeline::AllocFrames() {
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    mfxFrameAllocRequest request{};
    // QueryIOSurf works from the parameters alone, so it can run before the encoder's Init. If it
    // suggests 5 surfaces, a depth of 4 turns that into 8.
    if (mfxStatus sts = m_pmfxENC->QueryIOSurf(&m_mfxEncParams, &request); sts < MFX_ERR_NONE)
        return report_error(sts);
    // Every task in flight may hold a surface besides what the encoder itself keeps.
    request.NumFrameMin = request.NumFrameSuggested =
        static_cast<mfxU16>(request.NumFrameSuggested + m_nAsyncDepth - 1);
    request.Info = m_mfxEncParams.mfx.FrameInfo;
    return m_allocator.AllocSurfaces(request, m_EncResponse, m_pEncSurfaces);
}

// Rebuilds surfaces, encoder and tasks from m_mfxEncParams; pParams is only checked for null.
// Frames in flight are dropped, so call Drain first to keep them. Packets already in messages
// stay.
mfxStatus CEncodingPipeline::ResetMFXComponents(sInputParams* pParams) {
    pSurf = nullptr;
    pTask = nullptr;
    EncSurfIdx = 0;
    _sts = MFX_ERR_NONE;
    if (!pParams)
        return MFX_ERR_NULL_PTR;
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    // The encoder is closed before its surfaces are freed, as it may still hold them. On the first
    // pass it is not yet initialised, and that status is expected.
    if (mfxStatus sts = m_pmfxENC->Close(); sts < MFX_ERR_NONE && sts != MFX_ERR_NOT_INITIALIZED)
        return report_error(sts);
    m_allocator.FreeSurfaces(m_EncResponse, m_pEncSurfaces);
    m_TaskPool.Close();
    if (mfxStatus sts = AllocFrames(); sts < MFX_ERR_NONE)
        return report_error(sts);
    mfxStatus sts = m_pmfxENC->Init(&m_mfxEncParams);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION) {
        report_partial_acceleration();
        sts = MFX_ERR_NONE;
    }
    if (sts < MFX_ERR_NONE)
        return report_error(sts);
    mfxFrameInfo const& fi = m_mfxEncParams.mfx.FrameInfo;
    // A depth of 4 gives 8 tasks, each starting with 4 bytes per pixel: 8,355,840 bytes at
    // 1920x1088, against 1.5 bytes per pixel for raw NV12.
    if (sts = m_TaskPool.Init(&m_mfxSession, m_nAsyncDepth * 2u, 4u * fi.Width * fi.Height, &messages);
        sts != MFX_ERR_NONE)
        return report_error(sts);
    return MFX_ERR_NONE;
}

// The multiplier scales every size the encoder gives in kilobytes.
mfxStatus CEncodingPipeline::AllocateSufficientBuffer(mfxBitstream* pBS) {
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    return GrowToEncoderBuffer(*m_pmfxENC, pBS);
}

// With no free task this blocks on the oldest, whose packet goes to messages and whose slot is
// then reused. So output trails input: no packet appears until all 8 tasks are in flight or Drain
// is called.
mfxStatus CEncodingPipeline::GetFreeTask(sTask** ppTask) {
    mfxStatus sts = m_TaskPool.GetFreeTask(ppTask);
    if (sts != MFX_ERR_NOT_FOUND)
        return sts;
    if (sts = m_TaskPool.SynchronizeFirstTask(); sts < MFX_ERR_NONE)
        return report_error(sts);
    return m_TaskPool.GetFreeTask(ppTask);
}

// The packet holds a planar 4:2:0 picture at the crop size: the Y plane, then U and V of
// ceil(w/2) x ceil(h/2) samples each, rows packed; the surface takes it as NV12.
mfxStatus CEncodingPipeline::GetNextFrame(mfxFrameSurface1* pSurface, PacketPtr const& pkt) {
    if (!pSurface)
        return MFX_ERR_NULL_PTR;
    mfxFrameInfo const& info = pSurface->Info;
    mfxFrameData& d = pSurface->Data;
    auto const dts = pkt->dts();
    // The surface counts time in 90 kHz units: a sum of 40 in a time base of 1/1000 becomes 3600.
    // A missing dts is passed on as unknown, not as 0.
    d.TimeStamp = dts == AV_NOPTS_VALUE
                      ? static_cast<mfxU64>(MFX_TIMESTAMP_UNKNOWN)
                      : static_cast<mfxU64>(av_rescale_q(dts + pkt->pts_offset(),
                                                         AVRational{sParams.tb_num, sParams.tb_den}, {1, 90000}));
    auto const [data, length] = pkt->data();
    if (length == 0)
        return MFX_ERR_MORE_DATA;
    if (info.FourCC != MFX_FOURCC_NV12 && info.FourCC != MFX_FOURCC_YV12)
        return MFX_ERR_UNSUPPORTED;
    size_t const w = info.CropW && info.CropH ? info.CropW : info.Width;
    size_t const h = info.CropW && info.CropH ? info.CropH : info.Height;
    if (w > max_width)
        return MFX_ERR_UNSUPPORTED;
    // Rounded up for odd sizes: a 5x3 picture has 3x2 samples in each chroma plane and needs 15 +
    // 12 = 27 bytes.
    size_t const cw = (w + 1) / 2;
    size_t const ch = (h + 1) / 2;
    // A packet shorter than its picture is no picture.
    if (length < w * h + 2 * cw * ch)
        return MFX_ERR_MORE_DATA;
    // The pitch comes in two 16-bit halves and may exceed the picture width, so rows are copied
    // one at a time.
    size_t const pitch = (size_t{d.PitchHigh} << 16) | d.PitchLow;
    auto const* src = reinterpret_cast<uint8_t const*>(data);
    for (size_t r = 0; r < h; ++r)
        std::memcpy(d.Y + info.CropX + info.CropY * pitch + r * pitch, src + r * w, w);
    uint8_t const* u = src + w * h;
    uint8_t const* v = u + cw * ch;
    for (size_t r = 0; r < ch; ++r) {
        // Chroma has half the rows, so the vertical crop offset is halved. The horizontal one is
        // not, as a U and V pair takes two bytes for two pixels.
        mfxU8* row = d.UV + info.CropX + info.CropY / 2 * pitch + r * pitch;
        for (size_t c = 0; c < cw; ++c) {
            row[2 * c] = u[r * cw + c];
            row[2 * c + 1] = v[r * cw + c];
        }
    }
    return MFX_ERR_NONE;
}

// The task is taken before the surface, as waiting for the oldest task may also release a surface.
// MFX_ERR_MORE_DATA means that the packet held no full picture: nothing was submitted, and the
// task remains free.
mfxStatus CEncodingPipeline::EncodeFrame(PacketPtr const& pkt, bool kf) {
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    if (_sts = GetFreeTask(&pTask); _sts < MFX_ERR_NONE)
        return report_error(_sts);
    EncSurfIdx = GetFreeSurface(m_pEncSurfaces.data(), static_cast<mfxU16>(m_pEncSurfaces.size()));
    if (EncSurfIdx == 0xFFFF)
        return report_error(MFX_ERR_MEMORY_ALLOC);
    pSurf = &m_pEncSurfaces[EncSurfIdx];
    MFXFrameAllocator& alloc = m_allocator.allocator();
    // With the external allocator, the pixel pointers are valid only between Lock and Unlock.
    if (m_allocator.external())
        if (mfxStatus sts = alloc.Lock(alloc.pthis, pSurf->Data.MemId, &pSurf->Data); sts < MFX_ERR_NONE)
            return report_error(sts);
    pSurf->Info.FrameId.ViewId = 0;
    mfxStatus sts = GetNextFrame(pSurf, pkt);
    // Unlocked even if the copy failed, and before the encoder gets the surface. An error from the
    // copy takes precedence.
    if (m_allocator.external()) {
        mfxStatus const unlocked = alloc.Unlock(alloc.pthis, pSurf->Data.MemId, &pSurf->Data);
        if (sts == MFX_ERR_NONE && unlocked < MFX_ERR_NONE)
            return report_error(unlocked);
    }
    if (sts == MFX_ERR_MORE_DATA)
        return sts;
    if (sts < MFX_ERR_NONE)
        return report_error(sts);
    return SubmitFrame(kf);
}

// Hands the current surface to the encoder, growing the task's bitstream when the encoder
// asks for more room and waiting while the device is busy.
mfxStatus CEncodingPipeline::SubmitFrame(bool kf) {
    // Passed only when a key frame is asked for; otherwise the null control leaves the frame type
    // to the encoder's GOP settings.
    mfxEncodeCtrl ctrl{};
    ctrl.FrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
    for (;;) {
        _sts = m_pmfxENC->EncodeFrameAsync(kf ? &ctrl : nullptr, pSurf, &pTask->mfxBS, &pTask->EncSyncP);
        // A warning with a sync point still means that the frame was accepted, and submitting it
        // again would encode it twice.
        if (_sts > MFX_ERR_NONE && pTask->EncSyncP) {
            _sts = MFX_ERR_NONE;
            return MFX_ERR_NONE;
        }
        if (_sts > MFX_ERR_NONE) {
            if (_sts == MFX_WRN_DEVICE_BUSY)
                std::this_thread::sleep_for(std::chrono::microseconds(1000));
            continue;
        }
        if (_sts == MFX_ERR_NONE)
            return MFX_ERR_NONE;
        // MFX_ERR_MORE_DATA is normal: the encoder has kept the picture and will emit it later.
        // Without a sync point the task stays free for the next call.
        if (_sts == MFX_ERR_MORE_DATA || _sts == MFX_ERR_MORE_BITSTREAM || _sts == MFX_ERR_NOT_FOUND) {
            _sts = MFX_ERR_NONE;
            return MFX_ERR_NONE;
        }
        if (_sts != MFX_ERR_NOT_ENOUGH_BUFFER)
            return report_error(_sts);
        if (mfxStatus sts = AllocateSufficientBuffer(&pTask->mfxBS); sts < MFX_ERR_NONE)
            return report_error(sts);
    }
}

// First collects the tasks in flight, oldest first, then fetches the frames the encoder still
// holds, one by one, until it answers MFX_ERR_MORE_DATA. With the ring empty, GetFreeTask returns
// the task at its start, the very one SynchronizeFirstTask then waits for.
mfxStatus CEncodingPipeline::Drain() {
    if (!m_pmfxENC)
        return MFX_ERR_NOT_INITIALIZED;
    mfxStatus sts = MFX_ERR_NONE;
    while ((sts = m_TaskPool.SynchronizeFirstTask()) == MFX_ERR_NONE) {
    }
    if (sts != MFX_ERR_NOT_FOUND)
        return report_error(sts);
    for (;;) {
        if (sts = m_TaskPool.GetFreeTask(&pTask); sts < MFX_ERR_NONE)
            return report_error(sts);
        // A null surface tells the encoder that no more input is coming and that it should give
        // out what it has buffered.
        sts = m_pmfxENC->EncodeFrameAsync(nullptr, nullptr, &pTask->mfxBS, &pTask->EncSyncP);
        if (sts == MFX_ERR_MORE_DATA)
            return MFX_ERR_NONE;
        if (sts == MFX_ERR_NOT_ENOUGH_BUFFER) {
            if (sts = AllocateSufficientBuffer(&pTask->mfxBS); sts < MFX_ERR_NONE)
                return report_error(sts);
            // The task still has no sync point, so the next round gets it again, with its grown
            // buffer.
            continue;
        }
        if (sts > MFX_ERR_NONE && !pTask->EncSyncP) {
            std::this_thread::sleep_for(std::chrono::microseconds(1000));
            continue;
        }
        if (sts < MFX_ERR_NONE)
            return report_error(sts);
        if (sts = m_TaskPool.SynchronizeFirstTask(); sts < MFX_ERR_NONE)
            return report_error(sts);
    }
}

// The session lets go of the allocator before it goes, and the allocator of its frames
// before the display they live on.
void CEncodingPipeline::Close() {
    m_pmfxENC.reset();
    m_allocator.FreeSurfaces(m_EncResponse, m_pEncSurfaces);
    m_TaskPool.Close();
    m_mfxSession.Close();
    m_allocator.Delete();
    m_VALibrary.reset();
    // Packets not yet collected are lost here, so take them before closing.
    messages.clear();
}
