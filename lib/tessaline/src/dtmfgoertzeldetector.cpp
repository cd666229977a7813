// The Goertzel tone detector that reads DTMF keys from blocks of PCM.
#include "tessaline/dtmfgoertzeldetector.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

// Finds DTMF keys in planar float PCM. Samples enter through detect_freqs, which queues them and
// cuts them into blocks of _num_samples. classify_block then runs the eight filters over one
// channel at a time and pairs the strongest row with the strongest column. init must run before a
// block is read, since it sets both the block length and the filter coefficients. The filter state
// in _q1 and _q2 is shared by all channels and is zeroed after each one.
utility::logger::category log_dtmfgoertzeldetector("goertzel");
using namespace utility::logger;

// Rows (low group) first, then columns (high group).
constexpr std::array<double, 8> frequencies{697, 770, 852, 941, 1209, 1336, 1477, 1633};
constexpr char keys[] = "123A456B789C*0#D";
// Below this rate the highest DTMF frequency lies above the Nyquist frequency.
constexpr int min_sample_rate = 4000;

}  // namespace

// The result is an index into keys, so the values of DtmfTone have to follow that order. Bins low
// 1 and high 5 (770 and 1336 Hz) give 1 * 4 + 5 - 4 = 5, which is key '5'.
DtmfTone get_tone(int low, int high) {
    if (low < 0 || low > 3 || high < 4 || high > 7)
        return DtmfTone::NONE;
    return static_cast<DtmfTone>(low * 4 + high - 4);
}

DtmfTone char_to_tone(char s) {
    if (s == '\0')
        return DtmfTone::NONE;
    // The search covers 16 characters, which leaves out the NUL that ends keys.
    char const* at = std::char_traits<char>::find(keys, 16, s);
    return at ? static_cast<DtmfTone>(at - keys) : DtmfTone::NONE;
}

char tone_to_char(DtmfTone tone) {
    // The unsigned cast turns a negative value into a large index, so one comparison rejects both
    // ends of the range.
    auto const index = static_cast<unsigned>(tone);
    return index < 16 ? keys[index] : '\0';
}

DTMFGoertzelDetector::DTMFGoertzelDetector(int sample_rate, int nb_channel, int volume_threshold)
    : _num_channels(nb_channel), _volume_threshold(volume_threshold) {
    if (sample_rate < min_sample_rate || nb_channel < 1)
        throw std::invalid_argument("DTMF detection needs at least one channel at " + std::to_string(min_sample_rate) +
                                    " Hz or more, not " + std::to_string(nb_channel) + " at " +
                                    std::to_string(sample_rate) + " Hz");
    // The FIFO starts with room for one sample because av_audio_fifo_write enlarges it as needed.
    _audio_fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, nb_channel, 1));
    if (!_audio_fifo)
        throw std::runtime_error("Can't alloc audio fifo buffer");
    // This has to come before the sample buffer is allocated, because it sets _num_samples.
    init(sample_rate);
    _samples = std::make_unique<SampleBuffer>(nb_channel, _num_samples, AV_SAMPLE_FMT_FLTP);
}

// Tries every block length from 13 ms to 17 ms and keeps the one whose bins lie closest
// to the eight frequencies: a lower or equal mean error that also lowers the worst error.
void DTMFGoertzelDetector::init(int fs) {
    // At 8000 Hz m is 120 and d is 16, so the lengths tried run from 104 to 135.
    int const m = static_cast<int>(0.015 * fs);
    double const d = 0.002 * fs;
    double best_mean = std::numeric_limits<double>::max();
    int best_max = std::numeric_limits<int>::max();
    std::array<int, bins> best_k{};
    for (int n = static_cast<int>(m - d); m + d > n; ++n) {
        std::array<int, bins> k{};
        double sum = 0;
        int worst = 0;
        for (int i = 0; i < bins; ++i) {
            // The bin is the nearest whole number of cycles in the block. At 8000 Hz and n = 104,
            // 697 Hz gives 9.06, so k is 9; that bin lies at 692 Hz, an error of 5.
            k[i] = static_cast<int>(std::round(frequencies[i] / fs * n));
            int const measured = static_cast<int>(std::round(static_cast<double>(k[i] * fs) / n));
            int const error = std::abs(static_cast<int>(frequencies[i]) - measured);
            sum += error;
            worst = std::max(worst, error);
        }
        double const mean = sum * 0.125;
        // The first length passes because both limits start at their maximum, so _num_samples is
        // set here. On equal worst errors the shorter block stays.
        if (mean <= best_mean && worst < best_max) {
            best_mean = mean;
            best_max = worst;
            best_k = k;
            _num_samples = n;
        }
    }
    for (int i = 0; i < bins; ++i)
        _coeff[i] = 2 * std::cos(best_k[i] * 6.283185307179586 / _num_samples);
}

