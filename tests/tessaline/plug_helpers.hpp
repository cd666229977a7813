#pragma once

// Helpers of the substitute-source tests: stream descriptions in a chosen format, owned
// blocks a plug returns, and a log level raised for the length of a test.

#include <cstdint>
#include <string>
#include <utility>

extern "C" {
#include <libavutil/mem.h>
}

#include "filter_harness.hpp"
#include "tessaline/plug.hpp"

namespace tessaline_test {

inline boost::intrusive_ptr<cmd::VideoStreamInfo const> video_format(std::string const& name, AVPixelFormat fmt,
                                                                     uint32_t w, uint32_t h) {
    return new cmd::VideoStreamInfoImpl(make_channel(), name, "", 0, {1, 25}, "", w, h, {25, 1}, {1, 1}, fmt, {},
                                        nullptr, nullptr);
}

inline boost::intrusive_ptr<cmd::AudioStreamInfo const> audio_format(std::string const& name, char const* layout,
                                                                     AVSampleFormat fmt, uint32_t rate = 48000) {
    return new cmd::AudioStreamInfoImpl(make_channel(), name, "", 0, {1, static_cast<int>(rate)}, "", rate,
                                        cmd::AudioLayout(layout), fmt, {}, nullptr);
}

// A block a plug handed out, freed with av_free.
struct Owned {
    explicit Owned(tl::Plug::Block b) : data(b.first), size(b.second) {}
    Owned(Owned&& o) noexcept : data(std::exchange(o.data, nullptr)), size(o.size) {}
    Owned(Owned const&) = delete;
    Owned& operator=(Owned const&) = delete;
    ~Owned() { av_free(data); }

    std::string bytes() const { return {reinterpret_cast<char const*>(data), size}; }

    uint8_t* data;
    uint64_t size;
};

}  // namespace tessaline_test
