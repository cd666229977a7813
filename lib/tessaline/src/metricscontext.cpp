// The reference and decoded picture pairs EncoderMetrics collects, their squared errors and the report.
#include "tessaline/metricscontext.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {
utility::logger::category log_metricscontext("metrics_context");
}

// Takes a raw picture as the reference side of the pair. All checks work on locals and the members
// are set last, so a throw leaves an earlier reference as it was.
void FramePair::set_reference_frame(const command::MediaPacket* pkt) {
    auto const stream = pkt->stream();
    auto const* video = video_of(stream.get());
    if (!video || !video->codec().empty()) {
        log(log_metricscontext, INFO, "Reference frame has to be in raw format");
        throw std::runtime_error("Passed encoded frame as reference");
    }
    auto const fmt = static_cast<AVPixelFormat>(video->pix_fmt());
    int const w = static_cast<int>(video->width());
    int const h = static_cast<int>(video->height());
    auto const [data, size] = pkt->data();
    // Alignment 1 means rows packed without gaps: 1920x1080 in yuv420p needs 3110400 bytes. A
    // negative result is an error code and must be caught before the cast to size_t below, which
    // would turn it into a huge size.
    int const need = av_image_get_buffer_size(fmt, w, h, 1);
    if (need < 0) {
        log(log_metricscontext, ERROR, "av_image_fill_arrays error: ", ffmpeg::Error(need).text());
        throw std::runtime_error("Can't fill arrays");
    }
    // av_image_fill_arrays only computes addresses and never learns the buffer's size, so a short
    // packet has to be refused here. A longer one is accepted.
    if (size < static_cast<size_t>(need))
        throw std::runtime_error("Reference picture of " + std::to_string(size) + " bytes is smaller than " +
                                 std::to_string(w) + "x" + std::to_string(h));
    std::array<uint8_t*, 4> planes{};
    std::array<int, 4> lines{};
    int const rc =
        av_image_fill_arrays(planes.data(), lines.data(), reinterpret_cast<uint8_t const*>(data), fmt, w, h, 1);
    if (rc < 0) {
        log(log_metricscontext, ERROR, "av_image_fill_arrays error: ", ffmpeg::Error(rc).text());
        throw std::runtime_error("Can't fill arrays");
    }
    // The planes point into the packet's own bytes, nothing is copied. The packet is therefore
    // kept in _reference_frame alongside them and the two must be replaced together.
    _reference_data = planes;
    _reference_linesize = lines;
    _reference_width = w;
    _reference_height = h;
    _reference_frame = pkt;
}

// Gives one mean squared error per component, in the order of the size lists, or an empty list if
// the pictures cannot be compared. desc must describe the reference's format. Both lists need the
// same length and at least one entry, and the first must be the widest, since it sizes the row
// buffers.
std::vector<double> FramePair::calculate_mse(std::vector<int> const& planes_width,
                                             std::vector<int> const& planes_height,
                                             AVPixFmtDescriptor const* desc) const {
    if (!both_frames_set())
        return {};
    // Both pictures must hold every sample compared, the decoded one in the same plane
    // layout (a full-range twin such as yuvj420p has it).
    auto const* f = _compressed_frame.get();
    auto const* fd = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
    // The pixel formats themselves may differ as long as component count, chroma subsampling, bit
    // depth and planar flag agree. The pictures may also be larger than the compared area, which
    // then covers their top left part.
    if (!fd || fd->nb_components != desc->nb_components || fd->log2_chroma_w != desc->log2_chroma_w ||
        fd->log2_chroma_h != desc->log2_chroma_h || fd->comp[0].depth != desc->comp[0].depth ||
        (fd->flags & AV_PIX_FMT_FLAG_PLANAR) != (desc->flags & AV_PIX_FMT_FLAG_PLANAR) || f->width < planes_width[0] ||
        f->height < planes_height[0] || _reference_width < planes_width[0] || _reference_height < planes_height[0])
        return {};
    // One row of samples from each picture. 16-bit elements match the element size of 2 passed to
    // the reads below, and also hold samples deeper than 8 bits.
    std::vector<uint16_t> ref(static_cast<size_t>(planes_width[0]));
    std::vector<uint16_t> dec(ref.size());
    uint8_t const* ref_planes[4] = {_reference_data[0], _reference_data[1], _reference_data[2], _reference_data[3]};
    uint8_t const* dec_planes[4] = {f->data[0], f->data[1], f->data[2], f->data[3]};
    std::vector<double> out;
    for (size_t c = 0; c < planes_width.size(); ++c) {
        double sum = 0;
        for (int j = 0; j < planes_height[c]; ++j) {
            // Reads by component rather than by plane: desc tells in which plane and at what step
            // the samples lie. Both pictures are read through the same desc, which is why the
            // layouts had to agree above.
            av_read_image_line2(ref.data(), ref_planes, _reference_linesize.data(), desc, 0, j, static_cast<int>(c),
                                planes_width[c], 0, 2);
            av_read_image_line2(dec.data(), dec_planes, f->linesize, desc, 0, j, static_cast<int>(c), planes_width[c],
                                0, 2);
            for (int i = 0; i < planes_width[c]; ++i) {
                double const d = static_cast<double>(ref[i]) - static_cast<double>(dec[i]);
                sum += d * d;
            }
        }
        // A 2x2 plane with differences 0, 0, 1 and 3 gives 10 / 4 = 2.5.
        out.push_back(sum / (planes_width[c] * planes_height[c]));
    }
    return out;
}

// True if both pictures are at least this large, so an exact match is not needed. The test for
// both frames comes first because the sizes are read through _compressed_frame.
bool FramePair::covers(int width, int height) const {
    return both_frames_set() && _compressed_frame->width >= width && _compressed_frame->height >= height &&
           _reference_width >= width && _reference_height >= height;
}

MetricsContext::MetricsContext(boost::property_tree::ptree options) : _options(std::move(options)) {}

// Returns a copy made under the lock, so a later set_report does not touch what the caller holds.
std::string MetricsContext::get_report() const {
    std::lock_guard lock(_report_mx);
    return _report;
}

size_t MetricsContext::get_number_of_pairs() const {
    size_t n = 0;
    // The bool adds 0 or 1, so a pair still waiting for one of its frames is not counted.
    for (auto const& [key, pair] : _frames_queue)
        n += pair.both_frames_set();
    return n;
}

void MetricsContext::set_report(boost::property_tree::ptree const& report) {
    // The JSON is written before the lock is taken, so readers wait only while the finished string
    // is stored.
    std::ostringstream os;
    boost::property_tree::write_json(os, report, true);
    std::lock_guard lock(_report_mx);
    _report = os.str();
}

// Throws for anything but plain yuv420p, and so also for its full-range twin yuvj420p.
void MetricsContext::check_format(AVPixelFormat pix_fmt) {
    if (pix_fmt != AV_PIX_FMT_YUV420P) {
        log(log_metricscontext, ERROR, "Only yuv420p supported for now");
        throw std::runtime_error("Wrong colourspace");
    }
}

// Takes mse as a sum over count pictures and averages it first: a sum of 20 over 2 pictures with
// max 255 gives 10 * log10(65025 / 10), about 38.13 dB. Identical pictures, with a sum of 0, give
// infinity. The square of max is taken in double, as 65535 squared would overflow a 32-bit int.
double get_psnr(double mse, unsigned long count, int max) {
    return 10.0 * std::log10(static_cast<double>(max) * max / (mse / static_cast<double>(count)));
}

}  // namespace zq::korvalis::tessaline
