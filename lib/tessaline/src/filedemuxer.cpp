// FileDemuxer: plays one file into the graph on its own thread, paced, looped or shifted as configured.
#include "tessaline/filedemuxer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "tessaline/avmediapkt.hpp"
#include "tessaline/command/endofstream.hpp"
#include "tessaline/command/jobcontrol.hpp"
#include "tessaline/command/stop.hpp"
#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/credentials.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/streamfields.hpp"
#include "utility/http/numberarg.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

using namespace utility::logger;
namespace sf = streamfields;

// Opens one input, announces its chosen streams to the graph and passes their packets until the
// end, a stop or repeated read errors. The StartAll handler runs the whole job: open, build the
// stream table, set the timeline, then the read loop. Packets go from av_read_frame through _times
// to pass_packet, which paces them and attaches the stream's shift. All shifts derive from one
// shared offset in seconds, changed through set_offset by looping, wrapping and the HTTP commands.
// A stop merely sets a flag and wakes any sleep; the loop then ends itself.
category log_filedemuxer("filedemuxer");

template <class... Args>
void say(int level, Args const&... args) {
    log(log_filedemuxer, level, args...);
}

// The clock of MPEG timestamps, in which the configured offset and the HTTP offsets are counted.
constexpr AVRational mpeg_clock{1, 90000};
// Past 2^33 ticks of the 90 kHz clock every timestamp is lowered by this much.
constexpr int64_t wrap_limit = int64_t{1} << 33;
// Exactly 95440 seconds, and 334592 ticks (about 3.7 s) less than 2^33, so a timestamp just past
// the limit stays positive once lowered.
constexpr int64_t wrap_step = 8589600000;
// Offsets stay within 2^48 ticks of the 90 kHz clock (some 99 years), so that neither a
// sum of offsets nor a timestamp plus its offset can overflow. A command's offset beyond
// that is refused; a shift that would pass it stops there.
constexpr int64_t max_offset_ticks = int64_t{1} << 48;
// Consecutive read errors, each after a longer pause, before the input is given up.
constexpr int max_read_errors = 10;

// The process ends at once; only the log is written out first.
[[noreturn]] void exit_now(int status) {
    // std::_Exit runs no destructors or exit handlers, so log lines still waiting would be lost
    // without this.
    flush();
    std::_Exit(status);
}

[[noreturn]] void fail_setup(std::string const& text) {
    say(ERROR, text);
    exit_now(1);
}

RationalTs seconds_of(int64_t ticks, AVRational tb) {
    return get_ts(ticks, {tb.num, tb.den});
}

// The seconds as ticks of tb, rounded to the nearest tick.
int64_t ticks_of(RationalTs seconds, AVRational tb) {
    // Half a second at 1/90000 gives 1 * 90000 / (2 * 1) = 45000. av_rescale_rnd works with a wide
    // intermediate product, and exact halves round away from zero.
    return av_rescale_rnd(seconds.numerator(), tb.den, seconds.denominator() * tb.num, AV_ROUND_NEAR_INF);
}

}  // namespace

// Without a channel name, the address with its credentials stripped serves as one. It is read from
// the member _uri because the parameter has been moved from.
FileDemuxer::FileDemuxer(std::string uri, int32_t stream_loop, bool realtime, bool shift_ts, std::string channel_name,
                         int64_t ts_offset, bool wrap_ts, std::vector<std::string> streams)
    : _uri(std::move(uri)),
      _stream_loop(stream_loop),
      _realtime(realtime),
      _shift_ts(shift_ts),
      _wrap_ts(wrap_ts),
      _ts_offset(ts_offset),
      _channel_name(channel_name.empty() ? credentials::stripped(_uri) : std::move(channel_name)),
      _wanted_streams(std::move(streams)),
      _ifmt(nullptr, ffmpeg::free_input) {
    // Static, so the FFmpeg set-up is done with the first demuxer and not repeated.
    static ffmpeg::Init const init;
    if (_uri.empty()) {
        say(WARNING, "Input url error");
        exit_now(1);
    }
}

