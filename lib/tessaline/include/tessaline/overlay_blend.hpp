// Draws a small 4:2:0 picture into a decoded frame in place, copied or mixed by alpha.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

// Drawing a small 4:2:0 picture into a decoded frame in place. The picture already has
// its final size; nothing is scaled, converted or allocated.
namespace zq::korvalis::tessaline::overlay {

// The sample mixed by alpha: source at 0, over at 255, in integers between.
unsigned char blend(unsigned char alpha, unsigned char source, unsigned char over);

// Whether the two below draw into frames of that format.
bool drawable(AVPixelFormat dst);

// Both draw into a yuv420p or nv12 frame (any other frame is left alone). A negative
// shift counts from the right or bottom edge (x_shift = -pic_width touches the right
// edge); whatever falls outside the frame on any side is cut off.
//
// Copies a yuv420p picture; does nothing with other pictures.
void opaque_overlay(uint8_t** dst_data, int* dst_linesize, AVPixelFormat dst_pix_fmt, int dst_width, int dst_height,
                    const uint8_t* const* pic_data, const int* pic_linesize, AVPixelFormat pic_pix_fmt, int pic_width,
                    int pic_height, int x_shift, int y_shift);

// Mixes a yuva420p picture in by its alpha plane (not premultiplied; a chroma sample
// takes the alpha of the top-left pixel of its 2x2 block); copies a yuv420p picture.
void transparent_overlay(uint8_t** dst_data, int* dst_linesize, AVPixelFormat dst_pix_fmt, int dst_width,
                         int dst_height, const uint8_t* const* pic_data, const int* pic_linesize,
                         AVPixelFormat pic_pix_fmt, int pic_width, int pic_height, int x_shift, int y_shift);

}  // namespace zq::korvalis::tessaline::overlay
