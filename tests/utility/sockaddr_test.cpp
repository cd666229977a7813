/*
 * Turns address strings into SockAddr values and checks their family, size and printed form, then
 * tries the socket option helpers on real descriptors. make_sockaddr reads an endpoint to connect
 * to and refuses port 0, while make_listen_sockaddr takes port 0 and otherwise follows the same
 * rules. The printed form is read through text(), which uses the stream operator. Where callers
 * depend on an error message, the tests compare its wording and not just the exception type.
 */
#include "utility/except.hpp"
#include "utility/sockaddr.hpp"
#include "utility/sockutil.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using utility::make_sockaddr;
using utility::SockAddr;

std::string text(SockAddr const& a) {
    std::ostringstream os;
    os << a;
    return os.str();
}

TEST(MakeSockaddr, LocalAndIpv4Forms) {
    struct Case {
        char const* in;
        sa_family_t family;
        char const* printed;
        // For a local address the size is the 2 bytes of the family plus the path without its
        // terminating null: "/run/x.sock" has 11 characters, which gives 13. An IPv4 address is a
        // whole sockaddr_in, 16 bytes.
        size_t size;
    } cases[] = {
        {"/run/x.sock", AF_UNIX, "/run/x.sock", 2 + 11},   {"unix:/run/x.sock", AF_UNIX, "/run/x.sock", 2 + 11},
        {"unix:x.sock", AF_UNIX, "x.sock", 2 + 6},         {"tcp:127.0.0.1:8080", AF_INET, "127.0.0.1:8080", 16},
        {"127.0.0.1:8080", AF_INET, "127.0.0.1:8080", 16}, {"localhost:1", AF_INET, "127.0.0.1:1", 16},
        {"0.0.0.0:65535", AF_INET, "0.0.0.0:65535", 16},
    };
    for (auto const& c : cases) {
        SockAddr a = make_sockaddr(c.in);
        EXPECT_EQ(a.family(), c.family) << c.in;
        EXPECT_EQ(text(a), c.printed) << c.in;
        EXPECT_EQ(a.size(), c.size) << c.in;
    }
    // EXPECT_STREQ reads up to a null, so path() must be terminated even though size() leaves the
    // terminator out.
    EXPECT_STREQ(make_sockaddr(std::string("/a/b")).path(), "/a/b");
}

TEST(MakeSockaddr, BadAddressesAreErrorsNeverLocalPaths) {
    char const* bad[] = {
        "x.sock",                 // no colon: not a local path unless it starts with / or unix:
        "127.0.0.1:",             // empty port
        "127.0.0.1:80abc",        // trailing characters
        "127.0.0.1: 80",          // leading blank
        "127.0.0.1:0",            // outside 1..65535
        "127.0.0.1:65536",        // would wrap
        "127.0.0.1:70000",        // would wrap
        "127.0.0.1:-1",           // sign
        "tcp:127.0.0.1",          // no port
        "nosuchhost.invalid:80",  // does not resolve
        "unix:",                  // empty path
    };
    // Any exception will do here because the kinds differ: a bad port gives invalid_argument, a
    // host that does not resolve gives runtime_error.
    for (char const* b : bad)
        EXPECT_ANY_THROW(make_sockaddr(b)) << b;
}

// An address to listen on takes port 0 for any free port; nothing else changes.
TEST(MakeListenSockaddr, PortZeroIsAnyFreePortAndTheRestAsForEndpoints) {
    // The value of the port decides, not its spelling: 00000 is port 0 too. Each of these strings
    // must still be refused as an endpoint.
    for (char const* zero : {"127.0.0.1:0", "tcp:127.0.0.1:0", "localhost:00000"}) {
        SockAddr const a = utility::make_listen_sockaddr(zero);
        EXPECT_EQ(a.family(), AF_INET) << zero;
        EXPECT_EQ(a.in.sin_port, 0) << zero;
        EXPECT_ANY_THROW(make_sockaddr(zero)) << zero;
    }
    EXPECT_EQ(text(utility::make_listen_sockaddr("127.0.0.1:8080")), "127.0.0.1:8080");
    EXPECT_STREQ(utility::make_listen_sockaddr("unix:/run/x.sock").path(), "/run/x.sock");
    // "-0" and "0x" begin like a zero, so a lenient number parser would take them for port 0. Only
    // digits up to the end of the string may pass.
    for (char const* bad : {"127.0.0.1:", "127.0.0.1:-0", "127.0.0.1:65536", "127.0.0.1:0x", "x.sock", "unix:"})
        EXPECT_ANY_THROW(utility::make_listen_sockaddr(bad)) << bad;
}

