// The output description of a hardware filter, and the check for a new description of a stream's name.
#pragma once

#include <string>

#include "tessaline/command/streaminfo.hpp"

namespace zq::korvalis::tessaline::details {

// The output stream of a hardware filter: the input's picture geometry, time base,
// metadata and channel under the filter's own name; the kind of content is the filter's.
class HWVideoStreamInfo : public command::VideoStreamInfo {
public:
    HWVideoStreamInfo(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name);

    command::timebase_type tb() const override { return _srcstream->tb(); }
    std::string name() const override { return _stream_name; }
    command::metadata_type metadata() const override { return _srcstream->metadata(); }
    uint32_t width() const override { return _srcstream->width(); }
    uint32_t height() const override { return _srcstream->height(); }
    command::rational_type fps() const override { return _srcstream->fps(); }
    command::rational_type aspect() const override { return _srcstream->aspect(); }
    command::PixFmt pix_fmt() const override { return _srcstream->pix_fmt(); }
    boost::intrusive_ptr<command::Channel const> channel() const override { return _srcstream->channel(); }

    // The input stream, compared by identity with the stream of every packet.
    command::VideoStreamInfo const* source() const { return _srcstream.get(); }

private:
    boost::intrusive_ptr<command::VideoStreamInfo const> _srcstream;
    std::string _stream_name;
};

// Whether a packet's stream is the one a hardware filter follows before it has started:
// the first video stream, or the first of the given name; chosen keeps the choice, after
// which only that description object counts.
bool follows_stream(command::StreamInfo const* s, std::string const& name,
                    boost::intrusive_ptr<command::VideoStreamInfo const>& chosen);

// A source that starts again describes its stream anew. Hardware filters keep to the
// description they started on and drop packets of a new one; this tells them when to say
// so: once for each new description of the stream's name.
class NewDescriptions {
public:
    bool first_seen(command::StreamInfo const* s, command::StreamInfo const& followed);

private:
    boost::intrusive_ptr<command::StreamInfo const> _last;
};

}  // namespace zq::korvalis::tessaline::details
