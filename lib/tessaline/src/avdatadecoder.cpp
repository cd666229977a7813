// AVDataDecoder: turns the SCTE-35 sections of a data stream into cues on 90 kHz, unwrapped, and logs them.
#include "tessaline/avdatadecoder.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <boost/io/quoted.hpp>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

#include "tessaline/scte35section.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// A stream description opens the work: it is kept as the input and announced again under this
// module's name with a 1/90000 time base. Each later packet of that stream is parsed as a section,
// written to the optional log file and handed to the branch for its command; other commands are
// only logged. Both branches work out a start time, a duration and an out flag, then meet in
// emit_cue, which sends the cue on. Packets of other streams are just counted. The unwrappers keep
// state between packets, so cue times depend on the order of arrival.
utility::logger::category log_avdatadecoder("avddecoder");

using utility::logger::DEBUG;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

constexpr uint64_t wrap = uint64_t{1} << 33;
// A step of more than 2^32 ticks, about 13 hours, is read as a wrap of the 33-bit clock; a smaller
// one is a real move in time.
constexpr uint64_t half_wrap = uint64_t{1} << 32;
constexpr uint64_t ticks_per_ms = 90;
// A time_signal without a segmentation duration lasts a minute.
constexpr uint64_t default_duration = 60 * 90000;

double seconds(uint64_t ticks) {
    return static_cast<double>(ticks) / 90000;
}

// A splice time moved by the section's pts_adjustment, on the 33-bit clock.
uint64_t adjusted(scte_35::SpliceInfoSection const& s, uint64_t pts_time) {
    // The mask brings the sum back into 33 bits: 8589934000 + 1000 gives 408.
    return (pts_time + s.pts_adjustment()) & (wrap - 1);
}

}  // namespace

// Adds the wraps seen so far to a 33-bit time. After 8589934000, a time of 500 lies more than half
// a wrap back, so the offset grows by 2^33 and the result is 8589935092. If 8589934100 then comes
// late, the offset puts it over half a wrap ahead, and one wrap is taken off that value alone; the
// offset stays for the times that follow. The late case needs an offset of at least one wrap, or
// the subtraction would go below zero.
uint64_t AVDataDecoder::Unwrap::operator()(uint64_t t) {
    uint64_t value = t + _offset;
    if (_last && value + half_wrap < *_last) {
        utility::logger::log(log_avdatadecoder, _level, _text, *_last, ", new ts = ", t);
        _offset += wrap;
        value += wrap;
    } else if (_last && value > *_last + half_wrap && _offset >= wrap) {
        // A late time from before the last wrap.
        value -= wrap;
    }
    // A late value becomes the reference too; the next time after the wrap is still within half a
    // wrap of it.
    _last = value;
    return value;
}

// Each unwrapper has its own offset and last time, so the times of splice_insert and time_signal
// do not shift each other.
AVDataDecoder::AVDataDecoder(std::string const& log_path, Delays delays, bool handle_overflow)
    : _unwrap_si(INFO, "SCTE 35 pts overflow, previous ts = "),
      _unwrap_ts(WARNING, "Scte35 pts overflow, previous ts = "),
      _delays(std::move(delays)),
      _handle_overflow(handle_overflow) {
    if (!log_path.empty())
        open_log(log_path);
}

AVDataDecoder::~AVDataDecoder() {
    tell_not_decoded();
}

// The sound and pictures of a source come here too: dropped on the sender's thread, they
// cost no wake-up, and they are no data packets to tell of.
bool AVDataDecoder::wants(const MessageBase& m) const {
    return !is_packet_of_other_kind<command::DataStreamInfo>(m);
}

void AVDataDecoder::open_log(std::string const& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // On an error file_size returns the largest value, which passes the first test, so ec has to
    // decide: a missing file is not backed up. A file with content is moved aside because the open
    // below truncates.
    if (fs::file_size(path, ec) > 0 && !ec) {
        std::string const backup = path + "_" + std::to_string(std::time(nullptr));
        if (std::rename(path.c_str(), backup.c_str()) == 0)
            utility::logger::log(log_avdatadecoder, WARNING, "Created backup data file: ", backup);
        else
            utility::logger::log(log_avdatadecoder, WARNING, "Error renaming data file: ", std::strerror(errno));
    }
    // A bare file name is written to the working directory.
    fs::path const dir = fs::path(path).parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec)) {
        utility::logger::log(log_avdatadecoder, INFO, "Creating SCTE-35 log directory ",
                             boost::io::quoted(dir.string()));
        fs::create_directories(dir, ec);
        if (ec) {
            utility::logger::log(log_avdatadecoder, WARNING, "Error creating directory ",
                                 boost::io::quoted(dir.string()), ", ", ec.message());
            // The log stays closed and write_log then does nothing; decoding goes on without it.
            return;
        }
    }
    _out.open(path, std::ios::out | std::ios::trunc);
    if (!_out.is_open())
        utility::logger::log(log_avdatadecoder, WARNING, "Can not create SCTE-35 log file: ", path);
}

