// Media SDK helpers: status reports, bitstream buffers, free surfaces, frame rates and default bitrates.
#include "tessaline/hw/mfxutils.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

namespace {

// Supports the hardware codecs with helpers for status text, bitstream buffers, surface pools,
// frame rates, bitrates and API versions. They keep no changing state between calls; those given a
// bitstream or a pool work directly on the caller's records. InitMfxBitstream and
// ExtendMfxBitstream release the old buffer through WipeMfxBitstream, GetFreeSurface polls
// GetFreeSurfaceIndex, and CalculateDefaultBitrate reads its curve from PartiallyLinearFNC. The
// value here is the shared answer for "no surface", so it can never serve as a pool index.
constexpr mfxU16 no_surface = 0xFFFF;

// v rounded half up, as an unsigned 32-bit number.
mfxU32 nearest(mfxF64 v) {
    // The cast cuts off the fraction, so 29.97 becomes 30.47 and then 30. The value must be
    // non-negative and fit 32 bits, which ConvertFrameRate checks before calling.
    return static_cast<mfxU32>(v + 0.5);
}

}  // namespace

std::string status_text(mfxStatus sts) {
    // The position is the code: MFX_ERR_MORE_DATA is -10, so n is 10 and the index 9. A name added
    // or removed in the middle would mislabel those after it. Success, warnings and other codes
    // are shown as numbers.
    static char const* const names[] = {"MFX_ERR_UNKNOWN",
                                        "MFX_ERR_NULL_PTR",
                                        "MFX_ERR_UNSUPPORTED",
                                        "MFX_ERR_MEMORY_ALLOC",
                                        "MFX_ERR_NOT_ENOUGH_BUFFER",
                                        "MFX_ERR_INVALID_HANDLE",
                                        "MFX_ERR_LOCK_MEMORY",
                                        "MFX_ERR_NOT_INITIALIZED",
                                        "MFX_ERR_NOT_FOUND",
                                        "MFX_ERR_MORE_DATA",
                                        "MFX_ERR_MORE_SURFACE",
                                        "MFX_ERR_ABORTED",
                                        "MFX_ERR_DEVICE_LOST",
                                        "MFX_ERR_INCOMPATIBLE_VIDEO_PARAM",
                                        "MFX_ERR_INVALID_VIDEO_PARAM",
                                        "MFX_ERR_UNDEFINED_BEHAVIOR",
                                        "MFX_ERR_DEVICE_FAILED",
                                        "MFX_ERR_MORE_BITSTREAM"};
    int const n = -static_cast<int>(sts);
    if (n >= 1 && n <= static_cast<int>(std::size(names)))
        return names[n - 1];
    return "status " + std::to_string(static_cast<int>(sts));
}

mfxStatus report_error(mfxStatus sts, char const* file, int line) {
    std::printf("\nReturn on error: error code %d,\t%s\t%d\n\n", static_cast<int>(sts), file, line);
    // A failing step may be the last thing the process does.
    std::fflush(stdout);
    // The status comes back unchanged, so a caller can report and return in one expression.
    return sts;
}

void report_partial_acceleration() {
    std::printf("WARNING: partial acceleration\n");
    std::fflush(stdout);
}

// The bitstream record owns its buffer through a plain pointer: these three functions are
// its only allocator.
mfxStatus InitMfxBitstream(mfxBitstream* pBitstream, mfxU32 nSize) {
    if (!pBitstream)
        return MFX_ERR_NULL_PTR;
    if (nSize == 0)
        return report_error(MFX_ERR_NOT_INITIALIZED);
    // The new buffer is allocated before the old one is released, so an allocation that throws
    // leaves the record as it was.
    auto fresh = std::make_unique_for_overwrite<mfxU8[]>(nSize);
    WipeMfxBitstream(pBitstream);
    pBitstream->Data = fresh.release();
    pBitstream->MaxLength = nSize;
    return MFX_ERR_NONE;
}

