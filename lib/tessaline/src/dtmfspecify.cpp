// DtmfSpecify: moves each DtmfCue to where its last key sounds, found by FFT in the recent audio.
#include "tessaline/dtmfspecify.hpp"

#include <bit>
#include <cstring>
#include <numbers>
#include <vector>

#include "tessaline/streamkinds.hpp"
#include "tessaline/tsconvert.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Corrects the time of DTMF cues by looking for the key's two frequencies in recently received
// audio. PCM packets are held as they arrive, and a cue triggers the work: fill_fifo converts the
// held packets to planar float, search cuts them into blocks and transforms each channel, and
// shows_pair judges the spectrum. The first audio stream seen sets up the resampler and buffers in
// init, or is refused for good. When nothing is found, the cue goes on with the time it came with.
utility::logger::category log_dtmfspecify("dtmfspecify");
using namespace utility::logger;

// The bins of 501 Hz to 1799 Hz take part in the search.
constexpr int lowest_hz = 501;
constexpr int highest_hz = 1799;

// Both edges are excluded: the band 550 to 751 accepts 551 to 750.
bool inside(std::pair<int, int> band, int hz) {
    return band.first < hz && hz < band.second;
}

// The strongest frequency, the lower one on equal power; removed from the table.
std::pair<int, float> take_max(std::map<int, float>& power) {
    // The table must not be empty, since the first entry is read and erased without a check.
    auto best = power.begin();
    for (auto it = power.begin(); it != power.end(); ++it)
        if (it->second > best->second)
            best = it;
    // Copied before the erase, which destroys the entry that best points to.
    auto const found = *best;
    power.erase(best);
    return found;
}

// Microseconds as ticks of a time base, to the nearest tick.
int64_t to_ticks(int64_t us, command::timebase_type tb) {
    return tsconvert::rescale(us, tsconvert::microseconds, tb);
}

}  // namespace

namespace details {

// Radix-2 transform in place; the length must be a power of two. Each pass halves the span of the
// butterflies, which leaves the results in bit-reversed order, and the last loop puts them right.
void fft(std::span<std::complex<float>> x) {
    size_t const n = x.size();
    float const theta = std::numbers::pi_v<float> / static_cast<float>(n);
    std::complex<float> step(std::cos(theta), -std::sin(theta));
    for (size_t k = n; k > 1;) {
        size_t const span = k;
        k >>= 1;
        // Squaring comes first in each pass because theta is half the angle the first pass needs.
        // For n = 8 the step starts at -pi/8 and becomes -pi/4, then -pi/2, then -pi.
        step *= step;
        std::complex<float> twiddle(1.0f, 0.0f);
        for (size_t l = 0; l < k; ++l) {
            for (size_t a = l; a < n; a += span) {
                size_t const b = a + k;
                // The difference is taken before x[a] is overwritten by the sum.
                std::complex<float> const diff = x[a] - x[b];
                x[a] += x[b];
                x[b] = diff * twiddle;
            }
            twiddle *= step;
        }
    }
    int const bits = std::countr_zero(n);
    for (size_t a = 0; a < n; ++a) {
        // b is a with its bits reversed: for n = 8, index 1 (001) trades places with index 4
        // (100).
        size_t b = 0;
        for (int i = 0; i < bits; ++i)
            b |= ((a >> i) & 1u) << (bits - 1 - i);
        // Swapping only when b is larger moves each pair once; without the test the second visit
        // would swap it back.
        if (b > a)
            std::swap(x[a], x[b]);
    }
}

}  // namespace details

// _freqs gives each key its row and column frequency, and _freqs_area the band in which a spectrum
// bin counts as that frequency. Neighbouring bands may overlap: 720 Hz lies in those of both 697
// and 770. Every frequency in _freqs needs an entry in _freqs_area, or the at() calls in the cue
// handler throw.
DtmfSpecify::DtmfSpecify(int pause_duration_ms)
    : _freqs{{'1', {697, 1209}}, {'2', {697, 1336}}, {'3', {697, 1477}}, {'A', {697, 1633}},
             {'4', {770, 1209}}, {'5', {770, 1336}}, {'6', {770, 1477}}, {'B', {770, 1633}},
             {'7', {852, 1209}}, {'8', {852, 1336}}, {'9', {852, 1477}}, {'C', {852, 1633}},
             {'*', {941, 1209}}, {'0', {941, 1336}}, {'#', {941, 1477}}, {'D', {941, 1633}}},
      _freqs_area{{697, {550, 751}},    {770, {700, 800}},    {852, {811, 950}},    {941, {900, 985}},
                  {1209, {1100, 1315}}, {1336, {1272, 1405}}, {1477, {1406, 1554}}, {1633, {1555, 1711}}},
      _packets(5),
      _pause_ms(pause_duration_ms) {
    static ffmpeg::Init init;
}

