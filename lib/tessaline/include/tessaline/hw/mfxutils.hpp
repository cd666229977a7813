// Media SDK helpers: status reports, bitstream buffers, free surfaces, frame rates and default bitrates.
#pragma once

// Routine work around the Media SDK's records, shared by the hardware pipelines and
// filters: bitstream buffers, free surfaces, frame rates, default bit rates, API
// versions, extension buffers, the picture structure of MJPEG frames, names for reports,
// and the check-and-report line of a failing step.

#include <string>
#include <vector>

#include <mfxvideo.h>

extern "C" {
#include <libavutil/rational.h>
}

// The Media SDK's 90 kHz clock of time stamps, as FFmpeg's time base.
inline constexpr AVRational mfx_clock{1, 90000};

// Prints the check-and-report line "\nReturn on error: error code %d,\t%s\t%d\n\n" (the
// status, the source file and line of the failing check) on standard output; returns sts.
// The builtins give the caller's position: clang's library support lacks std::source_location
// for the standard library of this system, and the instrumented builds use clang.
mfxStatus report_error(mfxStatus sts, char const* file = __builtin_FILE(), int line = __builtin_LINE());
// The Media SDK's name of an error status ("MFX_ERR_UNSUPPORTED"), or "status N".
std::string status_text(mfxStatus sts);
// Prints "WARNING: partial acceleration\n" on standard output.
void report_partial_acceleration();

// Gives the bitstream a fresh buffer of nSize bytes; MFX_ERR_NOT_INITIALIZED for size 0.
mfxStatus InitMfxBitstream(mfxBitstream* pBitstream, mfxU32 nSize);
// Moves the unread bytes into a larger buffer of nSize bytes, at offset 0.
mfxStatus ExtendMfxBitstream(mfxBitstream* pBitstream, mfxU32 nSize);
void WipeMfxBitstream(mfxBitstream* pBitstream);

// The first surface of the pool that nobody holds (Data.Locked 0), or 0xFFFF.
mfxU16 GetFreeSurfaceIndex(mfxFrameSurface1* pSurfacesPool, mfxU16 nPoolSize);
// The same, waiting 10 ms between searches for up to 250 s.
mfxU16 GetFreeSurface(mfxFrameSurface1* pSurfacesPool, mfxU16 nPoolSize);

// A frame rate as the fraction the Media SDK expects: whole rates over 1, NTSC rates over
// 1001, others in ten-thousandths. Rates that are negative, not finite or beyond what the
// fraction can hold are MFX_ERR_UNSUPPORTED.
mfxStatus ConvertFrameRate(mfxF64 dFrameRate, mfxU32* pnFrameRateExtN, mfxU32* pnFrameRateExtD);
mfxF64 CalculateFrameRate(mfxU32 nFrameRateExtN, mfxU32 nFrameRateExtD);

// A default target bit rate in kbit/s for the codec, size, rate and target usage; a rate
// above what the 16-bit field holds is given as 65535.
mfxU16 CalculateDefaultBitrate(mfxU32 nCodecId, mfxU32 nTargetUsage, mfxU32 nWidth, mfxU32 nHeight, mfxF64 dFrameRate);

struct APIChangeFeatures {
    bool JpegDecode = false;
    bool JpegEncode = false;
    bool MVCDecode = false;
    bool MVCEncode = false;
    bool IntraRefresh = false;
    bool LowLatency = false;
    bool ViewOutput = false;
    bool LookAheadBRC = false;
    bool AudioDecode = false;
};

// The lowest Media SDK API version that has the features.
mfxVersion getMinimalRequiredVersion(APIChangeFeatures const& features);

mfxExtBuffer* GetExtBuffer(mfxExtBuffer** ebuffers, mfxU32 nbuffers, mfxU32 BufferId);

// Sets the bitstream's PicStruct from the AVI1 header of the MJPEG frame in its data.
mfxStatus MJPEG_AVI_ParsePicStruct(mfxBitstream* pBitstream);

// The four characters of a code in memory order ("AVC " for MFX_CODEC_AVC).
std::string CodecIdToStr(mfxU32 nFourCC);
char const* TargetUsageToStr(mfxU16 tu);
char const* ColorFormatToStr(mfxU32 format);

// A function through points, straight between neighbours and beyond the ends.
class PartiallyLinearFNC {
public:
    // A point at an abscissa already present is ignored.
    void AddPair(mfxF64 x, mfxF64 y);
    mfxF64 at(mfxF64 x) const;

private:
    std::vector<mfxF64> m_pX;
    std::vector<mfxF64> m_pY;
};
