// FilterComplex: runs decoded streams through one multi-input, multi-output libavfilter graph.
#include "tessaline/filtercomplex.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tessaline/audioblocks.hpp"
#include "tessaline/rawpicture.hpp"
#include "tessaline/streamfields.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Feeds decoded packets of named input streams into one libavfilter graph and sends what its sinks
// give onward as new streams. The graph can be made only when each input slot has a description,
// so packets and stream ends that come earlier wait in a queue, which is replayed in order once
// the graph stands. From then on a packet becomes a frame, goes into its input's source, and the
// sinks of its entry are drained at once. A description with other media drains the old graph and
// builds a new one. Messages of other streams pass through unchanged.
utility::logger::category log_filtercomplex("filtercomplex");

using utility::logger::DEBUG;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

std::string extradata_of(command::StreamInfo const& si) {
    auto const [data, size] = si.extradata();
    return size ? std::string(data, size) : std::string();
}

bool is_video(Filter_scheme const& entry) {
    return entry._type == "video";
}

// Media of both descriptions is read, and leaves a sink, alike.
bool same_media(command::StreamInfo const& a, command::StreamInfo const& b) {
    // The time base is compared first, as it counts for both kinds. If one side is video and the
    // other audio, neither pair of casts is complete and the result is false.
    if (a.tb() != b.tb())
        return false;
    auto const* va = video_of(&a);
    auto const* vb = video_of(&b);
    if (va && vb)
        return va->width() == vb->width() && va->height() == vb->height() && va->pix_fmt() == vb->pix_fmt() &&
               va->fps() == vb->fps() && va->aspect() == vb->aspect();
    auto const* aa = audio_of(&a);
    auto const* ab = audio_of(&b);
    return aa && ab && aa->freq() == ab->freq() && aa->sample_fmt() == ab->sample_fmt() &&
           aa->layout().mask() == ab->layout().mask();
}

}  // namespace

FilterComplex::FilterComplex()
    : _in_frame(av_frame_alloc()),
      _flt_frame(av_frame_alloc()),
      _filter_graph(ffmpeg::single_threaded_graph()),
      _check(log_filtercomplex) {
    static ffmpeg::Init init;
    if (!_in_frame || !_flt_frame || !_filter_graph)
        throw std::bad_alloc();
}

// Reads the scheme option into entries; a missing option is treated like an empty text and
// refused. The number of inputs counts slots over all entries, so "[a][b]->[x];[c]->[y]" gives 3,
// and the graph waits until that many are filled.
void FilterComplex::scheme_parser() {
    auto const scheme = _options.find("filter_scheme");
    _filter_chains = parse_filter_scheme(scheme == _options.end() ? std::string() : scheme->second);
    if (_filter_chains.empty())
        throw std::invalid_argument("filter_scheme names no stream");
    _inputs_number = 0;
    for (auto const& entry : _filter_chains)
        _inputs_number += entry._input_streams_names.size();
}

// Tells whether a message belongs to a stream named on the input side of an entry. The scheme is
// parsed on the first call, so the options must be set before the first stream message arrives,
// and a bad scheme throws from here. A message without a stream is never an input.
bool FilterComplex::is_input(command::FromStream const& m) {
    if (_filter_chains.empty())
        scheme_parser();
    auto const stream = m.stream();
    if (!stream)
        return false;
    std::string const name = stream->name();
    return std::any_of(_filter_chains.begin(), _filter_chains.end(), [&](Filter_scheme const& e) {
        return std::find(e._input_streams_names.begin(), e._input_streams_names.end(), name) !=
               e._input_streams_names.end();
    });
}

// Messages without a handler of their own go on unless they belong to an input stream. Those are
// dropped, since the node sends its outputs under streams of its own.
void FilterComplex::default_handler(const MessageBase* m) {
    auto const* from = dynamic_cast<command::FromStream const*>(m);
    if (!from || !is_input(*from))
        pass_command(m);
}

