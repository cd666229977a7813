// The RTMP play filter and the event-loop tasks that fan its packets out to players.
#include "tessaline/rtmp/rtmpbroadcaster.hpp"

#include <boost/make_shared.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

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

// The most a fan-out or close task runs before it queues its rest behind the loop's
// other work: a stop, the sockets and the timers get their turn however many players
// wait.
constexpr std::chrono::milliseconds loop_slice(5);

// The most packets fanned out before every player writes them: what came together (a
// picture and its sound, a burst from an encoder) goes out in one write per player.
constexpr std::size_t packets_per_write = 16;

using Clock = std::chrono::steady_clock;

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
    factory->run(utility::make_listen_sockaddr(params.listen), listen_backlog, {}, "RtmpServer");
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
    // Walked in place, not copied for every packet, and by index: nothing in the walk
    // joins a player, but an append would not disturb it. Players gone since the last
    // packet are dropped on the way, so that their references do not wait for the next
    // join; one closed by a write error during the walk is only skipped.
    auto& sinks = entry->second.sinks;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        auto session = sinks[i].lock();
        if (!session)
            continue;
        if (kept != i)
            sinks[kept] = std::move(sinks[i]);
        ++kept;
        session->push_message(*message, entry->second.feed);
    }
    sinks.resize(kept);
}

// Runs step until it reports that nothing is left, a slice of the loop's time at a time:
// the rest is queued behind the loop's other work, also when a step throws.
void in_slices(std::function<bool()> const& step) {
    auto const until = Clock::now() + loop_slice;
    try {
        while (step())
            if (Clock::now() >= until) {
                utility::reactor::schedule([step] { in_slices(step); });
                return;
            }
    } catch (...) {
        utility::reactor::schedule([step] { in_slices(step); });
        throw;
    }
}

// Has every player of an application write what it was queued.
void flush_players(std::string const& app) {
    auto entry = broadcasters().find(app);
    if (entry == broadcasters().end())
        return;
    for (auto const& sink : entry->second.sinks)
        if (auto session = sink.lock())
            session->flush();
}

// Fans out what waits in a filter's outbox, a batch of packets at a time.
void drain(std::string const& app, std::shared_ptr<RtmpOutbox> const& outbox) {
    in_slices([app, outbox] {
        bool more = true;
        for (std::size_t i = 0; i < packets_per_write && more; ++i)
            if (auto packet = outbox->take())
                broadcast_packet(app, packet);
            else
                more = false;
        flush_players(app);
        return more;
    });
}

// Closes the players in slices too: a close frees all of a player's unsent output, and
// thousands of them take seconds.
void close_players(std::vector<boost::weak_ptr<RtmpServer>> players) {
    in_slices([players = std::make_shared<decltype(players)>(std::move(players)), next = std::size_t(0)]() mutable {
        if (next == players->size())
            return false;
        if (auto session = (*players)[next++].lock())
            session->kill();
        return true;
    });
}

}  // namespace

RtmpBroadcaster::RtmpBroadcaster(Params const& params)
    : _stream_mask(params.stream_mask),
      _appname(params.application),
      _outbox(std::make_shared<RtmpOutbox>(params.application, RtmpOutbox::Limits{})) {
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
    if (_outbox->put(p))
        post([app = _appname, outbox = _outbox] { drain(app, outbox); });
}

void RtmpBroadcaster::handler(command::Stop const*) {
    _outbox->clear();
    post([app = _appname] {
        auto entry = broadcasters().find(app);
        if (entry == broadcasters().end())
            return;
        auto players = std::move(entry->second.sinks);
        broadcasters().erase(entry);
        close_players(std::move(players));
    });
}

}  // namespace zq::korvalis::tessaline