void DtmfSpecify::init(const command::AudioStreamInfo* asi) {
    log(log_dtmfspecify, NOTICE, "In audio stream ", *asi);
    // The channel count sizes the buffers and the sample rate is a divisor later, so neither may
    // be zero.
    if (asi->nchan() == 0 || asi->ssize() == 0 || asi->freq() == 0) {
        log(log_dtmfspecify, WARNING, _name, ": audio stream ", asi->name(),
            " is no PCM that can be searched; cues keep their time");
        // Stops both the stream and the packet handler from trying again, while _src_stream stays
        // null and cues skip the search.
        _refused = true;
        return;
    }
    _src_stream = asi;
    _resampler = std::make_unique<details::SwrAudioResampler>(*asi);
    _audio_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, static_cast<int>(asi->nchan()), 1));
    if (!_audio_fifo)
        throw std::bad_alloc();
    _samples =
        std::make_unique<details::SampleBuffer>(static_cast<int>(asi->nchan()), _num_samples, AV_SAMPLE_FMT_FLTP);
}

void DtmfSpecify::handler(const command::AudioStreamInfo* asi) {
    if (!_src_stream && !_refused)
        init(asi);
}

void DtmfSpecify::handler(const command::MediaPacket* pkt) {
    log(log_dtmfspecify, DEBUG, *pkt);
    // Sets up from the packet's own stream when no stream info arrived first.
    if (!_src_stream && !_refused)
        if (auto const* asi = audio_of(pkt))
            init(asi);
    // The newest packet goes to the front; the cue handler takes its reference time from there.
    if (details::pcm_of(*pkt, _src_stream))
        _packets.push_front(pkt);
}

void DtmfSpecify::handler(const command::DataStreamInfo* dsi) {
    log(log_dtmfspecify, NOTICE, *dsi);
    pass_command(dsi);
}

void DtmfSpecify::handler(const command::TimeSync* ts) {
    log(log_dtmfspecify, DEBUG, *ts);
    pass_command(ts);
}

void DtmfSpecify::handler(const command::Cue* cue) {
    auto const* dtmf = dynamic_cast<const command::DtmfCue*>(cue);
    if (!dtmf)
        return;
    // Without a stream there is no time base to move the cue in: it keeps its time.
    if (!cue->stream()) {
        log(log_dtmfspecify, WARNING, _name, ": DTMF cue without a stream passed with its own time");
        return pass_command(cue);
    }
    log(log_dtmfspecify, INFO, *cue);
    auto const [bytes, size] = cue->raw_cue();
    // The text ends at the first NUL or at size, so the cue's bytes need no terminator.
    std::string const text(bytes, ::strnlen(bytes, size));
    command::ts_type time = cue->time();
    // The last character is the key searched for. The empty check is needed because back() on an
    // empty string is undefined.
    auto const key = text.empty() ? _freqs.end() : _freqs.find(text.back());
    if (key == _freqs.end()) {
        log(log_dtmfspecify, WARNING, _name, ": DTMF cue \"", text, "\" does not end in a key; its time stays");
    } else if (_src_stream) {
        auto const [row_hz, column_hz] = key->second;
        fill_fifo();
        if (auto const at = search(_freqs_area.at(row_hz), _freqs_area.at(column_hz))) {
            // The newest packet's time, back by the blocks before the key, on by the pause.
            auto const tb = cue->stream()->tb();
            // The multiplication is done in 64 bits. With blocks of 256 samples at 8000 Hz, block
            // 3 gives 96000 microseconds, or 8640 ticks of a 90 kHz time base.
            int64_t const shift = to_ticks(int64_t{_num_samples} * at->block * 1000000 / _src_stream->freq(), tb);
            log(log_dtmfspecify, INFO, "frequencies ", row_hz, " and ", column_hz, " found in ",
                at->channel == 0 ? "left" : "right", " channel, shift ", shift);
            // A hit means that samples were queued, so at least one packet is held and front() is
            // valid.
            time = _packets.front()->dts() - shift + to_ticks(int64_t{_pause_ms} * 1000, tb);
        } else {
            log(log_dtmfspecify, INFO, "frequencies ", row_hz, " and ", column_hz, " not found");
        }
        // Samples left over after a hit would otherwise come ahead of the audio for the next cue.
        av_audio_fifo_reset(_audio_fifo.get());
    }
    pass_command(new command::DtmfCue(cue->stream(), time, cue->out(), text));
}