FileDemuxer::~FileDemuxer() = default;

// The StartAll handler does not return until the input has ended, so the read loop learns of a
// stop through this flag. The message then takes its usual way through Filter.
void FileDemuxer::process(const boost::intrusive_ptr<const MessageBase>& m) {
    if (m && command::is_stop_all(*m)) {
        std::lock_guard lock(_stop_mx);
        // Set under the mutex, so that a sleeper between testing the flag and waiting cannot miss
        // the wake-up.
        _stop_requested = true;
        _stop_cv.notify_all();
    }
    Filter::process(m);
}

bool FileDemuxer::stopping() {
    std::lock_guard lock(_stop_mx);
    return _stop_requested;
}

// True after the full time, false when a stop cut it short. With a stop already requested it
// returns at once, as the condition is tested before waiting.
bool FileDemuxer::sleep_unless_stopped(double seconds) {
    std::unique_lock lock(_stop_mx);
    return !_stop_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return _stop_requested; });
}

void FileDemuxer::handler(const command::StartAll*) {
    say(NOTICE, "Start");
    // Made first, because the stream infos and the final Stop refer to it.
    _channel = new command::ChannelImpl(_channel_name);
    process_input();
    create_fa_streams();
    process_packets();
}

void FileDemuxer::process_input() {
    AVFormatContext* ifmt = avformat_alloc_context();
    if (!ifmt)
        fail_setup("avformat_alloc_context failed");
    if (int rc = avformat_open_input(&ifmt, _uri.c_str(), nullptr, nullptr); rc != 0)
        fail_setup("Open input error, err=" + ffmpeg::Error(rc).text() + ", input " + credentials::masked(_uri));
    // Ownership is taken only now: avformat_open_input frees the context itself when it fails.
    _ifmt.reset(ifmt);
    if (int rc = avformat_find_stream_info(ifmt, nullptr); rc < 0)
        fail_setup("avformat_find_stream_info " + ffmpeg::Error(rc).text());
    say(NOTICE, "Open file ", credentials::masked(_uri));
}

void FileDemuxer::create_fa_streams() {
    // The table is built apart and swapped in whole, so the HTTP commands never see it
    // half made.
    std::map<int, StreamState> streams;
    select_streams(streams);
    // A stream that cannot be described keeps a null info. It stays in the table but is neither
    // announced nor passed.
    for (auto& [index, s] : streams)
        s.info = describe(index, s);
    {
        std::lock_guard lock(_offset_mx);
        _streams.swap(streams);
    }
    // Must follow the swap, since it works on _streams.
    set_up_timeline();
    say(NOTICE, "Successfully opened");
}

// Every stream of a known media type, or the streams whose container id an entry such
// as "v.256" names, with the entry's letter.
void FileDemuxer::select_streams(std::map<int, StreamState>& streams) {
    // The first entry to pick a stream sets its letter; later entries for the same index change
    // nothing.
    auto select = [&](int index, std::string letter) {
        auto [it, added] = streams.try_emplace(index);
        if (!added)
            return;
        it->second.letter = std::move(letter);
        it->second.tb = _ifmt->streams[index]->time_base;
    };
    if (_wanted_streams.empty()) {
        for (unsigned i = 0; i < _ifmt->nb_streams; ++i)
            if (char const* letter = sf::type_letter(_ifmt->streams[i]->codecpar->codec_type))
                select(static_cast<int>(i), letter);
        return;
    }
    for (auto const& entry : _wanted_streams) {
        // "v.256" splits into the letter "v" and the id "256"; without a dot the whole entry
        // serves as both.
        size_t const dot = entry.find('.');
        std::string const type = entry.substr(0, dot);
        std::string const id = dot == std::string::npos ? entry : entry.substr(dot + 1);
        for (unsigned i = 0; i < _ifmt->nb_streams; ++i)
            if (_ifmt->streams[i]->id == std::stoi(id))
                select(static_cast<int>(i), type);
    }
}

