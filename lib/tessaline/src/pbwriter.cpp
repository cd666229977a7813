// PBWriter: records what reaches it as a media dump of length-prefixed records, self-contained.
#include "tessaline/pbwriter.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>

#include "tessaline/ffmpeg.hpp"
#include "tessaline/mediaformats.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Turns channels, streams, packets and GOP slices into protobuf records with a 4-byte length in
// front and passes them on as DumbData. A packet may arrive before its description: fill_packet
// asks check_stream, which sends the stream through its own handler, and that handler writes the
// channel first if it is new, so descriptions precede what refers to them. _channel_map holds what
// is currently described, _ids the numbers by which packets name their streams. A message is sent
// only once it is complete, so these descriptions can go out while a packet or slice is still
// being filled.
utility::logger::category log_pbwriter("pbwriter");

using utility::logger::DEBUG;
using utility::logger::ERROR;

// One record, owned by the message that carries it downstream.
class Serialized : public command::DumbData {
public:
    // The bytes start uninitialized; serialize overwrites all of them, prefix and body, before it
    // returns the record.
    explicit Serialized(size_t size) : _buffer(std::make_unique_for_overwrite<char[]>(size)), _sz(size) {}

    std::pair<char const*, size_t> data() const override { return {_buffer.get(), _sz}; }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(_buffer.get()); }

private:
    std::unique_ptr<char[]> _buffer;
    size_t _sz;
};

void log_message(MessageBase const& m) {
    utility::logger::log(log_pbwriter, DEBUG, m);
}

// Sorted by key: the map's own order is arbitrary, and a dump read and written again
// must come out the same.
template <class Pairs>
void add_pairs(Pairs* out, command::metadata_type const& map) {
    for (auto const& [key, value] : std::map<std::string, std::string>(map.begin(), map.end())) {
        auto* pair = out->Add();
        pair->set_key(key);
        pair->set_value(value);
    }
}

void set_bytes_if_any(std::pair<char const*, size_t> bytes, auto setter) {
    if (bytes.first && bytes.second != 0)
        setter(bytes.first, bytes.second);
}

// FFmpeg's signed members and enumerations travel as their 32-bit patterns.
template <class T>
uint32_t bits(T value) {
    // The first cast brings enumerations and ints to one signed width: -1 becomes 4294967295,
    // which cast to int32_t is -1 again.
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

}  // namespace

boost::intrusive_ptr<command::DumbData const> serialize(mediaproto::Msg const& msg) {
    // ByteSizeLong also stores the sizes of nested messages, which SerializeWithCachedSizesToArray
    // below relies on; msg must not change between the two calls.
    size_t const size = msg.ByteSizeLong();
    // The length has to fit the 4-byte prefix; a truncated one would make a reader lose its place
    // for all that follows.
    if (size > std::numeric_limits<uint32_t>::max()) {
        utility::logger::log(log_pbwriter, ERROR, "record of ", size, " bytes is too long for a media dump, dropped");
        return nullptr;
    }
    boost::intrusive_ptr<Serialized> record(new Serialized(size + 4));
    uint8_t* b = record->bytes();
    // Most significant byte first, as PbReader::read_prefix puts it together: 258 is written as 00
    // 00 01 02.
    b[0] = static_cast<uint8_t>(size >> 24);
    b[1] = static_cast<uint8_t>(size >> 16);
    b[2] = static_cast<uint8_t>(size >> 8);
    b[3] = static_cast<uint8_t>(size);
    // Written without the required-field check: subtitle records lack two such fields.
    msg.SerializeWithCachedSizesToArray(b + 4);
    return record;
}

void codecpar_to_pb(mediaproto::CodecParameters* out, AVCodecParameters const* par) {
    out->set_codec_type(bits(par->codec_type));
    out->set_codec_id(bits(par->codec_id));
    out->set_codec_tag(par->codec_tag);
    // Tested while still signed, since a negative size cast to size_t would ask for a huge copy.
    if (par->extradata_size > 0)
        out->set_extradata(par->extradata, static_cast<size_t>(par->extradata_size));
    out->set_format(bits(par->format));
    out->set_bit_rate(static_cast<uint64_t>(par->bit_rate));
    out->set_bits_per_coded_sample(bits(par->bits_per_coded_sample));
    out->set_bits_per_raw_sample(bits(par->bits_per_raw_sample));
    out->set_profile(bits(par->profile));
    out->set_level(bits(par->level));
    out->set_width(bits(par->width));
    out->set_height(bits(par->height));
    out->set_sample_aspect_ratio_num(par->sample_aspect_ratio.num);
    out->set_sample_aspect_ratio_den(par->sample_aspect_ratio.den);
    out->set_field_order(bits(par->field_order));
    out->set_color_range(bits(par->color_range));
    out->set_color_primaries(bits(par->color_primaries));
    out->set_color_trc(bits(par->color_trc));
    out->set_color_space(bits(par->color_space));
    out->set_chroma_location(bits(par->chroma_location));
    out->set_video_delay(bits(par->video_delay));
    // The record keeps FFmpeg 5's channel members; parameters filled only through the
    // new layout give them from it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    bool const native = par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE;
    // The old mask wins when set. u.mask describes all the channels only in native order, so for
    // other orders the old value goes out even if it is 0. Stereo given only through ch_layout has
    // mask 3 and 2 channels, and these two lines write 3 and 2.
    out->set_channel_layout(par->channel_layout || !native ? par->channel_layout : par->ch_layout.u.mask);
    out->set_channels(bits(par->channels ? par->channels : par->ch_layout.nb_channels));
#pragma GCC diagnostic pop
    out->set_sample_rate(bits(par->sample_rate));
    out->set_block_align(bits(par->block_align));
    out->set_frame_size(bits(par->frame_size));
    out->set_initial_padding(bits(par->initial_padding));
    out->set_trailing_padding(bits(par->trailing_padding));
    out->set_seek_preroll(bits(par->seek_preroll));
}