void AVDataDecoder::handler(const command::DataStreamInfo* si) {
    // Counts gathered under the earlier description are told and cleared before the new one takes
    // over.
    tell_not_decoded();
    _in_stream = si;
    utility::logger::log(log_avdatadecoder, NOTICE, "In stream: ", *si);
    AVCodecParameters const* par = si->av_params();
    if (par)
        utility::logger::log(log_avdatadecoder, DEBUG, "In stream: bitrate=", par->bit_rate, ", tag=", par->codec_tag,
                             ", bits_per_coded_sample=", par->bits_per_coded_sample,
                             ", bits_per_raw_sample=", par->bits_per_raw_sample);
    auto const extradata = si->extradata();
    _out_stream = new command::DataStreamInfoImpl(si->channel(), name(), si->codec(), 0, {1, 90000},
                                                  std::string(extradata.first, extradata.second), si->info(), par);
    // The stream goes out here, ahead of the cues that refer to it.
    pass_command(_out_stream);
}

void AVDataDecoder::handler(const command::MediaPacket* pkt) {
    auto const payload = pkt->data();
    std::string const packet_base64 =
        ext::base64::encode(reinterpret_cast<unsigned char const*>(payload.first), payload.second);
    utility::logger::log(log_avdatadecoder, DEBUG, "Got SCTE packet: ", boost::io::quoted(packet_base64));
    // Pointers are compared, not names: the packet must refer to the very description held here.
    // Passing this test also means that both _in_stream and _out_stream are set for the methods
    // below.
    if (!_in_stream || pkt->stream().get() != _in_stream.get()) {
        not_decoded(pkt);
        return;
    }
    auto const read = scte35::read_section(payload);
    if (read.error) {
        utility::logger::limited(log_avdatadecoder, WARNING, "SCTE error: ", *read.error);
        return;
    }
    // An exception from the conversion or from either cue branch ends here, so a bad section costs
    // only its own packet.
    try {
        std::string const base64 = read.section.to_base64();
        // Written before the command is looked at, so the file also holds sections that give no
        // cue.
        write_log(base64);
        switch (read.section.splice_command_type()) {
            case scte_35::SPLICE_INSERT:
                return splice_insert(pkt, read.section, base64);
            case scte_35::TIME_SIGNAL:
                return time_signal(pkt, read.section, base64);
            default:
                utility::logger::log(log_avdatadecoder, NOTICE,
                                     "splicedump: ", scte_35::command_type(read.section.splice_command_type()), ", ",
                                     base64);
        }
    } catch (std::exception const& e) {
        utility::logger::limited(log_avdatadecoder, WARNING, "SCTE exception: ", e.what());
    }
}

void AVDataDecoder::not_decoded(const command::MediaPacket* pkt) {
    std::string const stream = pkt->stream() ? pkt->stream()->name() : "";
    // The old count is tested, so only the first packet of a stream since the last
    // tell_not_decoded is logged.
    if (_not_decoded[stream]++ == 0)
        utility::logger::log(log_avdatadecoder, NOTICE, "Do not decode data packet for scte_35 of stream \"", stream,
                             "\"; its packets are counted");
}

void AVDataDecoder::tell_not_decoded() {
    for (auto const& [stream, count] : _not_decoded)
        utility::logger::log(log_avdatadecoder, NOTICE, "Not decoded: ", count, " data packets of stream \"", stream,
                             "\"");
    _not_decoded.clear();
}

void AVDataDecoder::write_log(std::string const& base64) {
    if (!_out.is_open())
        return;
    _out << "[" << ext::date::now_ms() << "] " << base64 << '\n';
    // Flushed line by line, so a crash of the process loses no finished line.
    _out.flush();
}

std::optional<uint64_t> AVDataDecoder::dts_90k(const command::MediaPacket* pkt) const {
    if (pkt->dts() == AV_NOPTS_VALUE)
        return std::nullopt;
    auto const tb = _in_stream->tb();
    return static_cast<uint64_t>(tsconvert::rescale(pkt->dts(), tb, tsconvert::mpeg_clock));
}

