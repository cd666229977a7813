#pragma once

// Helpers of the rendition writer tests: WebVTT subtitle streams and packets, GOP slices
// built from packet lists, and the expected text of WebVTT segment files.

#include <cstring>
#include <string>
#include <vector>

#include <boost/rational.hpp>

#include "hls_test_helpers.hpp"
#include "tessaline/avmediapkt.hpp"
#include "tessaline/command/gopslice.hpp"

namespace tessaline_test {

using Seconds = boost::rational<long>;

// The subtitle header FFmpeg's decoders give: the WebVTT encoder needs one to open.
inline constexpr char ass_header[] =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 384\n"
    "PlayResY: 288\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

inline boost::intrusive_ptr<cmd::SubtitleStreamInfo const> make_subtitle_stream(
    boost::intrusive_ptr<cmd::Channel const> c, std::string const& name, std::string const& codec = "webvtt",
    cmd::timebase_type tb = {1, 1000}, std::string const& header = ass_header) {
    return new cmd::SubtitleStreamInfoImpl(std::move(c), name, codec, 0, tb, 0, 0, "", header, {}, nullptr);
}

// A subtitle packet: its text shown from dts for duration, in its stream's time base.
inline boost::intrusive_ptr<cmd::MediaPacket const> make_subtitle(boost::intrusive_ptr<cmd::StreamInfo const> s,
                                                                  cmd::ts_type dts, int64_t duration,
                                                                  std::string const& text) {
    boost::intrusive_ptr<tl::AVMediaPkt> p(new tl::AVMediaPkt);
    if (av_new_packet(p->_pkt.get(), static_cast<int>(text.size())) < 0)
        throw std::bad_alloc();
    std::memcpy(p->_pkt->data, text.data(), text.size());
    p->_pkt->dts = p->_pkt->pts = dts;
    p->_pkt->duration = duration;
    p->_si = std::move(s);
    return p;
}

// A slice as SyncGop makes it: start and duration, the given packets in order, and a cut
// out of ('o') or into ('i') the network.
inline boost::intrusive_ptr<cmd::GopSlice> make_slice(Seconds ts, Seconds duration,
                                                      std::vector<boost::intrusive_ptr<cmd::MediaPacket const>> packets,
                                                      char cut = ' ', bool discontinuity = false) {
    boost::intrusive_ptr<cmd::GopSlice> s(new cmd::GopSlice);
    s->_ts = ts;
    s->_duration = duration;
    s->_packets = std::move(packets);
    if (cut != ' ') {
        s->_cut = true;
        s->_out_of_network = cut == 'o';
        s->_cue = new cmd::CutCue(s->_packets.front()->stream(), s->_packets.front()->dts(), s->_out_of_network);
    }
    s->_is_discontinuity = discontinuity;
    return s;
}

// One cue of a WebVTT file: times as the muxer writes them, and the text.
struct VttCue {
    std::string from;
    std::string to;
    std::string text;
};

// A WebVTT segment file with the timestamp map and these cues.
inline std::string vtt_file(std::vector<VttCue> const& cues) {
    std::string text = "WEBVTT\nX-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n";
    for (auto const& c : cues)
        text += "\n" + c.from + " --> " + c.to + "\n" + c.text + "\n";
    return text;
}

}  // namespace tessaline_test
