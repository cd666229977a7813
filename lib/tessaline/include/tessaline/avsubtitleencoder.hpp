// AVSubtitleEncoder: encodes decoded subtitles again, clearing DVB subtitles when their time runs out.
#pragma once

#include <string>
#include <unordered_map>

#include "tessaline/avmediapkt.hpp"
#include "tessaline/avsencodecontext.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/streamcheck.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// Encodes decoded subtitles again; DVB subtitles are cleared by a closing subtitle when
// their display time runs out.
class AVSubtitleEncoder : public Filter,
                          public Handler<command::SubtitleStreamInfo>,
                          public Handler<command::MediaPacket>,
                          public Handler<command::EndOfStream> {
public:
    explicit AVSubtitleEncoder(std::string codec);

    using Filter::handler;
    void handler(const command::SubtitleStreamInfo* si) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;

    void set_option(const std::string& key, const std::string& value) { _options[key] = value; }
    void set_input_stream_name(const std::string& name) { _streamname = name; }
    void set_output_stream_name(const std::string& name) { _outname = name; }

private:
    bool open_encoder();
    bool is_dvb() const;
    // Encodes sub and emits it: nb 1 as it is, nb 2 as the empty subtitle that closes it.
    void pass_sub_pkt(const AVSubtitle* sub, int nb);
    // The closing subtitle of the last one shown goes out ms later, on this filter's
    // thread, unless a later subtitle or its end comes first.
    void arm_closing(int ms);
    // Emits the pending closing subtitle, or forgets it.
    void close_subtitle();
    void cancel_closing();

    boost::intrusive_ptr<details::AVSEncodeContext> _ctx;
    std::string _codec;
    std::string _streamname;
    std::string _outname;
    std::unordered_map<std::string, std::string> _options;
    boost::intrusive_ptr<AVMediaPkt> _wpkt;
    StreamCheck _check;
    // Everything runs on the filter's thread; the closing timer only posts to it.
    utility::TimerGuard _guard;
    unsigned _close_armed = 0;
    bool _close_pending = false;
    boost::intrusive_ptr<const command::MediaPacket> _curr_sub_pkt;
};

}  // namespace zq::korvalis::tessaline
