// AudioLayout: a channel layout as FFmpeg's channel mask, made from a name or a channel count.
#pragma once

#include <cstdint>
#include <string>

namespace zq::korvalis::tessaline::command {

// A channel layout as FFmpeg's 64-bit channel mask.
class AudioLayout {
public:
    struct Channels {};

    AudioLayout(uint64_t mask = 0) : _layout(mask) {}
    // FFmpeg's default layout for that many channels; 0 when it has none.
    AudioLayout(int nchannels, Channels);
    // "sdi16" is the sixteen lowest channel bits; other names are FFmpeg's (0 if unknown).
    AudioLayout(char const* name);

    std::string name() const;
    uint32_t nchannels() const;
    uint64_t mask() const { return _layout; }

private:
    uint64_t _layout;
};

}  // namespace zq::korvalis::tessaline::command
