// Renders an analyser's statistics as the monitor's "dumpInfo" JSON and "shortInfo" text.
#include "tessaline/analyzerreport.hpp"

#include <algorithm>
#include <sstream>

#include <boost/format.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace zq::korvalis::tessaline {

using boost::property_tree::ptree;
using details::ptime;

namespace {

// Turns the collected statistics into two texts: a JSON tree and a table with one line per stream.
// For JSON, small helpers each build a part of a property tree, which are joined per stream, then
// per channel, then under one root; members appear in the order they are put in. The table walks
// all streams twice, first to find the column widths and then to print. Nothing here takes a lock,
// so the caller must keep the statistics from changing meanwhile.
double uptime_seconds(boost::posix_time::time_duration d) {
    return static_cast<double>(d.total_microseconds() / 1000) / 1000.0;
}

// Whole milliseconds since the stream's last packet, in seconds.
double freeze_seconds(ptime last, ptime now) {
    return static_cast<double>((now - last).total_microseconds() / 1000) / 1000.0;
}

// libavutil returns null for a format it does not know, and building a string from null is
// undefined. The exception ends the whole report instead.
std::string format_name(char const* name) {
    if (!name)
        throw boost::property_tree::ptree_bad_data("conversion of data to type \"std::string\" failed", 0);
    return name;
}

template <class F>
ptree window_tree(details::Stats const& s, F value) {
    ptree t;
    // A ptree path is normally split at dots; the null separator keeps the interval as one single
    // key.
    for (auto const& w : s.windows)
        t.put_child(ptree::path_type(w.get_interval(), '\0'), value(w));
    return t;
}

template <class T>
ptree value_tree(T const& v) {
    ptree t;
    // The value is written through its stream operator, so a time base appears as text such as
    // 1/90000.
    t.put_value(v);
    return t;
}

char const* status_text(int status) {
    return status == 2 ? "freezed" : status == 1 ? "running" : "stopped";
}

void put_common(ptree& t, details::Stats const& s, ptime now, bool show_freeze) {
    t.put("name", s.name());
    // Without show_freeze any status but 0 reads as running, so a subtitle or data stream marked
    // frozen still shows as running.
    t.put("status", show_freeze ? status_text(s.status) : (s.status ? "running" : "stopped"));
    if (show_freeze && s.status == 2)
        t.put("freezeTime", freeze_seconds(s.lastPkt, now));
    t.put("uptime", uptime_seconds(s.uptime));
}

template <class Info>
void put_stream_head(ptree& t, Info const& info, details::Stats const& s) {
    t.put("codec", info.codec());
    // The bitrate line is not even compiled for subtitle and data descriptions, so those types
    // need not offer bitrate().
    if constexpr (!std::is_same_v<Info, command::SubtitleStreamInfo> && !std::is_same_v<Info, command::DataStreamInfo>)
        t.put("streamBitrate", static_cast<uint32_t>(info.bitrate() * 8u));
    t.put_child("timebase", value_tree(info.tb()));
    t.put("lastPts", s.lastPts);
    t.put("lastDts", s.lastDts);
}

ptree window_bitrates(details::Stats const& s) {
    return window_tree(s, [](details::Window const& w) { return value_tree(w.get_average_bitrate()); });
}

ptree window_counts(details::Stats const& s, bool freezes) {
    return window_tree(
        s, [freezes](details::Window const& w) { return value_tree(freezes ? w.nb_freezes() : w.nb_dts_jumps()); });
}

// The window objects of a running video or audio stream; audio has its levels after the
// bitrate.
void put_windows(ptree& t, details::Stats const& s, bool volume) {
    // A stopped stream shows no window figures, since its windows are no longer aged and would
    // give old values.
    if (!s.status)
        return;
    t.put_child("bitrate", window_bitrates(s));
    if (volume)
        t.put_child("volume", window_tree(s, [](details::Window const& w) {
                        ptree levels;
                        // Children with empty keys are written as a JSON array, one number per
                        // channel. With no levels the tree is empty and comes out as an empty
                        // string.
                        for (int v : w.get_average_volume())
                            levels.push_back({"", value_tree(v)});
                        return levels;
                    }));
    t.put_child("freezes", window_counts(s, true));
    t.put_child("dtsJumps", window_counts(s, false));
}

ptree size_tree(long width, long height) {
    ptree t;
    t.put("width", width);
    t.put("height", height);
    return t;
}

// The overloads are chosen by the type of statistics, which lets put_streams serve every list with
// the same call.
ptree stream_tree(details::VideoStreamStats const& s, ptime now) {
    ptree t;
    put_common(t, s, now, true);
    t.put_child("size", size_tree(s.st->width(), s.st->height()));
    t.put_child("SAR", value_tree(s.st->aspect()));
    t.put("pixelFormat", format_name(av_get_pix_fmt_name(s.st->pix_fmt())));
    put_stream_head(t, *s.st, s);
    t.put_child("fps", value_tree(s.st->fps()));
    put_windows(t, s, false);
    return t;
}

ptree stream_tree(details::AudioStreamStats const& s, ptime now) {
    ptree t;
    put_common(t, s, now, true);
    t.put("sampleFormat", format_name(av_get_sample_fmt_name(s.st->sample_fmt())));
    put_stream_head(t, *s.st, s);
    t.put("sampleRate", s.st->freq());
    t.put("channelsCount", s.st->layout().nchannels());
    put_windows(t, s, true);
    return t;
}

ptree stream_tree(details::SubtitleStreamStats const& s, ptime now) {
    ptree t;
    put_common(t, s, now, false);
    t.put_child("canvas", size_tree(s.st->width(), s.st->height()));
    put_stream_head(t, *s.st, s);
    // Only the bitrate is shown, because freezes and dts jumps are not counted for subtitle and
    // data streams.
    if (s.status)
        t.put_child("bitrate", window_bitrates(s));
    return t;
}

ptree stream_tree(details::DataStreamStats const& s, ptime now) {
    ptree t;
    put_common(t, s, now, false);
    put_stream_head(t, *s.st, s);
    if (s.status)
        t.put_child("bitrate", window_bitrates(s));
    return t;
}

template <class List>
void put_streams(ptree& channel, char const* key, List const& list, ptime now) {
    // An empty list leaves its key out altogether, so readers of the JSON must not rely on all
    // four being present.
    if (list.empty())
        return;
    ptree arr;
    for (auto const& s : list)
        arr.push_back({"", stream_tree(*s, now)});
    channel.put_child(key, arr);
}

template <class List>
bool any_frozen(List const& list) {
    for (auto const& s : list)
        if (s->status == 2)
            return true;
    return false;
}

int decimal_digits(int64_t x) {
    // Negating as unsigned also works for the lowest int64_t, which has no positive counterpart.
    // The sign is not counted: -450 gives 3, and 0 gives 1.
    uint64_t m = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
    int n = 1;
    while (m >= 10) {
        m /= 10;
        ++n;
    }
    return n;
}

// Hands f each stream with its time base. Both passes of text() use it, so they see the same
// streams in the same order.
template <class F>
void for_each_stream(std::vector<details::ChannelStats> const& channels, F f) {
    for (auto const& c : channels) {
        for (auto const& s : c.videostreams)
            f(*s, s->st->tb());
        for (auto const& s : c.audiostreams)
            f(*s, s->st->tb());
        for (auto const& s : c.subtitlestreams)
            f(*s, s->st->tb());
        for (auto const& s : c.datastreams)
            f(*s, s->st->tb());
    }
}

double in_seconds(int64_t ts, command::timebase_type tb) {
    // The multiplication is done in double, so large timestamps do not overflow and fractions
    // survive: 900000 at 1/90000 gives 10.0.
    return tb.denominator() ? static_cast<double>(ts) * tb.numerator() / tb.denominator() : 0.0;
}

}  // namespace

