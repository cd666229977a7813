// The reference and decoded picture pairs EncoderMetrics collects, their squared errors and the report.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"

namespace zq::korvalis::tessaline {

// One frame key's pictures: the raw reference (planes laid over the packet it came in)
// and the picture decoded from the encoder's output.
class FramePair {
public:
    // Refuses a coded picture, and one smaller than its description says.
    void set_reference_frame(const command::MediaPacket* pkt);
    void set_compressed_frame(ffmpeg::FramePtr frame) { _compressed_frame = std::move(frame); }
    bool both_frames_set() const { return _compressed_frame && _reference_frame; }
    // One mean squared error per component; empty when the pair is not complete or the
    // decoded picture is smaller than the planes to compare.
    std::vector<double> calculate_mse(std::vector<int> const& planes_width, std::vector<int> const& planes_height,
                                      AVPixFmtDescriptor const* desc) const;

    AVFrame const* compressed_frame() const { return _compressed_frame.get(); }
    uint8_t const* reference_plane(int i) const { return _reference_data[i]; }
    int reference_linesize(int i) const { return _reference_linesize[i]; }
    // Whether both pictures hold width x height luma samples.
    bool covers(int width, int height) const;

private:
    ffmpeg::FramePtr _compressed_frame;
    std::array<uint8_t*, 4> _reference_data{};
    std::array<int, 4> _reference_linesize{};
    int _reference_width = 0;
    int _reference_height = 0;
    boost::intrusive_ptr<const command::MediaPacket> _reference_frame;
};

using FramesQueue = std::map<int64_t, FramePair>;

// A metric engine: the collected pairs and the latest JSON report. process() runs on the
// filter's thread and publishes a finished report; get_report() copies it under a lock of
// its own, so a reader never waits for a computation.
class MetricsContext {
public:
    explicit MetricsContext(boost::property_tree::ptree options);
    virtual ~MetricsContext() = default;
    virtual void process() = 0;

    std::string get_report() const;
    size_t get_number_of_pairs() const;
    void reset_frames_queue() { _frames_queue.clear(); }
    FramesQueue& frames_queue() { return _frames_queue; }

protected:
    void set_report(boost::property_tree::ptree const& report);
    // The engines take yuv420p only.
    static void check_format(AVPixelFormat pix_fmt);

    FramesQueue _frames_queue;
    boost::property_tree::ptree _options;

private:
    mutable std::mutex _report_mx;
    // Before the first measurement: no figures at all.
    std::string _report = "{}";
};

// 10 × log10(max² / (mse / count)): infinite for a zero error.
double get_psnr(double mse, unsigned long count, int max);

}  // namespace zq::korvalis::tessaline
