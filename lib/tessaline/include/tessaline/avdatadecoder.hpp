// AVDataDecoder: turns the SCTE-35 sections of a data stream into cues on 90 kHz, unwrapped, and logs them.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "scte/splice_info_section.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Turns the SCTE-35 sections of one data stream into cues: every splice_insert and
// time_signal becomes a command::Scte35Cue on the filter's own data stream (90 kHz),
// carrying the section's bytes unchanged. Splice times are unwrapped across the 33-bit
// clock; splice_inserts move by a delay per programme. Every decoded section is also
// appended, time-stamped and in base64, to a log file. Nothing else passes.
class AVDataDecoder : public Filter, public Handler<command::MediaPacket>, public Handler<command::DataStreamInfo> {
public:
    // Milliseconds added to a programme's cue-in and cue-out splice_inserts.
    struct Delay {
        int32_t _in_delay = 0;
        int32_t _out_delay = 0;
    };
    using Delays = std::map<int32_t, Delay>;

    // An empty log path: no log file. handle_overflow takes splice_inserts at their
    // splice time (unwrapped) rather than at their packet's dts.
    AVDataDecoder(std::string const& log_path, Delays delays, bool handle_overflow);
    ~AVDataDecoder() override;

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::DataStreamInfo* si) override;

protected:
    bool wants(const MessageBase& m) const override;

private:
    // One kind of splice time made monotonic across wraps of the 33-bit clock.
    class Unwrap {
    public:
        Unwrap(int level, char const* text) : _level(level), _text(text) {}
        uint64_t operator()(uint64_t t);

    private:
        int _level;
        char const* _text;
        uint64_t _offset = 0;
        std::optional<uint64_t> _last;  // the previous time, unwrapped
    };

    void open_log(std::string const& path);
    void write_log(std::string const& base64);
    void splice_insert(const command::MediaPacket* pkt, scte_35::SpliceInfoSection const& s, std::string const& base64);
    void time_signal(const command::MediaPacket* pkt, scte_35::SpliceInfoSection const& s, std::string const& base64);
    void emit_cue(const command::MediaPacket* pkt, uint64_t time, uint64_t duration, bool out);
    // The packet's dts in 90 kHz; nothing without one.
    std::optional<uint64_t> dts_90k(const command::MediaPacket* pkt) const;
    // A packet of a data stream other than the one decoded: said once for its stream,
    // and counted; the counts are told when the stream decoded changes, and at the end.
    void not_decoded(const command::MediaPacket* pkt);
    void tell_not_decoded();

    boost::intrusive_ptr<const command::DataStreamInfo> _in_stream;
    boost::intrusive_ptr<const command::DataStreamInfo> _out_stream;
    std::ofstream _out;
    Unwrap _unwrap_si;
    Unwrap _unwrap_ts;
    Delays const _delays;
    bool const _handle_overflow;
    std::map<std::string, uint64_t> _not_decoded;
};

}  // namespace zq::korvalis::tessaline
