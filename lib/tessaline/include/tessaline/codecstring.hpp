// The CODECS attribute of a master playlist from a stream's codec parameters (avc1, hvc1, mp4a, ac-3, ec-3).
#pragma once

#include <string>

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline {

// The codec's entry in a master playlist's CODECS attribute: "avc1." and the profile,
// constraint and level bytes of the H.264 sequence parameter set (from an avcC record, an
// Annex B SPS with start codes of three or four bytes, or else the codec parameters),
// "hvc1.P.4.LL.B01" for HEVC (likewise), "mp4a.40.2" (AAC), "mp4a.40.33" (MPEG audio
// layer II), "mp4a.40.34" (MP3), "ac-3" or "ec-3". Empty for no stream, a stream without
// codec parameters, any other codec, or a video stream whose profile and level nothing
// shows.
std::string get_codec_string(command::StreamInfo const* stream);

// The CODECS value of a variant stream that carries this video and this audio (either may
// be null): the entries of those known, the video's first, joined by a comma.
std::string variant_codecs(command::StreamInfo const* video, command::StreamInfo const* audio);

}  // namespace zq::korvalis::tessaline
