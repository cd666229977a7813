// One run of the AVDemuxer read worker: open, select programs, announce streams, read packets, end.
#include "tessaline/demuxerrun.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/make_shared.hpp>

#include "tessaline/avmediapkt.hpp"
#include "tessaline/command/endofstream.hpp"
#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/credentials.hpp"
#include "tessaline/decodetimes.hpp"
#include "tessaline/fatal.hpp"
#include "tessaline/ffmpeg.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/jobstop.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/streamfields.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "tessaline/udpbacklog.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

extern "C" {
#include <libavutil/opt.h>
}

namespace zq::korvalis::tessaline {

namespace {

using namespace utility::logger;
namespace sf = streamfields;

category log_worker("avdemuxer");

template <class... Args>
void say(int level, Args const&... args) {
    log(log_worker, level, args...);
}

// A line that the source's bytes cause (a damaged programme map describes hundreds of
// streams), told at most once a second for each kind.
template <class... Args>
void tell(int level, Args const&... args) {
    limited(log_worker, level, args...);
}

// A looped input is replayed from memory; one that never ends would fill it.
bool grows_without_end(AVFormatContext const* ifmt) {
    return !ifmt->pb || !(ifmt->pb->seekable & AVIO_SEEKABLE_NORMAL) || ifmt->duration == AV_NOPTS_VALUE;
}

bool is_hidden(boost::intrusive_ptr<const command::StreamInfo> const& s) {
    return !s || s->name() == StreamNamer::not_used;
}

// The kind of stream a programme map's stream type names, where it names one.
std::optional<AVMediaType> kind_of(uint8_t stream_type) {
    switch (stream_type) {
        case 0x01:
        case 0x02:
        case 0x10:
        case 0x1b:
        case 0x24:
            return AVMEDIA_TYPE_VIDEO;
        case 0x03:
        case 0x04:
        case 0x0f:
        case 0x11:
        case 0x81:
        case 0x87:
            return AVMEDIA_TYPE_AUDIO;
        default:
            return std::nullopt;
    }
}

// Pictures or sound; none for other streams.
std::optional<SourceArrival::Media> media_of(AVStream const& st) {
    if (st.codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        return SourceArrival::Media::pictures;
    if (st.codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        return SourceArrival::Media::sound;
    return std::nullopt;
}

// The reader's record; a UDP input's counts what the source sent that waits in its socket.
std::shared_ptr<SourceArrival> arrival_for(std::string const& url) {
    if (auto const port = UdpBacklog::port_of(url))
        return std::make_shared<SourceArrival>([backlog = UdpBacklog(*port)] { return backlog.bytes(); });
    return std::make_shared<SourceArrival>();
}

}  // namespace

DemuxerRun::DemuxerRun(boost::weak_ptr<AVDemuxer> self, bool loop) : DemuxerRun(Lock(self), self, loop) {}

DemuxerRun::DemuxerRun(boost::shared_ptr<AVDemuxer> const& demuxer, boost::weak_ptr<AVDemuxer> self, bool loop)
    : _self(std::move(self)),
      _loop(loop),
      _url(demuxer->url()),
      _chname(demuxer->channel_name().empty() ? credentials::stripped(_url) : demuxer->channel_name()),
      _module(demuxer->name()),
      _arrival(arrival_for(_url)),
      _channel(new command::ChannelImpl(_chname, _arrival)),
      _scope("demuxer", _module, _chname),
      _selected(demuxer->selected_programs()),
      _missing(_selected),
      _timeout_ms(demuxer->timeout_ms()),
      _shift_ts(demuxer->shift_ts()),
      _realtime(demuxer->realtime()),
      _namer(demuxer->name_template(), _chname, _module) {}

void DemuxerRun::run() {
    say(VERBOSE, "started");
    try {
        if (!open_input() || !announce(true))
            return;
        check_against_map();
        while (read_packets())
            if (!read_anew())
                return;
    } catch (std::exception const& e) {
        say(ERROR, "exception: ", e.what());
        fail();
    } catch (...) {
        say(ERROR, "Gone.");
        fail();
    }
}

// scan_all_pmts first, then the configured options; a key already set keeps its value.
void DemuxerRun::fill_options(Dictionary& dict, bool told) {
    av_dict_set(&dict.d, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    auto const options = Lock(_self)->options();
    for (auto const& [key, value] : options) {
        if (told)
            say(NOTICE, "Setting demuxer option: [", key, "] => ", credentials::shown(key, value));
        av_dict_set(&dict.d, key.c_str(), value.c_str(), AV_DICT_DONT_OVERWRITE);
    }
    // FFmpeg holds back every packet that follows the first of a stream it probes until
    // the probe ends, by default after 2500 packets of that stream: a live source with a
    // sparse private stream (cues a minute apart) would deliver nothing for hours.
    if (WatchedInput::watches(_url))
        av_dict_set(&dict.d, "max_probe_packets", "1", AV_DICT_DONT_OVERWRITE);
}

bool DemuxerRun::open_input() {
    _ctx = boost::make_shared<AVDemuxerContext>();
    if (_timeout_ms != 0) {
        _opaque = std::make_unique<boost::weak_ptr<AVDemuxer>>(_self);
        Lock(_self)->restart_timer();
    }
    Dictionary dict;
    fill_options(dict, true);
    // A live transport stream is read through a watched reading, so that a change of its
    // programme map is followed; a scheme FFmpeg reads otherwise is opened as it is.
    if (WatchedInput::watches(_url)) {
        AVIOInterruptCB const interrupt{_opaque ? avio_break_callback : nullptr, _opaque.get()};
        int const rc = WatchedInput::open(_ctx->_input, _url, interrupt, &dict.d, _selected);
        if (rc < 0 && rc != AVERROR_PROTOCOL_NOT_FOUND)
            return failed_open(rc);
    }
    return find_streams(dict);
}

bool DemuxerRun::find_streams(Dictionary& dict) {
    for (int tries = 1;; ++tries) {
        auto const probed = open_format(dict);
        if (probed == Probe::failed)
            return false;
        if (probed == Probe::found && select_programs()) {
            if (!describe_streams())
                return false;
            if (!ended_short() || has_media()) {
                found_after(tries);
                return true;
            }
        }
        try_again();
        av_dict_free(&dict.d);
        fill_options(dict, false);
    }
}

// The probe's reading reached its bound, or the map changed under it: a new reading
// starts with the latest map.
bool DemuxerRun::ended_short() const {
    return _ctx->_input && (_ctx->_input->cut() || _ctx->_input->change());
}

bool DemuxerRun::has_media() const {
    return std::any_of(_streams.begin(), _streams.end(), [](auto const& s) { return s && is_audio_or_video(*s); });
}

// A try whose reading ended short before pictures or sound were described: the format
// context goes, and a new one probes what follows. Only a reading that reached its bound
// is told: the source's map changing is no failure.
void DemuxerRun::try_again() {
    if (_ctx->_input->cut() && !_probe_failing) {
        _probe_failing = WatchedInput::Clock::now();
        say(WARNING, "no streams found in ", std::chrono::duration<double>(probe_bound).count(),
            " s of input: the probe gives up and tries again until it finds them");
    }
    forget_streams();
    avformat_close_input(&_ctx->_ifmt);
}

void DemuxerRun::found_after(int tries) {
    if (_ctx->_input) {
        _ctx->_input->unbound();
        // A stream that stays left out (one FFmpeg cannot describe) is looked for ever
        // more seldom: each reading anew holds the others back while it probes.
        if (!left_out())
            _left_out_reads = 0;
        _next_look = WatchedInput::Clock::now() + look_again * (1 << std::min(_left_out_reads, 5));
    }
    if (!_probe_failing)
        return;
    double const seconds = std::chrono::duration<double>(WatchedInput::Clock::now() - *_probe_failing).count();
    say(WARNING, "the input's streams are found again, after ", tries, " tries in ", seconds, " s");
    _probe_failing.reset();
}

void DemuxerRun::forget_streams() {
    _streams.clear();
    _unidentified.clear();
    _programs.clear();
    _has_programs = false;
    _missing = _selected;
    _scte_index = -1;
    _all_invalid = true;
    _namer.restart();
}

DemuxerRun::Probe DemuxerRun::open_format(Dictionary& dict) {
    _ctx->_ifmt = avformat_alloc_context();
    if (!_ctx->_ifmt) {
        give_up("avformat_alloc_context failed");
        return Probe::failed;
    }
    if (_opaque)
        _ctx->_ifmt->interrupt_callback = {avio_break_callback, _opaque.get()};
    _ctx->_ifmt->flags |= AVFMT_FLAG_NONBLOCK;
    if (_ctx->_input)
        _ctx->_ifmt->pb = _ctx->_input->reading(probe_bound);
    if (int rc = avformat_open_input(&_ctx->_ifmt, _url.c_str(), nullptr, &dict.d); rc != 0) {
        if (ended_short())
            return Probe::cut;
        failed_open(rc);
        return Probe::failed;
    }
    if (_ctx->_input)
        settle_for_the_map();
    auto const options = Lock(_self)->options();
    for (auto const& [key, value] : options)
        av_opt_set(_ctx->_ifmt, key.c_str(), value.c_str(), 0);
    if (int rc = avformat_find_stream_info(_ctx->_ifmt, nullptr); rc < 0) {
        if (ended_short())
            return Probe::cut;
        give_up("avformat_find_stream_info " + ffmpeg::Error(rc).text());
        return Probe::failed;
    }
    return Probe::found;
}

// A live transport stream's header ends once every programme's map is read, so the
// streams it lists are all known: the analysis may end once they are described instead
// of waiting its whole length for streams to come, which would hold the pictures back
// that long. A PID of a kind FFmpeg does not know (an SCTE-35 PID listed without its
// registration, silent until the next break) would hold it back all the same: it is
// taken for data, described by its first packet if ever.
void DemuxerRun::settle_for_the_map() {
    AVFormatContext* ifmt = _ctx->_ifmt;
    ifmt->ctx_flags &= ~AVFMTCTX_NOHEADER;
    for (unsigned i = 0; i < ifmt->nb_streams; ++i) {
        AVCodecParameters* par = ifmt->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_UNKNOWN && par->codec_id == AV_CODEC_ID_NONE)
            par->codec_type = AVMEDIA_TYPE_DATA;
    }
}

bool DemuxerRun::failed_open(int rc) {
    if (_timeout_ms != 0)
        wait_for_timeout();
    return give_up("Open input error, err=" + ffmpeg::Error(rc).text() + ", input " + credentials::masked(_url));
}

bool DemuxerRun::give_up(std::string const& why) {
    say(ERROR, why);
    bool const fails_job = Lock(_self)->ends_job();
    if (fails_job)
        JobFailure::record("input " + credentials::stripped(_url) + ": " + why);
    stop();
    if (fails_job)
        flowassembler::stop_job();
    return false;
}

// A failed open of an input with a timeout ends only when the timeout has fired, so a
// restarting wrapper does not hammer an input that keeps failing.
void DemuxerRun::wait_for_timeout() {
    while (!Lock(_self)->interrupted())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool DemuxerRun::select_programs() {
    AVFormatContext* ifmt = _ctx->_ifmt;
    if (ifmt->nb_programs == 0)
        return true;
    _has_programs = true;
    for (unsigned i = 0; i < ifmt->nb_programs; ++i) {
        AVProgram* p = ifmt->programs[i];
        tell(WARNING, "program found: ", p->id);
        std::vector<int> streams(p->stream_index, p->stream_index + p->nb_stream_indexes);
        if (!_selected.empty() && !_selected.count(p->id)) {
            tell(NOTICE, "discarding program ", p->id);
            p->discard = AVDISCARD_ALL;
            for (int index : streams) {
                tell(NOTICE, "discarding stream ", index);
                ifmt->streams[index]->discard = AVDISCARD_ALL;
            }
            continue;
        }
        tell(WARNING, "program ", p->id, " accepted");
        _programs.push_back({p->id, static_cast<int>(i), p, std::move(streams), _channel});
        _missing.erase(p->id);
    }
    // Maps read from a probe cut short may be damage, not the source's programmes.
    if (_programs.empty() && ended_short())
        return false;
    if (_programs.empty()) {
        say(ERROR, "Can not find listed programs in stream");
        exit_after_pause(1);
    }
    for (int32_t id : _missing)
        tell(ERROR, "can not find program number ", id);
    return true;
}

bool DemuxerRun::describe_streams() {
    AVFormatContext* ifmt = _ctx->_ifmt;
    for (unsigned i = 0; i < ifmt->nb_streams; ++i)
        if (!describe_next(ifmt->streams[i]))
            return false;
    return true;
}

void DemuxerRun::check_against_map() {
    if (!_ctx->_input)
        return;
    AVFormatContext* ifmt = _ctx->_ifmt;
    for (unsigned i = 0; i < ifmt->nb_streams; ++i) {
        AVStream const* st = ifmt->streams[i];
        auto const type = _ctx->_input->stream_type(st->id);
        auto const kind = type ? kind_of(*type) : std::nullopt;
        if (!kind || *kind == st->codecpar->codec_type)
            continue;
        char const* const found = av_get_media_type_string(st->codecpar->codec_type);
        std::string const why = "PID " + std::to_string(st->id) + " was found to carry " +
                                avcodec_get_name(st->codecpar->codec_id) + " " + (found ? found : "data") +
                                " where its map says " + av_get_media_type_string(*kind);
        _ctx->_input->read_anew(why);
        _misread = why;
        return;
    }
}

void DemuxerRun::look_for_left_out() {
    auto const now = WatchedInput::Clock::now();
    if (!_ctx->_input || _misread || now < _next_look)
        return;
    _next_look = now + look_again;
    if (auto const why = left_out()) {
        ++_left_out_reads;
        _ctx->_input->read_anew(*why);
        _misread = why;
    }
}

std::optional<std::string> DemuxerRun::left_out() const {
    AVFormatContext const* ifmt = _ctx->_ifmt;
    for (auto const& [pid, type] : _ctx->_input->listed_and_carried()) {
        auto const kind = kind_of(type);
        bool described = !kind;
        for (size_t i = 0; i < _streams.size() && !described; ++i)
            described = _streams[i] && ifmt->streams[i]->id == pid;
        if (!described)
            return "PID " + std::to_string(pid) + " of the map (" + av_get_media_type_string(*kind) +
                   ") carries packets but was left out by the probe";
    }
    return std::nullopt;
}

bool DemuxerRun::describe_next(AVStream* st) {
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(avcodec_find_decoder(st->codecpar->codec_id)));
    if (!ctx)
        return give_up("avcodec_alloc_context3 " + ffmpeg::Error(AVERROR(ENOMEM)).text());
    if (int rc = avcodec_parameters_to_context(ctx.get(), st->codecpar); rc < 0)
        return give_up("avcodec_parameters_to_context " + ffmpeg::Error(rc).text());
    _streams.push_back(describe(st, ctx.get()));
    return true;
}

boost::intrusive_ptr<const command::StreamInfo> DemuxerRun::describe(AVStream* st, AVCodecContext* ctx) {
    AVMediaType const type = ctx->codec_type;
    AVCodecID const id = ctx->codec_id;
    if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_DATA &&
        type != AVMEDIA_TYPE_SUBTITLE) {
        tell(INFO, "non audio/video/subtitle codec ", static_cast<int>(id), " found");
        return {};
    }
    AVSampleFormat const sample_fmt = id == AV_CODEC_ID_AAC ? AV_SAMPLE_FMT_S16 : ctx->sample_fmt;
    // FFmpeg reads sections of such a PID only under the programme's registration;
    // otherwise it looks for PES packets there and finds none.
    if (type == AVMEDIA_TYPE_DATA && id == AV_CODEC_ID_NONE && _ctx->_input &&
        _ctx->_input->stream_type(st->id) == 0x86)
        tell(WARNING, "PID ", st->id,
             " is listed as SCTE-35 (0x86) without the programme's CUEI registration: its cues are lost");
    if (type == AVMEDIA_TYPE_DATA && id != AV_CODEC_ID_SCTE_35) {
        tell(INFO, "data stream #", st->index, " (", avcodec_get_name(id), ", PID ", st->id,
             ") is described once its first packet shows SCTE-35");
        _unidentified.insert(st->index);
        return {};
    }
    // A stream that cannot be described (a PID the map relabels, one that carried nothing
    // the probe could read) is the source's damage, not the job's: it is left out, told at
    // WARNING, until described.
    std::string codec = "scte_35";
    if (id != AV_CODEC_ID_SCTE_35) {
        AVCodec const* decoder = avcodec_find_decoder(id);
        if (!decoder) {
            tell(WARNING, "cannot find decoder for ", static_cast<int>(id));
            return {};
        }
        if (avcodec_open2(ctx, decoder, nullptr) != 0) {
            tell(WARNING, "avcodec_open2(", decoder->name, ") error");
            return {};
        }
        codec = decoder->name;
    }
    tell(INFO, "codec=", codec, " id=", static_cast<int>(id));
    if (codec == "libfaac")
        codec = "aac";
    std::string const name = _namer.name(st, _has_programs ? &_programs : nullptr);

    auto const brate = static_cast<uint32_t>(ctx->bit_rate / 8);
    command::timebase_type const tb = sf::rational_of(st->time_base);
    std::string const extradata = sf::extradata_of(ctx);
    boost::intrusive_ptr<const command::StreamInfo> s;
    switch (type) {
        case AVMEDIA_TYPE_VIDEO: {
            if (ctx->width == 0 || ctx->height == 0) {
                tell(WARNING, "null width or height");
                return {};
            }
            command::rational_type const fps = sf::rational_of(av_guess_frame_rate(_ctx->_ifmt, st, nullptr));
            if (fps.numerator() == 0) {
                tell(WARNING, "can't guess frame rate");
                return {};
            }
            s = new command::VideoStreamInfoImpl(_channel, name, codec, brate, tb, extradata,
                                                 static_cast<uint32_t>(ctx->width), static_cast<uint32_t>(ctx->height),
                                                 fps, sf::aspect_of(ctx->sample_aspect_ratio), ctx->pix_fmt,
                                                 sf::metadata_of(st->metadata), st->codecpar, nullptr);
            break;
        }
        case AVMEDIA_TYPE_AUDIO:
            s = new command::AudioStreamInfoImpl(_channel, name, codec, brate, tb, extradata,
                                                 static_cast<uint32_t>(ctx->sample_rate), sf::layout_of(ctx),
                                                 sample_fmt, sf::metadata_of(st->metadata), st->codecpar);
            break;
        case AVMEDIA_TYPE_SUBTITLE: {
            std::string header;
            if (ctx->subtitle_header && ctx->subtitle_header_size > 0)
                header.assign(reinterpret_cast<char const*>(ctx->subtitle_header),
                              static_cast<size_t>(ctx->subtitle_header_size));
            s = new command::SubtitleStreamInfoImpl(_channel, name, codec, brate, tb, st->codecpar->width,
                                                    st->codecpar->height, extradata, std::move(header),
                                                    sf::metadata_of(st->metadata), st->codecpar);
            break;
        }
        default:
            s = new command::DataStreamInfoImpl(_channel, name, codec, brate, tb, extradata, {}, st->codecpar);
            _scte_index = st->index;
            break;
    }
    _all_invalid = false;
    return s;
}

bool DemuxerRun::announce(bool first) {
    if (first && !_has_programs) {
        say(NOTICE, *_channel);
        emit(_channel);
    }
    if (first)
        for (auto const& p : _programs) {
            say(NOTICE, *p.channel);
            emit(p.channel);
        }
    for (auto const& s : _streams)
        if (!is_hidden(s)) {
            say(NOTICE, "Pass stream: ", *s);
            emit(s);
        }
    if (_all_invalid && _unidentified.empty())
        return give_up("all streams are invalid");
    say(NOTICE, "successfully opened");
    if (first)
        Lock(_self)->silence().start(_self, _module + ": " + credentials::stripped(_url));
    return true;
}

bool DemuxerRun::read_packets() {
    AVFormatContext* ifmt = _ctx->_ifmt;
    bool loop = _loop;
    if (loop && grows_without_end(ifmt)) {
        say(WARNING, "loop refused: the input has no end to replay from");
        loop = false;
    }
    if (!grows_without_end(ifmt))
        _arrival->reads_a_file();
    _arrival->read_on(::gettid());
    DecodeTimes::Packets ready;
    for (;;) {
        // The filter is not held during the read, so destroying it can break a read
        // that blocks.
        Lock(_self)->restart_timer();
        boost::intrusive_ptr<AVMediaPkt> pkt(new AVMediaPkt);
        _arrival->waiting();
        int rc = av_read_frame(ifmt, pkt->_pkt.get());
        if (rc == AVERROR(EAGAIN))
            continue;
        // Only pictures and sound end a wait: a transport stream whose programme is gone
        // may go on carrying its cues or its tables.
        if (rc >= 0) {
            if (auto const kind = media_of(*ifmt->streams[pkt->_pkt->stream_index]))
                _arrival->arrived(kind);
            look_for_left_out();
        }
        auto demuxer = Lock(_self);
        ready.clear();
        if (rc < 0) {
            _times.drain(ready);
            for (auto const& held : ready)
                if (!pass_read(*demuxer, held, loop))
                    return false;
            if (_ctx->_input && _ctx->_input->change())
                return true;
            tell(WARNING, "av_read_frame: code=", rc, " ", ffmpeg::Error(rc).text());
            if (loop && _last_time) {
                replay(demuxer);
                return false;
            }
            break;
        }
        AVStream const& st = *ifmt->streams[pkt->_pkt->stream_index];
        _times.take(std::move(pkt), st, ready);
        for (auto const& read : ready)
            if (!pass_read(*demuxer, read, loop))
                return false;
    }
    end_of_input();
    return false;
}

bool DemuxerRun::pass_read(AVDemuxer& demuxer, boost::intrusive_ptr<AVMediaPkt> const& pkt, bool loop) {
    AVPacket* p = pkt->_pkt.get();
    AVStream* st = _ctx->_ifmt->streams[p->stream_index];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        say(DEBUG, "packet is key_frame: stream[", p->stream_index, "] ", (p->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
        if (_realtime)
            pace(p->dts, st->time_base);
    }
    if (_shift_ts)
        shift(p);
    if (_unidentified.count(p->stream_index))
        identify(st, p);
    if (p->stream_index == _scte_index)
        tell(NOTICE,
             "New splicedump cue mark: ", ext::base64::encode(p->data, static_cast<size_t>(std::max(p->size, 0))));
    auto const index = static_cast<size_t>(p->stream_index);
    if (index >= _streams.size() && !describe_late_streams())
        return false;
    if (index >= _streams.size() || is_hidden(_streams[index])) {
        tell(VERBOSE, "Dropping packet from stream#", p->stream_index);
        return true;
    }
    pkt->_si = _streams[index];
    demuxer.pass_command(pkt);
    demuxer.silence().delivered();
    if (loop) {
        say(DEBUG, *pkt);
        _packets.push_back(pkt);
        if (p->dts != AV_NOPTS_VALUE)
            _last_time = get_ts(p->dts, pkt->_si->tb());
    }
    return true;
}

void DemuxerRun::identify(AVStream* st, AVPacket const* pkt) {
    _unidentified.erase(st->index);
    auto const read = scte35::read_section({reinterpret_cast<char const*>(pkt->data), static_cast<size_t>(pkt->size)});
    // Splice times are 90 kHz ticks, and so must be the stream that carries them.
    if (read.error || st->time_base.num != 1 || st->time_base.den != 90000) {
        tell(INFO, "data stream #", st->index, " (PID ", st->id,
             ") carries no SCTE-35 sections; its packets are dropped");
        return;
    }
    auto const s = scte35::new_stream(_channel, _namer.name(st, _has_programs ? &_programs : nullptr), st->codecpar);
    _streams[static_cast<size_t>(st->index)] = s;
    if (is_hidden(s))
        return;
    _scte_index = st->index;
    say(NOTICE, "data stream #", st->index, " (PID ", st->id, ") carries SCTE-35 sections");
    say(NOTICE, "Pass stream: ", *s);
    emit(s);
}

// FFmpeg takes a PID that a programme map adds; a data stream among them is described as
// at the start, an audio or video stream would lack what its description needs.
bool DemuxerRun::describe_late_streams() {
    AVFormatContext* ifmt = _ctx->_ifmt;
    while (_streams.size() < ifmt->nb_streams) {
        AVStream* st = ifmt->streams[_streams.size()];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_DATA) {
            tell(INFO, "stream #", st->index, " (PID ", st->id, ") came after the start; its packets are dropped");
            st->discard = AVDISCARD_ALL;
            _streams.emplace_back();
            continue;
        }
        if (!describe_next(st))
            return false;
        if (!is_hidden(_streams.back())) {
            say(NOTICE, "Pass stream: ", *_streams.back());
            emit(_streams.back());
        }
    }
    return true;
}

bool DemuxerRun::read_anew() {
    if (auto const why = std::exchange(_misread, std::nullopt))
        tell(WARNING, "the input is read anew from its programme map: ", *why);
    else
        tell(WARNING, "the source changed its programme map (", *_ctx->_input->change(),
             "): its streams are described anew");
    auto const before = std::move(_streams);
    forget_streams();
    avformat_close_input(&_ctx->_ifmt);
    Dictionary dict;
    fill_options(dict, false);
    if (!find_streams(dict))
        return false;
    for (auto const& old : before) {
        bool const kept = std::any_of(_streams.begin(), _streams.end(),
                                      [&](auto const& s) { return s && old && s->name() == old->name(); });
        if (!is_hidden(old) && !kept) {
            boost::intrusive_ptr<const command::EndOfStream> eos(new command::EndOfStream(old.get()));
            tell(NOTICE, "the stream is gone: ", *eos);
            emit(eos);
        }
    }
    if (!announce(false))
        return false;
    check_against_map();
    return true;
}

// Plays the kept packets again and again, each pass 1/25 s after the last packet read of
// the one before, and no earlier than the end of every stream's last packet (its dts and
// duration): a transport stream's sound may run on after its last picture read, and would
// step back. Every stream moves by the same time, and so do the splice times of the
// SCTE-35 sections. It holds the filter until the process ends.
void DemuxerRun::replay(boost::shared_ptr<AVDemuxer> const& demuxer) {
    std::optional<RationalTs> first;
    RationalTs end = *_last_time + RationalTs(1, 25);
    for (auto const& p : _packets)
        if (p->dts() != AV_NOPTS_VALUE) {
            auto const tb = p->stream()->tb();
            RationalTs const t = get_ts(p->dts(), tb);
            first = first ? std::min(*first, t) : t;
            end = std::max(end, t + get_ts(static_cast<command::ts_type>(p->duration()), tb));
        }
    RationalTs const period = end - first.value_or(*_last_time);
    // The input is read no more: its read timeout would only interrupt nothing.
    demuxer->disarm_timer();
    for (RationalTs pass = period;; pass += period) {
        for (auto const& p : _packets) {
            command::ts_type dts = p->dts();
            command::timebase_type const tb = p->stream()->tb();
            if (dts != AV_NOPTS_VALUE) {
                RationalTs const ticks = (get_ts(dts, tb) + pass) / RationalTs(tb.numerator(), tb.denominator());
                dts = ticks.numerator() / ticks.denominator();
                if (_realtime && is_video(p->stream().get()))
                    pace(dts, tsconvert::to_av(tb));
            }
            demuxer->pass_command(replayed(p, dts));
            demuxer->silence().delivered();
        }
        say(NOTICE, "wrap");
    }
}

// The packet at its time in a later pass; a section names its splice time there too. A
// section that cannot be moved goes as it was read, told at most once a second.
boost::intrusive_ptr<const command::MediaPacket> DemuxerRun::replayed(
    boost::intrusive_ptr<const command::MediaPacket> const& p, command::ts_type dts) {
    if (dts != AV_NOPTS_VALUE && scte35::is_scte35_stream(p->stream().get())) {
        auto read = scte35::read_section(p->data());
        if (!read.error) {
            try {
                scte35::shift_splice_time(read.section, dts - p->dts());
                return scte35::section_packet(p->stream(), read.section, dts, p->is_keyframe(), p->pts_offset());
            } catch (std::exception const& e) {
                read.error = e.what();
            }
        }
        tell(WARNING, "replayed SCTE-35 section passed with its splice time unmoved: ", *read.error);
    }
    boost::intrusive_ptr<const command::MediaPacket> again(new PacketWithOffset(p, dts));
    say(DEBUG, *again);
    return again;
}

void DemuxerRun::pace(command::ts_type dts, AVRational tb) {
    double const now = time_now();
    if (_start_time == 0.0) {
        _timebase = av_q2d(tb);
        _start_time = now;
        _start_dts = static_cast<double>(dts) * _timebase;
        say(NOTICE, "start time: ", _start_time, ", start dts time: ", _start_dts);
        return;
    }
    double const elapsed = now - _start_time;
    double const stream_time = static_cast<double>(dts) * _timebase - _start_dts;
    double const to_sleep = stream_time - elapsed;
    if (to_sleep > 0.0 && to_sleep < 0.5) {
        say(VERBOSE, "time from start: ", elapsed, ", dts time: ", stream_time, ", to sleep: ", to_sleep);
        sleep_seconds(to_sleep);
        return;
    }
    _start_time = now;
    _start_dts = static_cast<double>(dts) * _timebase;
    say(NOTICE, "After jump start time: ", _start_time, ", start dts time: ", _start_dts);
}

// Moves every timestamp by the first decoding timestamp read; a missing timestamp stays
// missing.
void DemuxerRun::shift(AVPacket* pkt) {
    AVRational const tb = _ctx->_ifmt->streams[pkt->stream_index]->time_base;
    if (!_time_offset && pkt->dts != AV_NOPTS_VALUE) {
        _time_offset = pkt->dts;
        _offset_tb = tb;
    }
    if (!_time_offset)
        return;
    int64_t offset = *_time_offset;
    if (av_cmp_q(tb, _offset_tb) != 0)
        offset = av_rescale_q(offset, _offset_tb, tb);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts -= offset;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts -= offset;
}

void DemuxerRun::end_of_input() {
    _ctx.reset();
    _opaque.reset();
    auto demuxer = _self.lock();
    if (!demuxer)
        return;
    demuxer->disarm_timer();
    demuxer->silence().stop();
    try {
        // One line a stream, and a damaged programme map makes up many streams.
        for (auto const& s : _streams)
            if (!is_hidden(s)) {
                tell(ERROR, "EndOfStream.");
                boost::intrusive_ptr<const command::EndOfStream> eos(new command::EndOfStream(s.get()));
                say(NOTICE, *eos);
                demuxer->pass_command(eos);
            }
        if (_has_programs)
            say(ERROR, "command::Stop");
        say(NOTICE, *_channel);
        stop(*demuxer);
        // Through the filter's own admission: a stop of the job that comes later then
        // finds it passed already, and joins downstream count it once.
        if (demuxer->ends_job())
            demuxer->process(job_stop());
    } catch (...) {
        say(ERROR, "EXEPTIONS.");
        stop(*demuxer);
    }
}

// After an exception: what was described is ended, unless the filter is gone.
void DemuxerRun::fail() {
    if (_self.expired())
        return;
    try {
        end_of_input();
    } catch (...) {
        say(ERROR, "Gone.");
    }
}

void DemuxerRun::emit(boost::intrusive_ptr<const MessageBase> const& m) {
    Lock(_self)->pass_command(m);
}

void DemuxerRun::stop(AVDemuxer& demuxer) {
    if (_stopped)
        return;
    _stopped = true;
    demuxer.pass_stop(_channel);
}

void DemuxerRun::stop() {
    stop(*Lock(_self));
}

void worker(boost::weak_ptr<AVDemuxer> self, bool loop) {
    std::optional<DemuxerRun> run;
    try {
        run.emplace(std::move(self), loop);
    } catch (Gone const&) {
        return;
    }
    run->run();
}

}  // namespace zq::korvalis::tessaline
