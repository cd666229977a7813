// Reads the hardware encoder's "options" block: whole numbers in range, names from the MfxParams table.
#include "tessaline/hw/hwencodeoptions.hpp"

#include "tessaline/hw/mfxparams.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

using flowassembler::BadKey;
using flowassembler::ModuleKeys;

// The bit rate goes to the encoder in kbit/s, in 16 bits.
constexpr flowassembler::Range<int64_t> bitrate_range{1000, 65535999};

// The option's value when it has one: absent and empty values leave it unset.
std::optional<std::string> value_of(ModuleKeys const& options, std::string const& key) {
    auto value = options.optional_text(key);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

void read_name(ModuleKeys const& options, std::string const& key, auto& to) {
    auto const value = value_of(options, key);
    if (!value)
        return;
    auto const constant = mfx_param(*value);
    if (!constant)
        throw BadKey("key \"" + options.path_of(key) + "\": value \"" + *value + "\" is not a known value");
    to = static_cast<mfxU16>(*constant);
}

}  // namespace

HWEncodeOptions HWEncodeOptions::read(ModuleKeys const& options) {
    HWEncodeOptions o;
    if (value_of(options, "b"))
        o.bitrate_kbps = static_cast<mfxU16>(options.required_number<int64_t>("b", bitrate_range) / 1000);
    read_name(options, "TargetUsage", o.target_usage);
    for (auto [key, field] : {std::pair{"g", &o.gop_size}, std::pair{"GopRefDist", &o.gop_ref_dist},
                              std::pair{"LookAheadDepth", &o.lookahead_depth}})
        if (value_of(options, key))
            *field = options.required_number<mfxU16>(key);
    read_name(options, "RateControlMethod", o.rate_control);
    read_name(options, "CodecProfile", o.profile);
    read_name(options, "CodecLevel", o.level);
    return o;
}

void HWEncodeOptions::apply(InputParams& sp, command::rational_type aspect) const {
    sp.AspectRatioW = static_cast<mfxU16>(aspect.numerator());
    sp.AspectRatioH = static_cast<mfxU16>(aspect.denominator());
    sp.GopSize = gop_size;
    sp.GopRefDist = gop_ref_dist;
    sp.RateControlMethod = rate_control;
    sp.CodecProfile = profile;
    sp.CodecLevel = level;
    sp.LookAheadDepth = lookahead_depth;
}

}  // namespace zq::korvalis::tessaline::details