// Returns the same object it passes on, so callers can keep the record; null means the message was
// too long and nothing was sent.
boost::intrusive_ptr<command::DumbData const> PBWriter::send(mediaproto::Msg const& msg) {
    auto record = serialize(msg);
    if (record)
        pass_command(record);
    return record;
}

void PBWriter::handler(command::Channel const* c) {
    log_message(*c);
    mediaproto::Msg msg;
    msg.set_type(mediaproto::Msg::Start);
    auto* start = msg.mutable_start();
    start->set_start_ts(static_cast<uint64_t>(c->start_ts()));
    auto const tb = c->tb();
    start->set_tb_num(static_cast<uint32_t>(tb.numerator()));
    start->set_tb_den(static_cast<uint32_t>(tb.denominator()));
    start->set_channel(c->name());
    // A channel described again is written again, and its entry keeps the streams already in it.
    auto& entry = _channel_map[c->name()];
    entry._channel = send(msg);
}

// Writes the Start record when the channel is new. PbReader drops a stream whose channel it has
// not seen, so stream_msg calls this first.
void PBWriter::check_channel(boost::intrusive_ptr<command::Channel const> const& c) {
    if (!_channel_map.contains(c->name()))
        handler(c.get());
}

void PBWriter::check_stream(boost::intrusive_ptr<command::StreamInfo const> const& s) {
    auto channel = _channel_map.find(s->channel()->name());
    // The stream's own handler describes its channel first when that is new.
    if (channel == _channel_map.end() || !channel->second._streams.contains(s->name()))
        s->pass_to(this);
}

// Fills the fields shared by all kinds of stream; the caller adds its own part and then calls
// emit_stream. The channel's Start record may be sent from in here, ahead of the stream's own.
mediaproto::Msg PBWriter::stream_msg(command::StreamInfo const& s, mediaproto::Stream::Type type) {
    auto const channel = s.channel();
    check_channel(channel);
    auto const channel_name = channel->name();
    auto const name = s.name();
    // emplace leaves an existing key alone, so a known stream keeps its number and a new one gets
    // the current count: the first stream 0, the second 1, the first again 0. The key includes the
    // channel, so equal names in two channels get different numbers.
    auto const id = _ids.emplace(std::pair(channel_name, name), static_cast<int32_t>(_ids.size())).first->second;

    mediaproto::Msg msg;
    msg.set_type(mediaproto::Msg::Stream);
    auto* st = msg.mutable_stream();
    st->set_id(static_cast<uint32_t>(id));
    st->set_type(type);
    st->set_codec(s.codec());
    st->set_bitrate(s.bitrate());
    st->set_name(name);
    st->set_channel(channel_name);
    auto const tb = s.tb();
    st->set_tb_num(static_cast<uint32_t>(tb.numerator()));
    st->set_tb_den(static_cast<uint32_t>(tb.denominator()));
    set_bytes_if_any(s.extradata(), [st](char const* p, size_t n) { st->set_extradata(p, n); });
    add_pairs(st->mutable_metadata(), s.metadata());
    if (auto const* par = s.av_params())
        codecpar_to_pb(st->mutable_avparams(), par);
    return msg;
}

// Marks the stream as described and sends its record. A later description of the same stream
// replaces _data and is sent again under the same id.
void PBWriter::emit_stream(command::StreamInfo const& s, mediaproto::Msg const& msg) {
    auto& stream = _channel_map[msg.stream().channel()]._streams[s.name()];
    stream._id = static_cast<int32_t>(msg.stream().id());
    stream._data = send(msg);
}

