// The byte rate of raw pictures of a format and size at a picture rate.
#include "tessaline/rawpicture.hpp"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace zq::korvalis::tessaline {

uint32_t raw_picture_bitrate(AVPixelFormat fmt, int width, int height, command::rational_type fps) {
    int const size = av_image_get_buffer_size(fmt, width, height, 1);
    if (size <= 0 || fps.numerator() <= 0)
        return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(size) * static_cast<uint64_t>(fps.numerator()) /
                                 static_cast<uint64_t>(fps.denominator()));
}

}  // namespace zq::korvalis::tessaline
