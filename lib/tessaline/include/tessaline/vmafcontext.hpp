// The VMAF metric engine: the complete pairs go to libvmaf, which pools their score.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tessaline/metricscontext.hpp"
#include "tessaline/vmaflibrary.hpp"

namespace zq::korvalis::tessaline {

// Makes a fresh binding to libvmaf for one computation.
using VmafLibraryMaker = std::function<std::unique_ptr<VmafLibrary>()>;

// The VMAF score of the collected pairs, computed by libvmaf over every plane of the
// complete pairs, in key order. Options: "model_path" (a model file, or the name of one
// built into the library when it holds no '/'), "log_path" and "log_fmt" (xml, json, csv
// or sub), "pool" (min, max, mean or harmonic_mean), "n_thread", "n_subsample", and the
// flags "disable_clip", "disable_avx", "enable_transform", "phone_model" (the same as
// enable_transform), "psnr", "ssim", "ms_ssim" and "enable_conf_interval" (not computed:
// warned about).
class VMAFContext : public MetricsContext {
public:
    // Through libvmaf; refused when the program was built without it. An unknown pool or
    // log format is refused too.
    VMAFContext(AVPixelFormat pix_fmt, int width, int height, boost::property_tree::ptree const& options);
    VMAFContext(AVPixelFormat pix_fmt, int width, int height, boost::property_tree::ptree const& options,
                VmafLibraryMaker library);
    void process() override;

    // Whether the program was built with libvmaf.
    static bool available();

private:
    void parse_options(boost::property_tree::ptree const& options);
    // The pooled score; VmafLibrary::Error names a failed call.
    double compute();

    VmafLibraryMaker _library;
    VmafLibrary::Settings _settings;
    VmafLibrary::Pool _pool = VmafLibrary::Pool::mean;
    std::string _log_path;
    VmafLibrary::LogFormat _log_format = VmafLibrary::LogFormat::xml;
    int _width;
    int _height;
};

// A flag option: absent gives the default, present without a value is true, otherwise
// true for true/yes/on/enabled in any case or exactly "1".
bool get_param_or_flag(boost::property_tree::ptree const& tree, std::string const& name, bool def);

}  // namespace zq::korvalis::tessaline
