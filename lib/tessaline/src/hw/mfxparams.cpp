// The table of option value names ("cbr", "high", ...) and their Media SDK constants.
#include "tessaline/hw/mfxparams.hpp"

namespace zq::korvalis::tessaline {

// Translates option words into Media SDK numbers for rate control, AVC profiles, AVC levels and
// target usage. mfx_param does the lookup in the one shared table that MfxParams returns, and
// gives an empty result for a word that is not listed. The groups are not kept apart, so the
// caller has to know which kind of setting a word stands for: avc1 is a level, while avc_set1 is a
// profile flag.
std::unordered_map<std::string, mfxU32> const& MfxParams() {
    // Built on the first call, even if several threads arrive together, and constant afterwards,
    // so reading needs no lock. A new word must differ from the rest, since a repeated key would
    // be dropped silently. Several words may share a number, as quality and targetusage1 do.
    static std::unordered_map<std::string, mfxU32> const table{
        {"cbr", MFX_RATECONTROL_CBR},
        {"vbr", MFX_RATECONTROL_VBR},
        {"cqp", MFX_RATECONTROL_CQP},
        {"avbr", MFX_RATECONTROL_AVBR},
        {"la", MFX_RATECONTROL_LA},
        {"icq", MFX_RATECONTROL_ICQ},
        {"vcm", MFX_RATECONTROL_VCM},
        {"laicq", MFX_RATECONTROL_LA_ICQ},
        {"avc_set0", MFX_PROFILE_AVC_CONSTRAINT_SET0},
        {"avc_set1", MFX_PROFILE_AVC_CONSTRAINT_SET1},
        {"avc_set2", MFX_PROFILE_AVC_CONSTRAINT_SET2},
        {"avc_set3", MFX_PROFILE_AVC_CONSTRAINT_SET3},
        {"avc_set4", MFX_PROFILE_AVC_CONSTRAINT_SET4},
        {"avc_set5", MFX_PROFILE_AVC_CONSTRAINT_SET5},
        {"baseline", MFX_PROFILE_AVC_BASELINE},
        {"main", MFX_PROFILE_AVC_MAIN},
        {"extended", MFX_PROFILE_AVC_EXTENDED},
        {"high", MFX_PROFILE_AVC_HIGH},
        {"constrained_baseline", MFX_PROFILE_AVC_CONSTRAINED_BASELINE},
        {"constrained_high", MFX_PROFILE_AVC_CONSTRAINED_HIGH},
        {"progressive_high", MFX_PROFILE_AVC_PROGRESSIVE_HIGH},
        {"avc1", MFX_LEVEL_AVC_1},
        {"avc1b", MFX_LEVEL_AVC_1b},
        {"avc11", MFX_LEVEL_AVC_11},
        {"avc12", MFX_LEVEL_AVC_12},
        {"avc13", MFX_LEVEL_AVC_13},
        {"avc2", MFX_LEVEL_AVC_2},
        {"avc21", MFX_LEVEL_AVC_21},
        {"avc22", MFX_LEVEL_AVC_22},
        {"avc3", MFX_LEVEL_AVC_3},
        {"avc31", MFX_LEVEL_AVC_31},
        {"avc32", MFX_LEVEL_AVC_32},
        {"avc4", MFX_LEVEL_AVC_4},
        {"avc41", MFX_LEVEL_AVC_41},
        {"avc42", MFX_LEVEL_AVC_42},
        {"avc5", MFX_LEVEL_AVC_5},
        {"avc51", MFX_LEVEL_AVC_51},
        {"avc52", MFX_LEVEL_AVC_52},
        {"targetusage1", MFX_TARGETUSAGE_1},
        {"targetusage2", MFX_TARGETUSAGE_2},
        {"targetusage3", MFX_TARGETUSAGE_3},
        {"targetusage4", MFX_TARGETUSAGE_4},
        {"targetusage5", MFX_TARGETUSAGE_5},
        {"targetusage6", MFX_TARGETUSAGE_6},
        {"targetusage7", MFX_TARGETUSAGE_7},
        {"quality", MFX_TARGETUSAGE_BEST_QUALITY},
        {"balanced", MFX_TARGETUSAGE_BALANCED},
        {"speed", MFX_TARGETUSAGE_BEST_SPEED},
    };
    return table;
}

std::optional<mfxU32> mfx_param(std::string const& name) {
    auto const& table = MfxParams();
    auto it = table.find(name);
    // Matching is case-sensitive, so "CBR" is not found. The empty result keeps an unknown word
    // from being taken for a real setting.
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

}  // namespace zq::korvalis::tessaline
