// Names an input's streams from a template with placeholders for channel, type, program and stream.
#include "tessaline/streamnamer.hpp"

#include <algorithm>
#include <regex>

#include "tessaline/streamfields.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Builds a stream's name by replacing placeholders in a copy of the template: channel, module,
// type and count first, then the program's values, then the stream's own. name() counts the
// streams of each media type, so its results depend on the order of the calls. When programs are
// given but none holds the stream, it returns not_used, though the stream has been counted and its
// metadata logged by then.
utility::logger::category log_naming("avdemuxer");

// Every non-overlapping occurrence, left to right; inserted text is not scanned again.
void replace_all(std::string& text, std::string const& placeholder, std::string const& value) {
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// Replaces every {{<prefix>.KEY}} by the value of KEY in dict (keys compared without
// regard to case), or by nothing when dict lacks it.
void replace_keys(std::string& text, std::regex const& pattern, AVDictionary const* dict) {
    // The matches point into text, so the result grows in a separate string and text is replaced
    // only after the loop.
    std::string out;
    auto last = text.cbegin();
    for (std::sregex_iterator it(text.cbegin(), text.cend(), pattern), end; it != end; ++it) {
        out.append(last, (*it)[0].first);
        if (AVDictionaryEntry const* e = av_dict_get(dict, (*it)[1].str().c_str(), nullptr, 0))
            out += e->value;
        last = (*it)[0].second;
    }
    out.append(last, text.cend());
    text = std::move(out);
}

void log_metadata(AVStream const* st, char const* what, AVDictionary const* dict) {
    for (AVDictionaryEntry const* e = nullptr; (e = av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX));)
        utility::logger::limited(log_naming, utility::logger::INFO, "Stream#", st->id, what, e->key, "=", e->value);
}

}  // namespace

StreamNamer::StreamNamer(std::string name_template, std::string channel, std::string module)
    : _template(std::move(name_template)), _channel(std::move(channel)), _module(std::move(module)) {}

std::string StreamNamer::name(AVStream const* st, std::vector<ProgramDescriptor> const* programs) {
    // The key is matched lazily and ends at the first closing braces, so
    // "{{program.a}}-{{program.b}}" gives two matches, not one long one.
    static std::regex const program_key(R"(\{\{program\.([\s\S]*?)\}\})");
    static std::regex const stream_key(R"(\{\{stream\.([\s\S]*?)\}\})");

    std::string text = _template;
    replace_all(text, "{{channel}}", _channel);
    replace_all(text, "{{name}}", _module);
    AVMediaType const type = st->codecpar->codec_type;
    replace_all(text, "{{type}}", streamfields::type_letter(type));
    // The first stream of a type gets 0 and the next 1. The count goes up even if the template has
    // no such placeholder.
    replace_all(text, "{{#}}", std::to_string(_streamcount[type]++));

    ProgramDescriptor const* holder = nullptr;
    if (programs) {
        // A stream listed in several programs takes its values from the first of them.
        auto it = std::find_if(programs->begin(), programs->end(), [&](ProgramDescriptor const& p) {
            return std::find(p.streams.begin(), p.streams.end(), st->index) != p.streams.end();
        });
        if (it != programs->end())
            holder = &*it;
    }
    // Without a program list, the program placeholders stay in the text as they are.
    if (holder) {
        replace_keys(text, program_key, holder->program->metadata);
        log_metadata(st, " Program metadata: ", holder->program->metadata);
        replace_all(text, "{{program_id}}", std::to_string(holder->id));
    }
    replace_all(text, "{{stream_id}}", std::to_string(st->id));
    replace_keys(text, stream_key, st->metadata);
    log_metadata(st, " Metadata: ", st->metadata);
    if (programs && !holder)
        return not_used;
    return text;
}

}  // namespace zq::korvalis::tessaline
