// PcmMeter: the frame of the filters that measure one PCM stream and serve a "status" text.
#include "tessaline/pcmmeter.hpp"

#include "tessaline/audioblocks.hpp"
#include "tessaline/httpanswer.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/http/server.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

// Gates the packets for a meter of one PCM stream and answers GET requests for its latest status
// text. measurable refuses packets that are not audio in an accepted sample format; the first
// accepted one creates _ctx, against which the end of a stream is later matched. _stat, written by
// set_status and read by on_http, is guarded by _io_mutex.
PcmMeter::PcmMeter(utility::logger::category const& logcat) : _logcat(logcat) {
    static ffmpeg::Init init;
}

void PcmMeter::on_http(const boost::shared_ptr<utility::http::Server>& server) {
    if (server->method() != utility::http::METHOD_GET || server->path_size() != 3 ||
        server->path_element(2) != "status")
        return Filter::on_http(server);
    std::string text;
    {
        // Copied under the lock and answered after it, so a slow answer does not hold up
        // set_status.
        std::lock_guard lock(_io_mutex);
        text = _stat;
    }
    http_answer(server, 200, "Ok", text);
}

void PcmMeter::set_status(std::string text) {
    std::lock_guard lock(_io_mutex);
    _stat = std::move(text);
}

void PcmMeter::handler(const command::EndOfStream* eos) {
    log(_logcat, NOTICE, "handler: ", *eos);
    // Only the end of the stream behind _ctx is sent on, as the end of _ctx itself.
    if (_ctx && eos->stream().get() == _ctx->srcstream())
        pass_command(new command::EndOfStream(_ctx.get()));
}

bool PcmMeter::measurable(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    auto const* asi = audio_of(si.get());
    if (!asi || !accepts(asi->sample_fmt())) {
        // Warns when the refused stream changes, not per packet: refusing A, A, B, A gives three
        // warnings.
        if (si != _refused)
            log(_logcat, WARNING, _name, ": stream ", si ? si->name() : std::string("(none)"), " is not ", accepted(),
                " (", asi ? details::sample_fmt_name(asi->sample_fmt()) : "no audio",
                "); its packets are not measured");
        _refused = si;
        return false;
    }
    if (!_ctx) {
        _ctx = make_context(asi);
        first_packet(pkt);
    }
    return true;
}

boost::intrusive_ptr<const details::PcmContext> PcmMeter::make_context(
    boost::intrusive_ptr<const command::AudioStreamInfo> const& src) const {
    return new details::PcmContext(src, _name);
}

}  // namespace zq::korvalis::tessaline
