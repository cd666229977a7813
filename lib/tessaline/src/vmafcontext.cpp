// The VMAF metric engine: the complete pairs go to libvmaf, which pools their score.
#include "tessaline/vmafcontext.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

// Scores the queued picture pairs with a VMAF engine and puts the result in a report. The
// constructor turns the option tree into engine settings, a pooling method and a log target, so a
// name outside the tables throws there and not while scoring. compute() gets an engine from its
// maker, opens it, reads the usable pairs in queue order, asks for the pooled score and then
// writes the log. process() runs compute() and turns a std::runtime_error into an error entry of
// the report.
utility::logger::category logcat("metrics_context");

// Called while the delegating constructor's arguments are evaluated, so a program without libvmaf
// refuses at construction. A caller that passes its own maker to the other constructor does not
// meet this check.
VmafLibraryMaker library_maker() {
    if (!libvmaf_available()) {
        log(logcat, ERROR, "VMAF is not available: the program was built without libvmaf");
        throw std::runtime_error("VMAF is not available: the program was built without libvmaf");
    }
    return &open_libvmaf;
}

std::string text_option(boost::property_tree::ptree const& tree, std::string const& name, std::string const& def) {
    // Boost splits a path at dots by default. With '\0' as the separator, an option name
    // containing a dot is looked up as one key.
    auto const v = tree.get_optional<std::string>(boost::property_tree::ptree::path_type(name, '\0'));
    return v ? *v : def;
}

// A whole number from min on; anything else gives the default.
unsigned count_option(boost::property_tree::ptree const& tree, std::string const& name, unsigned def, unsigned min) {
    auto const v = tree.get_optional<std::string>(boost::property_tree::ptree::path_type(name, '\0'));
    if (!v)
        return def;
    // Read into a signed int, so that "-1" falls below min instead of wrapping to a huge unsigned
    // number. Only blanks may follow: "4 " gives 4, while "4x", "4.5" and a number too large for
    // int give the default.
    std::istringstream in(*v);
    int n = 0;
    if (!(in >> n) || !(in >> std::ws).eof() || n < static_cast<int>(min))
        return def;
    return static_cast<unsigned>(n);
}

// The entry of a name in a table of choices; std::runtime_error naming the choices for
// any other.
template <class T>
T choice(char const* what, std::string const& name, std::vector<std::pair<char const*, T>> const& table) {
    // The names are gathered while searching, for the error text. The match is exact: "JSON" ends
    // as: VMAF log format "JSON" is not one of xml, json, csv, sub.
    std::string names;
    for (auto const& [text, value] : table) {
        if (name == text)
            return value;
        names += names.empty() ? text : std::string(", ") + text;
    }
    std::string const error = std::string(what) + " \"" + name + "\" is not one of " + names;
    log(logcat, ERROR, error);
    throw std::runtime_error(error);
}

// Both formats hold 8-bit samples in three planes with halved chroma and differ only in colour
// range. Other layouts must not reach the engine, which is handed three plane pointers and takes
// them as this one.
bool planar_420(AVFrame const* f) {
    return f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
}

}  // namespace

bool VMAFContext::available() {
    return libvmaf_available();
}

// An absent option gives def, but a present one never does: an empty value counts as a bare flag
// and is true, and an unknown word such as "2" or "off" is false even where def is true.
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
    : VMAFContext(pix_fmt, width, height, options, library_maker()) {}

VMAFContext::VMAFContext(AVPixelFormat pix_fmt, int width, int height, boost::property_tree::ptree const& options,
                         VmafLibraryMaker library)
    : MetricsContext(options), _library(std::move(library)), _width(width), _height(height) {
    check_format(pix_fmt);
    parse_options(options);
}

