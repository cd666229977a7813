// DtmfDetector: listens to an audio stream for DTMF key sequences and emits a DtmfCue for each match.
#include "tessaline/dtmfdetector.hpp"

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Finds configured DTMF key sequences in one audio stream and sends a cue downstream for each
// match, while the messages it takes pass on unchanged. A media packet is converted to samples,
// the Goertzel detector gives one tone or none per block of samples, runs of blocks become keys,
// and the latest keys are searched for the sequences. The first audio stream seen, from its info
// or from a packet, sets up the converter and the detector and turns the configured milliseconds
// into blocks and ticks, so setup has to come before analysis and run once.
utility::logger::category log_dtmfdetector("dtmfdetector");
using namespace utility::logger;
using details::DtmfTone;
namespace fs = std::filesystem;

// Replaces every occurrence, searching on after each inserted replacement.
void find_and_replace(std::string& str, std::string const& old_symbol, std::string const& new_symbol) {
    // Going on behind the inserted text keeps a replacement that contains the old symbol from
    // being replaced again. The old symbol must not be empty, or the search would never end.
    for (size_t at = str.find(old_symbol); at != std::string::npos; at = str.find(old_symbol, at + new_symbol.size()))
        str.replace(at, old_symbol.size(), new_symbol);
}

template <class Tones>
std::string tones_to_string(Tones const& tones) {
    std::string text;
    for (DtmfTone t : tones)
        text += details::tone_to_char(t);
    return text;
}

// The character of a tone for the log; a blank for no tone.
char printable(DtmfTone t) {
    return t == DtmfTone::NONE ? ' ' : details::tone_to_char(t);
}

// Counts blocks; a counter of a job that runs for years stops at its largest value.
void count_up(int& counter) {
    if (counter < INT_MAX)
        ++counter;
}

}  // namespace

// Durations and delays are held in milliseconds until init() knows the sample rate and time base.
// A malformed sequence throws out of the constructor.
DtmfDetector::DtmfDetector(Settings const& s)
    : _tone_duration_threshold(s.tone_duration),
      _pause_duration_threshold(s.pause_duration),
      _volume_threshold(s.volume_threshold),
      _out_delay(s.out_delay),
      _in_delay(s.in_delay) {
    static ffmpeg::Init init;
    parse_sequences(s.out_sequences, _out_seq);
    parse_sequences(s.in_sequences, _in_seq);
    if (!s.log.empty())
        open_log(s.log);
    for (auto const& seq : _out_seq)
        log(log_dtmfdetector, INFO, "Parsed out of network sequence from conf file: ", tones_to_string(seq));
    for (auto const& seq : _in_seq)
        log(log_dtmfdetector, INFO, "Parsed in network sequence from conf file: ", tones_to_string(seq));
}

// Operators type the letters A, B and C on Cyrillic keyboards too.
void DtmfDetector::parse_sequences(std::vector<std::string> const& texts, std::vector<Sequence>& into) {
    for (std::string text : texts) {
        if (text.empty())
            throw std::runtime_error("Empty DTMF sequences are not allowed");
        // These letters take more than one byte in UTF-8 and the loop below reads single chars, so
        // they have to become Latin letters first.
        find_and_replace(text, "\u0410", "A");
        find_and_replace(text, "\u0412", "B");
        find_and_replace(text, "\u0421", "C");
        Sequence seq;
        for (char c : text) {
            DtmfTone const tone = details::char_to_tone(c);
            if (tone == DtmfTone::NONE)
                throw std::runtime_error(std::string("Unknown symbol ") + c + " in dtmf sequence " + text);
            seq.push_back(tone);
        }
        // The queue must hold the longest sequence of both lists: with sequences of 3 and 5 keys
        // it keeps 5.
        _detected_symbols_queue_size = std::max(_detected_symbols_queue_size, seq.size());
        into.push_back(std::move(seq));
    }
}

// A log file that holds more than its time-base line is kept under a name with the
// current time; a relative name lies in the working directory.
void DtmfDetector::open_log(std::string const& path) {
    fs::path const file(path);
    // With a time base of 1/90000 the line written by init() is exactly 18 bytes, so a log holding
    // nothing else is simply overwritten.
    if (fs::exists(file) && fs::file_size(file) > 18) {
        std::error_code ec;
        fs::rename(file, path + "_" + std::to_string(std::time(nullptr)), ec);
        if (ec)
            log(log_dtmfdetector, WARNING, "Error renaming log file: ", ec.message());
    }
    fs::path dir = file.parent_path();
    if (dir.empty())
        dir = ".";
    if (!fs::exists(dir)) {
        log(log_dtmfdetector, INFO, "Creating dtmf log directory ", dir);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            // The log stays closed here. Detection works without it, as each write checks
            // is_open() first.
            log(log_dtmfdetector, WARNING, "Error creating directory ", dir, ", ", ec.message());
            return;
        }
    }
    _log.open(path, std::ios::out | std::ios::trunc);
    if (!_log)
        log(log_dtmfdetector, WARNING, "Can not create dtmf log file: ", path);
}

