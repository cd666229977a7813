// SceneDetector: watches one video stream for scene changes, static and frozen pictures, with JPEG snapshots.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/command/streaminfo.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/framesasrawpictures.hpp"

struct SwsContext;

namespace zq::korvalis::tessaline {

namespace details {

// What the detector keeps of the analysed stream: its description, the previous picture
// and the JPEG snapshot encoder (made once, at the first picture).
class SceneDetectorContext {
public:
    SceneDetectorContext(boost::intrusive_ptr<const command::VideoStreamInfo> src, int width, int height);

    // Mean absolute difference of the luma of the previous and the current picture,
    // over every other sample of each row pair.
    double _mafd(uint8_t const* cur) const;
    void keep_previous(char const* data, size_t size) { frame1.assign(data, data + size); }
    bool has_previous() const { return !frame1.empty(); }
    // The picture scaled to the snapshot size as a JPEG; empty without a scaler.
    std::vector<uint8_t> snapshot(uint8_t const* picture);

    command::VideoStreamInfo const& source() const { return *_srcstream; }
    int width() const { return _width; }
    int height() const { return _height; }

private:
    boost::intrusive_ptr<const command::VideoStreamInfo> _srcstream;
    int _width;
    int _height;
    std::unique_ptr<SwsContext, ffmpeg::Deleter<ffmpeg::free_swscontext>> sws_ctx;
    ffmpeg::CodecContextPtr c;
    std::vector<uint8_t> frame1;
};

}  // namespace details

// Watches one raw video stream for scene changes (a JPEG snapshot of each), and for long
// runs of nearly identical ("static") or identical ("freeze") pictures; serves "status",
// "pic" and "channel". A sink.
class SceneDetector : public Filter, public FramesAsRawPictures<SceneDetector>, public Handler<command::MediaPacket> {
public:
    struct Params {
        double k = 30;             // MAFD above it: a scene change
        double min = 0.1;          // MAFD below it: a static candidate
        std::optional<int> width;  // of the snapshot; the source's when absent
        std::optional<int> height;
    };
    // Candidates in a row after which the status changes.
    static constexpr int run_limit = 500;

    explicit SceneDetector(Params params);

    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    void handler(const command::MediaPacket* pkt) override;
    using Filter::handler;
    using FramesAsRawPictures<SceneDetector>::handler;

    std::string status() const;
    std::vector<uint8_t> picture() const;
    std::string channel() const;

private:
    void update_status(double mafd);
    void set_status(char const* text);

    Params _params;
    std::shared_ptr<details::SceneDetectorContext> _ctx;
    int _pkt_num = 0;
    int _pkt_freeze = 0;
    // Guards _st, _picture and _channel: written on the filter thread, read by the
    // event loop.
    mutable std::mutex _io_mutex;
    std::string _st = "ok";
    std::vector<uint8_t> _picture;
    std::string _channel;
};

}  // namespace zq::korvalis::tessaline
