// SubSaverContext: turns one WebVTT stream's subtitles into WebVTT segment files in memory.
#include "tessaline/subsavercontext.hpp"
#include "tessaline/tsconvert.hpp"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Builds one WebVTT file at a time in _out, through an FFmpeg muxer whose output callback appends
// to that vector. The caller opens a context, queues subtitles with write_packet, then calls write
// and close_context and takes the bytes. Before queuing, correct_duration cuts the blackouts of
// the cue table out of a subtitle's span, which can leave several pieces or none. The encoder
// context only supplies stream parameters; the text goes to the muxer as it came. The I/O context
// lasts as long as the object, while muxer and codec contexts are made anew for each segment.
lg::category log_subsavercontext("hlssubsaver");

constexpr int io_buffer_size = 1024;
// Ties local time zero to MPEG-TS time zero, so players apply no offset to the subtitle times.
constexpr char timestamp_map[] = "X-TIMESTAMP-MAP=LOCAL:00:00:00.000,MPEGTS:0\n";

[[noreturn]] void fail(char const* log_text, char const* error_text) {
    lg::log(log_subsavercontext, lg::ERROR, log_text);
    throw std::runtime_error(error_text);
}

// Copies bytes into memory FFmpeg owns, with the padding its readers expect.
uint8_t* ffmpeg_copy(std::pair<char const*, size_t> bytes, size_t terminator) {
    // av_mallocz zeroes the block, so the bytes behind the copy serve as padding and as terminator
    // at once; the larger of the two sizes is enough. FFmpeg's allocator is needed because the
    // codec context frees these fields itself.
    auto* p =
        static_cast<uint8_t*>(av_mallocz(bytes.second + std::max<size_t>(terminator, AV_INPUT_BUFFER_PADDING_SIZE)));
    if (!p)
        throw std::bad_alloc();
    std::memcpy(p, bytes.first, bytes.second);
    return p;
}

}  // namespace

namespace saver {

long get_ts(long ts, boost::rational<int> const& tb) {
    // Times already in microseconds skip the rescaling. For others, 450000 at 1/90000 becomes
    // 5000000.
    if (tb == boost::rational<int>(1, 1000000))
        return ts;
    return av_rescale_q(ts, tsconvert::to_av(tb), tsconvert::av_microseconds);
}

long get_ts(boost::intrusive_ptr<command::MediaPacket const> const& pkt) {
    return get_ts(pkt->dts(), pkt->stream()->tb());
}

}  // namespace saver

