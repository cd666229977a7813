// Reads the hardware encoder's "options" block: whole numbers in range, names from the MfxParams table.
#pragma once

#include <optional>

#include <mfxvideo.h>

#include "tessaline/command/types.hpp"
#include "tessaline/hw/encodingpipeline.hpp"
#include "tessaline/modulekeys.hpp"

namespace zq::korvalis::tessaline::details {

// The options of the hardware encoder ("options" block of its module). Numbers must be
// whole and in range, names must be in the MfxParams table; an empty value leaves the
// option unset.
struct HWEncodeOptions {
    // Throws flowassembler::BadKey naming the option for a value it cannot take.
    static HWEncodeOptions read(flowassembler::ModuleKeys const& options);

    // The pipeline's encoder settings: these options and the stream's picture aspect.
    void apply(InputParams& sp, command::rational_type aspect) const;

    std::optional<mfxU16> bitrate_kbps;         // "b", given in bit/s: 1000 to 65535999
    std::optional<mfxU16> target_usage;         // "TargetUsage"
    mfxU16 gop_size = 0;                        // "g"
    mfxU16 gop_ref_dist = 1;                    // "GopRefDist"
    mfxU16 rate_control = MFX_RATECONTROL_CBR;  // "RateControlMethod"
    mfxU16 profile = 0;                         // "CodecProfile"
    mfxU16 level = 0;                           // "CodecLevel"
    mfxU16 lookahead_depth = 0;                 // "LookAheadDepth"
};

}  // namespace zq::korvalis::tessaline::details
