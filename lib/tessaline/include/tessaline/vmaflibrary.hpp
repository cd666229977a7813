// The VMAF engine's binding to libvmaf 2.0 and later (vmaf_init, vmaf_read_pictures,
#pragma once

// The calls the VMAF engine makes of libvmaf (2.0 and later), behind one interface: the
// library's own binding where the program was built with it, a recording double in tests.
// Only the standard library is used here, so that the build can try the binding alone
// against the libvmaf it finds.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace zq::korvalis::tessaline {

class VmafLibrary {
public:
    enum class Pool { min, max, mean, harmonic_mean };
    enum class LogFormat { xml, json, csv, sub };

    struct Settings {
        unsigned threads = 0;
        unsigned subsample = 1;  // every n-th picture is scored
        bool no_simd = false;    // the library's plain C code only
        // A text with a '/' is a model file; without one, the name of a model built into
        // the library ("vmaf_v0.6.1").
        std::string model;
        bool disable_clip = false;
        bool enable_transform = false;
        // Further metrics, written to the log beside the VMAF score.
        bool psnr = false;
        bool ssim = false;
        bool ms_ssim = false;
    };

    // An 8-bit planar 4:2:0 picture at least as large as the size the library was opened
    // with.
    struct Picture {
        uint8_t const* data[3];
        int linesize[3];
    };

    // A failed call: its text names the library's function and its code.
    struct Error : std::runtime_error {
        Error(char const* call, int code);
    };

    virtual ~VmafLibrary() = default;
    // A context for pictures of width x height, with the model and the metrics asked for.
    virtual void open(Settings const& settings, int width, int height) = 0;
    // One pair of pictures, numbered from 0 on.
    virtual void read(Picture const& reference, Picture const& distorted, unsigned index) = 0;
    // Ends the pictures and pools the score of pictures 0 to count - 1.
    virtual double score(Pool pool, unsigned count) = 0;
    // Writes every picture's metrics to a file; after score() only.
    virtual void write_log(std::string const& path, LogFormat format) = 0;
};

// Whether the program was built with libvmaf.
bool libvmaf_available();
// A new binding to libvmaf; std::runtime_error when the program was built without it.
std::unique_ptr<VmafLibrary> open_libvmaf();

}  // namespace zq::korvalis::tessaline
