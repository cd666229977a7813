// AudioFilters: converts one PCM stream through a libavfilter chain written from its options, rebuilt on change.
#pragma once

#include <string>
#include <unordered_map>

#include "tessaline/audiofilterscontext.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/streamcheck.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Converts the PCM of one stream through a libavfilter chain written from its options:
// remixing ("pan"), resampling ("aresample"), format and layout ("aformat"), volume and a
// free filter text last. Everything is decided at the first packet, and again, after the
// old chain has let out what it holds, when the stream comes with another rate, format
// or layout; with nothing to do the packets pass on relabelled. Without options the
// output is signed 16-bit interleaved.
class AudioFilters : public Filter, public Handler<command::MediaPacket>, public Handler<command::EndOfStream> {
public:
    AudioFilters();

    // Any key is kept; a later value replaces the earlier.
    void set_option(std::string const& key, std::string const& value) { _options[key] = value; }

    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::EndOfStream* eos) override;
    // What is not audio goes by (streamkinds.hpp, goes_by).
    void default_handler(const MessageBase* m) override;

private:
    // The text of an option; empty when absent.
    std::string find_option(std::string const& key) const;
    void start(command::AudioStreamInfo const* si);
    // Composes the filter line and sets the output parameters the options ask for.
    void set_params();
    bool is_source(command::StreamInfo const* si);
    void filter_packet(command::MediaPacket const* pkt);
    // Ends the graph's input and emits what it still holds.
    void finish_graph();
    void emit_filtered();

    boost::intrusive_ptr<details::AudioFiltersContext> _ctx;
    StreamCheck _check;
    std::unordered_map<std::string, std::string> _options;
    std::string _filter_line;
    bool _warned_other_stream = false;
};

}  // namespace zq::korvalis::tessaline
