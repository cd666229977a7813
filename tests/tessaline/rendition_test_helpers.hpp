#pragma once

// Helpers of the rendition writer tests: WebVTT subtitle streams and packets, GOP slices
// built from packet lists, the expected text of WebVTT segment files, and the lines that
// tell a missing stream.

#include <sys/stat.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hls_test_helpers.hpp"
#include "tessaline/avmediapkt.hpp"
#include "tessaline/command/gopslice.hpp"
#include "tessaline/rational.hpp"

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

// What the lines of a log that tell one event at most once a second hold of told: the
// lines, and the events they stand for (one each, or N for " (N times in the last
// second)"). Every such line must be told and its count alone.
struct ToldLines {
    size_t lines = 0;
    long events = 0;
};

inline ToldLines told_lines(std::string const& log, std::string const& told) {
    ToldLines out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        auto const at = line.find(told);
        if (at == std::string::npos)
            continue;
        ++out.lines;
        std::string const rest = line.substr(at + told.size());
        auto const times = rest.find(" times in the last second)");
        EXPECT_TRUE(rest.empty() || (rest.starts_with(" (") && times != std::string::npos &&
                                     times + std::strlen(" times in the last second)") == rest.size()))
            << line;
        out.events += times == std::string::npos ? 1 : std::stol(rest.substr(2, times - 2));
    }
    return out;
}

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

// What a module made by a factory from INFO text and a module-name suffix emits once it
// has handled the input.
inline std::vector<MessagePtr> module_output(fa::factory_function factory, std::string const& info,
                                             std::string const& suffix, std::vector<MessagePtr> const& input) {
    boost::property_tree::ptree params;
    std::istringstream in(info);
    boost::property_tree::read_info(in, params);
    auto module = factory(fa::FactoryContext{nullptr, &params, suffix});
    Emitted emitted;
    emitted.connect_to(*module);
    for (auto const& m : input)
        module->process(m);
    module->process(new cmd::StopAll);
    EXPECT_TRUE(eventually([&] { return !of_type<cmd::StopAll>(emitted.messages()).empty(); }));
    return emitted.messages();
}

// The factory refuses the parameters with a std::runtime_error of exactly this text.
inline void expect_refused(fa::factory_function factory, std::string const& info, std::string const& text) {
    try {
        make_module(factory, info);
        ADD_FAILURE() << "no error for " << info;
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// The permission bits a file created with mode gets under the process's umask.
inline unsigned created_mode(unsigned mode) {
    mode_t const mask = ::umask(0);
    ::umask(mask);
    return mode & ~static_cast<unsigned>(mask);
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

namespace tessaline_test {

// A writer registered as module "writer" of an active job whose configuration is cached
// in the scratch folder, and reached over HTTP as the graph monitor reaches it.
class ModuleOverHttp {
public:
    ModuleOverHttp(ScratchDir const& dir, std::string const& klass, boost::shared_ptr<tl::Filter> filter)
        : _cached(dir.path / "cached.info"),
          _job("cached_config " + _cached.string() + "\nstream { main { writer { class " + klass + " } } }"),
          _filter(std::move(filter)),
          _probe([this](boost::shared_ptr<utility::http::Server> const& s) { _filter->on_http(s); }) {
        _job.module("writer", klass);
        _filter->set_name("writer");
    }

    // The status line and the body of the answer.
    std::pair<std::string, std::string> request(std::string const& method, std::string const& target) {
        std::string const answer = _probe.request(method, target);
        auto const body = answer.find("\r\n\r\n");
        return {answer.substr(0, answer.find("\r\n")), body == std::string::npos ? "" : answer.substr(body + 4)};
    }

    // A key of the module in the saved configuration; empty when nothing was saved.
    std::string saved(std::string const& key) const {
        if (!fs::exists(_cached))
            return "";
        boost::property_tree::ptree back;
        boost::property_tree::read_info(_cached.string(), back);
        return back.get<std::string>("stream.main.writer." + key, "");
    }

    // Requests that must leave the root alone: unsafe or unusable values, other methods
    // and paths.
    void expect_refusals(std::string const& root) {
        struct Case {
            std::string method, target, status;
        };
        write_text(_cached.parent_path() / "plain", "a file");
        std::string const below_a_file = (_cached.parent_path() / "plain/www").string();
        for (auto const& c : std::vector<Case>{
                 {"GET", "/module/writer/docroot?set=" + below_a_file, "HTTP/1.1 400 Bad Request"},
                 {"GET", "/module/writer/docroot?set=relative/dir", "HTTP/1.1 400 Bad Request"},
                 {"GET", "/module/writer/docroot?set=/srv/../etc", "HTTP/1.1 400 Bad Request"},
                 {"GET", "/module/writer/docroot?set=/srv//x", "HTTP/1.1 400 Bad Request"},
                 {"GET", "/module/writer/docroot?set=", "HTTP/1.1 400 Bad Request"},
                 {"POST", "/module/writer/docroot?set=/srv", "HTTP/1.1 404 Not found"},
                 {"HEAD", "/module/writer/docroot", "HTTP/1.1 404 Not found"},
                 {"GET", "/module/writer/docroot/more?set=/srv", "HTTP/1.1 404 Not found"},
                 {"GET", "/module/writer/other", "HTTP/1.1 404 Not found"},
             })
            EXPECT_EQ(request(c.method, c.target).first, c.status) << c.method << " " << c.target;
        // The reason goes with the refusal.
        EXPECT_NE(request("GET", "/module/writer/docroot?set=" + below_a_file).second.find("Not a directory"),
                  std::string::npos);
        EXPECT_EQ(request("GET", "/module/writer/docroot"), std::make_pair(std::string("HTTP/1.1 200 OK"), root));
        EXPECT_FALSE(fs::exists(_cached));
    }

private:
    fs::path _cached;
    ActiveJob _job;
    boost::shared_ptr<tl::Filter> _filter;
    HttpProbe _probe;
};

}  // namespace tessaline_test