void AVDataDecoder::splice_insert(const command::MediaPacket* pkt, scte_35::SpliceInfoSection const& s,
                                  std::string const& base64) {
    auto const& insert = s.splice_insert();
    auto const& splice_time = insert.splice_time();
    // An immediate splice carries no time of its own: it happens at its packet.
    bool const timed = _handle_overflow && insert.program_splice_flag() && splice_time.time_specified_flag();
    // The section's own time counts only with overflow handling on, for a splice of the whole
    // program that specifies a time. In all other cases the packet's dts is taken, even if the
    // section names a time.
    std::optional<uint64_t> t = timed ? std::optional(adjusted(s, splice_time.pts_time())) : dts_90k(pkt);
    if (!t) {
        utility::logger::limited(log_avdatadecoder, WARNING,
                                 utility::logger::LineKind{"SCTE packet without a timestamp, dropped"},
                                 "SCTE packet without a timestamp, dropped: ", base64);
        return;
    }
    uint64_t const duration = insert.break_duration().duration();
    bool const out = insert.out_of_network_indicator();
    utility::logger::log(log_avdatadecoder, NOTICE, "SCTE 35: SPLICE_INSERT, ", base64);
    utility::logger::log(log_avdatadecoder, NOTICE, "Decoded data packet for scte_35 [",
                         scte_35::command_type(s.splice_command_type()), "], id=", insert.splice_event_id(),
                         ", out of network=", out ? 1 : 0, ", pts_adjustment=", s.pts_adjustment(), ", pts=", *t,
                         ", time=", seconds(*t), ", has duration ", insert.duration_flag() ? 1 : 0, ", duration ",
                         duration);
    // Only the section's time is on the 33-bit clock. A dts is used as it is and leaves the
    // unwrapper's state alone.
    uint64_t time = timed ? _unwrap_si(*t) : *t;
    if (auto const d = _delays.find(static_cast<int32_t>(insert.unique_program_id())); d != _delays.end()) {
        int64_t const ms = out ? d->second._out_delay : d->second._in_delay;
        // A delay may be negative: -500 ms is -45000 ticks, and as unsigned addition is modulo
        // 2^64, a time of 900000 becomes 855000.
        time += static_cast<uint64_t>(ms * static_cast<int64_t>(ticks_per_ms));
        utility::logger::log(log_avdatadecoder, NOTICE, "PTS after add delay= ", time, ", time= ", seconds(time));
    }
    emit_cue(pkt, time, duration, out);
}

// Unlike splice_insert, this takes the section's time whatever _handle_overflow says, and applies
// no delay. Only the first descriptor is looked at; if it is not a segmentation descriptor, the
// cue keeps id 0, the default duration of 5400000 ticks and out = true.
void AVDataDecoder::time_signal(const command::MediaPacket* pkt, scte_35::SpliceInfoSection const& s,
                                std::string const& base64) {
    uint64_t const t = adjusted(s, s.time_signal().splice_time().pts_time());
    uint32_t id = 0;
    uint64_t duration = default_duration;
    bool out = true;
    auto const& descriptors = s.splice_descriptors();
    if (descriptors.empty())
        utility::logger::limited(log_avdatadecoder, WARNING, "No splice descriptors in scte_35 time_signal data");
    else if (auto const* seg = std::get_if<scte_35::SegmentationDescriptor>(&descriptors.front().descriptor());
             seg && descriptors.front().splice_descriptor_tag() == scte_35::SEGMENTATION_DESCRIPTOR) {
        id = seg->segmentation_event_id();
        if (seg->segmentation_duration_flag())
            duration = seg->segmentation_duration();
        // Both flags read clear when delivery is not restricted at all.
        out = !seg->web_delivery_allowed_flag() && !seg->no_regional_blackout_flag();
    }
    utility::logger::log(log_avdatadecoder, NOTICE, "splicedump: TIME_SIGNAL, ", base64);
    utility::logger::log(log_avdatadecoder, NOTICE, "Decoded data packet for scte_35 [",
                         scte_35::command_type(s.splice_command_type()), "], id=", id, " out of network=", out ? 1 : 0,
                         ", pts_adjustment=", s.pts_adjustment(), ", pts=", t, ", time=", seconds(t), ", duration ",
                         duration);
    emit_cue(pkt, _unwrap_ts(t), duration, out);
}

void AVDataDecoder::emit_cue(const command::MediaPacket* pkt, uint64_t time, uint64_t duration, bool out) {
    auto const payload = pkt->data();
    boost::intrusive_ptr<command::Scte35Cue> cue(
        new command::Scte35Cue(_out_stream, static_cast<command::ts_type>(time),
                               static_cast<command::ts_type>(duration), payload.second, out, true, true, {}));
    // memcpy needs valid pointers even for a length of zero, so an empty payload skips it.
    if (payload.second)
        std::memcpy(cue->data_storage(), payload.first, payload.second);
    pass_command(cue);
}

}  // namespace zq::korvalis::tessaline