AnalyzerReport::AnalyzerReport(details::Stats const& reader, std::vector<details::ChannelStats> const& channels)
    : _reader(reader), _channels(channels) {}

std::string AnalyzerReport::json(ptime now) const {
    ptree root;
    // The reader's block is missing while its status is 0, as when no raw data has come in.
    if (_reader.status != 0) {
        ptree bin;
        bin.put("status", _reader.status == 2 ? "freezed" : "running");
        if (_reader.status == 2)
            bin.put("freezeTime", freeze_seconds(_reader.lastPkt, now));
        bin.put("uptime", uptime_seconds(_reader.uptime));
        bin.put_child("bitrate", window_bitrates(_reader));
        root.put_child("bindata", bin);
    }
    ptree channels;
    for (auto const& c : _channels) {
        ptree ch;
        ch.put("name", c.name);
        // One frozen video or audio stream makes the whole channel read as frozen; subtitle and
        // data streams do not count. A stopped channel reads as stopped whatever its streams say.
        ch.put("status", c.status == 0                                              ? "stopped"
                         : any_frozen(c.videostreams) || any_frozen(c.audiostreams) ? "freezed"
                                                                                    : "running");
        ch.put("uptime", uptime_seconds(c.uptime));
        put_streams(ch, "videostreams", c.videostreams, now);
        put_streams(ch, "audiostreams", c.audiostreams, now);
        put_streams(ch, "subtitlestreams", c.subtitlestreams, now);
        put_streams(ch, "datastreams", c.datastreams, now);
        // The qualities come from the first bundle, so before one has been counted there is
        // nothing to list.
        if (c._hlsbundles) {
            ptree q;
            for (auto const& [quality, names] : c._qualities) {
                ptree entry;
                entry.put("video", names.first);
                entry.put("audio", names.second);
                q.put_child(quality, entry);
            }
            ch.put_child("qualities", q);
            ch.put("hlsbundles", c._hlsbundles);
        }
        if (c._gopslices)
            ch.put("gopslices", c._gopslices);
        channels.push_back({"", ch});
    }
    // With no channels this is an empty tree, which is written as an empty string rather than an
    // empty array.
    root.put_child("channels", channels);
    std::ostringstream os;
    boost::property_tree::write_json(os, root, true);
    return os.str();
}

