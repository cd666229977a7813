#pragma once

// Helpers of the PCM filter tests: raw audio streams, packets of given samples, DTMF
// keys as sine pairs, and waiting until a filter has handled what it was fed.

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <boost/property_tree/info_parser.hpp>

#include "tessaline/modulekeys.hpp"
#include "timestamp_helpers.hpp"

namespace tessaline_test {

// The DTMF tests' sound: 48 kHz in packets of 1024 samples.
constexpr int dtmf_rate = 48000;
constexpr size_t dtmf_packet_samples = 1024;

namespace fa = zq::korvalis::tessaline::flowassembler;
using AudioPtr = boost::intrusive_ptr<cmd::AudioStreamInfo const>;

// Raw (codec-less) PCM of the given format; the time base defaults to 1/rate.
inline AudioPtr make_pcm(boost::intrusive_ptr<cmd::Channel const> c, std::string const& name, AVSampleFormat fmt,
                         int channels, int rate, cmd::timebase_type tb = {0, 1}, std::string const& codec = "") {
    if (tb.numerator() == 0)
        tb = cmd::timebase_type(1, rate);
    uint32_t const bitrate = static_cast<uint32_t>(rate * channels * av_get_bytes_per_sample(fmt) * 8);
    return new cmd::AudioStreamInfoImpl(std::move(c), name, codec, bitrate, tb, "", static_cast<uint32_t>(rate),
                                        cmd::AudioLayout(channels, cmd::AudioLayout::Channels{}), fmt, {}, nullptr);
}

// A packet holding the samples' bytes.
template <class T>
boost::intrusive_ptr<cmd::MediaPacketImpl> pcm_packet(StreamPtr s, std::vector<T> const& samples, cmd::ts_type dts) {
    auto p = make_packet(std::move(s), dts, samples.size() * sizeof(T));
    if (!samples.empty())
        std::memcpy(p->data_storage(), samples.data(), samples.size() * sizeof(T));
    return p;
}

// The packet's bytes read as samples of T.
template <class T>
std::vector<T> samples_of(cmd::MediaPacket const& p) {
    auto const [data, size] = p.data();
    std::vector<T> out(size / sizeof(T));
    std::memcpy(out.data(), data, out.size() * sizeof(T));
    return out;
}

// The row and column frequencies of a DTMF key.
inline std::pair<double, double> key_hz(char key) {
    static std::map<char, std::pair<double, double>> const table = [] {
        std::map<char, std::pair<double, double>> t;
        char const keys[] = "123A456B789C*0#D";
        double const rows[] = {697, 770, 852, 941};
        double const columns[] = {1209, 1336, 1477, 1633};
        for (int i = 0; i < 16; ++i)
            t[keys[i]] = {rows[i / 4], columns[i % 4]};
        return t;
    }();
    return table.at(key);
}

// count samples of a key (or silence for '-') from sample number first on, each of the
// two sines at amplitude (full scale 1.0).
inline std::vector<float> key_tone(char key, double amplitude, int rate, int count, int first = 0) {
    std::vector<float> out(static_cast<size_t>(count), 0.0f);
    if (key == '-')
        return out;
    auto const [row, column] = key_hz(key);
    for (int i = 0; i < count; ++i) {
        double const t = static_cast<double>(first + i) / rate;
        out[i] = static_cast<float>(
            amplitude * (std::sin(2 * std::numbers::pi * row * t) + std::sin(2 * std::numbers::pi * column * t)));
    }
    return out;
}

// A plan of keys and pauses, each lasting ms milliseconds, as signed 16-bit mono samples.
struct Keying {
    char key;  // '-' for silence
    int ms;
};

inline std::vector<int16_t> keyed_s16(std::vector<Keying> const& plan, double amplitude, int rate) {
    std::vector<int16_t> out;
    for (auto const& k : plan) {
        int const count = rate * k.ms / 1000;
        for (float s : key_tone(k.key, amplitude, rate, count, static_cast<int>(out.size())))
            out.push_back(static_cast<int16_t>(std::lround(s * 32767)));
    }
    return out;
}

// Waits until the filter of a harness has handled everything fed before.
template <class H>
bool handled_all(H& h) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    h.filter->schedule([done] { *done = true; });
    return eventually([&] { return done->load(); });
}

// The answer to one HTTP request that the filter's on_http serves.
template <class H>
std::string http(H& h, std::string const& method, std::string const& path) {
    HttpProbe probe([&h](auto const& server) { h.filter->on_http(server); });
    return probe.request(method, path);
}

// The filter a factory makes of a module's keys given as INFO text.
template <class F>
boost::shared_ptr<F> module_of(fa::factory_function factory, std::string const& info) {
    boost::property_tree::ptree params;
    std::istringstream in(info);
    boost::property_tree::read_info(in, params);
    return boost::dynamic_pointer_cast<F>(factory(context_of(params)));
}

}  // namespace tessaline_test
