// AudioFilters: converts one PCM stream through a libavfilter chain written from its options, rebuilt on change.
#include "tessaline/audiofilters.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/algorithm/string/join.hpp>

#include "tessaline/audioblocks.hpp"
#include "tessaline/imageresamplercontext.hpp"
#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Runs the packets of one PCM stream through an FFmpeg filter graph, or relabels them when the
// options ask for no filtering. The first usable packet fixes the source: the options are turned
// into a filter line, the graph is built and the new description is sent ahead of any samples.
// Later packets are fed in and whatever the graph gives is passed on at once. A changed format
// under the same name, or the end of the stream, first drains the old graph. The current context
// is shared by all these steps and must exist before a packet is compared or filtered.
utility::logger::category log_audiofilters("audiofilters");

using utility::logger::DEBUG;
using utility::logger::INFO;
using utility::logger::NOTICE;
using utility::logger::WARNING;

// The whole text as a decimal number within [min, max].
template <class T>
T option_number(std::string const& key, std::string const& text, T min, T max) {
    T value{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so the end must be checked as well:
    // "48000Hz" parses as 48000 but is refused.
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw std::invalid_argument("option " + key + ": \"" + text + "\" is not a number from " + std::to_string(min) +
                                    " to " + std::to_string(max));
    return value;
}

// A layout as FFmpeg's filters read it back: its name, or its mask where the name FFmpeg
// writes is not one it reads (the sixteen channels of "sdi16").
std::string layout_text(command::AudioLayout layout) {
    std::string const name = layout.name();
    // Reads the name back and compares masks, so a name that would come back as another layout is
    // replaced by the hexadecimal mask.
    if (command::AudioLayout(name.c_str()).mask() == layout.mask())
        return name;
    char mask[24];
    std::snprintf(mask, sizeof mask, "0x%llx", static_cast<unsigned long long>(layout.mask()));
    return mask;
}

// The volume filter takes its precision by name; integer formats of every width get "fixed".
char const* precision_for(AVSampleFormat fmt) {
    switch (fmt) {
        case AV_SAMPLE_FMT_FLT:
        case AV_SAMPLE_FMT_FLTP:
            return "float";
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
            return "double";
        default:
            return "fixed";
    }
}

}  // namespace

AudioFilters::AudioFilters() : _check(log_audiofilters) {
    static ffmpeg::Init init;
}

// A missing option and an empty one look the same to the caller, and set_params treats both as not
// set.
std::string AudioFilters::find_option(std::string const& key) const {
    auto const it = _options.find(key);
    return it == _options.end() ? std::string() : it->second;
}

void AudioFilters::default_handler(const MessageBase* m) {
    if (goes_by<command::AudioStreamInfo>(*m))
        pass_command(m);
}

void AudioFilters::handler(const command::MediaPacket* pkt) {
    utility::logger::log(log_audiofilters, DEBUG, "handler:", *pkt);
    if (goes_by<command::AudioStreamInfo>(*pkt))
        return pass_command(pkt);
    auto const* si = audio_of(pkt);
    // The graph opens with a packet's description: the packets of one that cannot be
    // used are dropped until a usable one comes.
    if (!_check.usable(*si, StreamUse::raw, _name))
        return;
    if (!_ctx)
        start(si);
    // The same name with other parameters means the source changed. The old graph is drained
    // before start replaces _ctx, so its last samples still go out under the old description.
    if (!is_source(si) && si->name() == _ctx->_srcstream->name()) {
        utility::logger::log(log_audiofilters, INFO, _name, ": ", si->name(), " changes to ", si->freq(), " Hz ",
                             si->layout().name(), ", filters made anew");
        finish_graph();
        start(si);
    }
    if (!is_source(si)) {
        // The flag is never cleared here, so only the first foreign packet is reported, while all
        // of them are dropped.
        if (!std::exchange(_warned_other_stream, true))
            utility::logger::log(log_audiofilters, WARNING, _name, ": packets of ", si->name(),
                                 " are not of the filtered stream ", _ctx->_srcstream->name(), ", dropped");
        return;
    }
    // Without a graph the samples are untouched and the packet is only wrapped to belong to the
    // new description.
    if (_ctx->_graph)
        filter_packet(pkt);
    else
        pass_command(new details::DelegatePacket(pkt, _ctx));
}

void AudioFilters::start(command::AudioStreamInfo const* si) {
    utility::logger::log(log_audiofilters, NOTICE, "handler: ", *si);
    // Order matters: set_params writes into the new context, init_filter then replaces those
    // values with the ones the graph settled on, and only after that is the description passed on.
    _ctx = new details::AudioFiltersContext(_name, si);
    set_params();
    if (_filter_line.empty()) {
        utility::logger::log(log_audiofilters, INFO, "no filtering needed");
    } else {
        utility::logger::log(log_audiofilters, INFO, "audio filter line: ", _filter_line);
        _ctx->init_filter(_filter_line);
    }
    pass_command(_ctx->channel());
    pass_command(_ctx);
}

// The description sent again under the same name with the same samples (a decoder's
// reset) is still the filtered stream.
bool AudioFilters::is_source(command::StreamInfo const* si) {
    auto const& src = *_ctx->_srcstream;
    if (si == &src)
        return true;
    auto const* audio = audio_of(si);
    return audio && audio->name() == src.name() && audio->freq() == src.freq() &&
           audio->sample_fmt() == src.sample_fmt() && audio->layout().mask() == src.layout().mask();
}

