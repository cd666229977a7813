// The output description of VideoFilter, which holds its fixed chain of libavfilter stages.
#pragma once

#include <string>

#include "tessaline/command/streaminfo.hpp"
#include "tessaline/filterparams.hpp"
#include "tessaline/lineargraph.hpp"

namespace zq::korvalis::tessaline::details {

// The output description of a VideoFilter module, which also holds its fixed chain of
// libavfilter stages (deinterlacer, crop, scale, format, rate, postprocessing,
// sharpening, equalisers) built from the module's options for the stream of its first
// picture. Throws std::runtime_error (boost::bad_rational for a rate without a
// denominator) when the chain cannot be built.
class VideoFilterContext : public command::VideoStreamInfo, public LinearGraph {
public:
    VideoFilterContext(std::string streamname, boost::intrusive_ptr<command::VideoStreamInfo const> src,
                       options_map const& options);

    std::string codec() const override { return {}; }
    uint32_t bitrate() const override;
    command::timebase_type tb() const override { return _srcstream->tb(); }
    std::string name() const override { return _streamname; }
    std::pair<char const*, size_t> extradata() const override { return {nullptr, 0}; }
    command::metadata_type metadata() const override { return _srcstream->metadata(); }
    uint32_t width() const override { return _width; }
    uint32_t height() const override { return _height; }
    command::rational_type fps() const override { return _framerate; }
    command::rational_type aspect() const override { return _aspect; }
    command::PixFmt pix_fmt() const override { return _PixelFormat; }
    boost::intrusive_ptr<command::Channel const> channel() const override { return _srcstream->channel(); }

    std::string _streamname;
    uint32_t _width = 0;
    uint32_t _height = 0;
    uint32_t crop_top = 0;
    uint32_t crop_bottom = 0;
    uint32_t crop_left = 0;
    uint32_t crop_right = 0;
    AVPixelFormat _PixelFormat = AV_PIX_FMT_NONE;
    command::rational_type _aspect;
    command::rational_type _framerate;
    boost::intrusive_ptr<command::VideoStreamInfo const> _srcstream;

private:
    void build_chain(options_map const& options);
    // Creates the stage under its filter name and links it after the tail.
    void add_stage(char const* name, std::string const& args, char const* link_error);

    AVFilterContext* _tail = nullptr;
};

}  // namespace zq::korvalis::tessaline::details
