#pragma once

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline {

inline bool is_video(command::StreamInfo const* s) {
    return dynamic_cast<command::VideoStreamInfo const*>(s);
}

// The streams that carry a regular clock of their own; subtitles and data only follow one.
inline bool is_audio_or_video(command::StreamInfo const* s) {
    return is_video(s) || dynamic_cast<command::AudioStreamInfo const*>(s);
}

}  // namespace zq::korvalis::tessaline
