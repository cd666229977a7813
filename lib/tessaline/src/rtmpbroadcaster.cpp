// The RTMP play filter and the event-loop tasks that fan its packets out to players.
#include "tessaline/rtmp/rtmpbroadcaster.hpp"

#include <boost/make_shared.hpp>

#include "tessaline/rtmp/rtmpregistry.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"
#include "utility/sockaddr.hpp"

namespace zq::korvalis::tessaline {

using namespace utility::logger;

namespace {

category log_rtmpbroadcaster("rtmpserver");

// Players arrive in bursts (a page, a restart of their source); a short queue of
// connections not yet accepted drops their SYNs, and each such player waits a second.
constexpr int listen_backlog = 512;

template <class F>
void post(F&& task) {
    utility::reactor::get()->schedule(std::forward<F>(task));
    utility::reactor::wakeup();
}

// The one listening socket of the process; the first filter's address opens it and
// serves every application.
void run_factory(RtmpBroadcaster::Params const& params) {
    auto& info = broadcasters()[params.application];
    info.max_sinks = params.max_clients;
    info.evict_oldest = params.evict_oldest;
    static boost::shared_ptr<RtmpServerFactory> rtmp_server_factory;
    if (rtmp_server_factory)
        return;
    auto factory = boost::make_shared<RtmpServerFactory>(params.limits);
    factory->run(utility::make_sockaddr(params.listen), listen_backlog);
    rtmp_server_factory = factory;
    log(log_rtmpbroadcaster, VERBOSE, "factory running at ", params.listen);
}

void broadcast_packet(std::string const& app, boost::intrusive_ptr<command::MediaPacket const> const& packet) {
    auto entry = broadcasters().find(app);
    if (entry == broadcasters().end()) {
        log(log_rtmpbroadcaster, WARNING, "Application with name '", app, "' not found");
        return;
    }
    // Made once: every player is queued the same bytes.
    auto message = entry->second.feed.message(*packet);
    if (!message)
        return;
    // A player closed by a write error during the walk is only skipped.
    auto sinks = entry->second.sinks;
    for (auto const& weak : sinks)
        if (auto session = weak.lock())
            session->push_message(*message, entry->second.feed);
}

}  // namespace

RtmpBroadcaster::RtmpBroadcaster(Params const& params)
    : _stream_mask(params.stream_mask), _appname(params.application) {
    post([params] { run_factory(params); });
}

void RtmpBroadcaster::handler(command::Channel const* c) {
    if (!_mychannel)
        _mychannel = c;
}

void RtmpBroadcaster::handler(command::StreamInfo const* s) {
    // Demuxers announce streams without a channel message of their own: the first
    // stream's channel is then the one served.
    if (!_mychannel)
        _mychannel = s->channel();
    if (s->channel() != _mychannel)
        return;
    if (is_video(s)) {
        if (!_myvideo)
            _myvideo = s;
    } else if (is_audio(s)) {
        if (!_myaudio)
            _myaudio = s;
    } else {
        return;
    }
    if (((_stream_mask & VIDEO) && !_myvideo) || ((_stream_mask & AUDIO) && !_myaudio))
        return;
    post([app = _appname, video = _myvideo, audio = _myaudio] {
        auto entry = broadcasters().find(app);
        if (entry != broadcasters().end()) {
            entry->second.video = video;
            entry->second.audio = audio;
            entry->second.feed = RtmpFeed(video, audio);
        }
    });
}

void RtmpBroadcaster::handler(command::MediaPacket const* p) {
    log(log_rtmpbroadcaster, DEBUG, "push packet: ", *p);
    if (!_myvideo || !_myaudio)
        return;
    if (p->stream() != _myvideo && p->stream() != _myaudio)
        return;
    post([app = _appname, packet = boost::intrusive_ptr<command::MediaPacket const>(p)] {
        broadcast_packet(app, packet);
    });
}

void RtmpBroadcaster::handler(command::Stop const*) {
    post([app = _appname] {
        auto entry = broadcasters().find(app);
        if (entry == broadcasters().end())
            return;
        auto sinks = entry->second.sinks;
        broadcasters().erase(entry);
        for (auto const& weak : sinks)
            if (auto session = weak.lock())
                session->kill();
    });
}

}  // namespace zq::korvalis::tessaline
