// The opaque transcode pipeline: decode, optional video processing and encode on shared surfaces.
#pragma once

// One half of a hardware transcode through the Media SDK. A Sink pipeline decodes coded
// packets into video-memory surfaces and hands each out locked; a Source pipeline encodes
// such surfaces, decoded in its parent's session, to H.264 records. Both work on the
// parent's frame allocator and display; every step runs on the caller's thread.

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <mfxvideo++.h>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/hw/encodingpipeline.hpp"
#include "tessaline/hw/frameallocator.hpp"
#include "tessaline/hw/hwmediapacketimpl.hpp"

namespace TranscodingSample {

enum PipelineMode { Native = 0, Sink = 1, Source = 2 };

struct sInputParams {
    mfxPriority priority = MFX_PRIORITY_NORMAL;
    mfxIMPL libType = MFX_IMPL_SOFTWARE;
    mfxU32 EncodeId = 0;
    mfxU32 DecodeId = 0;
    mfxU16 nTargetUsage = 0;
    mfxF64 dFrameRate = 0;  // 0: the stream's
    mfxU32 nBitRate = 0;    // kbit/s; 0: a default, written back here
    mfxU16 nDstWidth = 0;   // 0: unchanged
    mfxU16 nDstHeight = 0;
    mfxU16 nAsyncDepth = 0;  // 0 counts as 1
    PipelineMode eMode = Native;
    mfxU16 nSlices = 0;
    bool bEnableDeinterlacing = false;
    bool bLABRC = false;
    mfxU16 nLADepth = 0;
};

// The encoder's settings, set by the encoder filter before Init: those of the hardware
// encoder's pipeline (its time base is not read here).
using InputParams = ::InputParams;

// One encoded frame, oldest first in GetMs().
struct Packet {
    std::vector<uint8_t> data;
    uint64_t pts = 0;
    uint64_t dts = 0;
    bool flag = false;  // an IDR picture
};

class CTranscodingPipeline {
public:
    CTranscodingPipeline();
    ~CTranscodingPipeline();
    CTranscodingPipeline(CTranscodingPipeline const&) = delete;
    CTranscodingPipeline& operator=(CTranscodingPipeline const&) = delete;

    // A Sink pipeline reads the stream header from the packets queued before; a Source
    // pipeline needs its parent and works on the parent's allocator.
    mfxStatus Init(sInputParams* pParams, MFXFrameAllocator* pMFXAllocator, mfxHDL hdl,
                   CTranscodingPipeline* pParentPipeline, mfxVersion version);
    // Allocates the decoder's surfaces, initialises the components and, for a Source
    // pipeline, reads the encoder's parameter sets.
    mfxStatus CompleteInit();
    void Close();

    void AddPacket(boost::intrusive_ptr<zq::korvalis::tessaline::command::MediaPacket const> pkt);
    void AddDPacket(boost::intrusive_ptr<zq::korvalis::tessaline::command::MediaPacket const> pkt);
    // One step: decode one surface (Sink) or encode the oldest queued one (Source).
    mfxStatus Run();
    // The end of the input: a Sink decodes every queued packet and what its decoder holds
    // back, a Source hands out the frames its encoder holds back.
    mfxStatus Drain();

    // Sink: decoded surfaces, each locked once for its carrier; the caller empties it.
    std::list<ExtendedSurface>* getSurface() { return &m_Surf; }
    // Source: encoded frames; the caller takes them from the front.
    std::deque<Packet>* GetMs() { return &messages; }
    mfxHDL GetHandle() const { return m_mfxhdl; }
    // Source: the encoder's SPS and PPS, Annex-B, at their own lengths.
    std::vector<uint8_t> const& GetExtradata() const { return m_extradata; }

private:
    using PacketPtr = boost::intrusive_ptr<zq::korvalis::tessaline::command::MediaPacket const>;

    mfxStatus ReadNextFrame();
    mfxStatus DecodePreInit(sInputParams* pParams);
    mfxStatus InitDecMfxParams(sInputParams* pParams);
    mfxStatus VPPPreInit(sInputParams* pParams);
    mfxStatus EncodePreInit(sInputParams* pParams);
    mfxStatus InitEncMfxParams(sInputParams* pParams);
    mfxStatus CalculateNumberOfReqFrames();
    mfxStatus AllocFrames(mfxFrameAllocRequest& request, bool isDecAlloc);

    // From the bitstream and the queued packets, or, without a bitstream, from what the
    // decoder holds.
    mfxStatus Decode(mfxBitstream* pBS);
    mfxStatus DecodeOneFrame(ExtendedSurface* pExtSurface, mfxBitstream* pBS);
    mfxStatus Encode();
    mfxStatus DrainEncoder();
    mfxStatus VPPOneFrame(mfxFrameSurface1* pSurfaceIn, ExtendedSurface* pExtSurface);
    mfxStatus EncodeOneFrame(ExtendedSurface* pExtSurface, mfxBitstream* pBS);
    mfxStatus AllocateSufficientBuffer(mfxBitstream* pBS);
    mfxStatus PutBS();

public:
    InputParams sParams;

private:
    std::list<ExtendedSurface> m_Surf;
    std::deque<PacketPtr> packets;
    std::deque<PacketPtr> dpackets;
    std::deque<Packet> messages;
    std::vector<uint8_t> m_extradata;

    mfxBitstream m_Bitstream = {};
    // The encoder's output: one frame at a time.
    mfxBitstream m_OutBitstream = {};
    mfxSyncPoint m_OutSyncp = nullptr;
    mfxHDL m_mfxhdl = nullptr;
    MFXFrameAllocator* m_pMFXAllocator = nullptr;
    CTranscodingPipeline* m_pParentPipeline = nullptr;
    bool m_bDecodeEnable = true;
    bool m_bEncodeEnable = true;
    bool m_bIsInit = false;
    bool m_bIsVpp = false;

    // Pools of surface records: decoded surfaces outlive the pipeline while packets that
    // carry one are alive.
    std::shared_ptr<std::vector<mfxFrameSurface1>> m_pSurfaceDecPool;
    std::shared_ptr<std::vector<mfxFrameSurface1>> m_pSurfaceEncPool;

    mfxVideoParam m_mfxDecParams = {};
    mfxVideoParam m_mfxVppParams = {};
    mfxVideoParam m_mfxEncParams = {};
    mfxExtVPPDoNotUse m_VppDoNotUse = {};
    mfxU32 m_VppDoNotUseAlgs[2] = {MFX_EXTBUFF_VPP_DENOISE, MFX_EXTBUFF_VPP_SCENE_ANALYSIS};
    mfxExtBuffer* m_VppExtParams[1] = {};
    mfxFrameAllocResponse m_mfxDecResponse = {};
    mfxFrameAllocResponse m_mfxEncResponse = {};

    std::unique_ptr<MFXVideoSession> m_pmfxSession;
    std::unique_ptr<MFXVideoDECODE> m_pmfxDEC;
    std::unique_ptr<MFXVideoENCODE> m_pmfxENC;
    std::unique_ptr<MFXVideoVPP> m_pmfxVPP;
};

}  // namespace TranscodingSample