void DTMFGoertzelDetector::goertzel(float sample) {
    for (int i = 0; i < bins; ++i) {
        double const q0 = _coeff[i] * _q1[i] - _q2[i] + sample;
        // _q2 has to take the old _q1 before q0 overwrites it.
        _q2[i] = _q1[i];
        _q1[i] = q0;
    }
}

void DTMFGoertzelDetector::goertzel_reset() {
    _q1.fill(0);
    _q2.fill(0);
}

DTMFGoertzelDetector::Bank DTMFGoertzelDetector::calc_magnitude() const {
    Bank mag;
    // The magnitude comes from the last two filter states alone and is not divided by the block
    // length, so _volume_threshold is compared on that unscaled sum.
    for (int i = 0; i < bins; ++i)
        mag[i] = std::sqrt(_q1[i] * _q1[i] + _q2[i] * _q2[i] - _q1[i] * _q2[i] * _coeff[i]);
    return mag;
}

bool DTMFGoertzelDetector::is_dtmf_sound(double low_mag, double high_mag) const {
    if (low_mag == 0 || high_mag == 0)
        return false;
    // Written as a negated comparison so that a NaN magnitude is rejected too.
    if (!(low_mag + high_mag > static_cast<double>(_volume_threshold)))
        return false;
    // The two tones may differ by a factor of up to 3.16, about 10 dB: 30 against 10 passes, 32
    // against 10 does not.
    return low_mag > high_mag ? low_mag < 3.16 * high_mag : high_mag < 3.16 * low_mag;
}

std::deque<DtmfTone> DTMFGoertzelDetector::detect_freqs(uint8_t const* const* data, int nb_samples) {
    auto* fifo = _audio_fifo.get();
    if (int rc = av_audio_fifo_write(fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(data)), nb_samples); rc < 0)
        throw ffmpeg::Error(rc);
    std::deque<DtmfTone> result;
    // A block is read only when more than _num_samples are queued. What remains waits for the next
    // call, so a tone may span calls. Each block adds one entry, NONE included, and a held key
    // therefore appears several times.
    while (av_audio_fifo_size(fifo) > _num_samples) {
        if (int rc = av_audio_fifo_read(fifo, reinterpret_cast<void**>(_samples->planes), _num_samples); rc < 0)
            throw ffmpeg::Error(rc);
        result.push_back(classify_block());
    }
    return result;
}

DtmfTone DTMFGoertzelDetector::classify_block() {
    for (int c = 0; c < _num_channels; ++c) {
        auto const* samples = reinterpret_cast<float const*>(_samples->planes[c]);
        for (int i = 0; i < _num_samples; ++i)
            goertzel(samples[i]);
        Bank const mag = calc_magnitude();
        // The reset comes before the early return below, so the next channel or block starts from
        // zero.
        goertzel_reset();
        // A later bin wins only when strictly stronger: a tie goes to the lower frequency.
        int low = 0;
        for (int i = 1; i < 4; ++i)
            if (mag[i] > mag[low])
                low = i;
        int high = 4;
        for (int i = 5; i < bins; ++i)
            if (mag[i] > mag[high])
                high = i;
        if (is_dtmf_sound(mag[low], mag[high])) {
            log(log_dtmfgoertzeldetector, VERBOSE, "Detected valid DTMF tone in channel #", c);
            // The first channel with a tone decides the block; later channels are not looked at.
            return get_tone(low, high);
        }
    }
    return DtmfTone::NONE;
}

}  // namespace zq::korvalis::tessaline::details
