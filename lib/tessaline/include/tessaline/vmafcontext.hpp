#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "tessaline/metricscontext.hpp"

namespace zq::korvalis::tessaline {

// libvmaf's frame source: fills the reference and distorted luma as floats; 0 for a
// frame, 2 when there are no more.
using VmafReadFrame = int (*)(float* ref, float* dist, float* temp, int stride_byte, void* user_data);
// libvmaf's compute_vmaf, argument for argument.
using ComputeVmaf =
    std::function<int(double* score, char* fmt, int width, int height, VmafReadFrame read_frame, void* user_data,
                      char* model_path, char* log_path, char* log_fmt, int disable_clip, int disable_avx,
                      int enable_transform, int phone_model, int do_psnr, int do_ssim, int do_ms_ssim,
                      char* pool_method, int n_thread, int n_subsample, int enable_conf_interval)>;

// The VMAF score of the collected pairs, computed by libvmaf.
class VMAFContext : public MetricsContext {
public:
    // Refused when the program was built without libvmaf.
    VMAFContext(AVPixelFormat pix_fmt, int width, int height, boost::property_tree::ptree const& options);
    VMAFContext(AVPixelFormat pix_fmt, int width, int height, boost::property_tree::ptree const& options,
                ComputeVmaf compute);
    void process() override;

    // Whether the program was built with libvmaf.
    static bool available();

    struct VMAFUserData {
        FramesQueue& _frames_queue;
        FramesQueue::iterator _it;
        int _width;
        int _height;
        std::mutex _mt;
    };
    static int read_frame(float* ref, float* dist, float* temp, int stride_byte, void* user_data);

    std::string const& model_path() const { return _model_path; }

private:
    void parse_options(boost::property_tree::ptree const& options);

    ComputeVmaf _compute;
    std::string _model_path;
    std::string _log_path;
    std::string _log_fmt;
    bool _disable_clip = false;
    bool _disable_avx = false;
    bool _enable_transform = false;
    bool _phone_model = false;
    bool _psnr = false;
    bool _ssim = false;
    bool _ms_ssim = false;
    std::string _pool_method;
    int _n_thread = 0;
    int _n_subsample = 1;
    bool _ci = false;
    std::string _format;
    int _width;
    int _height;
};

// A flag option: absent gives the default, present without a value is true, otherwise
// true for true/yes/on/enabled in any case or exactly "1".
bool get_param_or_flag(boost::property_tree::ptree const& tree, std::string const& name, bool def);

}  // namespace zq::korvalis::tessaline
