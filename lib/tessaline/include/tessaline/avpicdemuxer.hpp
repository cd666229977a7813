// AVPicDemuxer: turns one still picture into a video stream by emitting its coded packet again and again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// Turns one still picture into a video stream: a worker of the "picdemuxer" pool reads
// the picture's coded packet once and emits it again and again as frames 0, 1, 2, ...
// in the time base 1/frame rate, for a duration or without end, as fast as the graph
// takes them.
class AVPicDemuxer : public Filter, public Handler<command::StartAll> {
public:
    // time: "inf", or seconds, optionally as minutes:seconds or hours:minutes:seconds.
    AVPicDemuxer(std::string url, int32_t fpsnum, int32_t fpsden, std::string time);

    void set_option(std::string const& name, std::string const& value);
    using Filter::handler;
    void handler(const command::StartAll* m) override;
    void pass_stop();

    std::string const& url() const { return _url; }
    int32_t fpsnum() const { return _fpsnum; }
    int32_t fpsden() const { return _fpsden; }
    std::string const& time() const { return _time; }
    std::map<std::string, std::string> const& options() const { return _options; }

private:
    std::string _url;
    int32_t _fpsnum;
    int32_t _fpsden;
    std::string _time;
    std::map<std::string, std::string> _options;
};

// The number of frames a duration text gives at fpsnum/fpsden frames a second, rounded
// up; nothing for no limit ("inf", or a count that is not a positive 32-bit number).
// Throws std::invalid_argument for a piece that does not start with a number.
std::optional<int32_t> frame_count(std::string const& time, int32_t fpsnum, int32_t fpsden);

// The picture worker, run on the "picdemuxer" pool.
void worker(boost::weak_ptr<AVPicDemuxer> self);

}  // namespace zq::korvalis::tessaline