namespace details {

// Example: "CUE(10000000, 1), CUE(40000000, 0)", where 1 stops the subtitles and 0 resumes them.
std::string print_cues(CueTable const& cues) {
    std::ostringstream os;
    char const* separator = "";
    for (auto const& [time, out] : cues) {
        os << separator << "CUE(" << time << ", " << (out ? 1 : 0) << ")";
        separator = ", ";
    }
    return os.str();
}

// Returns the parts of the span that lie outside blackouts, in the time base of the input. With
// cues at 10 s (stop) and 40 s (resume), a subtitle from 8000 to 45000 at 1/1000 becomes (8000,
// 10000) and (40000, 45000). Without cues the span comes back unchecked, even when empty or
// reversed, so write_packet tests each piece again.
std::vector<Piece> correct_duration(long start, long end, boost::rational<int> tb, CueTable const& cues) {
    if (cues.empty())
        return {{start, end}};
    if (end <= start)
        return {};
    AVRational const base = tsconvert::to_av(tb);
    long const s = av_rescale_q(start, base, tsconvert::av_microseconds);
    long const e = av_rescale_q(end, base, tsconvert::av_microseconds);
    lg::log(log_subsavercontext, lg::DEBUG, "Trying to correct sub ", s, " to ", e);
    lg::log(log_subsavercontext, lg::DEBUG, "based on cues ", print_cues(cues));
    auto piece = [&](long from, long to) {
        return Piece{av_rescale_q(from, tsconvert::av_microseconds, base),
                     av_rescale_q(to, tsconvert::av_microseconds, base)};
    };

    std::vector<Piece> pieces;
    // The state before the first cue is taken as its opposite: a table that begins with a
    // resumption means subtitles were stopped until then.
    bool out = !cues.begin()->second;
    long open = s;
    bool corrected = false;
    for (auto const& [at, stops] : cues) {
        if (at >= e)
            break;
        // A cue that repeats the current state opens or closes nothing.
        if (stops == out)
            continue;
        out = stops;
        // Cues at or before the start only settle the state there; open still equals s, so a piece
        // can begin at the start itself.
        if (at <= s)
            continue;
        corrected = true;
        if (out)
            pieces.push_back(piece(open, at));
        else
            open = at;
    }
    // Still running after the last relevant cue: the remaining piece reaches the subtitle's end.
    if (!out)
        pieces.push_back(piece(open, e));

    if (pieces.empty()) {
        lg::log(log_subsavercontext, lg::DEBUG, "drop subtitle");
    } else if (corrected && lg::getlevel(log_subsavercontext) >= lg::DEBUG) {
        std::ostringstream os;
        char const* separator = "";
        for (auto const& [from, to] : pieces) {
            os << separator << "(" << from << ", " << to << ")";
            separator = ", ";
        }
        lg::log(log_subsavercontext, lg::DEBUG, "corrected timestamps: ", os.str());
    }
    return pieces;
}

SubSaverContext::SubSaverContext(command::SubtitleStreamInfo const* ssi) : _ssi(ssi) {
    // The buffer must come from av_malloc, since the I/O context may free or replace it. If
    // creating that context fails, the buffer is still owned here and is released before the
    // throw. The callback gets this as its opaque pointer, so the object must stay at its address.
    auto* buffer = static_cast<uint8_t*>(av_malloc(io_buffer_size));
    if (buffer)
        _io.reset(
            avio_alloc_context(buffer, io_buffer_size, 1, this, nullptr, &SubSaverContext::avio_write_packet, nullptr));
    if (!_io) {
        av_free(buffer);
        throw std::bad_alloc();
    }
}

SubSaverContext::~SubSaverContext() = default;

int SubSaverContext::avio_write_packet(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<SubSaverContext*>(opaque);
    self->_out.insert(self->_out.end(), buf, buf + size);
    return 0;
}

// Returns true when it opened a new context and false when one was open already;
// start_segment_with_overlap relies on this to carry running subtitles over just once.
bool SubSaverContext::open_context() {
    if (_ofmt)
        return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "webvtt", nullptr) < 0 || !raw)
        fail("Can't open output context", "avformat_alloc_output_context2 error");
    _ofmt.reset(raw);
    AVCodec const* codec = avcodec_find_encoder_by_name("webvtt");
    if (!codec)
        fail("can't find encoder for webvtt", "Can't find encoder for webvtt");
    AVStream* st = avformat_new_stream(_ofmt.get(), codec);
    if (!st)
        fail("can't create new stream for webvtt", "Can't create new stream for webvtt");
    st->id = 0;
    _codec_ctx.reset(avcodec_alloc_context3(codec));
    if (!_codec_ctx)
        fail("can't create codec context", "Can't create codec context");
    fill_codec_context(codec);
    if (int const ret = avcodec_open2(_codec_ctx.get(), codec, nullptr); ret < 0) {
        lg::log(log_subsavercontext, lg::ERROR, "can't open codec for webvtt: ", ffmpeg::Error(ret).text());
        // The context stays open but marked as failed: write_packet then queues nothing and
        // close_context skips the trailer and clears the mark, so the next segment tries again.
        _failed = true;
        return true;
    }
    avcodec_parameters_from_context(st->codecpar, _codec_ctx.get());
    write_header();
    return true;
}

// Must run before avcodec_open2, where the encoder reads the subtitle header. The header asks for
// a terminator because it is read as text.
void SubSaverContext::fill_codec_context(AVCodec const* codec) {
    AVCodecContext* c = _codec_ctx.get();
    c->codec_type = AVMEDIA_TYPE_SUBTITLE;
    c->codec_id = codec->id;
    c->time_base = tsconvert::to_av(_ssi->tb());
    if (auto const extra = _ssi->extradata(); extra.second > 0) {
        c->extradata = ffmpeg_copy(extra, 0);
        c->extradata_size = static_cast<int>(extra.second);
    }
    if (auto const header = _ssi->header(); header.second > 0) {
        c->subtitle_header = ffmpeg_copy(header, 1);
        c->subtitle_header_size = static_cast<int>(header.second);
    }
}

