// EncoderMetrics: pairs pictures going into an encoder with the same ones decoded after it and scores them.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/framesasrawpictures.hpp"
#include "tessaline/metricscontext.hpp"

namespace zq::korvalis::tessaline {

// Scores an encoder: on "prepare_report" it collects num_frames pairs of a raw picture
// going into the encoder and the same picture decoded from its output (from a key frame
// on), runs the PSNR or VMAF engine once and keeps the JSON report for "get_report". A
// sink.
class EncoderMetrics : public Filter,
                       public FramesAsRawPictures<EncoderMetrics>,
                       public Handler<command::MediaPacket>,
                       public Handler<command::VideoStreamInfo> {
public:
    EncoderMetrics(std::string metric, int sampling_period, int num_frames, boost::property_tree::ptree options);

    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    void handler(const command::VideoStreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    using Filter::handler;
    using FramesAsRawPictures<EncoderMetrics>::handler;

    // What "prepare_report" does: starts a measurement unless one is collecting or the
    // last ended within the sampling period.
    void start_collecting();
    bool collecting() const { return _collect; }
    std::string report() const;

private:
    void create_engine(const command::VideoStreamInfo& si);
    void init_decoder(const command::VideoStreamInfo& si);
    void decode(const command::MediaPacket& pkt, const command::VideoStreamInfo& si);
    void complete_measurement();

    boost::intrusive_ptr<const command::VideoStreamInfo> _encoded_stream;
    int _num_frames;
    // Written by "prepare_report" on the event loop and by the filter thread.
    std::atomic<bool> _collect{false};
    bool _got_key_frame = false;
    std::string _metric;
    int _sampling_period;
    // Seconds since the epoch; written by the filter thread, read on the event loop.
    std::atomic<int64_t> _last_report_time{0};
    boost::property_tree::ptree _metric_options;
    ffmpeg::CodecContextPtr _decoder_ctx;
    std::unique_ptr<MetricsContext> _engine;
    // The engine as the event loop sees it: set once on the filter thread.
    std::atomic<MetricsContext*> _metric_ctx{nullptr};
};

}  // namespace zq::korvalis::tessaline
