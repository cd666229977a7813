#pragma once

// Helpers of the timestamp filter tests: SCTE-35 sections, data and subtitle streams,
// and readers of what a filter emitted.

#include <cstdint>
#include <string>
#include <vector>

#include "filter_harness.hpp"
#include "scte/splice_info_section.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/flowassembler.hpp"

namespace tessaline_test {

using StreamPtr = boost::intrusive_ptr<cmd::StreamInfo const>;
using cmd::MediaPktPtr;
using Bytes = std::vector<uint8_t>;

inline constexpr cmd::ts_type wrap33 = cmd::ts_type{1} << 33;

// A splice_insert of event 7 at pts: a break start of the given length (90 kHz, none
// when 0), or its return; immediate ones name no time.
inline Bytes splice_break(uint64_t pts, uint64_t duration, bool out = true, bool immediate = false,
                          bool program = true) {
    scte_35::SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_splice_command_type(scte_35::SPLICE_INSERT);
    auto& cmd = s.splice_insert();
    cmd.set_splice_event_id(7);
    cmd.set_out_of_network_indicator(out);
    cmd.set_program_splice_flag(program);
    cmd.set_splice_immediate_flag(immediate);
    cmd.set_duration_flag(duration != 0);
    if (!immediate) {
        cmd.splice_time().set_time_specified_flag(true);
        cmd.splice_time().set_pts(pts);
    }
    s.set_break_duration(duration);
    s.encode();
    return s.data();
}

// A splice_insert (out of network, event 7) with its splice time, or a time_signal.
inline Bytes splice_insert(uint64_t pts, bool immediate = false, bool program = true) {
    return splice_break(pts, 0, true, immediate, program);
}

inline Bytes time_signal(uint64_t pts) {
    scte_35::SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_splice_command_type(scte_35::TIME_SIGNAL);
    s.time_signal().splice_time().set_time_specified_flag(true);
    s.time_signal().splice_time().set_pts(pts);
    s.encode();
    return s.data();
}

inline Bytes splice_null() {
    scte_35::SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_splice_command_type(scte_35::SPLICE_NULL);
    s.encode();
    return s.data();
}

inline Bytes bytes_of(std::pair<char const*, size_t> d) {
    auto const* p = reinterpret_cast<uint8_t const*>(d.first);
    return Bytes(p, p + d.second);
}

// The section a packet or cue carries; fails the test when it does not decode.
inline scte_35::SpliceInfoSection section_in(std::pair<char const*, size_t> d) {
    Bytes const b = bytes_of(d);
    scte_35::SpliceInfoSection s(b.data(), b.size());
    auto const error = s.decode();
    EXPECT_FALSE(error) << *error;
    return s;
}

inline scte_35::SpliceInfoSection section_in(Bytes const& b) {
    return section_in({reinterpret_cast<char const*>(b.data()), b.size()});
}

inline uint64_t splice_pts(scte_35::SpliceInfoSection const& s) {
    return s.splice_command_type() == scte_35::TIME_SIGNAL ? s.time_signal().splice_time().pts_time()
                                                           : s.splice_insert().splice_time().pts_time();
}

inline StreamPtr make_scte_stream(boost::intrusive_ptr<cmd::Channel const> c, std::string const& name = "scte",
                                  cmd::timebase_type tb = {1, 90000}) {
    return new cmd::DataStreamInfoImpl(std::move(c), name, "scte_35", 0, tb, "", {}, nullptr);
}

inline StreamPtr make_data_stream(boost::intrusive_ptr<cmd::Channel const> c, std::string const& name = "id3",
                                  cmd::timebase_type tb = {1, 90000}) {
    return new cmd::DataStreamInfoImpl(std::move(c), name, "timed_id3", 0, tb, "", {}, nullptr);
}

inline StreamPtr make_subtitle(boost::intrusive_ptr<cmd::Channel const> c, std::string const& name = "sub",
                               cmd::timebase_type tb = {1, 90000}) {
    return new cmd::SubtitleStreamInfoImpl(std::move(c), name, "dvb_subtitle", 0, tb, 720, 576, "", "", {}, nullptr);
}

inline StreamPtr make_audio_tb(boost::intrusive_ptr<cmd::Channel const> c, std::string const& name,
                               cmd::timebase_type tb) {
    return new cmd::AudioStreamInfoImpl(std::move(c), name, "aac", 16000, tb, "", 48000, cmd::AudioLayout("stereo"),
                                        AV_SAMPLE_FMT_FLTP, {}, nullptr);
}

inline boost::intrusive_ptr<cmd::MediaPacketImpl> data_packet(StreamPtr s, Bytes const& bytes, cmd::ts_type dts) {
    auto p = make_packet(std::move(s), dts, bytes.size());
    std::copy(bytes.begin(), bytes.end(), p->data_storage());
    return p;
}

// A cue of any stream that carries the given bytes, as a cue source would make it.
inline boost::intrusive_ptr<cmd::Scte35Cue> scte_cue(StreamPtr s, cmd::ts_type time, Bytes const& bytes,
                                                     bool out = true) {
    boost::intrusive_ptr<cmd::Scte35Cue> c(
        new cmd::Scte35Cue(std::move(s), time, 0, bytes.size(), out, false, false, {}));
    std::copy(bytes.begin(), bytes.end(), c->data_storage());
    return c;
}

inline std::vector<MediaPktPtr> packets(Emitted& e) {
    return of_type<cmd::MediaPacket>(e.messages());
}

// The dts of every emitted packet of the named stream, in order.
inline std::vector<cmd::ts_type> dts_of(Emitted& e, std::string const& stream) {
    std::vector<cmd::ts_type> out;
    for (auto const& p : packets(e))
        if (p->stream() && p->stream()->name() == stream)
            out.push_back(p->dts());
    return out;
}

// Steps from first, count of them.
inline std::vector<cmd::ts_type> steps(cmd::ts_type first, cmd::ts_type step, int count) {
    std::vector<cmd::ts_type> out;
    for (int i = 0; i < count; ++i)
        out.push_back(first + step * i);
    return out;
}

inline std::vector<cmd::ts_type> joined(std::vector<cmd::ts_type> a, std::vector<cmd::ts_type> const& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Waits until the filter has handled everything fed before: a fresh channel
// description, which the filter passes on, is fed last and must come out.
inline bool drained(tl::FilterBase& filter, Emitted& emitted) {
    MessagePtr const marker = make_channel("marker");
    filter.process(marker);
    return eventually([&] {
        for (auto const& m : emitted.messages())
            if (m == marker)
                return true;
        return false;
    });
}

template <class F>
bool drained(FilterHarness<F>& h) {
    return drained(*h.filter, h.emitted);
}

// Feeds packets of the stream with these dts and waits until the filter handled them.
template <class F>
void feed_dts(FilterHarness<F>& h, StreamPtr const& s, std::vector<cmd::ts_type> const& dts) {
    for (auto d : dts)
        h.feed(make_packet(s, d));
    ASSERT_TRUE(drained(h));
}

// A run of packets of one stream: first, first + step, ...
struct Track {
    StreamPtr stream;
    cmd::ts_type first;
    cmd::ts_type step;
    int count;
};

// Feeds the tracks merged by time, the earlier track first at equal times, and waits
// until the filter handled them.
template <class F>
void feed_tracks(FilterHarness<F>& h, std::vector<Track> tracks) {
    for (;;) {
        Track* next = nullptr;
        for (auto& t : tracks)
            if (t.count > 0 &&
                (!next || tl::get_ts(t.first, t.stream->tb()) < tl::get_ts(next->first, next->stream->tb())))
                next = &t;
        if (!next)
            break;
        h.feed(make_packet(next->stream, next->first));
        next->first += next->step;
        --next->count;
    }
    ASSERT_TRUE(drained(h));
}

// A video stream at 25 packets a second and an audio stream at 50, both in 90 kHz, fed
// for ten seconds in time order: video up to 896400, audio up to 898200.
struct TenSeconds {
    template <class F>
    TenSeconds(FilterHarness<F>& h, boost::intrusive_ptr<cmd::Channel const> const& c)
        : video(make_video(c)), audio(make_audio_tb(c, "audio", {1, 90000})) {
        feed_tracks(h, {{video, 0, 3600, 250}, {audio, 0, 1800, 500}});
    }

    StreamPtr video;
    StreamPtr audio;
};

inline void expect_logged(LogCapture& log, std::initializer_list<char const*> lines) {
    for (char const* line : lines)
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
}

inline zq::korvalis::tessaline::flowassembler::FactoryContext context_of(boost::property_tree::ptree const& params) {
    zq::korvalis::tessaline::flowassembler::FactoryContext ctx;
    ctx.params = &params;
    return ctx;
}

}  // namespace tessaline_test