void FilterComplex::handler(const command::StreamInfo* si) {
    if (!is_input(*si))
        return pass_command(si);
    // The graph is built and rebuilt only over usable descriptions.
    if (!_check.usable(*si, StreamUse::raw, _name))
        return;
    bool changed = false;
    if (auto const* video = video_of(si)) {
        utility::logger::log(log_filtercomplex, INFO, "VideoStreamInfo ", *video);
        changed = take_description(si, "video");
    } else if (auto const* audio = audio_of(si)) {
        utility::logger::log(log_filtercomplex, INFO, "AudioStreamInfo ", *audio);
        changed = take_description(si, "audio");
    } else {
        return;
    }
    // A description that fills the last slot builds the graph; one that replaces a filled slot
    // matters only if the media differ and a graph exists. Before that, the replaced slot is
    // simply read when the graph is built.
    if (!_graph_created && _stream_counter == _inputs_number)
        build_graph();
    else if (_graph_created && changed)
        rebuild_graph();
}

// A description fills the slot of its name in every entry; a later one for a filled slot
// replaces it. True when one replaced describes other media than the one before.
bool FilterComplex::take_description(command::StreamInfo const* si, char const* type) {
    std::string const name = si->name();
    bool changed = false;
    for (auto& entry : _filter_chains) {
        auto const& names = entry._input_streams_names;
        auto const at = std::find(names.begin(), names.end(), name);
        if (at == names.end())
            continue;
        // The first description settles the kind of the whole entry. The later static casts of its
        // slots to the video or audio type rely on no entry ever holding both.
        if (!entry._type.empty() && entry._type != type)
            throw std::runtime_error("filter_scheme entry with [" + name + "] mixes audio and video inputs");
        entry._type = type;
        auto& slot = entry._input_streams[static_cast<size_t>(at - names.begin())];
        // Only an empty slot is counted, so a repeated description can't make the counter reach
        // the number of inputs too early.
        if (!slot)
            ++_stream_counter;
        else if (!same_media(*slot, *si))
            changed = true;
        // The newest object is kept even when the media are alike, because end_input finds the
        // ended slot by comparing stream pointers.
        slot = si;
        utility::logger::log(log_filtercomplex, INFO, "Add ", type, " to filter_list");
    }
    return changed;
}

// The graph's sources were made for the old media: everything the old graph holds leaves
// first, then the same line is built over the new descriptions. Outputs that come out
// alike keep their descriptions, so what follows goes on undisturbed.
void FilterComplex::rebuild_graph() {
    utility::logger::log(log_filtercomplex, NOTICE, _name, ": an input changes its media, graph made anew");
    std::vector<std::vector<AVRational>> old_tbs;
    for (auto& entry : _filter_chains) {
        // The end times are counted in the time base of the old sources, which vanish with the old
        // graph, so the bases are saved here for the conversion below.
        old_tbs.emplace_back();
        for (size_t i = 0; i < entry._inputs.size(); ++i) {
            old_tbs.back().push_back(entry._inputs[i]->outputs[0]->time_base);
            // Closing the source lets filters that hold frames back give them up in the drain that
            // follows. An input that has ended had its source closed already.
            if (!entry._input_ended[i])
                details::close_source(entry._inputs[i], entry._input_end_pts[i]);
        }
        // Without described outputs no packet has entered this entry, so there is nothing to
        // drain.
        if (entry._outputs_created && !entry._outputs_ended)
            drain_outputs(entry);
        // These are plain pointers to nodes of the old graph and must go before it does. The lists
        // must also be empty for init_filter, which adds nodes only up to the number of names.
        entry._inputs.clear();
        entry._outputs.clear();
    }
    _filter_graph = ffmpeg::single_threaded_graph();
    if (!_filter_graph)
        throw std::bad_alloc();
    // The source texts are appended to this string, so a leftover line would create the old nodes
    // a second time.
    _filters.clear();
    _graph_created = false;
    // The queue is empty by now, as nothing is held while a graph exists, so no packet enters the
    // new sources before the end times are converted.
    build_graph();
    for (size_t e = 0; e < _filter_chains.size(); ++e) {
        auto& entry = _filter_chains[e];
        for (size_t i = 0; i < entry._inputs.size(); ++i) {
            auto& end = entry._input_end_pts[i];
            // The same moment in the units of the new source: an end of 50 in 1/25 becomes 100 in
            // 1/50. An unknown end has no value to convert and stays unknown.
            if (end != AV_NOPTS_VALUE)
                end = av_rescale_q(end, old_tbs[e][i], entry._inputs[i]->outputs[0]->time_base);
            // An ended input stays ended in the new graph.
            if (entry._input_ended[i])
                details::close_source(entry._inputs[i], end);
        }
        // The sinks are new and may give another size, format or time base. Entries that have not
        // yet described their outputs do so at their first packet.
        if (entry._outputs_created && !entry._outputs_ended)
            describe_outputs(entry);
    }
}

