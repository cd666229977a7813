// The PSNR engine of EncoderMetrics: average, worst and best frame of the collected pairs.
#include "tessaline/psnrcontext.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace zq::korvalis::tessaline {

// Measures how far encoded pictures are from their sources, as one error per frame pair over all
// planes. The constructor fixes each plane's size, peak value and weight by its share of the
// samples; process then uses them on the queued pairs and stores a report in decibels. For 8-bit
// yuv420p at 1920x1080 the weights are 2/3, 1/6 and 1/6, and the peak is 255.
PSNRContext::PSNRContext(AVPixelFormat pix_fmt, int width, int height)
    : MetricsContext({}), _desc(av_pix_fmt_desc_get(pix_fmt)) {
    check_format(pix_fmt);
    double total = 0;
    for (int c = 0; c < _desc->nb_components; ++c) {
        bool const chroma = c == 1 || c == 2;
        // Rounds up, so an odd width of 5 has 3 chroma samples when halved.
        _planes_width.push_back(chroma ? AV_CEIL_RSHIFT(width, _desc->log2_chroma_w) : width);
        _planes_height.push_back(chroma ? AV_CEIL_RSHIFT(height, _desc->log2_chroma_h) : height);
        _max.push_back((1 << _desc->comp[c].depth) - 1);
        total += static_cast<double>(_planes_width.back()) * _planes_height.back();
    }
    double average = 0;
    for (int c = 0; c < _desc->nb_components; ++c) {
        _planes_weight.push_back(static_cast<double>(_planes_width[c]) * _planes_height[c] / total);
        average += _max[c] * _planes_weight[c];
    }
    _average_max = static_cast<int>(std::lround(average));
}

void PSNRContext::process() {
    double sum = 0;
    double smallest = 0;
    double largest = 0;
    unsigned long n = 0;
    for (auto const& [key, pair] : _frames_queue) {
        auto const mse = pair.calculate_mse(_planes_width, _planes_height, _desc);
        // An empty result is left out of both the sum and the count.
        if (mse.empty())
            continue;
        double e = 0;
        for (size_t c = 0; c < mse.size(); ++c)
            e += mse[c] * _planes_weight[c];
        smallest = n ? std::min(smallest, e) : e;
        largest = n ? std::max(largest, e) : e;
        sum += e;
        ++n;
    }
    // Without a measured pair no new report is set.
    if (!n)
        return;
    double const peak = static_cast<double>(_average_max) * _average_max;
    boost::property_tree::ptree report;
    report.put("created", static_cast<long>(std::time(nullptr)));
    report.put("psnr.avg", get_psnr(sum, n, _average_max));
    // The largest error gives the lowest PSNR, hence the crossing of names: with peak 255 an error
    // of 65.025 gives 30 dB.
    report.put("psnr.min", 10.0 * std::log10(peak / largest));
    report.put("psnr.max", 10.0 * std::log10(peak / smallest));
    set_report(report);
}

}  // namespace zq::korvalis::tessaline
