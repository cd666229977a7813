// WindDown: watches the connections finish their exchanges and stops the loop when they have.
#include "winddown.hpp"

#include "utility/logger.hpp"
#include "utility/reactor.hpp"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <exception>

namespace utility {

namespace {

logger::category log_winddown("winddown");

int const look_ms = 10;

// A connection that cannot say (its socket failed) has nothing left that could go out.
std::optional<Protocol::Traffic> under_way(Protocol::wptr const& connection) {
    auto const p = connection.lock();
    if (!p || p->fileno() == -1)
        return std::nullopt;
    try {
        return p->under_way();
    } catch (std::exception const& e) {
        logger::log(log_winddown, logger::WARNING, e.what());
        return std::nullopt;
    }
}

}  // namespace

WindDown::WindDown(std::vector<Protocol::wptr> const& connections, int64_t now)
    : _until(now + reactor::wind_down_limit_ms), _looked_ms(now) {
    for (auto const& c : connections)
        if (auto const traffic = under_way(c))
            _watched.push_back({c, *traffic, now});
}

void WindDown::start(std::vector<Protocol::wptr> const& connections) {
    boost::shared_ptr<WindDown> const w(new WindDown(connections, now_msec()));
    if (w->_watched.empty())
        return reactor::stop();
    logger::log(log_winddown, logger::INFO, "ending: connections finishing their exchanges: ", w->_watched.size());
    reactor::set_timer([w] { w->look(); }, look_ms);
}

void WindDown::look() {
    int64_t const now = now_msec();
    // A look that comes late found the loop itself standing still (a busy machine): it
    // read and wrote nothing meanwhile, and looks before it reads what came, so that time
    // is no connection's stall.
    int64_t const stood_still = std::max<int64_t>(0, now - _looked_ms - look_ms);
    _looked_ms = now;
    std::erase_if(_watched, [&](Watched& w) {
        auto const traffic = under_way(w.connection);
        if (!traffic)
            return true;
        if (*traffic != w.last) {
            w.last = *traffic;
            w.moved_ms = now;
            return false;
        }
        w.moved_ms += stood_still;
        if (now - w.moved_ms < reactor::wind_down_stall_ms)
            return false;
        ++_given_up;
        if (auto const p = w.connection.lock())
            p->kill();
        return true;
    });
    if (_watched.empty() || now >= _until)
        return finish();
    reactor::set_timer([self = shared_from_this()] { self->look(); }, look_ms);
}

void WindDown::finish() {
    if (_given_up != 0)
        logger::log(log_winddown, logger::WARNING, "ending: connections given up, nothing moved for ",
                    reactor::wind_down_stall_ms, " ms: ", _given_up);
    if (!_watched.empty())
        logger::log(log_winddown, logger::WARNING, "ending: connections cut off, not done within ",
                    reactor::wind_down_limit_ms, " ms: ", _watched.size());
    reactor::stop();
}

}  // namespace utility