void VMAFContext::parse_options(boost::property_tree::ptree const& options) {
    _settings.model = text_option(options, "model_path", "/opt/Flowassembler/share/model/vmaf_v0.6.1.json");
    _log_path = text_option(options, "log_path", "");
    std::string const log_fmt = text_option(options, "log_fmt", "");
    using Format = VmafLibrary::LogFormat;
    // An empty log_fmt means xml. A wrong name throws even when no log_path is set and no log
    // would be written.
    _log_format = log_fmt.empty()
                      ? Format::xml
                      : choice<Format>(
                            "VMAF log format", log_fmt,
                            {{"xml", Format::xml}, {"json", Format::json}, {"csv", Format::csv}, {"sub", Format::sub}});
    _settings.disable_clip = get_param_or_flag(options, "disable_clip", false);
    _settings.no_simd = get_param_or_flag(options, "disable_avx", false);
    // The phone model is the default model with its score transform.
    _settings.enable_transform =
        get_param_or_flag(options, "enable_transform", false) || get_param_or_flag(options, "phone_model", false);
    _settings.psnr = get_param_or_flag(options, "psnr", false);
    _settings.ssim = get_param_or_flag(options, "ssim", false);
    _settings.ms_ssim = get_param_or_flag(options, "ms_ssim", false);
    using Pool = VmafLibrary::Pool;
    // Unlike log_fmt, a pool option that is present but empty is refused, as only an absent one
    // gives "mean".
    _pool = choice<Pool>(
        "VMAF pool method", text_option(options, "pool", "mean"),
        {{"min", Pool::min}, {"max", Pool::max}, {"mean", Pool::mean}, {"harmonic_mean", Pool::harmonic_mean}});
    _settings.threads = count_option(options, "n_thread", 0, 0);
    // The smallest accepted step is 1, so "0" falls back to 1.
    _settings.subsample = count_option(options, "n_subsample", 1, 1);
    if (get_param_or_flag(options, "enable_conf_interval", false))
        log(logcat, WARNING, "VMAF confidence intervals are not computed: the score comes without them");
}

double VMAFContext::compute() {
    auto const library = _library();
    library->open(_settings, _width, _height);
    unsigned count = 0;
    for (auto const& [key, pair] : _frames_queue) {
        // A pair whose pictures are smaller than the engine's size, or whose decoded
        // picture is laid out otherwise, is passed over like an incomplete one.
        if (!pair.covers(_width, _height) || !planar_420(pair.compressed_frame()))
            continue;
        AVFrame const* f = pair.compressed_frame();
        VmafLibrary::Picture const reference{
            {pair.reference_plane(0), pair.reference_plane(1), pair.reference_plane(2)},
            {pair.reference_linesize(0), pair.reference_linesize(1), pair.reference_linesize(2)}};
        VmafLibrary::Picture const distorted{{f->data[0], f->data[1], f->data[2]},
                                             {f->linesize[0], f->linesize[1], f->linesize[2]}};
        // The index counts the pairs read, not their places in the queue. With three pairs and the
        // second passed over, the indexes are 0 and 1, so the range that score() pools has no gap.
        library->read(reference, distorted, count++);
    }
    if (count == 0)
        throw std::runtime_error("no complete pair of pictures to score");
    // The score comes before the log, because score() also tells the engine that no more pictures
    // follow.
    double const score = library->score(_pool, count);
    if (!_log_path.empty())
        library->write_log(_log_path, _log_format);
    return score;
}

void VMAFContext::process() {
    boost::property_tree::ptree report;
    report.put("created", static_cast<long>(std::time(nullptr)));
    // Only std::runtime_error and what derives from it, VmafLibrary::Error included, becomes a
    // report entry. Others, such as std::bad_alloc, go on to the caller and no report is set.
    try {
        std::ostringstream os;
        // The precision counts significant digits, not decimals: 93.4567 is shown as 93.46% and
        // 100 as 100%. If compute() throws, vmaf.score is never put.
        os << std::setprecision(4) << compute() << '%';
        report.put("vmaf.score", os.str());
    } catch (std::runtime_error const& e) {
        // A failed computation is no score: the report says so instead of showing 0%.
        log(logcat, ERROR, "VMAF failed: ", e.what());
        report.put("vmaf.error", e.what());
    }
    set_report(report);
}

}  // namespace zq::korvalis::tessaline
