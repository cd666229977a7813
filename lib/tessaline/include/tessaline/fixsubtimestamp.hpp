// FixSubTimestamp: re-issues decoded subtitles under the module's name with their times matching their packets.
#pragma once

#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace zq::korvalis::tessaline {

// A subtitle description under another name.
class DelegateSubtitleStreamInfo : public command::SubtitleStreamInfoDelegate {
public:
    DelegateSubtitleStreamInfo(const command::SubtitleStreamInfo* ssi, const std::string& name)
        : SubtitleStreamInfoDelegate(ssi), _name(name) {}

    std::string name() const override { return _name; }

private:
    std::string _name;
};

// Puts decoded subtitles on a stream named after the module and makes each subtitle's
// own time agree with its packet's.
class FixSubTimestamp : public Filter,
                        public Handler<command::MediaPacket>,
                        public Handler<command::SubtitleStreamInfo>,
                        public Handler<command::EndOfStream> {
public:
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::SubtitleStreamInfo* ssi) override;
    void handler(const command::EndOfStream* eos) override;

private:
    boost::intrusive_ptr<const command::SubtitleStreamInfo> _in_stream;
    boost::intrusive_ptr<const command::SubtitleStreamInfo> _out_stream;
};

// Fills copy (whose pts the caller set) with a copy of sub and rectangles of its own.
void deep_copy_subtitle(AVSubtitle& copy, const AVSubtitle* sub);

// The event times of an ASS line moved to start and end (microseconds), when the line
// carries them as its second and third fields; other lines come back unchanged.
std::string retime_ass_event(std::string const& ass, int64_t start_us, int64_t end_us);

}  // namespace zq::korvalis::tessaline