// Builds the stream's announcement from its codec parameters. Null means the stream is left out, a
// letter that disagrees with the media type throws, and a context that cannot be set up ends the
// process.
boost::intrusive_ptr<const command::StreamInfo> FileDemuxer::describe(int index, StreamState const& s) {
    AVStream* st = _ifmt->streams[index];
    // Streams picked by an entry are named by their container id, the others by index.
    std::string const id = std::to_string(_wanted_streams.empty() ? index : st->id);
    AVCodecID const codec_id = st->codecpar->codec_id;
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(avcodec_find_decoder(codec_id)));
    if (!ctx)
        fail_setup("avcodec_alloc_context3");
    if (int rc = avcodec_parameters_to_context(ctx.get(), st->codecpar); rc < 0)
        fail_setup("avcodec_parameters_to_context " + ffmpeg::Error(rc).text());

    // FFmpeg has no decoder for SCTE-35, so its name is fixed here and no decoder is opened.
    std::string codec = "scte_35";
    if (codec_id != AV_CODEC_ID_SCTE_35) {
        AVCodec const* decoder = avcodec_find_decoder(codec_id);
        if (!decoder) {
            say(ERROR, "Cannot find decoder for ", static_cast<int>(codec_id));
            return {};
        }
        codec = decoder->name;
        // Opening lets the decoder fill in fields that the parameters may lack, such as the
        // subtitle header read below.
        if (avcodec_open2(ctx.get(), decoder, nullptr) != 0) {
            say(ERROR, "avcodec_open2(", codec, ") error");
            return {};
        }
    }
    say(INFO, "codec=", codec, " id=", static_cast<int>(codec_id));

    // Throws instead of returning null, so a wrong entry stops the set-up rather than quietly
    // dropping the stream.
    auto wrong_type = [&](char const* what, bool with_letter) {
        if (with_letter)
            say(ERROR, what, ": ", s.letter);
        else
            say(ERROR, what);
        throw std::runtime_error(what);
    };
    // this-> is needed because the local variable already hides the method in its own initializer.
    // A demuxer named "in" gives names like "in.v.256".
    std::string const name = this->name() + "." + s.letter + "." + id;
    // Bits to bytes per second: 8000000 becomes 1000000.
    auto const brate = static_cast<uint32_t>(ctx->bit_rate / 8);
    command::timebase_type const tb = sf::rational_of(st->time_base);
    std::string const extradata = sf::extradata_of(ctx.get());
    switch (ctx->codec_type) {
        case AVMEDIA_TYPE_VIDEO: {
            if (s.letter != "v")
                wrong_type("Wrong video stream type", true);
            if (ctx->width == 0 || ctx->height == 0) {
                say(ERROR, "Null width or height");
                return {};
            }
            // FFmpeg answers 0/1 when it finds no rate, hence the test of the numerator.
            command::rational_type const fps = sf::rational_of(av_guess_frame_rate(_ifmt.get(), st, nullptr));
            if (fps.numerator() == 0) {
                say(ERROR, "Can't guess frame rate");
                return {};
            }
            return new command::VideoStreamInfoImpl(
                _channel, name, codec, brate, tb, extradata, static_cast<uint32_t>(ctx->width),
                static_cast<uint32_t>(ctx->height), fps, sf::aspect_of(ctx->sample_aspect_ratio), ctx->pix_fmt,
                sf::metadata_of(st->metadata), st->codecpar, nullptr);
        }
        case AVMEDIA_TYPE_AUDIO:
            if (s.letter != "a")
                wrong_type("Wrong audio stream type", false);
            return new command::AudioStreamInfoImpl(_channel, name, codec, brate, tb, extradata,
                                                    static_cast<uint32_t>(ctx->sample_rate), sf::layout_of(ctx.get()),
                                                    ctx->sample_fmt, sf::metadata_of(st->metadata), st->codecpar);
        case AVMEDIA_TYPE_SUBTITLE: {
            if (s.letter != "s")
                wrong_type("Wrong subtitle stream type", true);
            std::string header;
            if (ctx->subtitle_header && ctx->subtitle_header_size > 0)
                header.assign(reinterpret_cast<char const*>(ctx->subtitle_header),
                              static_cast<size_t>(ctx->subtitle_header_size));
            return new command::SubtitleStreamInfoImpl(_channel, name, codec, brate, tb, st->codecpar->width,
                                                       st->codecpar->height, extradata, std::move(header),
                                                       sf::metadata_of(st->metadata), st->codecpar);
        }
        case AVMEDIA_TYPE_DATA:
            if (s.letter != "d")
                wrong_type("Wrong data stream type", true);
            return new command::DataStreamInfoImpl(_channel, name, codec, brate, tb, extradata, {}, st->codecpar);
        default:
            return {};
    }
}