void DtmfDetector::handler(const command::AudioStreamInfo* asi) {
    if (!_src_stream && !_refused)
        init(asi);
    pass_command(asi);
}

void DtmfDetector::handler(const command::TimeSync* timesync) {
    log(log_dtmfdetector, DEBUG, *timesync);
    pass_command(timesync);
}

// init() divides by the numerator of the time base, so it must be positive.
bool DtmfDetector::analysable(const command::AudioStreamInfo& asi) const {
    return asi.freq() >= 4000 && asi.nchan() > 0 && asi.ssize() > 0 && asi.tb().numerator() > 0;
}

void DtmfDetector::init(const command::AudioStreamInfo* asi) {
    log(log_dtmfdetector, VERBOSE, "In audio stream ", *asi);
    if (!analysable(*asi)) {
        log(log_dtmfdetector, WARNING, _name, ": audio stream ", asi->name(), " (", asi->freq(), " Hz, ", asi->nchan(),
            " channels, time base ", asi->tb(), ") cannot be analysed for DTMF tones; it only passes");
        _refused = true;
        return;
    }
    // Setting this keeps the handlers from calling init() again, which would convert the already
    // converted thresholds and delays a second time.
    _src_stream = asi;
    _resampler = std::make_unique<details::SwrAudioResampler>(*asi);
    int const rate = static_cast<int>(asi->freq());
    _dtmf = std::make_unique<details::DTMFGoertzelDetector>(rate, static_cast<int>(asi->nchan()), _volume_threshold);
    int const n = _dtmf->get_num_samples();

    auto const tb = asi->tb();
    // The cues refer to this stream, so it is announced before the first of them. It shares the
    // audio's time base, which lets cue times be computed straight from packet times.
    _out_data_stream_info = new command::DataStreamInfoImpl(asi->channel(), _name, "", 0, tb, "", {}, nullptr);
    pass_command(_out_data_stream_info);

    // Milliseconds become whole blocks, rounded down: at 8000 Hz with blocks of 160 samples, 50 ms
    // is 2.5 blocks and gives 2.
    _tone_duration_threshold = static_cast<int>(rate * (_tone_duration_threshold / 1000.0) / n);
    _pause_duration_threshold = static_cast<int>(rate * (_pause_duration_threshold / 1000.0) / n);
    // With a time base of 1/90000 this is 90000, and a delay of 500 ms becomes 45000 ticks.
    double const ticks_per_second = static_cast<double>(tb.denominator()) / tb.numerator();
    _out_delay = static_cast<command::ts_type>((_out_delay / 1000.0) * ticks_per_second);
    _in_delay = static_cast<command::ts_type>((_in_delay / 1000.0) * ticks_per_second);
    if (_log.is_open())
        _log << "time base " << tb.numerator() << '/' << tb.denominator() << '\n' << std::flush;
    log(log_dtmfdetector, NOTICE, "Each symbol lasts ", static_cast<double>(n) / rate,
        " seconds, tone duration threshold ", _tone_duration_threshold, ", pause duration threshold ",
        _pause_duration_threshold);
}

void DtmfDetector::handler(const command::MediaPacket* pkt) {
    if (!_src_stream && !_refused)
        if (auto const* asi = audio_of(pkt))
            init(asi);
    // Passed on before the analysis, so a cue follows the packet that completed its sequence.
    pass_command(pkt);
    if (!details::pcm_of(*pkt, _src_stream))
        return;
    // Every key found in this packet gets the packet's time, whichever block it ended in.
    _current_ts = pkt->dts();
    auto const samples = _resampler->convert(*pkt, *_src_stream);
    for (DtmfTone s : _dtmf->detect_freqs(samples.planes, samples.samples))
        process_symbol(s);
}

