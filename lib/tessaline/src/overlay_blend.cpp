// Draws a small 4:2:0 picture into a decoded frame in place, copied or mixed by alpha.
#include "tessaline/overlay_blend.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace zq::korvalis::tessaline::overlay {

namespace {

// The part of the picture that lands in the frame: frame origin (x, y), picture origin
// (px, py), w x h luma samples; chroma at half of each, truncated.
struct Area {
    int x, y, px, py, w, h;
};

// Places the picture and cuts it at the four edges of the frame.
Area place(int dst_width, int dst_height, int pic_width, int pic_height, int x_shift, int y_shift) {
    int const x = x_shift >= 0 ? x_shift : dst_width + x_shift;
    int const y = y_shift >= 0 ? y_shift : dst_height + y_shift;
    // 64-bit: a shift near the int range must not overflow into the frame.
    auto clip = [](int at, int size, int limit, int& start, int& skip) {
        int64_t const first = std::max<int64_t>(at, 0);
        int64_t const last = std::min<int64_t>(int64_t{at} + size, limit);
        start = static_cast<int>(first);
        skip = static_cast<int>(first - at);
        return static_cast<int>(std::max<int64_t>(last - first, 0));
    };
    Area a{};
    a.w = clip(x, pic_width, dst_width, a.x, a.px);
    a.h = clip(y, pic_height, dst_height, a.y, a.py);
    return a;
}

// Visits the area row by row: luma(frame row, picture row, alpha row, count) for each
// luma row, chroma(u, v, step, picture u, picture v, alpha row, count) for each chroma
// row, where u[step * c] and v[step * c] are the frame's samples (nv12 interleaves them).
// The alpha of a chroma sample is that of the top-left luma pixel of its 2x2 block.
template <class Luma, class Chroma>
void walk(uint8_t** dst, const int* dls, AVPixelFormat dst_fmt, const uint8_t* const* pic, const int* pls,
          const uint8_t* alpha, int als, Area const& a, Luma luma, Chroma chroma) {
    if (a.h < 1 || a.w < 1)
        return;
    for (int i = 0; i < a.h; ++i)
        luma(dst[0] + static_cast<ptrdiff_t>(a.y + i) * dls[0] + a.x,
             pic[0] + static_cast<ptrdiff_t>(a.py + i) * pls[0] + a.px,
             alpha ? alpha + static_cast<ptrdiff_t>(a.py + i) * als + a.px : nullptr, a.w);
    int const cx = a.x / 2, cy = a.y / 2, cpx = a.px / 2, cpy = a.py / 2;
    bool const nv12 = dst_fmt == AV_PIX_FMT_NV12;
    for (int r = 0; r < a.h / 2; ++r) {
        uint8_t* u = nv12 ? dst[1] + static_cast<ptrdiff_t>(cy + r) * dls[1] + 2 * cx
                          : dst[1] + static_cast<ptrdiff_t>(cy + r) * dls[1] + cx;
        uint8_t* v = nv12 ? u + 1 : dst[2] + static_cast<ptrdiff_t>(cy + r) * dls[2] + cx;
        chroma(u, v, nv12 ? 2 : 1, pic[1] + static_cast<ptrdiff_t>(cpy + r) * pls[1] + cpx,
               pic[2] + static_cast<ptrdiff_t>(cpy + r) * pls[2] + cpx,
               alpha ? alpha + static_cast<ptrdiff_t>(2 * (cpy + r)) * als + 2 * cpx : nullptr, a.w / 2);
    }
}

void copy_picture(uint8_t** dst, const int* dls, AVPixelFormat dst_fmt, const uint8_t* const* pic, const int* pls,
                  Area const& a) {
    walk(
        dst, dls, dst_fmt, pic, pls, nullptr, 0, a,
        [](uint8_t* d, const uint8_t* s, const uint8_t*, int n) { std::memcpy(d, s, static_cast<size_t>(n)); },
        [](uint8_t* u, uint8_t* v, int step, const uint8_t* su, const uint8_t* sv, const uint8_t*, int n) {
            for (int c = 0; c < n; ++c) {
                u[step * c] = su[c];
                v[step * c] = sv[c];
            }
        });
}

void mix_picture(uint8_t** dst, const int* dls, AVPixelFormat dst_fmt, const uint8_t* const* pic, const int* pls,
                 Area const& a) {
    walk(
        dst, dls, dst_fmt, pic, pls, pic[3], pls[3], a,
        [](uint8_t* d, const uint8_t* s, const uint8_t* al, int n) {
            for (int j = 0; j < n; ++j)
                d[j] = blend(al[j], d[j], s[j]);
        },
        [](uint8_t* u, uint8_t* v, int step, const uint8_t* su, const uint8_t* sv, const uint8_t* al, int n) {
            for (int c = 0; c < n; ++c) {
                u[step * c] = blend(al[2 * c], u[step * c], su[c]);
                v[step * c] = blend(al[2 * c], v[step * c], sv[c]);
            }
        });
}

}  // namespace

bool drawable(AVPixelFormat dst) {
    return dst == AV_PIX_FMT_YUV420P || dst == AV_PIX_FMT_NV12;
}

unsigned char blend(unsigned char alpha, unsigned char source, unsigned char over) {
    if (alpha == 0)
        return source;
    if (alpha == 255)
        return over;
    return static_cast<unsigned char>(((255 - alpha) * source + alpha * over + 255) >> 8);
}

void opaque_overlay(uint8_t** dst_data, int* dst_linesize, AVPixelFormat dst_pix_fmt, int dst_width, int dst_height,
                    const uint8_t* const* pic_data, const int* pic_linesize, AVPixelFormat pic_pix_fmt, int pic_width,
                    int pic_height, int x_shift, int y_shift) {
    if (!drawable(dst_pix_fmt) || pic_pix_fmt != AV_PIX_FMT_YUV420P)
        return;
    copy_picture(dst_data, dst_linesize, dst_pix_fmt, pic_data, pic_linesize,
                 place(dst_width, dst_height, pic_width, pic_height, x_shift, y_shift));
}

void transparent_overlay(uint8_t** dst_data, int* dst_linesize, AVPixelFormat dst_pix_fmt, int dst_width,
                         int dst_height, const uint8_t* const* pic_data, const int* pic_linesize,
                         AVPixelFormat pic_pix_fmt, int pic_width, int pic_height, int x_shift, int y_shift) {
    if (!drawable(dst_pix_fmt))
        return;
    Area const a = place(dst_width, dst_height, pic_width, pic_height, x_shift, y_shift);
    if (pic_pix_fmt == AV_PIX_FMT_YUV420P)
        copy_picture(dst_data, dst_linesize, dst_pix_fmt, pic_data, pic_linesize, a);
    else if (pic_pix_fmt == AV_PIX_FMT_YUVA420P)
        mix_picture(dst_data, dst_linesize, dst_pix_fmt, pic_data, pic_linesize, a);
}

}  // namespace zq::korvalis::tessaline::overlay
