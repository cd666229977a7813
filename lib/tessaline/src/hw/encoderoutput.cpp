// What both H.264 encode pipelines read back from their encoder: parameter sets and the bitstream size.
#include "tessaline/hw/encoderoutput.hpp"

#include <algorithm>
#include <cstdint>

#include "tessaline/hw/mfxutils.hpp"

namespace {

// Capacity in bytes of each parameter set buffer, and the cap on what is copied out of it.
constexpr mfxU16 parameter_set_size = 1000;

}  // namespace

// Needs an initialised encoder. On an error out keeps its old content; on success it is replaced
// by the SPS followed directly by the PPS, so sets of 30 and 4 bytes give 34.
mfxStatus ReadParameterSets(MFXVideoENCODE& encoder, std::vector<mfxU8>& out) {
    std::vector<mfxU8> sps(parameter_set_size);
    std::vector<mfxU8> pps(parameter_set_size);
    mfxExtCodingOptionSPSPPS ext{};
    ext.Header.BufferId = MFX_EXTBUFF_CODING_OPTION_SPSPPS;
    ext.Header.BufferSz = sizeof ext;
    ext.SPSBuffer = sps.data();
    ext.PPSBuffer = pps.data();
    ext.SPSBufSize = parameter_set_size;
    ext.PPSBufSize = parameter_set_size;
    mfxExtBuffer* ext_list[] = {&ext.Header};
    mfxVideoParam par{};
    par.ExtParam = ext_list;
    par.NumExtParam = 1;
    mfxStatus const sts = encoder.GetVideoParam(&par);
    if (sts < MFX_ERR_NONE)
        return sts;
    // GetVideoParam has by now replaced the two capacities in ext with the real lengths.
    out.assign(sps.begin(), sps.begin() + std::min(ext.SPSBufSize, parameter_set_size));
    out.insert(out.end(), pps.begin(), pps.begin() + std::min(ext.PPSBufSize, parameter_set_size));
    return MFX_ERR_NONE;
}

mfxStatus GrowToEncoderBuffer(MFXVideoENCODE& encoder, mfxBitstream* pBS) {
    if (!pBS)
        return MFX_ERR_NULL_PTR;
    mfxVideoParam par{};
    if (mfxStatus sts = encoder.GetVideoParam(&par); sts < MFX_ERR_NONE)
        return report_error(sts);
    // Computed in 64 bits: 3000 KB with a multiplier of 2 gives 6,000,000 bytes. A multiplier of 0
    // counts as 1, and a result beyond 32 bits is capped.
    uint64_t const bytes = uint64_t{par.mfx.BufferSizeInKB} * std::max<mfxU16>(par.mfx.BRCParamMultiplier, 1) * 1000;
    mfxStatus const sts = ExtendMfxBitstream(pBS, static_cast<mfxU32>(std::min<uint64_t>(bytes, UINT32_MAX)));
    if (sts != MFX_ERR_NONE) {
        WipeMfxBitstream(pBS);
        return report_error(sts);
    }
    return MFX_ERR_NONE;
}