// Records where each stream begins, announces the described streams and sets the
// shared offset: "ts_offset", less the earliest begin when shifting.
void FileDemuxer::set_up_timeline() {
    // The table is ordered by stream index, so this is the usable video stream with the lowest
    // index.
    StreamState const* first_video = nullptr;
    for (auto const& [index, s] : _streams)
        if (s.info && s.letter == "v") {
            first_video = &s;
            break;
        }
    std::optional<RationalTs> earliest;
    for (auto& [index, s] : _streams) {
        if (!s.info)
            continue;
        // A data stream's own start time is not used: it borrows from the first video and has no
        // say in the earliest begin.
        if (s.letter == "d") {
            if (first_video) {
                s.begin = first_video->begin;
                s.last_ts = first_video->last_ts;
            }
        } else if (int64_t const start = _ifmt->streams[index]->start_time; start != AV_NOPTS_VALUE) {
            // A stream without a start time leaves begin unset and cannot be the reference by
            // which earliest or the loop is chosen.
            s.begin = start;
            s.last_ts = start;
            RationalTs const at = seconds_of(start, s.tb);
            if (!earliest || at < *earliest)
                earliest = at;
        }
        say(NOTICE, "Pass stream: ", *s.info);
        pass_command(s.info);
    }
    // With a configured offset of 90000 ticks and an earliest begin of 10 s, shifting gives 1 - 10
    // = -9 s, so the output starts at 1 s.
    RationalTs offset = seconds_of(_ts_offset, mpeg_clock);
    if (_shift_ts && earliest)
        offset -= *earliest;
    set_offset(offset, false);
}

// Replaces the offset, or adds to it when relative, and recomputes every stream's shift under the
// lock. Shifts are rounded afresh from the exact shared offset, so rounding errors do not add up
// over many loops: 1.5 s is 135000 ticks at 1/90000 and 72000 at 1/48000.
void FileDemuxer::set_offset(RationalTs seconds, bool relative) {
    RationalTs const max_offset = seconds_of(max_offset_ticks, mpeg_clock);
    std::lock_guard lock(_offset_mx);
    _offset = std::clamp(relative ? _offset + seconds : seconds, -max_offset, max_offset);
    for (auto& [index, s] : _streams)
        s.shift = ticks_of(_offset, s.tb);
}

void FileDemuxer::process_packets() {
    try {
        play();
    } catch (std::exception const& e) {
        // A failure while playing still ends the streams and stops the job, so the modules
        // downstream are not left waiting.
        say(ERROR, "Exception: ", e.what());
        end_streams(true);
    }
}

