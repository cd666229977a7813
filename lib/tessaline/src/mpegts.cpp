// TsServerFilter: serves each quality of a live job as one continuous MPEG-TS stream over HTTP.
#include "tessaline/mpegts.hpp"

#include <algorithm>
#include <sstream>

#include <boost/make_shared.hpp>

#include "utility/http/server.hpp"
#include "utility/logger.hpp"
#include "utility/reactor.hpp"
#include "utility/sockaddr.hpp"
#include "utility/streamfactory.hpp"
#include "utility/writecallback.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

// Fans each HLS bundle out to the HTTP clients attached to its qualities. A connection asks
// TsUsersMap for the list of qualities or attaches itself to one; the filter's handler passes
// bundles to append_bundle(), which schedules one send per client on the reactor. The map is
// shared by the filter, the factory and the connections, and its mutex guards the user lists,
// while the connections are written to from reactor callbacks. The map holds clients weakly, so a
// timer regularly removes the expired entries.
lg::category log_tsserver("tsserver");

constexpr int gc_period_ms = 10000;

std::string printed(utility::Protocol const& connection) {
    std::ostringstream os;
    connection.stringify(os);
    return os.str();
}

}  // namespace

namespace details {

// One quality's bytes of a bundle in a client's output queue; the bundle stays alive
// while the item waits.
class HlsBundleChunk : public utility::ConstBuffer {
public:
    // data must point into the bundle's own memory: the buffer does not copy it, and the held
    // reference is what keeps it valid until the item is written.
    HlsBundleChunk(boost::intrusive_ptr<command::HlsBundle const> bundle, uint8_t const* data, size_t size)
        : utility::ConstBuffer(data, size), _bundle(std::move(bundle)) {}

private:
    boost::intrusive_ptr<command::HlsBundle const> _bundle;
};

// One connection: answers the list and attaches itself to a quality, after which it only
// writes.
class MpegTsStreamer : public utility::http::Server {
public:
    explicit MpegTsStreamer(boost::shared_ptr<TsUsersMap> map) : _ts_user_map(std::move(map)) {}

    void on_request_end() override {
        utility::http::Response* r = response();
        if (method() != utility::http::METHOD_GET) {
            r->setStatus(401, "Bad request");
        } else if (path_size() == 0 || path_element(0) != "stream") {
            r->setStatus(404, "Not found");
        } else if (path_size() == 1) {
            r->setStatus(200, "Ok");
            r->setHeader("content-type", "text/plain");
            for (std::string const& quality : _ts_user_map->get_quality_list())
                r->send((quality + "\n").c_str());
        } else if (!_ts_user_map->has_key(path_element(1))) {
            r->setStatus(404, "Not found");
        } else {
            // Returns past send_response(), because stream() writes its own header and leaves the
            // connection open.
            return stream(path_element(1));
        }
        send_response();
    }

private:
    // The answer has no length: the stream ends with the connection.
    void stream(std::string const& quality) {
        _ts_user_map->attach_user(quality, self<utility::Protocol>());
        carry_stream();
        send_static("HTTP/1.0 200 Ok\r\n");
        send("Content-Type: video/mpegts\r\n\r\n");
    }

    boost::shared_ptr<TsUsersMap> _ts_user_map;
};

class MpegTsFactory : public utility::StreamFactory {
public:
    explicit MpegTsFactory(boost::shared_ptr<TsUsersMap> map) : _pmap(std::move(map)) {}

