// QualitySaver: muxes one quality's packets into an in-memory MPEG-TS that runs on across segments.
#include "tessaline/qualitysaver.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "tessaline/command/streaminfoimpl.hpp"
#include "tessaline/fatal.hpp"
#include "tessaline/jobfailure.hpp"
#include "tessaline/muxoutput.hpp"
#include "tessaline/scte35section.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace zq::korvalis::tessaline::details {

namespace {

namespace lg = utility::logger;

// Turns the packets of one quality into MPEG-TS bytes collected in memory. The take methods choose
// the streams, the first packet pushed sets up the muxer with them, and each later packet is moved
// to the muxer's clock, checked for rising dts and written. FFmpeg hands the finished bytes to a
// callback that appends them to _out. At a segment's end flush has to come before take_output, or
// part of the segment stays inside FFmpeg. The muxer and the last dts of each stream live on from
// one segment to the next.
lg::category log_qualitysaver("hlswriter");

using DictPtr = std::unique_ptr<AVDictionary*, void (*)(AVDictionary**)>;

// The encoder names that mark a codec in stream descriptions; only the codec id counts.
std::string muxer_codec_name(command::StreamInfo const* stream) {
    std::string const name = stream->codec();
    if (name == "x264" || name == "h264")
        return "libx264";
    if (name == "mp3")
        return "libmp3lame";
    if (name == "libfaac")
        return "aac";
    // Other names go through unchanged; init_stream throws if FFmpeg knows no codec by that name.
    return name;
}

void copy_extradata(AVCodecParameters* par, std::pair<char const*, size_t> extra) {
    if (extra.second == 0)
        return;
    // FFmpeg's readers may run past the end of extradata, so zeroed padding follows it. It has to
    // come from FFmpeg's allocator because the codec parameters free it with av_free.
    par->extradata = static_cast<uint8_t*>(av_mallocz(extra.second + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata)
        throw std::bad_alloc();
    std::memcpy(par->extradata, extra.first, extra.second);
    par->extradata_size = static_cast<int>(extra.second);
    lg::log(log_qualitysaver, lg::VERBOSE, "extradata_size=", extra.second);
}

void copy_metadata(AVDictionary** into, command::metadata_type const& metadata, bool log) {
    for (auto const& [key, value] : metadata) {
        av_dict_set(into, key.c_str(), value.c_str(), 0);
        if (log)
            lg::log(log_qualitysaver, lg::NOTICE, "Set metadata: ", key, "=", value);
    }
}

void replace_parameters(AVStream* st, AVCodecParameters const* params) {
    // Null keeps the fields set so far. Otherwise the copy replaces all of them, the extradata
    // included.
    if (params && avcodec_parameters_copy(st->codecpar, params) < 0)
        throw std::bad_alloc();
}

// The description of a video stream whose pictures a segment carries with these parameters.
boost::intrusive_ptr<command::VideoStreamInfo const> carried_as(command::VideoStreamInfo const& v,
                                                                AVCodecParameters const& par) {
    std::string const extradata(reinterpret_cast<char const*>(par.extradata),
                                par.extradata ? static_cast<size_t>(par.extradata_size) : 0);
    return new command::VideoStreamInfoImpl(v.channel(), v.name(), v.codec(), v.bitrate(), v.tb(), extradata, v.width(),
                                            v.height(), v.fps(), v.aspect(), v.pix_fmt(), v.metadata(), &par, nullptr);
}

// Where the video payload starts: at its first Annex B start code (three or four bytes).
std::optional<size_t> start_code_offset(std::pair<char const*, size_t> data) {
    auto const* p = reinterpret_cast<uint8_t const*>(data.first);
    // Written as i + 3 <= size because size - 3 would wrap round for a payload under three bytes.
    // In 09 00 00 00 01 the match is at 2, and the zero before it moves the result to 1, the start
    // of the four-byte form.
    for (size_t i = 0; i + 3 <= data.second; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return i > 0 && p[i - 1] == 0 ? i - 1 : i;
    return std::nullopt;
}

// Opens a codec context for a data stream with the codec, or with another codec of the
// same id; the first that opens gives the stream its parameters.
bool open_data_parameters(AVStream* st, AVFormatContext const* ofmt, AVCodec const* codec,
                          command::DataStreamInfo const* stream) {
    // The codec asked for is tried first; the others are there for when it cannot be opened with
    // these values.
    std::vector<AVCodec const*> candidates{codec};
    void* iter = nullptr;
    while (AVCodec const* other = ffmpeg::next_codec_for_id(codec->id, &iter))
        if (other != codec)
            candidates.push_back(other);
    for (AVCodec const* c : candidates) {
        ffmpeg::CodecContextPtr ctx = ffmpeg::codec_context(c);
        // Has to be set before the codec is opened, since that is when the codec decides where its
        // headers go.
        if (ofmt->oformat->flags & AVFMT_GLOBALHEADER)
            ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ctx->bit_rate = static_cast<uint32_t>(8 * stream->bitrate());
        ctx->time_base = tsconvert::to_av(stream->tb());
        auto extra = stream->extradata();
        if (extra.second > 0) {
            ctx->extradata = static_cast<uint8_t*>(av_mallocz(extra.second + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!ctx->extradata)
                throw std::bad_alloc();
            std::memcpy(ctx->extradata, extra.first, extra.second);
            ctx->extradata_size = static_cast<int>(extra.second);
        }
        // This context is thrown away with all it holds, and the next candidate starts from a
        // fresh one.
        if (avcodec_open2(ctx.get(), c, nullptr) < 0)
            continue;
        if (avcodec_parameters_from_context(st->codecpar, ctx.get()) < 0)
            throw std::bad_alloc();
        // The context ends with this function, so its side data is copied to the stream, where the
        // muxer can find it.
        for (int i = 0; i < ctx->nb_coded_side_data; ++i) {
            auto const& sd = ctx->coded_side_data[i];
            uint8_t* dst = av_stream_new_side_data(st, sd.type, sd.size);
            if (!dst)
                throw std::bad_alloc();
            std::memcpy(dst, sd.data, sd.size);
        }
        return true;
    }
    return false;
}

}  // namespace

// The host is kept as a pointer and read for the header and for packets, so it has to outlive this
// object.
QualitySaver::QualitySaver(std::string muxrate, TsMuxSettings const* host, std::string const& writer, std::string id)
    : _host(host), _writer(writer), _id(std::move(id)), _muxrate(std::move(muxrate)), _check(log_qualitysaver) {}

QualitySaver::~QualitySaver() {
    if (_io) {
        // Empties FFmpeg's queue and buffer while _out, which the callback writes to, still
        // exists. No trailer is written.
        av_interleaved_write_frame(_ofmt.get(), nullptr);
        avio_flush(_io.get());
    }
}

// The first description wins, here and in the other take methods, because the muxer's streams are
// fixed once its header is written. A stream taken after the first packet no longer gets into the
// muxer.
void QualitySaver::take_video(boost::intrusive_ptr<command::VideoStreamInfo const> s) {
    if (!_vstream)
        _vstream = std::move(s);
}

void QualitySaver::take_audio(boost::intrusive_ptr<command::AudioStreamInfo const> s) {
    if (!_astream)
        _astream = std::move(s);
}

void QualitySaver::take_sub(boost::intrusive_ptr<command::SubtitleStreamInfo const> s) {
    if (!_sstream)
        _sstream = std::move(s);
}

void QualitySaver::take_data(boost::intrusive_ptr<command::DataStreamInfo const> s) {
    // Data streams are taken only with _iscte set.
    if (_iscte && !_dstream)
        _dstream = std::move(s);
}

int QualitySaver::avio_write_packet(void* opaque, uint8_t* buffer, int size) {
    // FFmpeg uses its buffer again after this call, so the bytes are copied out. The returned 0
    // counts as success, since only negative values are errors.
    auto* self = static_cast<QualitySaver*>(opaque);
    if (size > 0)
        self->_out.insert(self->_out.end(), buffer, buffer + size);
    return 0;
}

AVStream* QualitySaver::new_stream() {
    AVStream* st = avformat_new_stream(_ofmt.get(), nullptr);
    if (!st)
        throw std::bad_alloc();
    st->id = st->index;
    return st;
}

// Does its work once, at the first packet, when the streams have been chosen. The streams have to
// be added before the header, and their order here, video, audio, subtitles and data, gives them
// their indexes.
void QualitySaver::init_context(std::string const& service_name, std::string const& service_provider) {
    if (_ofmt)
        return;
    AVFormatContext* raw = nullptr;
    if (int rc = avformat_alloc_output_context2(&raw, nullptr, "mpegts", nullptr); rc < 0)
        throw std::runtime_error("avformat_alloc_output_context2: " + ffmpeg::Error(rc).text());
    _ofmt.reset(raw);
    init_stream(_vstream.get());
    init_stream(_astream.get());
    init_stream(_sstream.get());
    init_data_stream(_dstream.get());

    auto* buffer = static_cast<unsigned char*>(av_malloc(io_buffer_size));
    if (!buffer)
        throw std::runtime_error("avio_alloc_context");
    // On success the context takes over the buffer, so it is freed by hand only on failure. The
    // context also keeps this as the callback's argument, which ties it to this object's address.
    _io.reset(avio_alloc_context(buffer, io_buffer_size, 1, this, nullptr, avio_write_packet, nullptr));
    if (!_io) {
        av_free(buffer);
        throw std::runtime_error("avio_alloc_context");
    }
    _ofmt->pb = _io.get();
    _ofmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    av_dict_set(&_ofmt->metadata, "service_name", service_name.c_str(), 0);
    av_dict_set(&_ofmt->metadata, "service_provider", service_provider.c_str(), 0);

    AVDictionary* options = nullptr;
    // Guards the variable's address, not its present value, because avformat_write_header swaps
    // the dictionary for one with the entries it did not use.
    DictPtr options_guard(&options, av_dict_free);
    // Without mux options from the host, neither max_delay nor the muxrate is set.
    if (!_host->_options.empty()) {
        _ofmt->max_delay = 700000;
        for (auto const& [key, value] : _host->_options) {
            lg::log(log_qualitysaver, lg::VERBOSE, "Setting data ", key, " = ", value);
            av_dict_set(&options, key.c_str(), value.c_str(), 0);
        }
        // Set after the host's options, so this quality's own muxrate replaces one given there.
        if (!_muxrate.empty()) {
            lg::log(log_qualitysaver, lg::VERBOSE, "Setting muxrate to ", _muxrate);
            av_dict_set(&options, "muxrate", _muxrate.c_str(), 0);
        }
    }
    if (avformat_write_header(_ofmt.get(), &options) < 0) {
        lg::log(log_qualitysaver, lg::ERROR, "Can't write header");
        exit_after_pause(1);
    }
}

// Adds one stream to the muxer and notes its index. A null, unknown or unusable stream is left out
// and its index stays as it was, by which push_packet knows to drop its packets.
void QualitySaver::init_stream(command::StreamInfo const* stream) {
    if (!stream)
        return;
    auto const* video = video_of(stream);
    auto const* audio = audio_of(stream);
    auto const* sub = dynamic_cast<command::SubtitleStreamInfo const*>(stream);
    if (!video && !audio && !sub) {
        lg::log(log_qualitysaver, lg::INFO, "Unknown stream: ", *stream);
        return;
    }
    // Left out of the quality until a usable description comes: its packets are dropped.
    if (!_check.usable(*stream, StreamUse::coded, _writer + ": quality " + _id))
        return;
    lg::log(log_qualitysaver, lg::VERBOSE, "init_stream:", *stream);
    std::string const name = muxer_codec_name(stream);
    AVCodec const* codec = ffmpeg::codec_by_name(name);
    if (!codec)
        throw std::runtime_error("Cannot find codec " + name);
    lg::log(log_qualitysaver, lg::INFO, "codec name: ", name);

    AVStream* st = new_stream();
    AVCodecParameters* par = st->codecpar;
    par->codec_id = codec->id;
    // FFmpeg counts in bits per second, hence the factor 8.
    par->bit_rate = static_cast<uint32_t>(8 * stream->bitrate());
    if (video) {
        _ivideo = st->index;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->width = static_cast<int>(video->width());
        par->height = static_cast<int>(video->height());
        par->format = video->pix_fmt();
        st->avg_frame_rate = tsconvert::to_av(video->fps());
    } else if (audio) {
        _iaudio = st->index;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->format = audio->sample_fmt();
        par->sample_rate = static_cast<int>(audio->freq());
        // A mask that FFmpeg rejects, such as 0, falls back to the usual layout for the channel
        // count: two channels become stereo.
        if (av_channel_layout_from_mask(&par->ch_layout, audio->layout().mask()) < 0)
            av_channel_layout_default(&par->ch_layout, static_cast<int>(audio->nchan()));
        copy_metadata(&st->metadata, audio->metadata(), true);
    } else {
        _isub = st->index;
        par->codec_type = AVMEDIA_TYPE_SUBTITLE;
        copy_metadata(&st->metadata, command::metadata_type(_sub_options.begin(), _sub_options.end()), false);
    }
    st->time_base = tsconvert::to_av(stream->tb());
    copy_extradata(par, stream->extradata());
    // Parameters that come with the stream overrule all that was filled in above. This has to be
    // done before take_start_codes, which decides by the final parameters.
    replace_parameters(st, stream->av_params());
    if (video)
        take_start_codes(st);
}

// If for_stream gives a converter, the stream and the description in _carried_video take the
// converter's parameters, as the pictures are written in that form. If not, push_packet looks for
// a start code in each picture.
void QualitySaver::take_start_codes(AVStream* st) {
    _annexb = AnnexBConverter::for_stream(*st->codecpar, st->time_base);
    if (!_annexb)
        return;
    replace_parameters(st, &_annexb->parameters());
    _carried_video = carried_as(*_vstream, _annexb->parameters());
}

void QualitySaver::init_data_stream(command::DataStreamInfo const* stream) {
    if (!stream)
        return;
    lg::log(log_qualitysaver, lg::VERBOSE, "init_stream:", *stream);
    std::string const name = stream->codec();
    AVCodec const* codec = ffmpeg::codec_by_name(name);
    // For scte_35 a missing codec is accepted, and the stream is then described by its id alone.
    if (!codec && name != "scte_35")
        throw std::runtime_error("Cannot find codec " + name);
    AVStream* st = new_stream();
    // The stream's own parameters come first; a codec is opened only when there are none.
    if (stream->av_params()) {
        replace_parameters(st, stream->av_params());
    } else if (!codec) {
        // FFmpeg has no codec for SCTE-35 sections, so no context can describe the
        // stream; its id alone is what the muxer needs.
        st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        st->codecpar->codec_id = AV_CODEC_ID_SCTE_35;
    } else if (!open_data_parameters(st, _ofmt.get(), codec, stream)) {
        throw std::runtime_error("Can't find AVCodecContext for " + name + " with specified params");
    }
    st->time_base = tsconvert::to_av(stream->tb());
    auto const metadata = stream->metadata();
    copy_metadata(&st->metadata, metadata, true);
    _idata = st->index;
}

// Gives the muxer's index for a packet's stream; a negative one means that kind was not set up.
// What is neither video, audio nor data counts as subtitles.
int QualitySaver::output_index(command::StreamInfo const* stream) const {
    if (is_video(stream))
        return _ivideo;
    if (is_audio(stream))
        return _iaudio;
    if (dynamic_cast<command::DataStreamInfo const*>(stream))
        return _idata;
    return _isub;
}

// Takes a packet from its stream's clock to the muxer's and writes it, or drops it with a reason
// if it is a picture that cannot be carried. The first call also sets up the muxer, so the service
// names matter only then.
void QualitySaver::push_packet(command::MediaPacket const* packet, std::string const& service_name,
                               std::string const& service_provider) {
    init_context(service_name, service_provider);
    auto const stream = packet->stream();
    int const index = output_index(stream.get());
    if (index < 0)
        return;

    auto data = packet->data();
    if (index == _ivideo) {
        // Counted before any reason to drop it, so that check_pictures can tell "none came" from
        // "all were dropped".
        ++_pictures_in;
        if (!_annexb) {
            auto offset = start_code_offset(data);
            if (!offset)
                return drop_picture("it holds no start code");
            // Bytes ahead of the first start code are cut off, so the picture begins with the code
            // itself.
            data.first += *offset;
            data.second -= *offset;
        }
    }

    ffmpeg::PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        throw std::bad_alloc();
    // A section's splice time moves as the muxer moves the PES times: less the base
    // time, plus the muxer's delay.
    bool const moved =
        index == _idata && scte35::is_scte35_stream(stream.get()) &&
        mux::attach_moved_section(pkt.get(), *packet, mux::pes_delay(_ofmt.get()) - int64_t{_host->_tsbase} * 90000,
                                  log_qualitysaver, _writer + ": quality " + _id);
    if (!moved) {
        // The payload is borrowed, not copied. It has no reference-counted buffer, so
        // av_interleaved_write_frame makes its own copy, and the message only has to live until
        // write returns.
        pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.first));
        pkt->size = static_cast<int>(data.second);
        if (packet->is_keyframe())
            pkt->flags |= AV_PKT_FLAG_KEY;
    }
    pkt->stream_index = index;

    // Read from the muxer's stream, not from the description, because writing the header may
    // change the time base that was asked for.
    AVRational const out_tb = _ofmt->streams[index]->time_base;
    AVRational const in_tb = tsconvert::to_av(stream->tb());
    int64_t const base = av_rescale_q(_host->_tsbase, AVRational{1, 1}, out_tb);
    if (packet->dts() != AV_NOPTS_VALUE) {
        // With _tsbase 10, dts 12000 in 1/1000 and an output of 1/90000, this is 1080000 - 900000
        // = 180000, or 2 s. The pts scales dts and offset as one sum, so it is rounded once: an
        // offset of 80 gives 187200.
        pkt->dts = av_rescale_q(packet->dts(), in_tb, out_tb) - base;
        pkt->pts = av_rescale_q(packet->dts() + packet->pts_offset(), in_tb, out_tb) - base;
    }
    if (index == _ivideo && _annexb)
        if (auto const why = _annexb->convert(*pkt); !why.empty())
            return drop_picture("its NAL units cannot be put after start codes: " + why);
    write(pkt.get(), index);
}

void QualitySaver::drop_picture(std::string const& why) {
    // Kept for check_pictures, which names the last reason if the whole segment ends up without a
    // picture.
    _dropped_why = why;
    lg::limited(log_qualitysaver, lg::WARNING, _writer, ": quality ", _id, ": picture of video stream ",
                _vstream->name(), " dropped: ", why);
}

// Lets through only packets whose dts is above the last one of the same stream. An equal one is
// dropped too: after 3600, another 3600 does not pass. The record runs on across segments.
void QualitySaver::write(AVPacket* pkt, int index) {
    if (_last_dts.size() <= static_cast<size_t>(index))
        _last_dts.resize(static_cast<size_t>(index) + 1);
    auto& last = _last_dts[static_cast<size_t>(index)];
    if (last && *last >= pkt->dts) {
        lg::limited(log_qualitysaver, lg::WARNING, _writer, ": quality ", _id, ": packet of stream ", index,
                    " dropped, its dts ", pkt->dts, " is not after ", *last);
        if (index == _ivideo)
            _dropped_why = "its dts is not after the last one's";
        return;
    }
    // Stored before the call below, which takes over the packet and leaves it blank. A packet that
    // the muxer refuses has therefore used up its dts as well.
    last = pkt->dts;
    // A refused packet is dropped; restarting the transport stream here would break the
    // segment being written in its middle.
    if (int rc = av_interleaved_write_frame(_ofmt.get(), pkt); rc < 0) {
        lg::log(log_qualitysaver, lg::ERROR, "Can't write packet of stream ", index, ": ", ffmpeg::Error(rc).text());
        if (index == _ivideo)
            _dropped_why = "the muxer refused it: " + ffmpeg::Error(rc).text();
        return;
    }
    // Counts only pictures the muxer accepted.
    if (index == _ivideo)
        ++_pictures_out;
}

// Empties the stages in the order the data goes through them: the interleaving queue, the muxer,
// then the I/O buffer, whose bytes land in _out. Without a trailer the transport stream can go on
// in the next segment. Before the first packet there is nothing to do.
void QualitySaver::flush() {
    if (!_ofmt)
        return;
    av_interleaved_write_frame(_ofmt.get(), nullptr);
    // The muxer also holds audio that waits to fill a PES packet; a segment must end
    // with all of its own samples.
    av_write_frame(_ofmt.get(), nullptr);
    avio_flush(_io.get());
}

void QualitySaver::take_output(std::vector<uint8_t>& into) {
    into.clear();
    // The swap hands over the segment without copying and leaves the caller's emptied buffer to
    // collect the next one.
    into.swap(_out);
    check_pictures();
}

void QualitySaver::check_pictures() {
    // A segment for which no picture came is no failure; one where 50 came and none was written is
    // recorded as such. _vstream is set here, since pictures are counted only once the video
    // stream has its index.
    if (_pictures_in > 0 && _pictures_out == 0) {
        std::string const why = _writer + ": quality " + _id + ": no picture of video stream " + _vstream->name() +
                                " in the segment: all " + std::to_string(_pictures_in) +
                                " that came were dropped, the last because " + _dropped_why;
        lg::log(log_qualitysaver, lg::ERROR, why);
        JobFailure::record(why);
    }
    // The counts start afresh, so each segment is judged by its own pictures.
    _pictures_in = 0;
    _pictures_out = 0;
}

}  // namespace zq::korvalis::tessaline::details
