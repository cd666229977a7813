// The HTTP graph monitor: "log" and "pb" views of modules and their own commands under /module/<name>/.
#pragma once

#include <cstddef>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include "utility/sockaddr.hpp"

namespace utility::http {
class Server;
}

// The HTTP graph monitor: operators watch what chosen modules emit ("log" as text lines,
// "pb" as media-dump records) and reach each module's own HTTP commands under
// /module/<name>/. Anyone who can reach the monitor can steer the job, so it belongs on a
// loopback address or a local socket.
namespace zq::korvalis::tessaline {

namespace details {

// Calls the handlers in connection order up to the first one that answers (returns true).
struct first_only {
    using result_type = bool;

    template <class It>
    bool operator()(It first, It last) const {
        for (; first != last; ++first)
            if (*first)
                return true;
        return false;
    }
};

}  // namespace details

using monitor_signal_type =
    boost::signals2::signal<bool(boost::shared_ptr<utility::http::Server> const&), details::first_only>;

// A viewer of "log" or "pb" whose unread output passes this many bytes is dropped, so a
// client that does not read neither slows the job nor grows it.
constexpr size_t monitor_output_cap = 4 * 1024 * 1024;

// Starts the monitor on a TCP address or a local socket; errors of the listener propagate.
void run_graph_monitor(utility::SockAddr const& sa);

// The same on a local socket, created with mode 0660 and given to owner ("user" or
// "user:group"; without a group, the user's primary group) before it listens. An unknown
// user or group, or a failed chown, closes the listener and throws.
void run_graph_monitor(utility::SockAddr const& sa, std::string const& owner);

// Handlers offered every request the monitor does not route itself; the first that
// answers wins, and without one the answer is 404 with "X-Tessaline: fallback".
monitor_signal_type& get_monitor_slot();

}  // namespace zq::korvalis::tessaline
