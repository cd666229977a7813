// BSFilters: runs the coded audio and video packets through a chain of FFmpeg bitstream filters.
#include "tessaline/bsfilters.hpp"

#include <cstring>
#include <stdexcept>

#include "tessaline/audioblocks.hpp"
#include "tessaline/avmediapkt.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {
// Gives each announced stream its own chain of bitstream filters and sends packets through it
// under a new stream description. Registration fills _streams and _index_map and passes the new
// description on, so it has to come before the stream's packets, which are dropped otherwise. A
// packet is turned into a refcounted AVPacket, walks the chain recursively in filter_packet and
// leaves through emit. EndOfStream drains the chain and resets it, so the same stream may start
// again.
utility::logger::category log_bsfilters("bsfilters");
using namespace utility::logger;

// The codec identity of a stream described only by its codec text.
AVCodecID codec_id_of(const command::StreamInfo* si, bool video) {
    std::string name = si->codec();
    if (!video) {
        // Both names mean AAC, but the encoder lookup below needs FFmpeg's own name for it.
        if (name == "aac" || name == "libfaac") {
            auto const* ai = static_cast<const command::AudioStreamInfo*>(si);
            log(log_bsfilters, NOTICE, name, ", samplefmt: ", details::sample_fmt_name(ai->sample_fmt()));
            name = "aac";
        }
    }
    // The lookup goes by encoder name, so the result depends on which encoders FFmpeg was built
    // with. That is why h264 and mp3 get a second try under their library encoders' names.
    AVCodec const* encoder = avcodec_find_encoder_by_name(name.c_str());
    if (!encoder && name == (video ? "h264" : "mp3"))
        encoder = avcodec_find_encoder_by_name(video ? "libx264" : "libmp3lame");
    if (!encoder) {
        log(log_bsfilters, WARNING, "No encoder for codec ", si->codec(), " of stream ", si->name());
        return AV_CODEC_ID_NONE;
    }
    return encoder->id;
}

// A stream's parameters made from its description alone.
void fill_parameters(AVCodecParameters* par, const command::StreamInfo* si, bool video) {
    par->codec_type = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    par->codec_id = codec_id_of(si, video);
    // FFmpeg counts bits per second, hence the factor 8: a described rate of 250000 becomes
    // 2000000.
    par->bit_rate = static_cast<uint32_t>(si->bitrate() * 8u);
    auto const [extra, extra_size] = si->extradata();
    if (extra_size) {
        // FFmpeg's bitstream readers may read past the end of extradata, so it needs zeroed
        // padding. It must come from the av_malloc family because the parameters own it and free
        // it with av_free.
        par->extradata = static_cast<uint8_t*>(av_mallocz(extra_size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata)
            throw std::bad_alloc();
        std::memcpy(par->extradata, extra, extra_size);
        par->extradata_size = static_cast<int>(extra_size);
    }
    if (video) {
        auto const* vi = static_cast<const command::VideoStreamInfo*>(si);
        par->width = static_cast<int>(vi->width());
        par->height = static_cast<int>(vi->height());
        par->format = vi->pix_fmt();
    } else {
        auto const* ai = static_cast<const command::AudioStreamInfo*>(si);
        par->format = ai->sample_fmt();
        par->sample_rate = static_cast<int>(ai->freq());
        // Only a channel count is known here, so FFmpeg's default order is assumed: 2 channels
        // become stereo.
        av_channel_layout_default(&par->ch_layout, static_cast<int>(ai->nchan()));
    }
}

}  // namespace

// The output context opens no file here. It owns the AVStream entries that add_entry makes, and
// its format is checked at once, so a wrong name fails in the constructor and not at the first
// stream.
BSFilters::BSFilters(const std::string& format) : _format(format) {
    static ffmpeg::Init init;
    AVFormatContext* ofmt = nullptr;
    if (avformat_alloc_output_context2(&ofmt, nullptr, _format.c_str(), nullptr) < 0 || !ofmt)
        throw std::runtime_error("Unknown output format: " + _format);
    _ofmt.reset(ofmt);
}

void BSFilters::handler(const command::AudioStreamInfo* si) {
    register_stream(si, false);
}

void BSFilters::handler(const command::VideoStreamInfo* si) {
    register_stream(si, true);
}