void FilterComplex::build_graph() {
    // Puts the text together as sources, then the configured line, then sinks. Each source ends
    // with ';' and each sink begins with one, so the line itself needs neither. The order of
    // sources and sinks follows the scheme, and init_filter depends on that to match nodes with
    // names.
    for (auto const& entry : _filter_chains)
        for (auto const& si : entry._input_streams)
            if (is_video(entry)) {
                utility::logger::log(log_filtercomplex, NOTICE, "init buffer");
                init_buffer(static_cast<command::VideoStreamInfo const*>(si.get()));
            } else {
                utility::logger::log(log_filtercomplex, NOTICE, "init abuffer");
                init_abuffer(static_cast<command::AudioStreamInfo const*>(si.get()));
            }
    utility::logger::log(log_filtercomplex, INFO, "All inputs initialized");
    if (auto const line = _options.find("filter_line"); line != _options.end())
        _filters += line->second;
    // Each output name becomes the input label of a sink, so an output called "x" adds ";[x]
    // buffersink" for video. The configured line must produce a pad with that label.
    for (auto const& entry : _filter_chains)
        for (auto const& name : entry._output_streams_names)
            _filters += ";[" + name + (is_video(entry) ? "] buffersink" : "] abuffersink");
    utility::logger::log(log_filtercomplex, INFO, "filters: ", _filters);
    init_filter();
    // What was held goes in now: waiting for the next packet could hold it past the end.
    while (!messages.empty()) {
        // The message is taken off the queue before it is handled, and the local pointer keeps it
        // alive meanwhile. Only packets and stream ends are ever queued, which makes the cast in
        // the other branch valid.
        auto const m = std::move(messages.front());
        messages.pop_front();
        if (auto const* pkt = dynamic_cast<command::MediaPacket const*>(m.get()))
            process_packet(pkt);
        else
            end_input(static_cast<command::EndOfStream const*>(m.get()));
    }
    _held_bytes = 0;
}

// Writes a video source labelled with the stream's name. The pixel format goes in as its number,
// so yuv420p appears as pix_fmt=0.
void FilterComplex::init_buffer(command::VideoStreamInfo const* si) {
    std::ostringstream text;
    text << "buffer=video_size=" << si->width() << "x" << si->height() << ":pix_fmt=" << static_cast<int>(si->pix_fmt())
         << ":time_base=" << si->tb() << ":frame_rate=" << si->fps() << ":pixel_aspect=" << si->aspect() << "["
         << si->name() << "];";
    utility::logger::log(log_filtercomplex, NOTICE, "Video_buffer: ", text.str());
    _filters += text.str();
}

// Writes an audio source that counts time in samples, whatever time base the stream has;
// process_packet converts to it. At 48000 Hz in stereo the text holds time_base=1/48000 and
// channel_layout=0x3. Only the mask is printed in hexadecimal, and the stream is set back to
// decimal after it.
void FilterComplex::init_abuffer(command::AudioStreamInfo const* si) {
    std::ostringstream text;
    text << "abuffer=time_base=1/" << si->freq() << ":sample_rate=" << si->freq()
         << ":sample_fmt=" << details::sample_fmt_name(si->sample_fmt()) << ":channel_layout=0x" << std::hex
         << si->layout().mask() << std::dec << "[" << si->name() << "];";
    utility::logger::log(log_filtercomplex, NOTICE, "Audio_abuffer: ", text.str());
    _filters += text.str();
}

