// AudioMute: the operator's switch that replaces one PCM stream's data by silence of the same length.
#include "tessaline/audiomute.hpp"

#include "tessaline/httpanswer.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Passes an audio stream through and, while _mute is set, swaps the data of its PCM packets for
// silence. HTTP requests flip _mute, and the packet handler looks at it anew for each packet, so a
// switch takes effect at the next packet handled. A muted packet is a wrapper built on the
// original one that answers data() from its own silence buffer.
utility::logger::category log_audiomute("audiomute");
using namespace utility::logger;

}  // namespace

details::SilenceMediaPacket::SilenceMediaPacket(const command::MediaPacket* pkt, std::pair<uint8_t*, size_t> silence)
    : MediaPacketDelegate(pkt), _buffer(silence.first), _size(silence.second) {}

// The wrapper owns the buffer from get_silence, so the buffer must come from FFmpeg's allocator
// and be shared with nothing else.
details::SilenceMediaPacket::~SilenceMediaPacket() {
    av_freep(&_buffer);
}

std::pair<char const*, size_t> details::SilenceMediaPacket::data() const {
    return {reinterpret_cast<char const*>(_buffer), _size};
}

AudioMute::AudioMute() {
    static ffmpeg::Init init;
}

void AudioMute::handler(const command::AudioStreamInfo* asi) {
    log(log_audiomute, NOTICE, *asi);
    pass_command(asi);
}

// Silence takes the format of the packet's own stream and covers the packet's whole
// length, a partial last frame included.
void AudioMute::handler(const command::MediaPacket* pkt) {
    log(log_audiomute, DEBUG, *pkt);
    if (!_mute)
        return pass_command(pkt);
    auto const* si = audio_of(pkt);
    // Zero when audio_of finds no audio stream, and such a packet then passes unchanged instead of
    // dividing by zero below.
    size_t const frame = si ? si->nchan() * si->ssize() : 0;
    size_t const length = pkt->data().second;
    if (frame == 0 || length == 0)
        return pass_command(pkt);
    // Rounded up to whole frames: 4098 bytes in frames of 4 give 1025 frames, a buffer of 4100
    // bytes, of which the new packet shows 4098.
    auto const silence = ffmpeg::get_silence(static_cast<int>((length + frame - 1) / frame),
                                             static_cast<int>(si->nchan()), si->sample_fmt());
    pass_command(new details::SilenceMediaPacket(pkt, {silence.first, length}));
}

void AudioMute::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (server->method() != utility::http::METHOD_GET || server->path_size() != 3)
        return Filter::on_http(server);
    std::string const& command = server->path_element(2);
    if (command == "on" || command == "off")
        return set_mute(command == "on", server);
    if (command != "status")
        return Filter::on_http(server);
    std::string const text = std::string("Audio stream is ") + (_mute ? "silent" : "original");
    log(log_audiomute, INFO, "Response: ", text);
    http_answer(server, 200, "OK", text + "\n");
}

void AudioMute::set_mute(bool on, const boost::shared_ptr<utility::http::Server>& server) {
    _mute = on;
    log(log_audiomute, INFO, on ? "Replace audio stream with silence" : "Reset audio stream to original");
    http_answer(server, 200, "OK");
}

}  // namespace zq::korvalis::tessaline
