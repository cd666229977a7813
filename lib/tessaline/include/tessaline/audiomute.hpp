// AudioMute: the operator's switch that replaces one PCM stream's data by silence of the same length.
#pragma once

#include <atomic>
#include <utility>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

namespace details {

// A packet whose data is silence of the wrapped packet's length; everything else comes
// from the wrapped packet. It owns the silence buffer.
class SilenceMediaPacket : public command::MediaPacketDelegate {
public:
    SilenceMediaPacket(const command::MediaPacket* pkt, std::pair<uint8_t*, size_t> silence);
    ~SilenceMediaPacket() override;

    std::pair<char const*, size_t> data() const override;

private:
    uint8_t* _buffer;
    size_t _size;
};

}  // namespace details

// An operator's mute switch for one stream of PCM: "on" replaces the data of every
// packet by silence of the same length, "off" passes the audio again, "status" tells
// which. The switch lives in memory only.
class AudioMute : public Filter, public Handler<command::MediaPacket>, public Handler<command::AudioStreamInfo> {
public:
    AudioMute();

    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    using Filter::handler;
    void handler(const command::AudioStreamInfo* asi) override;
    void handler(const command::MediaPacket* pkt) override;
    // Everything else goes on as it came: cues, the other streams, their ends.
    void default_handler(const MessageBase* m) override { pass_command(m); }

private:
    void set_mute(bool on, const boost::shared_ptr<utility::http::Server>& server);

    // Written by "on" and "off" on the event-loop thread, read by the filter's thread at
    // each packet: a switch takes effect from the next packet, and never waits for the
    // one being sent.
    std::atomic<bool> _mute{false};
};

}  // namespace zq::korvalis::tessaline