// Builds the filter line in a fixed order: pan, aresample, aformat, volume, then the free-form
// filter. With samplerate 48000 and volume 0.5 on a planar float source it reads
// "aresample=48000,aformat=sample_fmts=s16,volume=volume=0.5:precision=fixed". With nothing to do
// it stays empty, and start builds no graph.
void AudioFilters::set_params() {
    auto& ctx = *_ctx;
    auto const& src = *ctx._srcstream;
    std::vector<std::string> format_args;
    std::vector<std::string> line;
    if (auto const layout = find_option("layout"); !layout.empty()) {
        ctx._layout = command::AudioLayout(layout.c_str());
        // A name that can't be read shows as a zero mask.
        if (!ctx._layout.mask())
            throw std::invalid_argument("option layout: unknown channel layout \"" + layout + "\"");
        format_args.push_back("channel_layouts=" + layout_text(ctx._layout));
    } else if (auto const nc = find_option("nc"); !nc.empty()) {
        // A bare channel count is considered only when no layout is given.
        ctx._layout = command::AudioLayout(option_number("nc", nc, 1, 64), command::AudioLayout::Channels{});
        format_args.push_back("channel_layouts=" + layout_text(ctx._layout));
    }
    // Uses the layout chosen above, or the source's own when neither layout nor nc is set.
    if (auto const pan = find_option("pan"); !pan.empty())
        line.push_back("pan=" + layout_text(ctx._layout) + "|" + pan);
    if (auto const rate = find_option("samplerate"); !rate.empty()) {
        ctx._sample_rate = option_number<uint32_t>("samplerate", rate, 1, INT32_MAX);
        line.push_back("aresample=" + rate);
    }
    if (auto const code = find_option("sample_format"); !code.empty()) {
        ctx._sample_fmt =
            static_cast<AVSampleFormat>(option_number<int>("sample_format", code, 0, AV_SAMPLE_FMT_NB - 1));
        // The source's own format needs no conversion. Asking for it explicitly is also how to
        // avoid the s16 default below.
        if (ctx._sample_fmt != src.sample_fmt())
            format_args.push_back(std::string("sample_fmts=") + details::sample_fmt_name(ctx._sample_fmt));
    } else if (src.sample_fmt() != AV_SAMPLE_FMT_S16) {
        ctx._sample_fmt = AV_SAMPLE_FMT_S16;
        format_args.push_back(std::string("sample_fmts=") + details::sample_fmt_name(ctx._sample_fmt));
    }
    if (!format_args.empty())
        line.push_back("aformat=" + boost::algorithm::join(format_args, ":"));
    // Precision follows the output format, because aformat stands earlier in the line and volume
    // already receives converted samples.
    if (auto const volume = find_option("volume"); !volume.empty())
        line.push_back("volume=volume=" + volume + ":precision=" + precision_for(ctx._sample_fmt));
    if (auto const filter = find_option("filter"); !filter.empty())
        line.push_back(filter);
    _filter_line = boost::algorithm::join(line, ",");
}

void AudioFilters::filter_packet(command::MediaPacket const* pkt) {
    auto const& src = *_ctx->_srcstream;
    // A packet that counts no samples is dropped before it reaches the graph.
    if (details::sample_count(src, *pkt) == 0)
        return;
    auto& graph = *_ctx->_graph;
    details::FrameContent const in(graph._in_frame.get());
    if (details::lay_samples(in.get(), src, *pkt, pkt->dts(), tsconvert::to_av(src.tb())) < 0)
        throw std::runtime_error("av_samples_fill_arrays: Could not fill arrays");
    if (int r = graph.add(in.get(), 0); r < 0)
        throw std::runtime_error("av_buffersrc_add_frame_flags error " + ffmpeg::Error(r).text());
    // Drained after each packet; one packet in may give no frame or several.
    emit_filtered();
}

void AudioFilters::finish_graph() {
    if (!_ctx->_graph)
        return;
    // Closing comes before the last drain, so that samples the filters still hold can come out.
    _ctx->_graph->close();
    emit_filtered();
}

void AudioFilters::emit_filtered() {
    // Each frame becomes a packet of the current _ctx, so _ctx must not be replaced or reset until
    // the drain is over.
    _ctx->_graph->drain("av_buffersink_get_frame error ",
                        [this](AVFrame const* frame) { pass_command(details::samples_packet(_ctx, frame)); });
}

void AudioFilters::handler(const command::EndOfStream* eos) {
    utility::logger::log(log_audiofilters, NOTICE, "handler: ", *eos);
    if (goes_by<command::AudioStreamInfo>(*eos))
        return pass_command(eos);
    // An end that comes before any usable packet, or that belongs to another stream, stops here.
    if (!_ctx || !is_source(eos->stream().get()))
        return;
    finish_graph();
    // The end is announced for the output description and after the drained samples, so receivers
    // get the tail first.
    pass_command(new command::EndOfStream(_ctx.get()));
    // A stream that starts again gets a new graph and description.
    _ctx.reset();
}

}  // namespace zq::korvalis::tessaline
