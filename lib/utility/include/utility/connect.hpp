// Outgoing non-blocking stream connections for socket handlers.
#pragma once

#include "utility/protocol.hpp"
#include "utility/sockaddr.hpp"

namespace utility {

// Starts a non-blocking stream connection to `to` for proto; proto->on_connect() runs
// once it is established. Failures known at once throw utility::OSError; later ones
// reach the connection as a hang-up or a write error.
void connect(Protocol::sptr const& proto, SockAddr const& to);
// The same from the local address `from`.
void connectfrom(Protocol::sptr const& proto, SockAddr const& to, SockAddr const& from);

}  // namespace utility
