// The PSNR engine of EncoderMetrics: average, worst and best frame of the collected pairs.
#pragma once

#include <vector>

#include "tessaline/metricscontext.hpp"

namespace zq::korvalis::tessaline {

// Peak signal-to-noise ratio of the collected pairs: average, worst and best frame.
class PSNRContext : public MetricsContext {
public:
    PSNRContext(AVPixelFormat pix_fmt, int width, int height);
    void process() override;

private:
    AVPixFmtDescriptor const* _desc;
    std::vector<int> _planes_width;
    std::vector<int> _planes_height;
    std::vector<int> _max;
    int _average_max = 0;
    std::vector<double> _planes_weight;
};

}  // namespace zq::korvalis::tessaline
