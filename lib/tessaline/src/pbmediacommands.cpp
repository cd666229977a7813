// Messages made from decoded media-dump records: channels, stream descriptions and packets.
#include "tessaline/pbmediacommands.hpp"

#include <climits>
#include <cstring>
#include <new>

#include "tessaline/mediaformats.hpp"

namespace zq::korvalis::tessaline::command {

namespace {

// A map from repeated key/value pairs, the first pair of a key winning.
template <class Pairs>
metadata_type pairs_to_map(Pairs const& pairs) {
    metadata_type m;
    // emplace does not replace an existing entry, which is what makes the first pair win.
    for (auto const& p : pairs)
        m.emplace(p.key(), p.value());
    return m;
}

// An absent field gives a null pointer, while a present but empty one gives a valid pointer and
// size 0, so callers can tell them apart. The bytes are not copied and stay valid only as long as
// the record does.
std::pair<char const*, size_t> bytes_of(bool present, std::string const& bytes) {
    if (!present)
        return {nullptr, 0};
    return {bytes.data(), bytes.size()};
}

// The record carries FFmpeg's signed members and enumerations as their 32-bit patterns.
template <class T>
void take(bool present, uint32_t value, T& member) {
    // The step through int32_t brings negative values back: 0xFFFFFFFF becomes -1. An absent field
    // keeps the value the member already had.
    if (present)
        member = static_cast<T>(static_cast<int32_t>(value));
}

// Expects parameters fresh from avcodec_parameters_alloc, whose defaults stand for the fields the
// record lacks.
void copy_codec_fields(mediaproto::CodecParameters const& pb, AVCodecParameters& p) {
    take(pb.has_codec_type(), pb.codec_type(), p.codec_type);
    take(pb.has_codec_id(), pb.codec_id(), p.codec_id);
    // The tag is unsigned in FFmpeg too, so it needs no sign conversion.
    if (pb.has_codec_tag())
        p.codec_tag = pb.codec_tag();
    if (pb.has_extradata()) {
        auto const& data = pb.extradata();
        // Allocated with FFmpeg's allocator because avcodec_parameters_free releases it. The
        // zeroed padding is required, since bitstream readers may read past the end of the data.
        auto* buf = static_cast<uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!buf)
            throw std::bad_alloc();
        std::memcpy(buf, data.data(), data.size());
        p.extradata = buf;
        // The size leaves out the padding.
        p.extradata_size = static_cast<int>(data.size());
    }
    take(pb.has_format(), pb.format(), p.format);
    // A 64-bit value, which take would cut to 32 bits.
    if (pb.has_bit_rate())
        p.bit_rate = static_cast<int64_t>(pb.bit_rate());
    take(pb.has_bits_per_coded_sample(), pb.bits_per_coded_sample(), p.bits_per_coded_sample);
    take(pb.has_bits_per_raw_sample(), pb.bits_per_raw_sample(), p.bits_per_raw_sample);
    take(pb.has_profile(), pb.profile(), p.profile);
    take(pb.has_level(), pb.level(), p.level);
    take(pb.has_width(), pb.width(), p.width);
    take(pb.has_height(), pb.height(), p.height);
    // Set only when both halves are present, so a lone numerator does not make a broken ratio.
    if (pb.has_sample_aspect_ratio_num() && pb.has_sample_aspect_ratio_den())
        p.sample_aspect_ratio = AVRational{pb.sample_aspect_ratio_num(), pb.sample_aspect_ratio_den()};
    take(pb.has_field_order(), pb.field_order(), p.field_order);
    take(pb.has_color_range(), pb.color_range(), p.color_range);
    take(pb.has_color_primaries(), pb.color_primaries(), p.color_primaries);
    take(pb.has_color_trc(), pb.color_trc(), p.color_trc);
    take(pb.has_color_space(), pb.color_space(), p.color_space);
    take(pb.has_chroma_location(), pb.chroma_location(), p.chroma_location);
    take(pb.has_video_delay(), pb.video_delay(), p.video_delay);
    // The record keeps FFmpeg 5's channel members; FFmpeg derives its new layout from them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (pb.has_channel_layout())
        p.channel_layout = pb.channel_layout();
    take(pb.has_channels(), pb.channels(), p.channels);
#pragma GCC diagnostic pop
    take(pb.has_sample_rate(), pb.sample_rate(), p.sample_rate);
    take(pb.has_block_align(), pb.block_align(), p.block_align);
    take(pb.has_frame_size(), pb.frame_size(), p.frame_size);
    take(pb.has_initial_padding(), pb.initial_padding(), p.initial_padding);
    take(pb.has_trailing_padding(), pb.trailing_padding(), p.trailing_padding);
    take(pb.has_seek_preroll(), pb.seek_preroll(), p.seek_preroll);
}

}  // namespace

rational_type pb_rational(uint32_t num, uint32_t den) {
    // Checked before the casts, as a larger value would turn negative in an int. A zero
    // denominator, which is also what an unset protobuf number reads as by default, throws here.
    if (num > INT_MAX || den > INT_MAX || den == 0)
        throw boost::bad_rational();
    // The result is in lowest terms: 50 and 2 give 25/1.
    return {static_cast<int>(num), static_cast<int>(den)};
}

