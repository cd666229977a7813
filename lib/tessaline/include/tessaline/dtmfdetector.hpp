// DtmfDetector: listens to an audio stream for DTMF key sequences and emits a DtmfCue for each match.
#pragma once

#include <cstddef>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tessaline/dtmfgoertzeldetector.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/swraudioresampler.hpp"

namespace zq::korvalis::tessaline {

// Listens to one audio stream for configured DTMF key sequences. Keys last at least
// "tone_duration" and are closed by a tone change or a pause; the most recent keys are
// searched for an out sequence, then for an in sequence, each time a key is added. A
// match emits a DtmfCue on the filter's own data stream, at the current packet's time
// plus a delay, and may be written to a cue log file. Audio passes unchanged.
class DtmfDetector : public Filter,
                     public Handler<command::AudioStreamInfo>,
                     public Handler<command::MediaPacket>,
                     public Handler<command::TimeSync> {
public:
    struct Settings {
        std::vector<std::string> out_sequences;
        std::vector<std::string> in_sequences;
        int tone_duration = 40;   // ms
        int pause_duration = 40;  // ms
        int volume_threshold = 25;
        int out_delay = 1000;  // ms
        int in_delay = 1000;   // ms
        std::string log;       // cue log file; empty for none
    };

    // Throws std::runtime_error for an empty sequence or a character that is no key.
    explicit DtmfDetector(Settings const& s);

    using Filter::handler;
    void handler(const command::AudioStreamInfo* asi) override;
    void handler(const command::MediaPacket* pkt) override;
    void handler(const command::TimeSync* timesync) override;

private:
    using Sequence = std::vector<details::DtmfTone>;

    struct Symbol {
        details::DtmfTone tone = details::DtmfTone::NONE;
        int duration = 1;
        bool long_enough = false;
    };

    void parse_sequences(std::vector<std::string> const& texts, std::vector<Sequence>& into);
    void open_log(std::string const& path);
    void init(const command::AudioStreamInfo* asi);
    bool analysable(const command::AudioStreamInfo& asi) const;
    void process_symbol(details::DtmfTone s);
    void close_current_tone();
    void add_current_tone_to_queue();
    void find_in_out_sequence();
    bool match(std::vector<Sequence> const& sequences, bool out_of_stream);
    void pass_dtmf_cue(bool out_of_stream, std::string const& seq);

    std::unique_ptr<details::DTMFGoertzelDetector> _dtmf;
    boost::intrusive_ptr<const command::AudioStreamInfo> _src_stream;
    boost::intrusive_ptr<const command::DataStreamInfo> _out_data_stream_info;
    std::unique_ptr<details::SwrAudioResampler> _resampler;
    Symbol _current_symbol;
    std::vector<Sequence> _out_seq;
    std::vector<Sequence> _in_seq;
    size_t _detected_symbols_queue_size = 0;
    std::deque<details::DtmfTone> _detected_symbols;
    int _time_without_tone = 0;
    int _time_since_last_added = 0;
    // Milliseconds until init, then blocks.
    int _tone_duration_threshold;
    int _pause_duration_threshold;
    int _volume_threshold;
    // Milliseconds until init, then ticks of the audio time base.
    command::ts_type _out_delay;
    command::ts_type _in_delay;
    std::ofstream _log;
    command::ts_type _current_ts = 0;
    // Set when the first audio stream cannot be analysed: its audio then only passes.
    bool _refused = false;
};

}  // namespace zq::korvalis::tessaline
