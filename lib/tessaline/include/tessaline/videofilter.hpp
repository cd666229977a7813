// VideoFilter: the older fixed-chain video filter, built at the first picture from a menu of stages.
#pragma once

#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/framesasrawpictures.hpp"
#include "tessaline/streamcheck.hpp"
#include "tessaline/filterparams.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/videofiltercontext.hpp"

namespace zq::korvalis::tessaline {

// The older fixed-chain video filter, kept for existing configurations: the first raw
// picture builds one chain from a menu of stages and announces the output stream, and
// every picture then goes through it. VideoFilters supersedes it.
class VideoFilter : public Filter,
                    public FramesAsRawPictures<VideoFilter>,
                    public Handler<command::MediaPacket>,
                    public Handler<command::EndOfStream> {
public:
    VideoFilter();

    // A later value for a key replaces the earlier; options are read at the first picture.
    void set_option(std::string const& key, std::string const& value) { _options[key] = value; }

    using Filter::handler;
    using FramesAsRawPictures<VideoFilter>::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    // What is not video goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

private:
    bool is_source(command::StreamInfo const* si) const;
    void filter_picture(command::MediaPacket const* pkt);
    void emit_filtered();

    boost::intrusive_ptr<details::VideoFilterContext> _ctx;
    StreamCheck _check;
    options_map _options;
    // The key-frame flag of the latest picture, for those the chain gives back later.
    bool _keyframe = true;
};

}  // namespace zq::korvalis::tessaline