PBMediaPacket::PBMediaPacket(boost::intrusive_ptr<StreamInfo const> stream, mediaproto::MediaPacket const& record)
    : MediaPacketImpl(std::move(stream), record.data().size(), static_cast<ts_type>(record.dts()),
                      record.frametype() == mediaproto::I, ts_offset_type{record.pts_offset()}),
      _duration(record.duration()) {
    std::memcpy(data_storage(), record.data().data(), record.data().size());
}

// Keeps the whole message; the methods below read their values from it at each call and store
// nothing.
PBChannel::PBChannel(PbMsgPtr msg) : _pmsg(std::move(msg)) {}

ts_type PBChannel::start_ts() const {
    return static_cast<ts_type>(_pmsg->start().start_ts());
}

// Throws boost::bad_rational for a record with a zero denominator, so the error shows when the
// value is asked for and not on construction.
timebase_type PBChannel::tb() const {
    auto const& s = _pmsg->start();
    return pb_rational(s.tb_num(), s.tb_den());
}

std::string PBChannel::name() const {
    return _pmsg->start().channel();
}

// _si points into the message, and _pmsg keeps that message alive. The address has to be taken
// before msg is moved from.
PBStreamInfoBase::PBStreamInfoBase(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel)
    : _si(&msg->stream()), _pstart(std::move(channel)), _pmsg(std::move(msg)) {
    populate_av_params();
}

std::pair<char const*, size_t> PBStreamInfoBase::get_extradata() const {
    return bytes_of(_si->has_extradata(), _si->extradata());
}

// Without codec parameters in the record, _av_params stays null.
void PBStreamInfoBase::populate_av_params() {
    if (!_si->has_avparams())
        return;
    // Owned before it is filled, so it is released if copy_codec_fields throws.
    _av_params.reset(avcodec_parameters_alloc());
    if (!_av_params)
        throw std::bad_alloc();
    copy_codec_fields(_si->avparams(), *_av_params);
}

template <class Kind>
timebase_type PBStreamValues<Kind>::tb() const {
    return pb_rational(_base._si->tb_num(), _base._si->tb_den());
}

template <class Kind>
metadata_type PBStreamValues<Kind>::metadata() const {
    return pairs_to_map(_base._si->metadata());
}

// The template's method bodies are in this source file, so each kind used elsewhere has to be
// instantiated here; a new stream kind needs its own line.
template class PBStreamValues<VideoStreamInfo>;
template class PBStreamValues<AudioStreamInfo>;
template class PBStreamValues<SubtitleStreamInfo>;
template class PBStreamValues<DataStreamInfo>;

// _vt points into the record held by _base and is valid only as long as this object.
PBVideoStreamInfo::PBVideoStreamInfo(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel)
    : PBStreamValues(std::move(msg), std::move(channel)), _vt(&_base._si->videomt()) {}

rational_type PBVideoStreamInfo::fps() const {
    // A numerator of 0 is read as 25, so 0/1 gives 25 frames per second. The denominator has no
    // such default, and 0 there throws.
    return pb_rational(_vt->fps_num() == 0 ? 25 : _vt->fps_num(), _vt->fps_den());
}

rational_type PBVideoStreamInfo::aspect() const {
    return pb_rational(_vt->aspect_num(), _vt->aspect_den());
}

PixFmt PBVideoStreamInfo::pix_fmt() const {
    return colorspace_pb2ffmpeg(_vt->pix_fmt());
}

namespace {

AudioLayout layout_of(mediaproto::AudioMediaType const& at) {
    // Without a layout name only the channel count is known; otherwise the name decides and the
    // count is not looked at.
    if (at.layout().empty())
        return AudioLayout(static_cast<int>(at.nchan()), AudioLayout::Channels{});
    return AudioLayout(at.layout().c_str());
}

}  // namespace

// _layout is built from *_at, so _at has to be initialised before it. The layout is worked out
// once here, while the sample format is converted at each call.
PBAudioStreamInfo::PBAudioStreamInfo(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel)
    : PBStreamValues(std::move(msg), std::move(channel)), _at(&_base._si->audiomt()), _layout(layout_of(*_at)) {}

AudioStreamInfo::SampleFmt PBAudioStreamInfo::sample_fmt() const {
    return samplefmt_pb2ffmpeg(_at->sample_fmt());
}

PBSubtitleStreamInfo::PBSubtitleStreamInfo(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel)
    : PBStreamValues(std::move(msg), std::move(channel)), _st(&_base._si->subtitlemt()) {}

// A null pointer means that the record has no header, as opposed to an empty one.
std::pair<char const*, size_t> PBSubtitleStreamInfo::header() const {
    return bytes_of(_st->has_header(), _st->header());
}

PBDataStreamInfo::PBDataStreamInfo(PbMsgPtr msg, boost::intrusive_ptr<Channel const> channel)
    : PBStreamValues(std::move(msg), std::move(channel)), _dt(&_base._si->datamt()) {}

metadata_type PBDataStreamInfo::info() const {
    // Builds a new map at each call; if a key is repeated, its first value stays.
    return pairs_to_map(_dt->info());
}

}  // namespace zq::korvalis::tessaline::command