mfxStatus ExtendMfxBitstream(mfxBitstream* pBitstream, mfxU32 nSize) {
    if (!pBitstream)
        return MFX_ERR_NULL_PTR;
    // The buffer can only grow; asking for the present size is refused as well.
    if (pBitstream->MaxLength >= nSize)
        return report_error(MFX_ERR_UNSUPPORTED);
    auto fresh = std::make_unique_for_overwrite<mfxU8[]>(nSize);
    // Only unread bytes are kept, and they move to the front, which is why DataOffset becomes 0
    // below. With offset 100 and length 50, bytes 100 to 149 land at 0 to 49.
    if (pBitstream->Data && pBitstream->DataLength)
        std::memmove(fresh.get(), pBitstream->Data + pBitstream->DataOffset, pBitstream->DataLength);
    WipeMfxBitstream(pBitstream);
    pBitstream->Data = fresh.release();
    pBitstream->DataOffset = 0;
    pBitstream->MaxLength = nSize;
    return MFX_ERR_NONE;
}

void WipeMfxBitstream(mfxBitstream* pBitstream) {
    if (!pBitstream)
        return;
    // The buffer is freed with delete[], so Data must come from the two functions above and not
    // from another allocator. A null Data is harmless.
    std::unique_ptr<mfxU8[]> const released(pBitstream->Data);
    pBitstream->Data = nullptr;
}

mfxU16 GetFreeSurfaceIndex(mfxFrameSurface1* pSurfacesPool, mfxU16 nPoolSize) {
    if (!pSurfacesPool)
        return no_surface;
    // The surface found is not reserved: until somebody raises its Locked count, another call
    // returns the same index.
    for (mfxU16 i = 0; i < nPoolSize; ++i)
        if (pSurfacesPool[i].Data.Locked == 0)
            return i;
    return no_surface;
}

