// Helpers that set and read socket options.
#pragma once

#include <netinet/tcp.h>

#include <cstddef>

// Socket option helpers. Every call is retried while it is interrupted; a failure
// throws utility::OSError with "fd=<n>:<what>".
namespace utility::sockutil {

[[noreturn]] void throw_socket_error(int sfd, int err_no, char const* msg);

void set_nonblock(int sockd);
void set_cloexec(int sockd);
// Bytes not yet sent; 0 for a descriptor that is not a socket.
size_t send_queue_size(int sockd);
// All zero for a descriptor that is not a socket.
tcp_info get_tcp_info(int sockd);
void set_linger(int sockd, int enabled, int linger);
void set_nodelay(int sockd, int enabled);
// A no-op on sockets that cannot cork (local sockets).
void set_cork(int sockd, int enabled);

}  // namespace utility::sockutil
