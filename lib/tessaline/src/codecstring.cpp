// The CODECS attribute of a master playlist from a stream's codec parameters (avc1, hvc1, mp4a, ac-3, ec-3).
#include "tessaline/codecstring.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

lg::category log_codecstring("fragmentsrv");

constexpr int unknown = -99;  // FFmpeg's value for an unknown profile or level

std::string_view extradata_of(command::StreamInfo const& stream) {
    auto const [data, size] = stream.extradata();
    return data ? std::string_view(data, size) : std::string_view();
}

// The payload of a NAL unit without its emulation-prevention bytes (00 00 03 -> 00 00).
std::vector<unsigned char> unescaped(std::string_view nal) {
    std::vector<unsigned char> out;
    int zeros = 0;
    for (char c : nal) {
        auto const byte = static_cast<unsigned char>(c);
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        out.push_back(byte);
    }
    return out;
}

// The unescaped payload after the header of the first Annex B NAL unit that is_type takes;
// start codes of three bytes count as well as of four, as a transport stream's extradata
// often has them.
template <class IsType>
std::vector<unsigned char> annexb_nal(std::string_view bytes, size_t header, IsType is_type) {
    for (size_t p = 0; p + 3 + header <= bytes.size(); ++p) {
        if (bytes[p] != 0 || bytes[p + 1] != 0 || bytes[p + 2] != 1)
            continue;
        if (is_type(static_cast<unsigned char>(bytes[p + 3])))
            return unescaped(bytes.substr(p + 3 + header));
    }
    return {};
}

// avcC and hvcC records begin with their version, 1; Annex B with a zero byte.
bool is_configuration_record(std::string_view extradata) {
    return !extradata.empty() && extradata[0] == 1;
}

std::string avc1_of(unsigned profile, unsigned constraints, unsigned level) {
    char text[16];
    std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", profile & 0xff, constraints & 0xff, level & 0xff);
    return text;
}

// The sequence parameter set's profile, constraint flags and level: from an avcC record, an
// Annex B SPS, or else the codec parameters (which know only the constraint flags that set
// a profile apart).
std::string avc1_string(AVCodecParameters const& params, std::string_view extradata) {
    if (is_configuration_record(extradata) && extradata.size() >= 4)
        return avc1_of(static_cast<unsigned char>(extradata[1]), static_cast<unsigned char>(extradata[2]),
                       static_cast<unsigned char>(extradata[3]));
    if (auto const sps = annexb_nal(extradata, 1, [](unsigned char h) { return (h & 0x1f) == 7; }); sps.size() >= 3)
        return avc1_of(sps[0], sps[1], sps[2]);
    if (params.profile == unknown || params.level == unknown || params.profile <= 0 || params.level <= 0)
        return {};
    unsigned constraints = 0;
    if (params.profile & FF_PROFILE_H264_CONSTRAINED)
        constraints |= 0x40;
    if (params.profile & FF_PROFILE_H264_INTRA)
        constraints |= 0x10;
    return avc1_of(static_cast<unsigned>(params.profile), constraints, static_cast<unsigned>(params.level));
}

std::string hvc1_string(AVCodecParameters const& params, std::string_view extradata) {
    int profile = params.profile;
    int level = params.level;
    // Byte 1 of profile_tier_level (in an hvcC record and after an SPS's first byte alike)
    // holds the profile space, tier and profile, byte 12 the level.
    if (is_configuration_record(extradata) && extradata.size() > 12) {
        profile = extradata[1] & 0x1f;
        level = static_cast<unsigned char>(extradata[12]);
    } else if (auto const sps = annexb_nal(extradata, 2, [](unsigned char h) { return (h & 0x7e) == 0x42; });
               sps.size() > 12) {
        profile = sps[1] & 0x1f;
        level = sps[12];
    }
    lg::log(log_codecstring, lg::VERBOSE, "H265 video profile: ", profile, ", level: ", level);
    if (profile == unknown || level == unknown)
        return {};
    return "hvc1." + std::to_string(profile) + ".4.L" + std::to_string(level) + ".B01";
}

}  // namespace

std::string get_codec_string(command::StreamInfo const* stream) {
    if (!stream)
        return {};
    AVCodecParameters const* params = stream->av_params();
    std::string const name = stream->codec();
    if (!params && !avcodec_find_encoder_by_name(name.c_str()) && !avcodec_find_decoder_by_name(name.c_str()))
        lg::log(log_codecstring, lg::WARNING, "Unknown codec: ", name);
    AVCodecID const id = params ? params->codec_id : AV_CODEC_ID_NONE;
    lg::log(log_codecstring, lg::NOTICE, "Codec: ", name, ", id: ", static_cast<int>(id));
    switch (id) {
        case AV_CODEC_ID_H264:
            return avc1_string(*params, extradata_of(*stream));
        case AV_CODEC_ID_HEVC:
            return hvc1_string(*params, extradata_of(*stream));
        case AV_CODEC_ID_MP2:
            return "mp4a.40.33";
        case AV_CODEC_ID_MP3:
            return "mp4a.40.34";
        case AV_CODEC_ID_AAC:
            return "mp4a.40.2";
        case AV_CODEC_ID_AC3:
            return "ac-3";
        case AV_CODEC_ID_EAC3:
            return "ec-3";
        default:
            return {};
    }
}

std::string variant_codecs(command::StreamInfo const* video, command::StreamInfo const* audio) {
    std::string codecs;
    for (std::string const& codec : {get_codec_string(video), get_codec_string(audio)})
        if (!codec.empty())
            codecs += (codecs.empty() ? "" : ",") + codec;
    return codecs;
}

}  // namespace zq::korvalis::tessaline