void FileDemuxer::play() {
    int read_errors = 0;
    for (;;) {
        // Tested before each read, which also covers a sleep that a stop cut short. The job is
        // already stopping, so no further job stop is sent.
        if (stopping())
            return end_streams(false);
        boost::intrusive_ptr<AVMediaPkt> pkt(new AVMediaPkt);
        int const rc = av_read_frame(_ifmt.get(), pkt->_pkt.get());
        // No data yet is not an error: it is tried again at once and not counted.
        if (rc == AVERROR(EAGAIN))
            continue;
        if (rc == AVERROR_EOF) {
            // Passes the packets still held back before rewinding, so that they go out with the
            // offset of the pass they belong to.
            pass_dated(nullptr);
            say(WARNING, "End of file reached ...");
            // A count of 1 plays the input once and 3 plays it three times; a start of 0 or less
            // steps past zero and keeps looping.
            if (--_stream_loop != 0) {
                rewind();
                continue;
            }
            // The job ends when StopAll has passed every module, so the slower
            // branches still write what they hold.
            end_streams(true);
            return;
        }
        if (rc < 0) {
            // An input that keeps failing is given up after a while instead of being
            // retried for ever.
            if (++read_errors > max_read_errors)
                throw std::runtime_error("read error: " + ffmpeg::Error(rc).text());
            say(WARNING, "read error: ", ffmpeg::Error(rc).text());
            // The pause doubles from 20 ms after the first error to 10240 ms after the tenth,
            // about 20 s in all, before the eleventh throws. A stop wakes it early.
            sleep_unless_stopped((10 << read_errors) / 1000.0);
            continue;
        }
        // Only errors in a row count towards the limit.
        read_errors = 0;
        pass_dated(std::move(pkt));
    }
}

// Feeds one packet to _times, or drains it when pkt is null, and passes whatever is ready. One
// call may therefore pass no packet, one or several.
void FileDemuxer::pass_dated(boost::intrusive_ptr<AVMediaPkt> pkt) {
    DecodeTimes::Packets ready;
    if (pkt) {
        // Looked up before the packet is moved away on the next line.
        AVStream const& st = *_ifmt->streams[pkt->_pkt->stream_index];
        _times.take(std::move(pkt), st, ready);
    } else {
        _times.drain(ready);
    }
    for (auto const& p : ready)
        if (!pass_packet(p.get()))
            say(VERBOSE, "Dropping packet from stream#", p->_pkt->stream_index);
}

// False when the packet's stream is not passed.
bool FileDemuxer::pass_packet(AVMediaPkt* pkt) {
    AVPacket* p = pkt->_pkt.get();
    auto it = _streams.find(p->stream_index);
    if (it == _streams.end() || !it->second.info)
        return false;
    StreamState& s = it->second;
    pkt->_si = s.info;
    // Without a decode time there is nothing to pace or measure by, so the packet goes on with a
    // shift of 0 and leaves last_ts alone.
    if (p->dts == AV_NOPTS_VALUE) {
        boost::intrusive_ptr<const command::MediaPacket> fp(new FilePacket(pkt, 0));
        say(DEBUG, "Pass packet ", *fp);
        pass_command(fp);
        return true;
    }
    // The time as read from the file, without the shift, because rewind measures the length of a
    // pass with it.
    s.last_ts = p->dts;
    boost::intrusive_ptr<const command::MediaPacket> fp(new FilePacket(pkt, s.shift));
    if (s.letter == "d") {
        // The splice time comes back in 90 kHz ticks and is converted to the stream's time base.
        // Without one, the packet's own decode time stays in last_ts.
        if (auto splice_time = restamp_scte35(p, av_rescale_q(s.shift, s.tb, mpeg_clock)))
            s.last_ts = av_rescale_q(static_cast<int64_t>(*splice_time), mpeg_clock, s.tb);
        // Both times are set to the same value, so the data packet is dated by its splice time
        // when it has one.
        p->dts = p->pts = s.last_ts;
    }
    // Set before packet_sleep, which converts the packet's time with it.
    _timebase = av_q2d(s.tb);
    // The first video packet fixes the origin of the pacing: the clock now and its shifted decode
    // time. A _start_time of 0.0 means "not fixed yet". Until then audio is not held for ordinary
    // timestamps, since the time elapsed from 0 is the whole wall clock.
    if (_start_time == 0.0 && s.letter == "v") {
        _start_time = time_now();
        _start_dts = static_cast<double>(fp->dts()) * _timebase;
        say(NOTICE, "Start time: ", _start_time.load(), ", start dts time: ", _start_dts);
    } else if ((s.letter == "v" || s.letter == "a") && _realtime) {
        packet_sleep(fp->dts(), s);
    }
    calculate_steps(p->dts, s);
    say(DEBUG, "Pass packet ", *fp);
    // The test uses the shifted time, so it also holds for an offset that has grown over many
    // loops.
    if (_wrap_ts && av_rescale_q(fp->dts(), s.tb, mpeg_clock) > wrap_limit) {
        set_offset(-seconds_of(wrap_step, mpeg_clock), true);
        // The shifted times have just dropped by 95440 s. Against the old origin they would all
        // look late and pass unpaced, so the next video packet sets a new one.
        _start_time = 0.0;
    }
    pass_command(fp);
    return true;
}