// The index is at once the position in _streams, the value in _index_map and the id of the FFmpeg
// stream, so entries must not be removed or reordered. A description that is announced again gets
// a new entry, and the map then leads to that one.
void BSFilters::register_stream(const command::StreamInfo* si, bool video) {
    log(log_bsfilters, NOTICE, "handler: ", *si);
    int const index = static_cast<int>(_streams.size());
    AVStream const* entry = add_entry(si, video, index);
    Stream s;
    s.src = si;
    s.chain = make_chain(entry, video ? _v_names : _a_names);
    // The chain's output parameters describe what leaves it.
    AVCodecParameters const* params = s.chain.empty() ? si->av_params() : s.chain.back()->par_out;
    // The number counts audio and video together: a video stream followed by an audio stream gives
    // names ending in .v.0 and .a.1.
    s.out = describe(si, video, _name + (video ? ".v." : ".a.") + std::to_string(index), params);
    _streams.push_back(std::move(s));
    _index_map[si] = index;
    pass_command(_streams.back().out);
}

// The entry belongs to _ofmt and must not be freed by the caller. Ready-made codec parameters are
// copied whole when the description has them; otherwise they are put together from its fields.
AVStream* BSFilters::add_entry(const command::StreamInfo* si, bool video, int index) {
    AVStream* st = avformat_new_stream(_ofmt.get(), nullptr);
    if (!st)
        throw std::bad_alloc();
    st->id = index;
    st->time_base = tsconvert::to_av(si->tb());
    if (si->av_params()) {
        if (avcodec_parameters_copy(st->codecpar, si->av_params()) < 0)
            throw std::bad_alloc();
    } else {
        fill_parameters(st->codecpar, si, video);
    }
    return st;
}

// Links the filters by feeding the output parameters and time base of one into the next. An
// unknown filter name throws, since that is a configuration error, while a filter that refuses
// this stream is skipped and the chain goes on without it.
std::vector<BSFilters::BsfPtr> BSFilters::make_chain(AVStream const* entry, std::vector<std::string> const& names) {
    std::vector<BsfPtr> chain;
    AVCodecParameters const* par = entry->codecpar;
    AVRational tb = entry->time_base;
    for (auto const& name : names) {
        AVBitStreamFilter const* filter = av_bsf_get_by_name(name.c_str());
        AVBSFContext* raw = nullptr;
        if (!filter || av_bsf_alloc(filter, &raw) < 0)
            throw std::runtime_error("Can't make bitstream filter " + name);
        BsfPtr bsf(raw);
        if (avcodec_parameters_copy(bsf->par_in, par) < 0)
            throw std::bad_alloc();
        bsf->time_base_in = tb;
        // A filter that does not take this stream is left out of its chain.
        if (int const err = av_bsf_init(bsf.get()); err < 0) {
            log(log_bsfilters, WARNING, name, " filter failed to initialise (", ffmpeg::Error(err).text(), ")");
            continue;
        }
        // Moved forward only after a successful init, so after a skipped filter the next one still
        // gets what the last working filter puts out. The pointer stays valid because the chain
        // keeps that filter's context alive.
        par = bsf->par_out;
        tb = bsf->time_base_out;
        chain.push_back(std::move(bsf));
    }
    return chain;
}

boost::intrusive_ptr<const command::StreamInfo> BSFilters::describe(const command::StreamInfo* si, bool video,
                                                                    std::string const& name,
                                                                    AVCodecParameters const* params) const {
    auto [extra, extra_size] = si->extradata();
    // Parameters other than the source's own come from the last filter, which may have rewritten
    // or removed the extradata, so its version replaces the original even when it is empty.
    if (params && params != si->av_params()) {
        extra = reinterpret_cast<char const*>(params->extradata);
        extra_size = params->extradata ? static_cast<size_t>(params->extradata_size) : 0;
    }
    // std::string must not be built from a null pointer, even with length 0.
    std::string const extradata(extra ? extra : "", extra_size);
    if (video) {
        auto const* vi = static_cast<const command::VideoStreamInfo*>(si);
        return new command::VideoStreamInfoImpl(vi->channel(), name, vi->codec(), vi->bitrate(), vi->tb(), extradata,
                                                vi->width(), vi->height(), vi->fps(), vi->aspect(), vi->pix_fmt(),
                                                vi->metadata(), params, nullptr);
    }
    auto const* ai = static_cast<const command::AudioStreamInfo*>(si);
    return new command::AudioStreamInfoImpl(
        ai->channel(), name, ai->codec(), ai->bitrate(), ai->tb(), extradata, ai->freq(),
        command::AudioLayout(static_cast<int>(ai->nchan()), command::AudioLayout::Channels{}), ai->sample_fmt(),
        ai->metadata(), params);
}