void FilterComplex::init_filter() {
    AVFilterInOut* in = nullptr;
    AVFilterInOut* out = nullptr;
    int const parsed = avfilter_graph_parse2(_filter_graph.get(), _filters.c_str(), &in, &out);
    // The caller owns both lists of open pads, so they are wrapped before the result is checked
    // and are freed on each throw below.
    ffmpeg::FilterInOutPtr const in_graph(in);
    ffmpeg::FilterInOutPtr const out_graph(out);
    if (parsed < 0)
        throw std::runtime_error("avfilter_graph_parse2 error " + ffmpeg::Error(parsed).text());
    // A pad left open here is a label that the line reads but no source or filter provides; the
    // next check finds the opposite, a produced label that nothing reads.
    if (in_graph)
        throw std::runtime_error("filter string contain unlinked inputs");
    if (out_graph)
        throw std::runtime_error("filter string contain unlinked outputs");
    // Configuring settles formats and time bases on the links. Until it has succeeded, neither the
    // sources' time bases nor the sinks' properties can be read.
    if (int r = avfilter_graph_config(_filter_graph.get(), nullptr); r < 0)
        throw std::runtime_error("avfilter_graph_config error " + ffmpeg::Error(r).text());
    utility::logger::log(log_filtercomplex, INFO, "FilterGraph init completed ");

    // The graph's nodes are in text order, so each entry's k-th source (sink) of its kind
    // is the one labelled with its k-th input (output) name.
    std::set<AVFilterContext*> assigned;
    for (auto& entry : _filter_chains) {
        bool const video = is_video(entry);
        for (unsigned i = 0; i < _filter_graph->nb_filters; ++i) {
            AVFilterContext* node = _filter_graph->filters[i];
            // Entries of the same kind search the same nodes, so one already taken is skipped.
            // With two video entries of two and one inputs, the first takes buffers 1 and 2, is
            // then full, and leaves buffer 3 to the second.
            if (assigned.count(node))
                continue;
            char const* kind = node->filter->name;
            if (!std::strcmp(kind, video ? "buffer" : "abuffer") &&
                entry._inputs.size() < entry._input_streams_names.size())
                entry._inputs.push_back(node);
            else if (!std::strcmp(kind, video ? "buffersink" : "abuffersink") &&
                     entry._outputs.size() < entry._output_streams_names.size())
                entry._outputs.push_back(node);
            else
                continue;
            assigned.insert(node);
        }
    }
    // Set last, so a throw during parsing or configuring leaves the graph marked as not made.
    _graph_created = true;
}

void FilterComplex::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_filtercomplex, DEBUG, *pkt);
    if (!is_input(*pkt))
        return pass_command(pkt);
    // The graph reads a packet by its slot's description: one of a refused description
    // may not match it.
    if (!_check.usable(*pkt->stream(), StreamUse::raw, _name))
        return;
    if (_graph_created)
        process_packet(pkt);
    else
        hold(pkt);
}

// Queues a packet until the graph exists and keeps the queued media within the limit by dropping
// the oldest packets. Stream ends are never dropped, because losing one would leave its input
// open.
void FilterComplex::hold(command::MediaPacket const* pkt) {
    messages.emplace_back(pkt);
    _held_bytes += pkt->data().second;
    while (_held_bytes > held_bytes_limit) {
        // The byte count comes from queued packets alone, so above the limit at least one is in
        // the queue and the search finds it. A single packet larger than the limit drops itself.
        auto const oldest = std::find_if(messages.begin(), messages.end(), [](auto const& m) {
            return dynamic_cast<command::MediaPacket const*>(m.get()) != nullptr;
        });
        // The flag is raised by the first drop, so the warning appears once and not for each
        // packet.
        if (!std::exchange(_warned_held, true))
            utility::logger::log(log_filtercomplex, WARNING, _name, ": inputs still undescribed with ",
                                 held_bytes_limit >> 20, " MiB of media held, dropping the oldest");
        _held_bytes -= static_cast<command::MediaPacket const&>(**oldest).data().second;
        messages.erase(oldest);
    }
}

