// VTTWriter: writes one subtitle stream live as WebVTT, with empty heartbeat cues while none come.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tessaline/command/mediapacket.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/missingstreams.hpp"
#include "tessaline/muxoutput.hpp"
#include "tessaline/namedpipe.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// Writes one subtitle stream live as WebVTT to a file, an FFmpeg URL or a named pipe,
// flushing every cue. While no cue comes, an empty 1 ms cue per heartbeat period keeps
// the output's time moving with the job's media time. Everything, the heartbeat
// included, runs on the filter's own thread, so a pipe is written with blocking writes
// that lose nothing to a slow reader and never hold up the event loop. A stream name
// that no description or packet bears is told at most once a second while packets of
// other streams come, and fails the job at its end.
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
    // Opens the output unless it is open. A pipe opens only when it has a reader.
    void init_context();

    using Filter::handler;
    void handler(command::StartAll const* s) override;
    // The streams there are, for the line that tells a missing one.
    void handler(command::StreamInfo const* s) override { found(*s); }
    void handler(command::SubtitleStreamInfo const* s) override;
    void handler(command::MediaPacket const* p) override;
    void handler(command::StopAll const* s) override;

private:
    // True once the stream is found; until then a packet of another stream is told.
    bool found(command::StreamInfo const& s);
    void heartbeat();
    void arm_heartbeat(int msec);
    void write(AVRational from);

    std::string _uri;
    std::string _stream;
    // The media time, in microseconds, of the next empty cue; empty until it starts.
    std::optional<int64_t> _start_ts;
    mux::Options _options;
    int _heartbeat_period;
    mux::OutputPtr _ofmt;
    ffmpeg::PacketPtr _pkt;
    ffmpeg::PacketPtr _empty_pkt;
    utility::TimerGuard guard;
    // Counts heartbeat arms; only the heartbeat of the latest one runs.
    unsigned _armed = 0;
    std::unique_ptr<util::NamedPipe> _pipe;
    bool _found = false;
    bool _end_reported = false;
    details::MissingStreams _missing;
};

}  // namespace zq::korvalis::tessaline