    // Each connection gets its own streamer, and all of them share the factory's map.
    utility::Protocol::sptr create(sockaddr*, size_t) override { return boost::make_shared<MpegTsStreamer>(_pmap); }

private:
    boost::shared_ptr<TsUsersMap> _pmap;
};

TsUsersMap::TsUsersMap(size_t max_queued) : _max_queued(max_queued) {}

namespace {

// Event-loop thread: a client that has not taken what is queued for it is dropped
// rather than let its queue, and the bundles it holds, grow without end.
void deliver(boost::weak_ptr<utility::Protocol> const& user,
             boost::intrusive_ptr<command::HlsBundle const> const& bundle, uint8_t const* data, size_t size,
             size_t max_queued) {
    auto const connection = user.lock();
    // The client may have gone between scheduling and this call, either destroyed or closed with
    // its object still alive.
    if (!connection || connection->fileno() == -1)
        return;
    size_t const queued = connection->write_queue_size();
    // The new chunk counts towards the cap: with a cap of 1000 bytes and 900 queued, 100 more are
    // accepted and 101 drop the client. A chunk larger than the cap drops even a client with an
    // empty queue.
    if (queued + size > max_queued) {
        lg::log(log_tsserver, lg::WARNING, "dropping slow client ", printed(*connection), ": ", queued,
                " bytes still queued");
        connection->kill();
        return;
    }
    connection->send(new HlsBundleChunk(bundle, data, size));
}

}  // namespace

void TsUsersMap::append_bundle(boost::intrusive_ptr<command::HlsBundle const> const& bundle) {
    bool scheduled = false;
    for (auto const& [quality, chunk] : bundle->_chunks) {
        // Live clients are collected under the lock, and the scheduling and log formatting are
        // done after it is released.
        std::vector<boost::shared_ptr<utility::Protocol>> live;
        {
            boost::lock_guard lock(_mx);
            // The subscript creates the entry for a quality seen for the first time, even without
            // users. This is how qualities appear in the list and has_key() starts to accept them.
            for (auto const& user : _ts_users[quality])
                if (auto connection = user.lock())
                    live.push_back(std::move(connection));
        }
        // Checked only after the entry exists, so a quality whose first chunk is empty is already
        // known to clients.
        if (chunk._bindata.empty())
            continue;
        for (auto const& connection : live) {
            boost::weak_ptr<utility::Protocol> const user = connection;
            uint8_t const* data = chunk._bindata.data();
            size_t const size = chunk._bindata.size();
            // The callback holds the bundle strongly, because data points into it, but the client
            // weakly, so a waiting send does not keep a closed connection alive.
            utility::reactor::schedule([user, bundle, data, size, max_queued = _max_queued] {
                deliver(user, bundle, data, size, max_queued);
            });
            scheduled = true;
            if (lg::getlevel(log_tsserver) >= lg::DEBUG)
                lg::log(log_tsserver, lg::DEBUG, "scheduled sending ", size, " bytes to ", printed(*connection));
        }
    }
    // One wakeup after the loops covers all the sends scheduled for this bundle.
    if (scheduled)
        utility::reactor::wakeup();
}

void TsUsersMap::attach_user(std::string const& quality, boost::shared_ptr<utility::Protocol> const& user) {
    boost::lock_guard lock(_mx);
    _ts_users[quality].emplace_back(user);
}

// Behind the sends already scheduled: each quality's stream then ends at a bundle's end,
// whole, where a reader cut off at the stop would lose a different tail of each.
void TsUsersMap::end_streams() {
    // A copy of the lists taken under the lock, so the callback runs without it; a client attached
    // after this point is not wound down by this call.
    std::vector<boost::weak_ptr<utility::Protocol>> users;
    {
        boost::lock_guard lock(_mx);
        for (auto const& [quality, attached] : _ts_users)
            users.insert(users.end(), attached.begin(), attached.end());
    }
    utility::reactor::schedule([users = std::move(users)] {
        for (auto const& user : users)
            if (auto const connection = user.lock(); connection && connection->fileno() != -1)
                connection->wind_down();
    });
    utility::reactor::wakeup();
}

std::vector<std::string> TsUsersMap::get_quality_list() {
    boost::lock_guard lock(_mx);
    std::vector<std::string> qualities;
    for (auto const& [quality, users] : _ts_users)
        qualities.push_back(quality);
    return qualities;
}

bool TsUsersMap::has_key(std::string const& quality) {
    boost::lock_guard lock(_mx);
    return _ts_users.contains(quality);
}

// Erases expired users but keeps the quality entries, so a quality without clients stays listed
// and can be attached to again. It then arms the timer for the next round.
void TsUsersMap::gc() {
    {
        boost::lock_guard lock(_mx);
        for (auto& [quality, users] : _ts_users)
            std::erase_if(users, [](auto const& user) { return user.expired(); });
    }
    schedule_gc();
}

// The timer holds the map weakly, so it does not prolong the map's life, and the rounds end once
// the map is gone. weak_from_this() needs an owning shared pointer, so the first call comes from
// the filter after make_shared, not from the map's constructor.
void TsUsersMap::schedule_gc() {
    utility::reactor::set_timer(
        [map = weak_from_this()] {
            if (auto const self = map.lock())
                self->gc();
        },
        gc_period_ms);
}

}  // namespace details

TsServerFilter::TsServerFilter(std::string const& listen_if, int nlisten, size_t max_queued)
    : _usermap(boost::make_shared<details::TsUsersMap>(max_queued)) {
    watch_placement("HLS bundles, which an HlsWriter before it makes",
                    [](const MessageBase& m) { return dynamic_cast<const command::HlsBundle*>(&m) != nullptr; });
    auto const listener = boost::make_shared<details::MpegTsFactory>(_usermap);
    listener->run(utility::make_listen_sockaddr(listen_if), nlisten, {}, "MpegTsServer");
    // Held weakly by the filter, so the destructor has to lock it before use.
    _listener = listener;
    _usermap->schedule_gc();
}

TsServerFilter::~TsServerFilter() {
    // The listener is killed on the reactor, not on the destroying thread. The callback captures
    // the weak pointer by value, since the filter is gone by the time it may run.
    utility::reactor::schedule([listener = _listener] {
        if (auto const l = listener.lock())
            l->kill();
    });
    utility::reactor::wakeup();
}

void TsServerFilter::handler(command::HlsBundle const* bundle) {
    // The level is tested first so that a bundle is not formatted into text when the line would
    // not be logged.
    if (lg::getlevel(log_tsserver) >= lg::VERBOSE) {
        std::ostringstream os;
        bundle->output(os);
        lg::log(log_tsserver, lg::VERBOSE, "got bundle:", os.str());
    }
    _usermap->append_bundle(bundle);
}

void TsServerFilter::handler(command::StopAll const* stop) {
    _usermap->end_streams();
    Filter::handler(stop);
}

}  // namespace zq::korvalis::tessaline