// Turns a packet into a frame and sends it through its entry. The slot index found by name selects
// the source, the description and the end time alike. It must run only after the graph is made.
void FilterComplex::process_packet(command::MediaPacket const* pkt) {
    std::string const name = pkt->stream()->name();
    auto const entry_it = std::find_if(_filter_chains.begin(), _filter_chains.end(), [&](Filter_scheme const& e) {
        auto const& names = e._input_streams_names;
        return std::find(names.begin(), names.end(), name) != names.end();
    });
    if (entry_it == _filter_chains.end())
        return;
    Filter_scheme& entry = *entry_it;
    auto const& names = entry._input_streams_names;
    size_t const index = static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    // A source closed at the end of its stream takes nothing more.
    if (entry._input_ended[index])
        return;
    // The outputs are described at the entry's first packet, before the drain, so receivers learn
    // of a stream before its first packet reaches them.
    if (!entry._outputs_created)
        describe_outputs(entry);
    AVFilterContext* source = entry._inputs.at(index);
    command::StreamInfo const& si = *entry._input_streams[index];
    // Each source counts time in the time base it was made with.
    AVRational const stream_tb = tsconvert::to_av(si.tb());
    AVRational const source_tb = source->outputs[0]->time_base;
    // Decoded media takes its time from the dts. For example 3600 in 1/90000 becomes 1 in a source
    // counting 1/25. A missing time is passed on as missing, since scaling the marker value would
    // turn it into a false time.
    int64_t const pts = pkt->dts() == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pkt->dts(), stream_tb, source_tb);
    details::FrameContent const in(_in_frame.get());
    if (is_video(entry)) {
        auto const& video = static_cast<command::VideoStreamInfo const&>(si);
        int const size = details::picture_size(video);
        if (size < 0)
            throw std::runtime_error("av_image_fill_arrays: Could not fill arrays");
        // The frame is laid out by the size of the description, so a shorter packet would have it
        // read beyond the data.
        if (pkt->data().second < static_cast<size_t>(size)) {
            utility::logger::log(log_filtercomplex, WARNING, _name, ": picture of ", pkt->data().second,
                                 " bytes is shorter than its ", video.width(), "x", video.height(), " stream ", name,
                                 ", dropped");
            return;
        }
        // Kept for drain_outputs, which marks outgoing pictures with the key flag of the latest
        // video packet taken in.
        _key_frame = pkt->is_keyframe();
        details::lay_picture(in.get(), video, *pkt);
        in->pts = pts;
        in->pkt_duration = av_rescale_q(in->pkt_duration, stream_tb, source_tb);
    } else {
        auto const& audio = static_cast<command::AudioStreamInfo const&>(si);
        // A packet without one whole sample makes no frame, and the source is left untouched.
        if (details::sample_count(audio, *pkt) == 0)
            return;
        if (details::lay_samples(in.get(), audio, *pkt, pts, source_tb) < 0)
            throw std::runtime_error("av_samples_fill_arrays: Could not fill arrays");
    }
    process_frame(in.get(), source, entry);
    // The end time grows only after the graph has accepted the frame. It is the time at which the
    // source is later closed.
    details::extend_end(entry._input_end_pts[index], in.get());
}

// Describes each sink's stream from what the configured graph really gives, with channel,
// extradata and metadata taken from the entry's first input. It runs at the first packet and again
// after a rebuild.
void FilterComplex::describe_outputs(Filter_scheme& entry) {
    auto const& first = *entry._input_streams.front();
    for (size_t i = 0; i < entry._output_streams_names.size(); ++i) {
        AVFilterContext* sink = entry._outputs.at(i);
        std::string const& name = entry._output_streams_names[i];
        auto const tb = streamfields::rational_of(av_buffersink_get_time_base(sink));
        boost::intrusive_ptr<command::StreamInfo const> out;
        if (is_video(entry)) {
            auto const fmt = static_cast<AVPixelFormat>(av_buffersink_get_format(sink));
            int const w = av_buffersink_get_w(sink);
            int const h = av_buffersink_get_h(sink);
            auto const fps = streamfields::rational_of(av_buffersink_get_frame_rate(sink));
            out = new command::VideoStreamInfoImpl(
                first.channel(), name, "", raw_picture_bitrate(fmt, w, h, fps), tb, extradata_of(first),
                static_cast<uint32_t>(w), static_cast<uint32_t>(h), fps,
                streamfields::rational_of(av_buffersink_get_sample_aspect_ratio(sink)), fmt, first.metadata(), nullptr,
                av_buffersink_get_hw_frames_ctx(sink));
            utility::logger::log(log_filtercomplex, NOTICE, "new stream ", *out);
        } else {
            auto const fmt = static_cast<AVSampleFormat>(av_buffersink_get_format(sink));
            int const rate = av_buffersink_get_sample_rate(sink);
            AVChannelLayout layout{};
            av_buffersink_get_ch_layout(sink, &layout);
            // The sink's own layout: the default one for its channel count could name other speakers.
            command::AudioLayout const channels = details::layout_of(layout);
            // A layout may own memory of its own, so it is released once the channels have been
            // read from it.
            av_channel_layout_uninit(&layout);
            uint32_t const bitrate = channels.nchannels() * static_cast<uint32_t>(rate) *
                                     static_cast<uint32_t>(av_get_bytes_per_sample(fmt));
            out =
                new command::AudioStreamInfoImpl(first.channel(), name, "", bitrate, tb, extradata_of(first),
                                                 static_cast<uint32_t>(rate), channels, fmt, first.metadata(), nullptr);
            utility::logger::log(log_filtercomplex, NOTICE, "new ", *out);
        }
        // On a later call the list is already filled. An output with the same media keeps its old
        // object and nothing is sent; a changed one is replaced and announced, while the others
        // stay as they are.
        if (i < entry._out_streams.size()) {
            if (same_media(*entry._out_streams[i], *out))
                continue;
            entry._out_streams[i] = out;
        } else {
            entry._out_streams.push_back(out);
        }
        pass_command(out);
    }
    entry._outputs_created = true;
}