// With no streams both passes do nothing and the result is empty.
std::string AnalyzerReport::text() const {
    size_t name_w = 0;
    int tb_w = 0, ts_w = 1, sec_w = 0;
    for_each_stream(_channels, [&](details::Stats const& s, command::timebase_type tb) {
        name_w = std::max(name_w, s.name().size());
        // The extra 1 is the slash: 1/90000 takes 1 + 5 + 1 = 7 characters.
        tb_w = std::max(tb_w, decimal_digits(tb.numerator()) + decimal_digits(tb.denominator()) + 1);
        ts_w = std::max(ts_w, decimal_digits(s.lastPts));
        // The extra 4 are the point and three decimals: 10.000 takes 2 + 4 = 6 characters. The
        // widths come from pts alone; they are minimums, so a longer dts is printed in full and
        // only shifts the rest of its line.
        sec_w = std::max(sec_w, decimal_digits(static_cast<int>(in_seconds(s.lastPts, tb))) + 4);
    });
    // A format that builds a format: each doubled percent sign becomes a single one, and the
    // numbered places take the widths. With name 5, tb 7, pts 6 and seconds 6, the line begins
    // "%|5|: tb %|7|, pts: %|6| [%|6.3f|]".
    auto const fmt = (boost::format("%%|%1%|: tb %%|%2%|, pts: %%|%3%| [%%|%4%.3f|], dts: %%|%3%| [%%|%4%.3f|]\n") %
                      name_w % tb_w % ts_w % sec_w)
                         .str();
    std::string out;
    for_each_stream(_channels, [&](details::Stats const& s, command::timebase_type tb) {
        // The fraction is joined into one string first, so that the column width pads it as a
        // whole.
        std::ostringstream tbtext;
        tbtext << tb.numerator() << '/' << tb.denominator();
        out += (boost::format(fmt) % s.name() % tbtext.str() % s.lastPts % in_seconds(s.lastPts, tb) % s.lastDts %
                in_seconds(s.lastDts, tb))
                   .str();
    });
    return out;
}

}  // namespace zq::korvalis::tessaline