void PBWriter::handler(command::VideoStreamInfo const* s) {
    log_message(*s);
    auto msg = stream_msg(*s, mediaproto::Stream::VIDEO);
    auto* vt = msg.mutable_stream()->mutable_videomt();
    vt->set_width(s->width());
    vt->set_height(s->height());
    auto const fps = s->fps();
    vt->set_fps_num(static_cast<uint32_t>(fps.numerator()));
    vt->set_fps_den(static_cast<uint32_t>(fps.denominator()));
    auto const aspect = s->aspect();
    vt->set_aspect_num(static_cast<uint32_t>(aspect.numerator()));
    vt->set_aspect_den(static_cast<uint32_t>(aspect.denominator()));
    vt->set_pix_fmt(colorspace_ffmpeg2pb(s->pix_fmt()));
    emit_stream(*s, msg);
}

void PBWriter::handler(command::AudioStreamInfo const* s) {
    log_message(*s);
    auto msg = stream_msg(*s, mediaproto::Stream::AUDIO);
    auto* at = msg.mutable_stream()->mutable_audiomt();
    at->set_freq(s->freq());
    at->set_nchan(s->nchan());
    at->set_ssize(static_cast<uint32_t>(s->ssize()));
    at->set_sample_fmt(samplefmt_ffmpeg2pb(s->sample_fmt()));
    at->set_layout(s->layout().name());
    emit_stream(*s, msg);
}

void PBWriter::handler(command::SubtitleStreamInfo const* s) {
    log_message(*s);
    auto msg = stream_msg(*s, mediaproto::Stream::SUBTITLE);
    auto* st = msg.mutable_stream()->mutable_subtitlemt();
    st->set_width(static_cast<uint32_t>(s->width()));
    st->set_height(static_cast<uint32_t>(s->height()));
    set_bytes_if_any(s->header(), [st](char const* p, size_t n) { st->set_header(p, n); });
    emit_stream(*s, msg);
}

void PBWriter::handler(command::DataStreamInfo const* s) {
    log_message(*s);
    auto msg = stream_msg(*s, mediaproto::Stream::DATA);
    add_pairs(msg.mutable_stream()->mutable_datamt()->mutable_info(), s->info());
    emit_stream(*s, msg);
}

// Returns false with out untouched when the stream has no record; the caller must then discard
// out. Description records may be sent during the call.
bool PBWriter::fill_packet(mediaproto::MediaPacket* out, command::MediaPacket const& p) {
    auto const s = p.stream();
    check_stream(s);
    // A stream of a kind the dump has no record for stays undescribed.
    auto channel = _channel_map.find(s->channel()->name());
    if (channel == _channel_map.end())
        return false;
    // Looked up with find, because [] would create an entry that check_stream takes for a
    // described stream.
    auto stream = channel->second._streams.find(s->name());
    if (stream == channel->second._streams.end())
        return false;
    out->set_stream_id(static_cast<uint32_t>(stream->second._id));
    out->set_dts(static_cast<uint64_t>(p.dts()));
    if (auto const offset = p.pts_offset(); offset != 0)
        out->set_pts_offset(static_cast<uint32_t>(offset));
    // Only key frames are told apart: a B-frame goes out as P too.
    out->set_frametype(p.is_keyframe() ? mediaproto::I : mediaproto::P);
    auto const [data, size] = p.data();
    out->set_data(data, size);
    if (auto const d = p.duration(); d != 0)
        out->set_duration(d);
    return true;
}

void PBWriter::handler(command::MediaPacket const* p) {
    log_message(*p);
    mediaproto::Msg msg;
    msg.set_type(mediaproto::Msg::MediaPacket);
    if (fill_packet(msg.mutable_mediapacket(), *p))
        send(msg);
}

void PBWriter::handler(command::GopSlice const* g) {
    log_message(*g);
    mediaproto::Msg msg;
    msg.set_type(mediaproto::Msg::GopSlice);
    auto* slice = msg.mutable_gopslice();
    slice->set_ts_num(g->_ts.numerator());
    slice->set_ts_den(g->_ts.denominator());
    slice->set_duration_num(g->_duration.numerator());
    slice->set_duration_den(g->_duration.denominator());
    // A slot is added first and taken back if fill_packet refuses. The slice is sent even if no
    // packet is left in it.
    for (auto const& p : g->_packets)
        if (!fill_packet(slice->add_packets(), *p))
            slice->mutable_packets()->RemoveLast();
    send(msg);
}

// Writes no record. Forgetting the stream makes its next packet describe it again, under the same
// number because _ids is kept. An unknown channel must not be created here, or check_channel would
// take it for described.
void PBWriter::handler(command::EndOfStream const* e) {
    log_message(*e);
    auto const s = e->stream();
    if (auto channel = _channel_map.find(s->channel()->name()); channel != _channel_map.end())
        channel->second._streams.erase(s->name());
}

// No Stop record is written and the message is not sent on. The tables stay, so known channels and
// streams are not described again.
void PBWriter::handler(command::Stop const* s) {
    log_message(*s);
}

}  // namespace zq::korvalis::tessaline