void SubSaverContext::write_header() {
    _ofmt->pb = _io.get();
    // Tells FFmpeg that the I/O context belongs to the caller, so freeing the muxer leaves _io
    // usable for the next segment.
    _ofmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (int const ret = avformat_write_header(_ofmt.get(), nullptr); ret < 0) {
        lg::log(log_subsavercontext, lg::ERROR, "can't write webvtt header: ", ffmpeg::Error(ret).text());
        _failed = true;
        return;
    }
    // The signature line must be out before the map line follows it.
    avio_flush(_io.get());
    // The map line goes straight into _out, past the muxer; the -1 leaves out the string's
    // terminating zero.
    _out.insert(_out.end(), timestamp_map, timestamp_map + sizeof timestamp_map - 1);
}

// Queues the visible pieces of one subtitle. With dont_overlap the span is first clipped to
// start_ts and end_ts, given in the packet's time base: dts 4000 and duration 3000 within 5000 to
// 6000 leave 5000 to 6000. Without it both limits are ignored.
void SubSaverContext::write_packet(boost::intrusive_ptr<command::MediaPacket const> const& pkt,
                                   command::ts_type start_ts, command::ts_type end_ts, bool dont_overlap,
                                   CueTable const& cues) {
    if (!_ofmt || _failed)
        return;
    long const own_end = pkt->dts() + pkt->duration();
    if (dont_overlap && own_end <= start_ts)
        return;
    long start = pkt->dts();
    long end = own_end;
    if (dont_overlap) {
        start = std::max(start, start_ts);
        end = std::min(own_end, end_ts);
    }
    auto const tb = pkt->stream()->tb();
    auto const [data, size] = pkt->data();
    for (auto const& [from, to] : correct_duration(start, end, tb, cues)) {
        // Clipping can leave nothing, for example when the next subtitle starts at the same time
        // as this one.
        if (to <= from)
            continue;
        // Each piece has its own times, so each gets its own copy of the text and the source
        // packet stays unchanged.
        ffmpeg::PacketPtr piece(av_packet_alloc());
        if (!piece || av_new_packet(piece.get(), static_cast<int>(size)) < 0)
            throw std::bad_alloc();
        std::memcpy(piece->data, data, size);
        piece->stream_index = 0;
        piece->pts = piece->dts = from;
        piece->duration = to - from;
        if (pkt->is_keyframe())
            piece->flags |= AV_PKT_FLAG_KEY;
        // The muxer's stream time base is valid here because the header has been written;
        // write_header may change it.
        av_packet_rescale_ts(piece.get(), tsconvert::to_av(tb), _ofmt->streams[0]->time_base);
        _avpackets.push_back(std::move(piece));
    }
}

void SubSaverContext::write() {
    std::stable_sort(_avpackets.begin(), _avpackets.end(),
                     [](auto const& a, auto const& b) { return a->dts < b->dts; });
    // Each time is compared with its already adjusted predecessor, so a run of equal times spreads
    // out: 5000, 5000, 5000 becomes 5000, 5001, 5002. Durations stay, so the ends move along.
    for (size_t i = 1; i < _avpackets.size(); ++i) {
        int64_t const previous = _avpackets[i - 1]->dts;
        if (_avpackets[i]->dts <= previous)
            _avpackets[i]->pts = _avpackets[i]->dts = previous + 1;
    }
    // The muxer takes over the packets' contents; clearing the list then frees the emptied
    // packets.
    for (auto& p : _avpackets)
        av_interleaved_write_frame(_ofmt.get(), p.get());
    _avpackets.clear();
}

void SubSaverContext::close_context() {
    if (!_ofmt)
        return;
    _avpackets.clear();
    if (!_failed) {
        // The null packet drains the interleaving queue before the trailer, and the flush moves
        // the last buffered bytes into _out, where write_rendition picks them up.
        av_interleaved_write_frame(_ofmt.get(), nullptr);
        av_write_trailer(_ofmt.get());
        avio_flush(_io.get());
    }
    _codec_ctx.reset();
    _ofmt.reset();
    _failed = false;
}

}  // namespace details

}  // namespace zq::korvalis::tessaline