void BSFilters::handler(const command::MediaPacket* pkt) {
    log(log_bsfilters, DEBUG, "handler: ", *pkt);
    // Streams are matched by the address of their description, so a packet must refer to the very
    // object that was announced; an equal copy would be dropped.
    auto const it = _index_map.find(pkt->stream().get());
    if (it == _index_map.end()) {
        log(log_bsfilters, NOTICE, "DROP");
        return;
    }
    ffmpeg::PacketPtr p(av_packet_alloc());
    if (!p)
        throw std::bad_alloc();
    if (auto const* av = dynamic_cast<const AVMediaPkt*>(pkt)) {
        // Taking a reference shares the payload and also brings the side data along, which the
        // plain branch below does not have. The timestamps are then overwritten with the message's
        // own.
        if (av_packet_ref(p.get(), av->_pkt.get()) < 0)
            throw std::bad_alloc();
    } else {
        auto const [data, size] = pkt->data();
        p->data = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
        p->size = static_cast<int>(size);
    }
    p->dts = pkt->dts();
    // The offset is added only to a real dts, since adding it to AV_NOPTS_VALUE would give a
    // meaningless time. A dts of 3000 with an offset of 1500 gives a pts of 4500.
    p->pts = pkt->dts() == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : pkt->dts() + pkt->pts_offset();
    p->stream_index = it->second;
    if (pkt->is_keyframe())
        p->flags |= AV_PKT_FLAG_KEY;
    // Borrowed bytes are copied here, before the message that holds them can go.
    if (av_packet_make_refcounted(p.get()) < 0)
        throw std::bad_alloc();
    // An empty packet would tell the filters that the stream has ended.
    if (p->size == 0 && p->side_data_elems == 0)
        return;
    filter_packet(_streams[it->second], 0, p.get());
}

// Handles one filter and calls itself for the next, so each output packet reaches the end of the
// chain before the following one is fetched. Position chain.size() is the way out, which an empty
// chain reaches at once. A null packet means end of input.
void BSFilters::filter_packet(Stream& s, size_t at, AVPacket* pkt) {
    if (at == s.chain.size()) {
        if (pkt)
            emit(s, pkt);
        return;
    }
    AVBSFContext* bsf = s.chain[at].get();
    // On success the filter takes over the packet's contents; on failure they stay with us and
    // have to be released here.
    if (av_bsf_send_packet(bsf, pkt) < 0) {
        limited(log_bsfilters, WARNING, bsf->filter->name, " filter failed to send input packet");
        if (pkt)
            av_packet_unref(pkt);
        return;
    }
    ffmpeg::PacketPtr out(av_packet_alloc());
    if (!out)
        throw std::bad_alloc();
    // One input may give no, one or several outputs, so the filter is emptied until it asks for
    // more input. Output left inside could make it refuse the next packet.
    for (;;) {
        int const err = av_bsf_receive_packet(bsf, out.get());
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            break;
        if (err < 0) {
            limited(log_bsfilters, WARNING, bsf->filter->name, " filter failed to receive output packet");
            break;
        }
        filter_packet(s, at + 1, out.get());
        // Leaves the packet blank for the next receive; after emit has moved the contents out this
        // does nothing.
        av_packet_unref(out.get());
    }
    // The end of input travels down the chain once this filter has given all it held.
    if (!pkt)
        filter_packet(s, at + 1, nullptr);
}

// The contents move into the message without a copy and pkt is left blank, which the unref in
// filter_packet relies on.
void BSFilters::emit(Stream const& s, AVPacket* pkt) {
    boost::intrusive_ptr<AVMediaPkt> m(new AVMediaPkt);
    m->_si = s.out;
    av_packet_move_ref(m->_pkt.get(), pkt);
    pass_command(m);
}

void BSFilters::handler(const command::EndOfStream* eos) {
    log(log_bsfilters, NOTICE, "handler: ", *eos);
    auto const it = _index_map.find(eos->stream().get());
    if (it == _index_map.end())
        return;
    Stream& s = _streams[it->second];
    // The null packet brings out whatever the filters still hold, and this must happen before the
    // flush, which would discard it. The end message goes last, so those packets still precede it.
    filter_packet(s, 0, nullptr);
    // Ready for packets of a stream that starts again.
    for (auto& bsf : s.chain)
        av_bsf_flush(bsf.get());
    pass_command(new command::EndOfStream(s.out.get()));
}

void BSFilters::handler(const command::Stop* s) {
    log(log_bsfilters, NOTICE, "handler: ", *s);
    pass_command(s);
}

}  // namespace zq::korvalis::tessaline
