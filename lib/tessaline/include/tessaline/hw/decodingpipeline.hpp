// The Media SDK decode pipeline of HWDecoder: session, allocator and surfaces, packets in, 4:2:0 pictures out.
#pragma once

// The Media SDK decode pipeline behind the hardware decoder filter: coded packets in,
// planar 4:2:0 pictures out, each call running to completion on the caller's thread.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <mfxvideo++.h>
// After the SDK's core headers, which it needs.
#include <mfxjpeg.h>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/hw/pipelineallocator.hpp"
#include "tessaline/hw/vaapidevice.hpp"

namespace hwdecoder {
enum MemTypeDecode { SYSTEM_MEMORY = 0, D3D9_MEMORY = 1, D3D11_MEMORY = 2 };
}

// What the caller asks of the decoder.
struct sDecodeInputParams {
    mfxU32 videoType = 0;  // the Media SDK codec
    bool bOutput = false;  // video memory: copy the pictures out
    hwdecoder::MemTypeDecode memType = hwdecoder::SYSTEM_MEMORY;
    bool bUseHWLib = false;
    bool bIsMVC = false;
    bool bRendering = false;
    bool bLowLat = false;  // whole frames per read, asynchronous depth 1
    bool bCalLat = false;  // whole frames per read
    mfxU32 numViews = 0;   // set to 1 by the header step
};

// One decoded picture: planar 4:2:0 at the picture's size, padded to the surface's.
struct CDecodePacket {
    int32_t size = 0;
    std::unique_ptr<uint8_t[]> data;
    uint64_t pts = 0;  // 90 kHz
    uint64_t dts = 0;
    // A decoded picture stands alone, as every raw picture of the engine does.
    bool flag = true;
};

class CDecodingPipeline {
public:
    using PacketPtr = boost::intrusive_ptr<zq::korvalis::tessaline::command::MediaPacket const>;

    CDecodingPipeline();
    ~CDecodingPipeline();
    CDecodingPipeline(CDecodingPipeline const&) = delete;
    CDecodingPipeline& operator=(CDecodingPipeline const&) = delete;

    // Queues a coded packet for Init (its stream header) or the next DecodeFrame.
    void AddPacket(PacketPtr packet);
    // Opens the session, reads the stream header from the queued packets, allocates the
    // surfaces and starts the decoder. The data of the header stays queued for decoding.
    mfxStatus Init(sDecodeInputParams* pParams);
    // Decodes everything queued; MFX_ERR_MORE_DATA once the decoder wants more.
    mfxStatus DecodeFrame();
    // At the end of the stream: collects the pictures the decoder still holds.
    mfxStatus Drain();
    // Decoded pictures not yet taken, oldest first; the caller empties it.
    std::vector<CDecodePacket>& GetMs() { return messages; }
    void PrintInfo();
    void Close();

private:
    mfxStatus InitMfxParams(sDecodeInputParams* pParams);
    mfxStatus CreateAllocator();
    mfxStatus CreateHWDevice();
    mfxStatus AllocFrames();
    mfxStatus ReadNextFrame(mfxBitstream* pBS);
    mfxStatus WriteNextFrame(mfxFrameSurface1* pSurface);
    mfxStatus WriteVideoMemoryFrame(mfxFrameSurface1* pSurface);

    mfxBitstream m_mfxBS{};
    std::vector<CDecodePacket> messages;
    std::vector<PacketPtr> packets;
    MFXVideoSession m_mfxSession;
    std::unique_ptr<MFXVideoDECODE> m_pmfxDEC;
    mfxVideoParam m_mfxVideoParams{};
    PipelineAllocator m_allocator;
    hwdecoder::MemTypeDecode m_memType = hwdecoder::SYSTEM_MEMORY;
    std::vector<mfxFrameSurface1> m_pmfxSurfaces;
    mfxFrameAllocResponse m_mfxResponse{};
    bool m_bIsRender = false;
    bool m_bOutput = true;
    bool m_bIsCompleteFrame = false;
    mfxSyncPoint _syncp = nullptr;
    mfxFrameSurface1* pmfxOutSurface = nullptr;
    mfxStatus _sts = MFX_ERR_NONE;
    mfxU16 nIndex = 0;
    std::unique_ptr<CVAAPIHWDevice> m_hwdev;
};