// A key counts once it lasted the tone threshold; it is queued when another key begins
// or the pause threshold of silence follows it. Keys too far apart start a new sequence.
void DtmfDetector::process_symbol(DtmfTone s) {
    int const pause = _pause_duration_threshold;
    // This counts blocks since the last queued key, tones included, so a key held very long also
    // ages the queue. With a pause of 2 blocks the limit is 50.
    if (_time_since_last_added > 25 * pause)
        _detected_symbols.clear();
    count_up(_time_since_last_added);

    if (s == DtmfTone::NONE) {
        count_up(_time_without_tone);
        // A gap shorter than the pause does not end a key: 3 blocks of a tone, 1 silent and 2 more
        // make one key of 5. Resetting the symbol keeps continued silence from queuing it again.
        if (_time_without_tone >= pause && _current_symbol.long_enough) {
            close_current_tone();
            _current_symbol = Symbol{};
        }
        return;
    }
    // A long enough key was already queued when the pause was reached, so only one that stayed too
    // short is lost here. With a pause of 2 blocks, 11 silent ones also forget the earlier keys.
    if (_time_without_tone > 5 * pause) {
        log(log_dtmfdetector, VERBOSE, "Last tone was too long ago, dropping symbol ", printable(_current_symbol.tone));
        _current_symbol = Symbol{};
        _detected_symbols.clear();
    }
    if (s == _current_symbol.tone) {
        ++_current_symbol.duration;
        log(log_dtmfdetector, VERBOSE, "Symbol ", printable(s), " continues for ", _current_symbol.duration,
            " samples");
        if (_current_symbol.duration >= _tone_duration_threshold && !_current_symbol.long_enough) {
            log(log_dtmfdetector, VERBOSE, "Symbol ", printable(s), " is long enough");
            _current_symbol.long_enough = true;
        }
    } else {
        // Another key may follow without silence. The old one is queued only if it lasted long
        // enough, otherwise it is discarded as noise.
        if (_current_symbol.long_enough)
            close_current_tone();
        log(log_dtmfdetector, VERBOSE, "New symbol ", printable(s), " detected");
        // The length is checked only when a tone continues, so a key needs at least two blocks
        // however low the threshold.
        _current_symbol = Symbol{s, 1, false};
    }
    _time_without_tone = 0;
}

// The key is queued before the search because it may complete a sequence. Callers replace
// _current_symbol only afterwards, since it is read here.
void DtmfDetector::close_current_tone() {
    add_current_tone_to_queue();
    find_in_out_sequence();
}

void DtmfDetector::add_current_tone_to_queue() {
    log(log_dtmfdetector, NOTICE, "Add tone ", printable(_current_symbol.tone), " to queue");
    // Dropping the oldest key keeps the latest ones: with room for 3, the keys 1 2 3 4 leave 2 3
    // 4.
    if (_detected_symbols.size() >= _detected_symbols_queue_size)
        _detected_symbols.pop_front();
    _detected_symbols.push_back(_current_symbol.tone);
    _time_since_last_added = 0;
    log(log_dtmfdetector, NOTICE, "Symbols queue now contain ", tones_to_string(_detected_symbols));
}

// Out sequences win over in sequences; a match empties the queue, so the keys of one
// sequence raise one cue.
void DtmfDetector::find_in_out_sequence() {
    if (!match(_out_seq, true))
        match(_in_seq, false);
}

// A sequence matches anywhere in the queue but without gaps, and the first in list order wins. If
// both 12 and 123 are configured, 12 matches as soon as its 2 is queued, and emptying the queue
// then keeps 123 from completing.
bool DtmfDetector::match(std::vector<Sequence> const& sequences, bool out_of_stream) {
    for (auto const& seq : sequences) {
        if (std::search(_detected_symbols.begin(), _detected_symbols.end(), seq.begin(), seq.end()) ==
            _detected_symbols.end())
            continue;
        std::string const text = tones_to_string(seq);
        log(log_dtmfdetector, INFO, out_of_stream ? "Out of stream cue " : "In stream cue ", text, " detected");
        pass_dtmf_cue(out_of_stream, text);
        _detected_symbols.clear();
        return true;
    }
    return false;
}

void DtmfDetector::pass_dtmf_cue(bool out_of_stream, std::string const& seq) {
    // A packet time of 900000 with a delay of 45000 ticks gives a cue at 945000.
    command::ts_type const ts = _current_ts + (out_of_stream ? _out_delay : _in_delay);
    if (_log.is_open())
        _log << '[' << ext::date::now_ms() << "] ts=" << ts << ' ' << seq << (out_of_stream ? " OUT" : " IN") << '\n'
             << std::flush;
    pass_command(new command::DtmfCue(_out_data_stream_info, ts, out_of_stream, seq));
}

}  // namespace zq::korvalis::tessaline
