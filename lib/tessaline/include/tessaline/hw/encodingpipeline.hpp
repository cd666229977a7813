// The Media SDK encode pipeline of HWEncoder: raw pictures into surfaces, a ring of tasks, coded frames in order.
#pragma once

// The Media SDK encode pipeline behind the hardware encoder filter: planar 4:2:0
// pictures in, H.264 frames out through a ring of encode tasks, each call running to
// completion on the caller's thread.

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <mfxvideo++.h>
// After the SDK's core headers, which it needs.
#include <mfxjpeg.h>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/hw/pipelineallocator.hpp"
#include "tessaline/hw/vaapidevice.hpp"

enum class MemType : int32_t { SYSTEM_MEMORY = 0, D3D9_MEMORY = 1, D3D11_MEMORY = 2 };

// What the caller asks of the encoder.
struct sInputParams {
    mfxU16 nTargetUsage = 0;
    mfxU32 CodecId = 0;
    mfxU32 ColorFormat = 0;  // of the input pictures; the encoder works on NV12
    mfxU16 nPicStruct = 0;
    mfxU16 nWidth = 0;
    mfxU16 nHeight = 0;
    mfxF64 dFrameRate = 0;
    mfxU16 nBitRate = 0;  // kbit/s
    mfxU16 MVC_flags = 0;
    mfxU16 nQuality = 0;
    mfxU32 numViews = 0;
    mfxU16 nDstWidth = 0;  // the encoded size must be the input's: there is no resize stage
    mfxU16 nDstHeight = 0;
    MemType memType = MemType::SYSTEM_MEMORY;
    bool bUseHWLib = false;
};

// The encoder settings and input time base the caller writes before Init.
struct InputParams {
    mfxU16 GopSize = 0;
    mfxU16 GopRefDist = 0;
    mfxU16 RateControlMethod = 0;
    mfxU16 CodecProfile = 0;
    mfxU16 CodecLevel = 0;
    mfxU16 LookAheadDepth = 0;
    mfxU16 AspectRatioW = 0;
    mfxU16 AspectRatioH = 0;
    int32_t tb_den = 0;
    int32_t tb_num = 0;
};

// One coded frame.
struct Packet {
    int32_t size = 0;
    std::unique_ptr<uint8_t[]> data;
    int64_t pts = 0;  // 90 kHz
    int64_t dts = 0;
    bool flag = false;  // an IDR picture
};

// One encode in flight: its output bitstream and sync point (null while free).
struct sTask {
    mfxBitstream mfxBS{};
    mfxSyncPoint EncSyncP = nullptr;
    std::list<mfxSyncPoint> DependentVppTasks;
    std::vector<Packet>* messages = nullptr;

    sTask() = default;
    ~sTask();
    sTask(sTask const&) = delete;
    sTask& operator=(sTask const&) = delete;

    mfxStatus Init(mfxU32 nBufferSize, std::vector<Packet>* out);
    void Close();
    void Reset();
    // Appends the coded frame to the output list and empties the bitstream.
    mfxStatus WriteBitstream();
};

// The ring of encode tasks; the oldest task in flight is collected first, so frames
// leave in the order they were submitted.
class CEncTaskPool {
public:
    CEncTaskPool() = default;
    ~CEncTaskPool();
    CEncTaskPool(CEncTaskPool const&) = delete;
    CEncTaskPool& operator=(CEncTaskPool const&) = delete;

    mfxStatus Init(MFXVideoSession* pmfxSession, mfxU32 nPoolSize, mfxU32 nBufferSize, std::vector<Packet>* out);
    // MFX_ERR_NOT_FOUND when every task is in flight.
    mfxStatus GetFreeTask(sTask** ppTask);
    // Waits for the oldest task in flight and collects its frame.
    mfxStatus SynchronizeFirstTask();
    void Close();
    // A free task's index, looking from the oldest in flight on; the pool size if none.
    mfxU32 GetFreeTaskIndex();

    mfxU32 size() const { return m_nPoolSize; }
    sTask const& task(mfxU32 i) const { return m_pTasks[i]; }

private:
    std::unique_ptr<sTask[]> m_pTasks;
    mfxU32 m_nPoolSize = 0;
    mfxU32 m_nTaskBufferStart = 0;
    std::vector<Packet>* messages = nullptr;
    MFXVideoSession* m_pmfxSession = nullptr;
};

class CEncodingPipeline {
public:
    using PacketPtr = boost::intrusive_ptr<zq::korvalis::tessaline::command::MediaPacket const>;

    CEncodingPipeline();
    ~CEncodingPipeline();
    CEncodingPipeline(CEncodingPipeline const&) = delete;
    CEncodingPipeline& operator=(CEncodingPipeline const&) = delete;

    // Opens the session, allocator, encoder, surfaces and tasks, and reads the encoder's
    // parameter sets.
    mfxStatus Init(sInputParams* pParams);
    // Submits one planar 4:2:0 picture, as an IDR picture when kf is set;
    // MFX_ERR_MORE_DATA for a packet without a whole picture.
    mfxStatus EncodeFrame(PacketPtr const& pkt, bool kf);
    // At the end of the stream: collects every frame in flight and those the encoder
    // still holds.
    mfxStatus Drain();
    // Coded frames not yet taken, oldest first; the caller empties it.
    std::vector<Packet>& GetMs() { return messages; }
    // The encoder's SPS then its PPS, each with its start code, at their own lengths.
    std::vector<uint8_t> const& GetExtraDataBuffer() const { return m_extradata; }
    void Close();

    // What the encoder was set up with, the frames it got and its tasks.
    mfxVideoParam const& encoder_params() const { return m_mfxEncParams; }
    mfxU16 surface_count() const { return static_cast<mfxU16>(m_pEncSurfaces.size()); }
    CEncTaskPool const& task_pool() const { return m_TaskPool; }

    InputParams sParams;

private:
    mfxStatus ResetMFXComponents(sInputParams* pParams);
    mfxStatus InitMfxEncParams(sInputParams* pParams);
    mfxStatus CreateAllocator();
    mfxStatus AllocFrames();
    mfxStatus AllocateSufficientBuffer(mfxBitstream* pBS);
    mfxStatus GetFreeTask(sTask** ppTask);
    mfxStatus GetNextFrame(mfxFrameSurface1* pSurface, PacketPtr const& pkt);
    mfxStatus ReadEncoderHeaders();
    mfxStatus SubmitFrame(bool kf);

    CEncTaskPool m_TaskPool;
    mfxU16 m_nAsyncDepth = 0;
    MFXVideoSession m_mfxSession;
    std::unique_ptr<MFXVideoENCODE> m_pmfxENC;
    mfxVideoParam m_mfxEncParams{};
    PipelineAllocator m_allocator;
    MemType m_memType = MemType::SYSTEM_MEMORY;
    std::vector<mfxFrameSurface1> m_pEncSurfaces;
    mfxFrameAllocResponse m_EncResponse{};
    mfxFrameSurface1* pSurf = nullptr;
    sTask* pTask = nullptr;
    mfxU16 EncSurfIdx = 0;
    mfxStatus _sts = MFX_ERR_NONE;
    std::vector<uint8_t> m_extradata;
    std::vector<Packet> messages;
    std::unique_ptr<CLibVA> m_VALibrary;
};