// Holds a packet until its distance from the first video packet has also passed on the clock. With
// an origin of 10 s, a packet at 12.5 s and 2 s elapsed, it sleeps 0.5 s; a late packet returns at
// once.
void FileDemuxer::packet_sleep(command::ts_type dts, StreamState const& s) {
    double const dts_time = static_cast<double>(dts) * _timebase - _start_dts;
    double const from_start = time_now() - _start_time;
    double const to_sleep = dts_time - from_start;
    if (to_sleep <= 0.0)
        return;
    say(VERBOSE, "Time from start: ", from_start, ", stream: ", s.info->name(), ", dts time: ", dts_time,
        ", to sleep: ", to_sleep);
    sleep_unless_stopped(to_sleep);
}

// Takes the distance between the stream's first two decode times as its frame length, such as 3600
// ticks for 25 frames a second at 1/90000. Later packets, and later passes, change nothing.
void FileDemuxer::calculate_steps(int64_t dts, StreamState& s) {
    if (!s.first) {
        s.first = dts;
    } else if (!s.second) {
        s.second = dts;
        if (!s.step)
            s.step = dts - *s.first;
    }
}

// Seeks every selected stream back to its start and moves the shared offset on by the
// length of one pass: from the reference stream's first timestamp to one frame after
// its last.
void FileDemuxer::rewind() {
    say(NOTICE, "Reopen file ", credentials::masked(_uri));
    // A transport stream starts over at its first byte. Seeking it stream by stream by
    // time would leave each later seek past the earlier streams' first packets, the
    // video's first key frame among them.
    if (_ifmt->pb && std::string_view(_ifmt->iformat->name) == "mpegts") {
        avformat_seek_file(_ifmt.get(), -1, 0, 0, 0, AVSEEK_FLAG_BYTE);
    } else {
        if (_ifmt->pb)
            avio_seek(_ifmt->pb, 0, SEEK_SET);
        for (auto const& [index, s] : _streams) {
            int64_t const start = _ifmt->streams[index]->start_time;
            // The range allows any position, so FFmpeg may land on whatever point is nearest to
            // the start; a stream without a start time is sought to 0.
            avformat_seek_file(_ifmt.get(), index, INT64_MIN, start == AV_NOPTS_VALUE ? 0 : start, INT64_MAX, 0);
        }
    }

    // The reference is the stream that begins earliest, compared in seconds because time bases
    // differ.
    StreamState const* ref = nullptr;
    std::optional<RationalTs> earliest;
    for (auto const& [index, s] : _streams)
        if (s.begin && (!earliest || seconds_of(*s.begin, s.tb) < *earliest)) {
            earliest = seconds_of(*s.begin, s.tb);
            ref = &s;
        }
    // Data and subtitle packets may be sparse, so their last timestamp says little about the
    // length of the pass. The last video stream in the table takes over, or failing that the first
    // audio stream.
    if (!ref || ref->letter == "d" || ref->letter == "s") {
        StreamState const* video = nullptr;
        StreamState const* audio = nullptr;
        for (auto const& [index, s] : _streams) {
            if (s.info && s.letter == "v")
                video = &s;
            if (s.info && s.letter == "a" && !audio)
                audio = &s;
        }
        ref = video ? video : audio ? audio : ref;
    }
    // The throw is caught in process_packets, which ends the streams and the job instead of
    // looping with an unknown length.
    if (!ref || !ref->first || !ref->step)
        throw std::runtime_error("no stream with two timestamps to measure the loop by");
    // For 250 frames of 3600 ticks, first 0 and last 896400, this adds 896400 - 0 + 3600 = 900000
    // ticks, or 10 s. Without the extra step, the new pass would start on the timestamp of the
    // last frame.
    set_offset(seconds_of(ref->last_ts - *ref->first + *ref->step, ref->tb), true);
}

