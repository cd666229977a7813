#include "tessaline/vmafcontext.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#ifdef TESSALINE_HAVE_LIBVMAF
#include <libvmaf/libvmaf.h>
#endif

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

utility::logger::category log_vmafcontext("metrics_context");

ComputeVmaf library_compute() {
#ifdef TESSALINE_HAVE_LIBVMAF
    return ::compute_vmaf;
#else
    log(log_vmafcontext, ERROR, "VMAF is not available: the program was built without libvmaf");
    throw std::runtime_error("VMAF is not available: the program was built without libvmaf");
#endif
}

std::string text_option(boost::property_tree::ptree const& tree, std::string const& name, std::string const& def) {
    auto const v = tree.get_optional<std::string>(boost::property_tree::ptree::path_type(name, '\0'));
    return v ? *v : def;
}

int int_option(boost::property_tree::ptree const& tree, std::string const& name, int def) {
    auto const v = tree.get_optional<std::string>(boost::property_tree::ptree::path_type(name, '\0'));
    if (!v)
        return def;
    std::istringstream in(*v);
    int n = 0;
    if (!(in >> n) || !(in >> std::ws).eof())
        return def;
    return n;
}

}  // namespace

bool VMAFContext::available() {
#ifdef TESSALINE_HAVE_LIBVMAF
    return true;
#else
    return false;
#endif
}

bool get_param_or_flag(boost::property_tree::ptree const& tree, std::string const& name, bool def) {
    auto const v = tree.get_optional<std::string>(boost::property_tree::ptree::path_type(name, '\0'));
    if (!v)
        return def;
    if (v->empty() || *v == "1")
        return true;
    std::string lower = *v;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "true" || lower == "yes" || lower == "on" || lower == "enabled";
}

VMAFContext::VMAFContext(AVPixelFormat pix_fmt, int width, int height, boost::property_tree::ptree const& options)
    : VMAFContext(pix_fmt, width, height, options, library_compute()) {}

VMAFContext::VMAFContext(AVPixelFormat pix_fmt, int width, int height, boost::property_tree::ptree const& options,
                         ComputeVmaf compute)
    : MetricsContext(options), _compute(std::move(compute)), _width(width), _height(height) {
    auto const* name = av_get_pix_fmt_name(pix_fmt);
    _format = name ? name : "";
    check_format(pix_fmt);
    parse_options(options);
}

void VMAFContext::parse_options(boost::property_tree::ptree const& options) {
    _model_path = text_option(options, "model_path", "/opt/Flowassembler/share/model/vmaf_v0.6.1.json");
    _log_path = text_option(options, "log_path", "");
    _log_fmt = text_option(options, "log_fmt", "");
    _disable_clip = get_param_or_flag(options, "disable_clip", false);
    _disable_avx = get_param_or_flag(options, "disable_avx", false);
    _enable_transform = get_param_or_flag(options, "enable_transform", false);
    _phone_model = get_param_or_flag(options, "phone_model", false);
    _psnr = get_param_or_flag(options, "psnr", false);
    _ssim = get_param_or_flag(options, "ssim", false);
    _ms_ssim = get_param_or_flag(options, "ms_ssim", false);
    _pool_method = text_option(options, "pool", "mean");
    _n_thread = int_option(options, "n_thread", 0);
    _n_subsample = int_option(options, "n_subsample", 1);
    _ci = get_param_or_flag(options, "enable_conf_interval", false);
}

int VMAFContext::read_frame(float* ref, float* dist, float*, int stride_byte, void* user_data) {
    auto& ud = *static_cast<VMAFUserData*>(user_data);
    std::lock_guard lock(ud._mt);
    // A pair whose pictures are smaller than the engine's size is passed over like an
    // incomplete one, so no read leaves either picture.
    while (ud._it != ud._frames_queue.end() && !ud._it->second.covers(ud._width, ud._height))
        ++ud._it;
    if (ud._it == ud._frames_queue.end())
        return 2;
    auto const& pair = ud._it->second;
    auto const* f = pair.compressed_frame();
    size_t const stride = static_cast<size_t>(stride_byte / 4 * 4) / sizeof(float);
    for (int r = 0; r < ud._height; ++r)
        for (int c = 0; c < ud._width; ++c) {
            ref[r * stride + c] = pair.reference_plane(0)[r * pair.reference_linesize(0) + c];
            dist[r * stride + c] = f->data[0][r * f->linesize[0] + c];
        }
    ++ud._it;
    return 0;
}

void VMAFContext::process() {
    VMAFUserData ud{_frames_queue, _frames_queue.begin(), _width, _height, {}};
    double score = 0;
    int const rc = _compute(&score, _format.data(), _width, _height, &VMAFContext::read_frame, &ud, _model_path.data(),
                            _log_path.data(), _log_fmt.data(), _disable_clip, _disable_avx, _enable_transform,
                            _phone_model, _psnr, _ssim, _ms_ssim, _pool_method.data(), _n_thread, _n_subsample, _ci);
    boost::property_tree::ptree report;
    report.put("created", static_cast<long>(std::time(nullptr)));
    if (rc != 0) {
        // A failed computation is no score: the report says so instead of showing 0%.
        log(log_vmafcontext, ERROR, "compute_vmaf failed with code ", rc);
        report.put("vmaf.error", "compute_vmaf failed with code " + std::to_string(rc));
    } else {
        std::ostringstream os;
        os << std::setprecision(4) << score << '%';
        report.put("vmaf.score", os.str());
    }
    set_report(report);
}

}  // namespace zq::korvalis::tessaline
