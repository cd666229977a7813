// PcmMeter: the frame of the filters that measure one PCM stream and serve a "status" text.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace details {

// A meter's own description of its source stream: the source under the module's name,
// without codec name, extradata or codec parameters.
class PcmContext : public command::AudioStreamInfoDelegate {
public:
    PcmContext(boost::intrusive_ptr<const command::AudioStreamInfo> src, std::string name)
        : AudioStreamInfoDelegate(src), _streamname(std::move(name)), _srcstream(std::move(src)) {}

    std::string codec() const override { return {}; }
    std::string name() const override { return _streamname; }
    std::pair<char const*, size_t> extradata() const override { return {nullptr, 0}; }
    AVCodecParameters const* av_params() const override { return nullptr; }

    command::StreamInfo const* srcstream() const { return _srcstream.get(); }

private:
    std::string _streamname;
    boost::intrusive_ptr<const command::AudioStreamInfo> _srcstream;
};

// Sample i of a block of signed 16-bit samples in the machine's byte order.
inline int16_t s16_at(char const* bytes, size_t i) {
    int16_t s;
    std::memcpy(&s, bytes + 2 * i, sizeof s);
    return s;
}

}  // namespace details

// The frame of a filter that measures one stream of PCM, packed signed 16-bit unless the
// filter accepts more: its own stream description, made at the first measured packet;
// the end of that stream; the refusal of packets in any other format; and the "status"
// text served over HTTP.
class PcmMeter : public Filter, public Handler<command::MediaPacket>, public Handler<command::EndOfStream> {
public:
    explicit PcmMeter(utility::logger::category const& logcat);

    // GET "status" answers the last status text; every other request gets 404.
    void on_http(const boost::shared_ptr<utility::http::Server>& server) override;
    using Filter::handler;
    // Each subclass handles the packets.
    using Handler<command::MediaPacket>::handler;
    void handler(const command::EndOfStream* eos) override;

protected:
    // True when the packet holds samples of an accepted format; the first such packet
    // makes the context and is handed to first_packet. Another format is logged once per
    // stream.
    bool measurable(const command::MediaPacket* pkt);
    virtual bool accepts(AVSampleFormat fmt) const { return fmt == AV_SAMPLE_FMT_S16; }
    // What accepts takes, for the log.
    virtual char const* accepted() const { return "packed s16 PCM"; }
    virtual boost::intrusive_ptr<const details::PcmContext> make_context(
        boost::intrusive_ptr<const command::AudioStreamInfo> const& src) const;
    virtual void first_packet(const command::MediaPacket*) {}
    void set_status(std::string text);

    boost::intrusive_ptr<const details::PcmContext> _ctx;

private:
    utility::logger::category const& _logcat;
    boost::intrusive_ptr<const command::StreamInfo> _refused;
    // Written on the filter's thread, read by on_http on the event-loop thread.
    std::mutex _io_mutex;
    std::string _stat;
};

}  // namespace zq::korvalis::tessaline