void FilterComplex::process_frame(AVFrame* frame, AVFilterContext* source, Filter_scheme& entry) {
    // The flag leaves the caller's frame intact, and process_packet still reads it afterwards to
    // extend the input's end time.
    if (int r = av_buffersrc_add_frame_flags(source, frame, AV_BUFFERSRC_FLAG_KEEP_REF); r < 0)
        throw std::runtime_error(std::string(is_video(entry) ? "av_buffersrc_write_video_frame error: "
                                                             : "av_buffersrc_write_audio_frame error: ") +
                                 ffmpeg::Error(r).text());
    drain_outputs(entry);
}

// Sends on what the entry's sinks have ready, which after one frame may be nothing or several
// frames. The outputs must have been described before, as packets are made for the streams in that
// list.
void FilterComplex::drain_outputs(Filter_scheme& entry) {
    bool const video = is_video(entry);
    for (size_t i = 0; i < entry._outputs.size(); ++i) {
        auto const& stream = entry._out_streams.at(i);
        details::drain_sink(entry._outputs[i], _flt_frame.get(),
                            video ? "av_buffersink_get_video_frame error: " : "av_buffersink_get_audio_frame error ",
                            [&](AVFrame const* frame) {
                                pass_command(video ? details::picture_packet(stream, frame, frame->pts, _key_frame)
                                                   : details::samples_packet(stream, frame));
                            });
    }
}

// The end of an input stream is not passed on; the outputs get ends of their own from close_input.
// Before the graph exists it is queued behind the packets already held, so it can't overtake them.
void FilterComplex::handler(const command::EndOfStream* eos) {
    utility::logger::log(log_filtercomplex, NOTICE, "handler: ", *eos);
    if (!is_input(*eos))
        return pass_command(eos);
    if (_graph_created)
        end_input(eos);
    else
        messages.emplace_back(eos);
}

void FilterComplex::end_input(command::EndOfStream const* eos) {
    // Slots are compared by stream object, not by name. A slot that has already ended is passed
    // over, so a repeated end does nothing.
    for (auto& entry : _filter_chains)
        for (size_t i = 0; i < entry._input_streams.size(); ++i)
            if (entry._input_streams[i] == eos->stream() && !entry._input_ended[i]) {
                // Set before the call, because close_input checks these flags to see whether this
                // was the last open input.
                entry._input_ended[i] = true;
                close_input(entry, i);
            }
}

// The ended input's source is closed and what the graph still makes of the entry's
// inputs leaves; the outputs end once every input of the entry has ended, since the
// graph may go on making pictures from the others.
void FilterComplex::close_input(Filter_scheme& entry, size_t index) {
    details::close_source(entry._inputs.at(index), entry._input_end_pts[index]);
    // An entry that never got a packet has announced no outputs, so there is nothing to end.
    if (!entry._outputs_created || entry._outputs_ended)
        return;
    // The last frames must leave before the ends of their streams are sent below.
    drain_outputs(entry);
    if (std::all_of(entry._input_ended.begin(), entry._input_ended.end(), [](bool ended) { return ended; })) {
        for (auto const& out : entry._out_streams)
            pass_command(new command::EndOfStream(out.get()));
        entry._outputs_ended = true;
    }
}

}  // namespace zq::korvalis::tessaline
