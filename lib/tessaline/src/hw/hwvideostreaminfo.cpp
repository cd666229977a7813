// The output description of a hardware filter, and the check for a new description of a stream's name.
#include "tessaline/hw/hwvideostreaminfo.hpp"

#include "tessaline/streamkinds.hpp"

namespace zq::korvalis::tessaline::details {

HWVideoStreamInfo::HWVideoStreamInfo(boost::intrusive_ptr<command::VideoStreamInfo const> src, std::string name)
    : _srcstream(std::move(src)), _stream_name(std::move(name)) {}

bool follows_stream(command::StreamInfo const* s, std::string const& name,
                    boost::intrusive_ptr<command::VideoStreamInfo const>& chosen) {
    if (chosen)
        return s == chosen.get();
    auto const* video = video_of(s);
    if (!video || (!name.empty() && s->name() != name))
        return false;
    chosen = video;
    return true;
}

bool NewDescriptions::first_seen(command::StreamInfo const* s, command::StreamInfo const& followed) {
    if (s == &followed || s == _last.get() || s->name() != followed.name())
        return false;
    _last = s;
    return true;
}

}  // namespace zq::korvalis::tessaline::details
