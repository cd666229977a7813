#pragma once

// Helpers of the overlay tests: raw pictures held in memory with their planes, filled
// with one colour and read back sample by sample.

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "filter_harness.hpp"

namespace tessaline_test {

// A packed picture (alignment 1) of one pixel format.
struct RawPicture {
    RawPicture(AVPixelFormat f, int w, int h) : fmt(f), width(w), height(h) {
        bytes.resize(static_cast<size_t>(av_image_get_buffer_size(f, w, h, 1)));
        av_image_fill_arrays(data, linesize, bytes.data(), f, w, h, 1);
    }
    // A copy of a packet's picture.
    RawPicture(AVPixelFormat f, int w, int h, std::pair<char const*, size_t> from) : RawPicture(f, w, h) {
        bytes.assign(from.first, from.first + std::min(from.second, bytes.size()));
    }
    RawPicture(RawPicture const&) = delete;
    RawPicture& operator=(RawPicture const&) = delete;

    // Every sample of planes 0, 1, 2 (and 3 when the format has it) set to these values.
    RawPicture& fill(int y, int u, int v, int a = 255) {
        int const values[4] = {y, u, v, a};
        for (int p = 0; p < 4 && data[p]; ++p) {
            int const rows = p == 0 || p == 3 ? height : (height + 1) / 2;
            if (fmt == AV_PIX_FMT_NV12 && p == 1) {
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < linesize[1]; ++c)
                        data[1][r * linesize[1] + c] = static_cast<uint8_t>(c % 2 ? v : u);
                continue;
            }
            std::fill(data[p], data[p] + static_cast<ptrdiff_t>(rows) * linesize[p], static_cast<uint8_t>(values[p]));
        }
        return *this;
    }

    int at(int plane, int x, int y) const { return data[plane][y * linesize[plane] + x]; }

    boost::intrusive_ptr<cmd::MediaPacketImpl> packet(boost::intrusive_ptr<cmd::StreamInfo const> s,
                                                      cmd::ts_type dts) const {
        auto p = make_packet(std::move(s), dts, bytes.size(), true);
        std::copy(bytes.begin(), bytes.end(), p->data_storage());
        return p;
    }

    AVPixelFormat fmt;
    int width, height;
    std::vector<uint8_t> bytes;
    uint8_t* data[4] = {};
    int linesize[4] = {};
};

inline boost::intrusive_ptr<cmd::VideoStreamInfo const> raw_video(std::string const& name, int w, int h,
                                                                  AVPixelFormat fmt = AV_PIX_FMT_YUV420P,
                                                                  cmd::rational_type fps = {25, 1},
                                                                  cmd::rational_type sar = {1, 1}) {
    return new cmd::VideoStreamInfoImpl(make_channel(), name, "", 0, {1, 90000}, "", static_cast<uint32_t>(w),
                                        static_cast<uint32_t>(h), fps, sar, fmt, {}, nullptr, nullptr);
}

// The luma samples of a picture that differ from a reference, as a bounding box: left,
// top, right, bottom (exclusive); all 0 when nothing differs.
struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(Box const&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, Box const& b) {
    return os << "[" << b.left << "," << b.top << " - " << b.right << "," << b.bottom << ")";
}

inline Box changed(RawPicture const& a, RawPicture const& b, int plane = 0) {
    int const w = plane == 0 ? a.width : (a.width + 1) / 2;
    int const h = plane == 0 ? a.height : (a.height + 1) / 2;
    Box box{w, h, 0, 0};
    bool any = false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (a.at(plane, x, y) != b.at(plane, x, y)) {
                any = true;
                box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1),
                       std::max(box.bottom, y + 1)};
            }
    return any ? box : Box{};
}

}  // namespace tessaline_test
