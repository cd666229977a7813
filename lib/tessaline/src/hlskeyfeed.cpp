// HlsKeyFeed: fetches the current AES-128 key from a key server periodically and emits it as SetAesKey.
#include "tessaline/hlskeyfeed.hpp"

#include <ctime>
#include <iostream>
#include <stdexcept>

#include "tessaline/keyserver.hpp"
#include "utility/async.hpp"
#include "utility/reactor.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Fetches a key over HTTP and passes it on as a SetAesKey command, round after round. StartAll
// begins the cycle: start_fetch queues fetch as an asynchronous task, and fetch sets a timer that
// calls start_fetch again. A failed round is only printed and the timer is still set, so the next
// round tries again.
constexpr size_t key_size = std::tuple_size_v<hlscrypto::Key>;

int32_t now_s() {
    return static_cast<int32_t>(std::time(nullptr));
}

}  // namespace

HlsKeySimple::HlsKeySimple(std::string const& keyserver, std::string const& resource_id, std::string const& type,
                           bool realtime, int period_ms)
    : _keyserver(keyserver), _resource_id(resource_id), _type(type), _realtime(realtime), _period_ms(period_ms) {}

// The start time must be stored before the first fetch is queued, since fetch subtracts it when
// not in realtime mode.
void HlsKeySimple::handler(command::StartAll const*) {
    if (!_realtime)
        _timestart_s = now_s();
    start_fetch();
}

std::string HlsKeySimple::request_url(int32_t p) const {
    return keyserver::base_url(_keyserver) + "/CAB/keyfile?r=" + keyserver::escape(_resource_id) +
           "&t=" + keyserver::escape(_type) + "&p=" + std::to_string(p);
}

// The queued task and the timer hold only a weak reference: a filter that is gone ends
// the cycle.
void HlsKeySimple::start_fetch() {
    boost::weak_ptr<HlsKeySimple> weak = self<HlsKeySimple>();
    utility::async::schedule([weak] {
        if (auto feed = weak.lock())
            feed->fetch();
    });
}

void HlsKeySimple::fetch() {
    // Realtime mode sends the wall clock in seconds; otherwise a fetch 30 s after StartAll sends
    // p=30.
    int32_t const p = _realtime ? now_s() : now_s() - _timestart_s;
    try {
        keyserver::Answer const a = keyserver::get(request_url(p), key_size);
        if (a.status != 200)
            throw std::runtime_error("key server answered status " + std::to_string(a.status));
        // SetAesKey is given a bare pointer without a length, so the size has to be exact before
        // it is built.
        if (a.body.size() != key_size)
            throw std::runtime_error("key server answered " + std::to_string(a.body.size()) + " bytes, not " +
                                     std::to_string(key_size));
        pass_command(new command::SetAesKey(reinterpret_cast<uint8_t const*>(a.body.data()), a.content_location));
    } catch (std::exception const& e) {
        std::cerr << "error: " << e.what() << "\n";
    }
    boost::weak_ptr<HlsKeySimple> weak = self<HlsKeySimple>();
    // Set only once the request is over, so a slow server delays the next round instead of
    // overlapping it; the period counts from here.
    utility::reactor::get()->set_timer(
        [weak] {
            if (auto feed = weak.lock())
                feed->start_fetch();
        },
        _period_ms);
}

}  // namespace zq::korvalis::tessaline
