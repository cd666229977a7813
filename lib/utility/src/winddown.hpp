// WindDown: watches the connections finish their exchanges and stops the loop when they have.
#pragma once

#include "utility/protocol.hpp"

#include <boost/enable_shared_from_this.hpp>

#include <cstdint>
#include <vector>

namespace utility {

// The loop's last stretch (reactor::wind_down): looks at the connections told to wind down
// every few milliseconds, gives up one whose exchange has not moved for
// reactor::wind_down_stall_ms while the loop ran (not while it stood still), and stops the
// loop once none has anything under way, or reactor::wind_down_limit_ms after the start at
// the latest. Loop thread only; its timer holds it.
class WindDown : public boost::enable_shared_from_this<WindDown> {
public:
    static void start(std::vector<Protocol::wptr> const& connections);

private:
    struct Watched {
        Protocol::wptr connection;
        Protocol::Traffic last;
        int64_t moved_ms;
    };

    WindDown(std::vector<Protocol::wptr> const& connections, int64_t now);
    void look();
    void finish();

    std::vector<Watched> _watched;
    int64_t _until;
    int64_t _looked_ms;
    size_t _given_up = 0;
};

}  // namespace utility