// Sends an EndOfStream for each announced stream, closes the input and sends the channel's Stop
// after them. end_of_input is true when the demuxer ends by itself and must stop the whole job,
// false when a stop is what ended it.
void FileDemuxer::end_streams(bool end_of_input) {
    for (auto const& [index, s] : _streams)
        if (s.info) {
            say(ERROR, "EndOfStream.");
            boost::intrusive_ptr<const command::EndOfStream> eos(new command::EndOfStream(s.info.get()));
            say(NOTICE, *eos);
            pass_command(eos);
        }
    // Closes the input, so nothing may be read after this; play returns right behind it.
    _ifmt.reset();
    say(NOTICE, *_channel);
    pass_command(new command::Stop(_channel));
    // Through the filter's own admission, as the job's stop comes: passed once.
    if (end_of_input)
        process(job_stop());
}

// Answers GET requests whose path has three elements, the last being get_offset, set_offset or
// shift_offset. All others go to Filter.
void FileDemuxer::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    using utility::http::METHOD_GET;
    if (server->method() != METHOD_GET || server->path_size() != 3)
        return Filter::on_http(server);
    std::string const& command = server->path_element(2);
    if (command == "get_offset") {
        utility::http::Response r;
        r.setStatus(200, "OK");
        r.setHeader("Content-Type", "text/plain");
        std::string const body = offsets_text();
        r.send(body.data(), body.size());
        server->send_response(&r);
        return;
    }
    bool const set = command == "set_offset";
    if (!set && command != "shift_offset")
        return Filter::on_http(server);
    // Read here rather than by number_arg, whose refusal of a bad number has no body.
    auto const text = server->arg("offset");
    // A missing argument and one that is malformed or out of range both end up empty and get the
    // same 400 answer.
    auto const value =
        text ? utility::http::whole_number<int64_t>(*text, -max_offset_ticks, max_offset_ticks) : std::nullopt;
    if (!value)
        return http_answer(server, 400, "Bad Request",
                           "offset must be a whole number of 90 kHz ticks within 2^48 either way\n");
    // With offset=90000, set_offset makes the offset 1 s, while shift_offset adds 1 s to the
    // present one.
    set_offset(seconds_of(*value, mpeg_clock), !set);
    // Restarts the pacing at the next video packet. Against the old origin, a forward jump of an
    // hour would make the loop sleep for that hour.
    _start_time = 0.0;
    http_answer(server, 200, "OK");
}

// One line per announced stream, its name and shift. The shift is in the stream's own time base,
// so 1 s reads 90000 for one stream and 48000 for another. The lock keeps out a change halfway
// through the list.
std::string FileDemuxer::offsets_text() {
    std::lock_guard lock(_offset_mx);
    std::ostringstream os;
    for (auto const& [index, s] : _streams)
        if (s.info)
            os << s.info->name() << ' ' << s.shift.load() << '\n';
    return os.str();
}

}  // namespace zq::korvalis::tessaline
