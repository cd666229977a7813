// VTTWriter: writes one subtitle stream live as WebVTT, with empty heartbeat cues while none come.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/missingstreams.hpp"
#include "tessaline/muxoutput.hpp"
#include "tessaline/namedpipe.hpp"
#include "tessaline/outputio.hpp"
#include "tessaline/writewatch.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// Writes one subtitle stream live as WebVTT to a file, an FFmpeg URL or a named pipe,
// flushing every cue. While no cue comes, an empty 1 ms cue per heartbeat period keeps
// the output's time moving with the job's media time. Everything, the heartbeat
// included, runs on the filter's own thread, so a slow reader of a pipe loses nothing
// and never holds up the event loop. A destination that takes no bytes for the stall
// time fails alone: the output is dropped, the cues that come meanwhile are discarded
// and counted, and a stall time later it is opened again. A stream name that no
// description or packet bears is told at most once a second while packets of other
// streams come, and fails the job at its end.
class VTTWriter : public Filter,
                  public Handler<command::StartAll>,
                  public Handler<command::StreamInfo>,
                  public Handler<command::SubtitleStreamInfo>,
                  public Handler<command::MediaPacket> {
public:
    // A period below 1 ms is refused (std::invalid_argument).
    VTTWriter(std::string const& uri, std::string const& stream, int heartbeat_period_ms);

    // The first value stored for a key wins; options stored after opening do nothing.
    void set_option(std::string const& key, std::string const& value) { _options.emplace(key, value); }
    void set_stall_timeout(int ms) { _watch.set_stall_ms(ms); }
    // Opens the output unless it is open. A pipe opens only when it has a reader.
    void init_context();

    using Filter::handler;
    void handler(command::StartAll const* s) override;
    // The streams there are, for the line that tells a missing one.
    void handler(command::StreamInfo const* s) override { found(*s); }
    void handler(command::SubtitleStreamInfo const* s) override;
    void handler(command::MediaPacket const* p) override;
    // Reports a stream that never came; cues discarded for a stalled destination fail the
    // job.
    void handler(command::StopAll const* m) override;

protected:
    bool stalled() const override { return _watch.stalled(); }

private:
    // True once the stream is found; until then a packet of another stream is told.
    bool found(command::StreamInfo const& s);
    void heartbeat();
    void arm_heartbeat(int msec);
    // True when the output is open, opened again once a stall's pause is over.
    bool writable();
    void write(AVRational from);
    void stall();

    std::string _uri;
    std::string _stream;
    // The media time, in microseconds, of the next empty cue; empty until it starts.
    std::optional<int64_t> _start_ts;
    mux::Options _options;
    int _heartbeat_period;
    WriteWatch _watch;
    // The format context goes first: its I/O is flushed and closed after it.
    std::unique_ptr<mux::OutputIO> _io;
    mux::OutputPtr _ofmt;
    ffmpeg::PacketPtr _pkt;
    ffmpeg::PacketPtr _empty_pkt;
    utility::TimerGuard guard;
    // Counts heartbeat arms; only the heartbeat of the latest one runs.
    unsigned _armed = 0;
    std::unique_ptr<util::NamedPipe> _pipe;
    // After a stall: when the output is opened again; the cues discarded since, and
    // before.
    std::optional<std::chrono::steady_clock::time_point> _stalled_until;
    uint64_t _discarded = 0;
    uint64_t _discarded_before = 0;
    bool _recovering = false;
    bool _found = false;
    bool _end_reported = false;
    details::MissingStreams _missing;
};

}  // namespace zq::korvalis::tessaline