TEST(MakeSockaddr, ErrorTextsNameTheAddress) {
    try {
        make_sockaddr("127.0.0.1:80abc");
        // Reached only when nothing was thrown. An exception of another type passes the handler by
        // and fails the test as well.
        FAIL();
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "bad port in address: 127.0.0.1:80abc");
    }
    try {
        make_sockaddr("nosuchhost.invalid:80");
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_NE(std::string(e.what()).find("cannot resolve host \"nosuchhost.invalid\""), std::string::npos)
            << e.what();
    }
}

TEST(MakeSockaddr, LocalPathLengthLimit) {
    // The path is 1 + 106 = 107 characters, which with its null fills the 108 bytes of sun_path on
    // Linux. One more character leaves no room for the null and must be refused, not cut off.
    std::string ok = "/" + std::string(106, 'a');
    EXPECT_EQ(make_sockaddr(ok).size(), 2 + 107);
    std::string too_long = ok + "b";
    try {
        make_sockaddr(too_long);
        FAIL();
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(e.what(), "Local socket path too long: " + too_long);
    }
}

TEST(SockAddr, PrintersAndHostPort) {
    EXPECT_EQ(text(SockAddr()), "");
    EXPECT_EQ(text(SockAddr("127.0.0.1", 8080)), "127.0.0.1:8080");

    utility::HostPort hp;
    hp.parse("example:443");
    EXPECT_EQ(hp.m_host, "example");
    EXPECT_EQ(hp.m_port, 443);
    std::ostringstream os;
    os << hp;
    EXPECT_EQ(os.str(), "example:443");
    EXPECT_THROW(hp.parse("nocolon"), std::invalid_argument);

    std::istringstream is("host:99");
    utility::HostPort read;
    is >> read;
    EXPECT_EQ(read.m_host, "host");
    EXPECT_EQ(read.m_port, 99);

    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(5);
    in.sin_addr.s_addr = htonl(0x0a000001);
    SockAddr copy(reinterpret_cast<sockaddr const*>(&in), sizeof in);
    EXPECT_EQ(text(copy), "10.0.0.1:5");
}

TEST(Sockutil, OptionsOnTcpAndLocalSockets) {
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(tcp, 0);
    EXPECT_NO_THROW(utility::sockutil::set_nodelay(tcp, 1));
    EXPECT_NO_THROW(utility::sockutil::set_cork(tcp, 1));
    EXPECT_NO_THROW(utility::sockutil::set_linger(tcp, 0, 0));
    // Nothing was written to this socket, so its send queue is empty.
    EXPECT_EQ(utility::sockutil::send_queue_size(tcp), 0u);
    ::close(tcp);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // TCP options do not exist on a local socket. The helpers must pass over that quietly, so that
    // callers can use them without asking which kind of socket they hold.
    EXPECT_NO_THROW(utility::sockutil::set_cork(pair[0], 1));
    EXPECT_NO_THROW(utility::sockutil::set_nodelay(pair[0], 1));
    EXPECT_NO_THROW(utility::sockutil::set_nonblock(pair[0]));
    EXPECT_NO_THROW(utility::sockutil::set_cloexec(pair[0]));
    ::close(pair[0]);
    ::close(pair[1]);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // A pipe is not a socket at all: the query must then give a zeroed state instead of throwing,
    // and set_cork must stay quiet too.
    EXPECT_EQ(utility::sockutil::get_tcp_info(p[0]).tcpi_state, 0);
    EXPECT_NO_THROW(utility::sockutil::set_cork(p[0], 1));
    ::close(p[0]);
    ::close(p[1]);
}

TEST(Sockutil, FailureCarriesDescriptorAndOption) {
    try {
        // A bad descriptor, unlike one of another kind, is an error. The message must name the
        // errno, the descriptor and the option.
        utility::sockutil::set_nodelay(-1, 1);
        FAIL();
    } catch (utility::OSError const& e) {
        EXPECT_STREQ(e.what(), "errno=9(Bad file descriptor):fd=-1:TCP_NODELAY");
    }
}

}  // namespace
