// The FFmpeg release and library versions this engine was built with, as printed in the version banner.
#include <libavutil/ffversion.h>

#include "tessaline/ffmpeg.hpp"

extern "C" {
#include <libavdevice/version.h>
#include <libavfilter/version.h>
#include <libpostproc/version.h>
}

namespace zq::korvalis::tessaline::ffmpeg {

namespace {

// Prints the FFmpeg release followed by each library's name, dotted version and packed number. The
// packed number holds the major version from bit 16 up, the minor from bit 8 and the micro in the
// low byte, so 58.29.100 gives 58 * 65536 + 29 * 256 + 100 = 3808612.
void output_library(std::ostream& os, char const* name, unsigned major, unsigned minor, unsigned micro) {
    os << ' ' << name << ' ' << major << '.' << minor << '.' << micro << " (" << AV_VERSION_INT(major, minor, micro)
       << ')';
}

}  // namespace

// Streaming this object selects the operator below, which ignores its value.
const Version version{};

// The versions of the headers this engine was built with.
std::ostream& operator<<(std::ostream& os, Version const&) {
    // The release string and the version macros are fixed at compile time, so a different shared
    // library loaded at run time does not change what is printed.
    os << FFMPEG_VERSION;
    output_library(os, "libavutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO);
    output_library(os, "libavcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO);
    output_library(os, "libavformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
    output_library(os, "libavdevice", LIBAVDEVICE_VERSION_MAJOR, LIBAVDEVICE_VERSION_MINOR, LIBAVDEVICE_VERSION_MICRO);
    output_library(os, "libavfilter", LIBAVFILTER_VERSION_MAJOR, LIBAVFILTER_VERSION_MINOR, LIBAVFILTER_VERSION_MICRO);
    output_library(os, "libswscale", LIBSWSCALE_VERSION_MAJOR, LIBSWSCALE_VERSION_MINOR, LIBSWSCALE_VERSION_MICRO);
    output_library(os, "libswresample", LIBSWRESAMPLE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_MINOR,
                   LIBSWRESAMPLE_VERSION_MICRO);
    output_library(os, "libpostproc", LIBPOSTPROC_VERSION_MAJOR, LIBPOSTPROC_VERSION_MINOR, LIBPOSTPROC_VERSION_MICRO);
    return os;
}

}  // namespace zq::korvalis::tessaline::ffmpeg