// An empty pool never has a free surface, so it is not waited for.
mfxU16 GetFreeSurface(mfxFrameSurface1* pSurfacesPool, mfxU16 nPoolSize) {
    if (!pSurfacesPool || nPoolSize == 0)
        return no_surface;
    // Gives up after 25000 passes of at least 10 ms each, so a pool that stays locked blocks the
    // caller for 250 seconds or more.
    for (int pass = 0; pass < 25000; ++pass) {
        mfxU16 const found = GetFreeSurfaceIndex(pSurfacesPool, nPoolSize);
        if (found != no_surface)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return no_surface;
}

mfxStatus ConvertFrameRate(mfxF64 dFrameRate, mfxU32* pnFrameRateExtN, mfxU32* pnFrameRateExtD) {
    if (!pnFrameRateExtN || !pnFrameRateExtD)
        return MFX_ERR_NULL_PTR;
    // The ten-thousandths of the rate must fit the numerator.
    if (!std::isfinite(dFrameRate) || dFrameRate < 0 || dFrameRate * 10000 + 0.5 > std::numeric_limits<mfxU32>::max())
        return MFX_ERR_UNSUPPORTED;
    // Whole rates are tried first: 25.0 becomes 25/1.
    mfxU32 n = nearest(dFrameRate);
    if (std::fabs(n - dFrameRate) < 0.0001) {
        *pnFrameRateExtN = n;
        *pnFrameRateExtD = 1;
        return MFX_ERR_NONE;
    }
    // Next come the rates of the form n * 1000 / 1001. For 29.97 the product is 29.99997, so n is
    // 30, the difference is about 0.03, and the result is 30000/1001. A rate such as 12.5 misses
    // by 487.5 and ends up as 125000/10000.
    n = nearest(dFrameRate * 1.001);
    if (std::fabs(n * 1000.0 - dFrameRate * 1001) < 10) {
        *pnFrameRateExtN = n * 1000;
        *pnFrameRateExtD = 1001;
        return MFX_ERR_NONE;
    }
    *pnFrameRateExtN = nearest(dFrameRate * 10000);
    *pnFrameRateExtD = 10000;
    return MFX_ERR_NONE;
}

mfxF64 CalculateFrameRate(mfxU32 nFrameRateExtN, mfxU32 nFrameRateExtD) {
    if (nFrameRateExtN == 0 || nFrameRateExtD == 0)
        return 0;
    return static_cast<mfxF64>(nFrameRateExtN) / nFrameRateExtD;
}

mfxU16 CalculateDefaultBitrate(mfxU32 nCodecId, mfxU32 nTargetUsage, mfxU32 nWidth, mfxU32 nHeight, mfxF64 dFrameRate) {
    PartiallyLinearFNC fnc;
    if (nCodecId == MFX_CODEC_AVC) {
        fnc.AddPair(0, 0);
        fnc.AddPair(25344, 225);
        fnc.AddPair(101376, 1000);
        fnc.AddPair(414720, 4000);
        fnc.AddPair(2058240, 5000);
    } else {
        fnc.AddPair(0, 0);
        fnc.AddPair(414720, 12000);
    }
    mfxU32 const pixels = nWidth * nHeight;
    // The curve is indexed by pixels per frame, scaled to 30 frames per second. For AVC, 720x576
    // at 30 gives 414720 and so 4000, which becomes 3000 for balanced and 2000 for best speed.
    mfxF64 const at = pixels * dFrameRate / 30.0;
    if (at == 0)
        return 0;
    mfxF64 rate = fnc.at(at);
    if (nTargetUsage == MFX_TARGETUSAGE_BEST_SPEED)
        rate *= 0.5;
    else if (nTargetUsage != MFX_TARGETUSAGE_BEST_QUALITY)
        rate *= 0.75;
    // Written this way round, the test also catches a rate that is not a number.
    if (!(rate > 0))
        return 0;
    // The limit of 65535 comes before the cast, because converting a larger floating-point value
    // to 16 bits is undefined.
    return static_cast<mfxU16>(std::min<mfxF64>(rate, std::numeric_limits<mfxU16>::max()));
}

mfxVersion getMinimalRequiredVersion(APIChangeFeatures const& f) {
    mfxVersion v{};
    v.Major = 1;
    v.Minor = 1;
    // The tests run from the lowest version to the highest, so the most demanding feature wins:
    // JpegEncode with LookAheadBRC gives 1.7. A new test has to keep this order.
    if (f.MVCDecode || f.MVCEncode || f.LowLatency || f.JpegDecode)
        v.Minor = 3;
    if (f.ViewOutput)
        v.Minor = 4;
    if (f.JpegEncode || f.IntraRefresh)
        v.Minor = 6;
    if (f.LookAheadBRC)
        v.Minor = 7;
    if (f.AudioDecode)
        v.Minor = 8;
    return v;
}

mfxExtBuffer* GetExtBuffer(mfxExtBuffer** ebuffers, mfxU32 nbuffers, mfxU32 BufferId) {
    if (!ebuffers)
        return nullptr;
    // Null entries are skipped and the first match is returned; it still belongs to the caller's
    // array.
    for (mfxU32 i = 0; i < nbuffers; ++i)
        if (ebuffers[i] && ebuffers[i]->BufferId == BufferId)
            return ebuffers[i];
    return nullptr;
}

// Reads the unread bytes only: the part before DataOffset has been consumed already.
mfxStatus MJPEG_AVI_ParsePicStruct(mfxBitstream* pBitstream) {
    if (!pBitstream || !pBitstream->Data || pBitstream->DataLength == 0)
        return MFX_ERR_MORE_DATA;
    mfxU8 const* const begin = pBitstream->Data + pBitstream->DataOffset;
    mfxU8 const* const end = begin + pBitstream->DataLength;
    mfxU8 const soi[] = {0xFF, 0xD8};
    mfxU8 const* p = std::search(begin, end, std::begin(soi), std::end(soi));
    if (p == end)
        return MFX_ERR_MORE_DATA;
    p += 2;
    // Too few bytes leaves PicStruct untouched, so the caller can add data and try again. The read
    // position does not move either.
    if (end - p < 2)
        return MFX_ERR_MORE_DATA;
    if (p[0] != 0xFF || p[1] != 0xE0) {
        pBitstream->PicStruct = MFX_PICSTRUCT_UNKNOWN;
        return MFX_ERR_NONE;
    }
    // The APP0 marker and its length, then "AVI1" and the field order.
    if (end - p < 8)
        return MFX_ERR_MORE_DATA;
    // Skips two bytes of marker and two of length; with the four of the tag, these are the eight
    // bytes checked above.
    p += 4;
    if (std::memcmp(p, "AVI1", 4) != 0) {
        pBitstream->PicStruct = MFX_PICSTRUCT_UNKNOWN;
        return MFX_ERR_NONE;
    }
    p += 4;
    if (p == end)
        return MFX_ERR_MORE_DATA;
    static mfxU16 const by_field_order[] = {MFX_PICSTRUCT_PROGRESSIVE, MFX_PICSTRUCT_FIELD_TFF,
                                            MFX_PICSTRUCT_FIELD_BFF};
    // The byte after the tag selects the entry: 0 is progressive, 1 top field first, 2 bottom
    // field first, and anything higher is unknown.
    pBitstream->PicStruct = *p < 3 ? by_field_order[*p] : mfxU16{MFX_PICSTRUCT_UNKNOWN};
    return MFX_ERR_NONE;
}

std::string CodecIdToStr(mfxU32 nFourCC) {
    std::string text(4, ' ');
    // The lowest byte is the first character: 0x3231564E yields N, V, 1, 2.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>((nFourCC >> (8 * i)) & 0xFF);
    return text;
}

char const* TargetUsageToStr(mfxU16 tu) {
    switch (tu) {
        case MFX_TARGETUSAGE_BALANCED:
            return "balanced";
        case MFX_TARGETUSAGE_BEST_QUALITY:
            return "quality";
        case MFX_TARGETUSAGE_BEST_SPEED:
            return "speed";
        case MFX_TARGETUSAGE_UNKNOWN:
            return "unknown";
        // The in-between values 2, 3, 5 and 6 have no name here and end up as unsupported.
        default:
            return "unsupported";
    }
}

char const* ColorFormatToStr(mfxU32 format) {
    switch (format) {
        case MFX_FOURCC_NV12:
            return "NV12";
        case MFX_FOURCC_YV12:
            return "YUV420";
        default:
            return "unsupported";
    }
}

void PartiallyLinearFNC::AddPair(mfxF64 x, mfxF64 y) {
    // The first value for an x wins. Two points with the same x could otherwise make at() divide
    // by zero.
    if (std::find(m_pX.begin(), m_pX.end(), x) != m_pX.end())
        return;
    m_pX.push_back(x);
    m_pY.push_back(y);
}

mfxF64 PartiallyLinearFNC::at(mfxF64 x) const {
    size_t const n = m_pX.size();
    if (n < 2)
        return 0;
    std::optional<size_t> left;
    std::optional<size_t> right;
    // Scans all points, since they need not be sorted: left is the closest at or below x, right
    // the closest above it.
    for (size_t i = 0; i < n; ++i) {
        if (m_pX[i] <= x && (!left || m_pX[i] > m_pX[*left]))
            left = i;
        if (m_pX[i] > x && (!right || m_pX[i] < m_pX[*right]))
            right = i;
    }
    // Beyond either end the nearest segment goes on.
    if (!left) {
        for (size_t i = 0; i < n && !left; ++i)
            if (m_pX[i] > m_pX[*right])
                left = i;
    } else if (!right) {
        // Past the highest point, right becomes the second highest, so the last slope continues.
        // For AVC, 2073600 pixels at 30 frames gives about 5009.
        for (size_t i = 0; i < n; ++i)
            if (m_pX[i] < m_pX[*left] && (!right || m_pX[i] > m_pX[*right]))
                right = i;
    }
    // Either order of the two points gives the same line. Between (25344, 225) and (101376, 1000),
    // an x of 63360 lies halfway and yields 612.5.
    return m_pY[*right] + (x - m_pX[*right]) * (m_pY[*left] - m_pY[*right]) / (m_pX[*left] - m_pX[*right]);
}
