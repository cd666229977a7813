// The SCTE-35 handling the timestamp filters share: reading, moving and re-packing a section's splice time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "scte/splice_info_section.hpp"
#include "tessaline/command/mediapacket.hpp"
#include "tessaline/ffmpeg.hpp"
#include "utility/logger.hpp"

// The SCTE-35 handling the timestamp filters share: reading the section a packet or cue
// carries, moving its splice time and carrying the result in a packet of its own.
namespace zq::korvalis::tessaline::scte35 {

// True for a data stream whose codec is exactly "scte_35".
bool is_scte35_stream(command::StreamInfo const* si);

// A section read from outside bytes, or the reason it could not be read. A decoder that
// throws on a malformed descriptor counts as a failed read, so no cue ends the process.
struct ReadSection {
    scte_35::SpliceInfoSection section;
    std::optional<std::string> error;
};
ReadSection read_section(std::pair<char const*, size_t> bytes);

// True for splice_insert and time_signal, the commands that carry a splice time.
bool carries_splice_time(scte_35::SpliceInfoSection const& s);
// The splice time of such a section, in 90 kHz ticks.
uint64_t splice_time(scte_35::SpliceInfoSection const& s);
// Adds delta (90 kHz ticks) to the splice time of a splice_insert or time_signal and
// re-encodes the section; other commands stay as they are. Throws when encoding fails.
void shift_splice_time(scte_35::SpliceInfoSection& s, int64_t delta);

// The section a packet carries with its splice time moved by delta (90 kHz ticks). When it
// cannot be read or re-encoded a WARNING goes to the category, decode_text followed by
// the decoder's complaint or "SCTE-35 encoding error: " by the encoder's, and there is none.
std::optional<scte_35::SpliceInfoSection> moved_section(command::MediaPacket const& pkt, int64_t delta,
                                                        utility::logger::category const& cat, char const* decode_text);

// A new packet of the stream holding the section's bytes.
boost::intrusive_ptr<command::MediaPacket const> section_packet(boost::intrusive_ptr<command::StreamInfo const> stream,
                                                                scte_35::SpliceInfoSection const& s,
                                                                command::ts_type dts, bool keyframe,
                                                                command::ts_offset_type pts_offset = 0);

// A new "scte_35" data stream description on the channel, at 90 kHz, whose FFmpeg
// parameters are a copy of params (when given) with the SCTE-35 codec, else those of a
// bare SCTE-35 data stream.
boost::intrusive_ptr<command::StreamInfo const> new_stream(boost::intrusive_ptr<command::Channel const> channel,
                                                           std::string const& name,
                                                           AVCodecParameters const* params = nullptr);

}  // namespace zq::korvalis::tessaline::scte35