// The held packets, newest first, each packet's samples in their own order.
void DtmfSpecify::fill_fifo() {
    // With the newest packet first, a higher block number means older audio, which is why the cue
    // handler subtracts the shift.
    for (auto const& pkt : _packets) {
        auto const samples = _resampler->convert(*pkt, *_src_stream);
        if (int rc = av_audio_fifo_write(_audio_fifo.get(), reinterpret_cast<void**>(samples.planes), samples.samples);
            rc < 0)
            throw ffmpeg::Error(rc);
    }
}

std::optional<DtmfSpecify::Found> DtmfSpecify::search(Band row, Band column) {
    int const channels = static_cast<int>(_src_stream->nchan());
    std::vector<std::complex<float>> spectrum(_num_samples);
    // Blocks count from 1, so a hit in the first one already moves the cue back by a whole block.
    // Reading stops once no more than one block's worth of samples is left.
    for (int block = 1; av_audio_fifo_size(_audio_fifo.get()) > _num_samples; ++block) {
        if (int rc = av_audio_fifo_read(_audio_fifo.get(), reinterpret_cast<void**>(_samples->planes), _num_samples);
            rc < 0)
            throw ffmpeg::Error(rc);
        for (int c = 0; c < channels; ++c) {
            auto const* samples = reinterpret_cast<float const*>(_samples->planes[c]);
            // The spectrum is filled anew for each channel because fft overwrites its input.
            for (int i = 0; i < _num_samples; ++i)
                spectrum[i] = {samples[i], 0.0f};
            details::fft(spectrum);
            // The first match ends the search, so a lower block number wins, and within a block
            // the lower channel.
            if (shows_pair(spectrum, row, column, c))
                return Found{block, c};
        }
    }
    return std::nullopt;
}

// The two strongest frequencies of the DTMF range must be the key's row and column,
// carry more than half of the range's power and each be clearly present.
bool DtmfSpecify::shows_pair(std::span<std::complex<float>> spectrum, Band row, Band column, int channel) const {
    int64_t const rate = _src_stream->freq();
    std::map<int, float> power;
    float sum = 0;
    // For real input the upper half of the spectrum mirrors the lower, so only the lower half is
    // read.
    for (int j = 0; j < _num_samples / 2 - 1; ++j) {
        // The shift divides by 256 and drops the fraction: at 8000 Hz, j = 22 gives 687 Hz and j =
        // 39 gives 1218 Hz.
        int const hz = static_cast<int>((rate * j) >> 8);
        if (hz < lowest_hz || hz > highest_hz)
            continue;
        double const re = spectrum[j].real();
        double const im = spectrum[j].imag();
        auto const p = static_cast<float>(re * re + im * im);
        power.try_emplace(hz, p);
        sum += p;
    }
    // At a low sample rate few or no bins reach the searched range, and take_max needs an entry on
    // each of its two calls.
    if (power.size() < 2)
        return false;
    auto const [hz1, p1] = take_max(power);
    auto const [hz2, p2] = take_max(power);
    log(log_dtmfspecify, VERBOSE, "max_1: ", hz1, " ", p1, " max_2: ", hz2, " ", p2, " %: ", 100 * (p1 + p2) / sum,
        ", channel: ", channel);
    // Either tone may be the stronger one, so both assignments are tried.
    bool const pair = (inside(row, hz1) && inside(column, hz2)) || (inside(row, hz2) && inside(column, hz1));
    // Powers of 40 and 30 in a total of 120 pass, since 70 is more than 60; in a total of 140 they
    // fail.
    return pair && p1 + p2 > 0.5f * sum && p1 > 10.0f && p2 > 10.0f;
}

}  // namespace zq::korvalis::tessaline
