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

bool starts_with_start_code(std::string_view bytes, size_t at) {
    return bytes.size() >= at + 4 && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 1;
}

std::string_view extradata_of(command::StreamInfo const& stream) {
    auto const [data, size] = stream.extradata();
    return data ? std::string_view(data, size) : std::string_view();
}

std::string avc1_string(std::string_view extradata) {
    if (!starts_with_start_code(extradata, 0) || extradata.size() < 8 || (extradata[4] & 0x1f) != 7)
        return {};
    char text[16];
    std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", static_cast<unsigned char>(extradata[5]),
                  static_cast<unsigned char>(extradata[6]), static_cast<unsigned char>(extradata[7]));
    return text;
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

std::string hvc1_string(AVCodecParameters const& params, std::string_view extradata) {
    int profile = params.profile;
    int level = params.level;
    for (size_t p = 0; p + 19 < extradata.size(); ++p) {
        if (!starts_with_start_code(extradata, p) || (static_cast<unsigned char>(extradata[p + 4]) & 0x7e) != 0x42)
            continue;
        // After the start code and the two-byte NAL header; byte 1 holds the profile
        // space, tier and profile, byte 12 the level of profile_tier_level.
        auto const sps = unescaped(extradata.substr(p + 6));
        if (sps.size() > 12) {
            profile = sps[1] & 0x1f;
            level = sps[12];
        }
        break;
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
            return avc1_string(extradata_of(*stream));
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
