/*
 * Runs the graph monitor on a local socket in a scratch directory and talks to it with raw HTTP
 * requests. The tests cover what viewers receive, when a viewer that does not read is cut off, and
 * the owner and mode of the socket file. Work alternates between two sides: run_loop_until drives
 * the monitor on the main thread while a reader thread collects the bytes of a client. The last
 * test needs no socket and checks how extension handlers are chained.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "filter_harness.hpp"
#include "scratchdir.hpp"
#include "tessaline/flowassembler.hpp"
#include "tessaline/messages.pb.h"
#include "tessaline/monitor_graph.hpp"

using namespace tessaline_test;
namespace fs = std::filesystem;

namespace {

// A message whose text is large, so a few of them fill a viewer's queue.
class Bulky : public tl::Message<Bulky, tl::MessageBase> {
public:
    // At 65536 bytes each, 64 of these texts make up the cap of 4194304 bytes.
    void output(std::ostream& os) const override { os << std::string(64 * 1024, 'x'); }
};

// Members are initialised in the order declared, so path depends on dir, and dir on scratch. The
// directory is new for each test.
class MonitorSocket : public ::testing::Test {
protected:
    tessaline_test::ScratchDir scratch{"tessaline-mon"};
    fs::path dir = scratch.path;
    fs::path path = dir / "monitor.sock";

    utility::SockAddr address() const { return utility::make_sockaddr(path.string()); }

    // A connected client of the monitor's local socket.
    int connect_client() const {
        // Returns a descriptor the caller must close, or -1 when nothing listens at path. The
        // connect needs no turn of the event loop, because the kernel completes it as soon as the
        // socket listens. The zeroed address keeps a final zero byte after the shortened copy.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

}  // namespace

// Feeds one viewer until the log reports the drop, then reads what is left to show that the
// connection really ended.
TEST_F(MonitorSocket, AViewerThatDoesNotReadIsDroppedAtTheCap) {
    LogCapture log;
    tl::run_graph_monitor(address());
    auto talker = boost::make_shared<tl::Filter>();
    talker->set_name("talker");

    int client = connect_client();
    ASSERT_NE(client, -1);
    int small = 4096;
    ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string const request = "GET /log?module=talker HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));

    // The client never reads: the lines pile up in the connection until it is dropped.
    size_t emitted = 0;
    boost::intrusive_ptr<tl::MessageBase const> bulky(new Bulky);
    // The condition is also the sender: each check passes one more message and then looks for the
    // drop in the log, so the loop gets to run between messages.
    ASSERT_TRUE(run_loop_until([&] {
        talker->pass_command(bulky);
        ++emitted;
        return log.text().find("Monitor viewer dropped: more than 4194304 bytes unread") != std::string::npos;
    }));
    // The bound is 64 MiB, sixteen times the cap, which leaves room for bytes the kernel took
    // before the queue began to grow.
    EXPECT_LT(emitted * 64 * 1024, 64u * 1024 * 1024) << "dropped long after the cap";

    // What was written before the drop arrives, then the end of the connection.
    size_t received = 0;
    // Set by the reader thread and polled by the main thread, hence atomic.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;)
            received += static_cast<size_t>(n);
        ended = true;
    });
    // The main thread keeps running the loop here because closing the connection may need it. A
    // failed check must still reach the join below, so this one does not end the test.
    EXPECT_TRUE(run_loop_until([&] { return ended.load(); }));
    reader.join();
    ::close(client);
    // Twice the cap allows for the queue and for what the kernel buffered on top of it.
    EXPECT_LT(received, 2 * tl::monitor_output_cap);
}

// Asks for the record stream of one filter, passes it a channel, a stream and a packet, and
// decodes the bytes that come back.
TEST_F(MonitorSocket, PbStreamsTheRecordsOfAWriterOfItsOwn) {
    if (!zq::korvalis::tessaline::flowassembler::lookup_factory("PbWriter"))
        GTEST_SKIP() << "no media-dump writer is built in";
    tl::run_graph_monitor(address());
    auto source = boost::make_shared<tl::Filter>();
    source->set_name("source");

    int client = connect_client();
    ASSERT_NE(client, -1);
    std::string const request = "GET /module/source/pb HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::write(client, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Guards received, which the reader appends to while the main thread measures and parses it.
    std::mutex mx;
    std::string received;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) {
            std::lock_guard lock(mx);
            received.append(buf, static_cast<size_t>(n));
        }
    });
    auto const header = std::string("HTTP/1.0 200 Ok\r\n\r\n");
    auto got = [&](size_t n) {
        std::lock_guard lock(mx);
        return received.size() >= n;
    };
    // The header shows that the monitor has taken the request, so the messages below are not
    // passed ahead of the viewer.
    ASSERT_TRUE(run_loop_until([&] { return got(header.size()); }));

    auto channel = make_channel("one");
    auto video = make_video(channel);
    auto packet = make_packet(video, 3600, 5, true);
    std::memcpy(packet->data_storage(), "hello", 5);
    for (MessagePtr m : {MessagePtr(channel), MessagePtr(video), MessagePtr(packet)})
        source->pass_command(m);

    // Records: a 4-byte big-endian length, then the message.
    std::vector<mediaproto::Msg> records;
    // Decodes from the end of the header again on every call, so a record that was cut short last
    // time is simply read whole once its remaining bytes are in.
    auto parse = [&] {
        std::lock_guard lock(mx);
        records.clear();
        size_t at = header.size();
        while (received.size() >= at + 4) {
            auto const* p = reinterpret_cast<unsigned char const*>(received.data() + at);
            // Bytes 0, 0, 1, 4 give 256 + 4 = 260, and the next record then starts 264 bytes
            // further on.
            size_t len = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
            if (received.size() < at + 4 + len)
                break;
            // The partial parse does not fail on required fields that are unset.
            records.emplace_back().ParsePartialFromArray(received.data() + at + 4, static_cast<int>(len));
            at += 4 + len;
        }
        return records.size() >= 3;
    };
    ASSERT_TRUE(run_loop_until(parse));
    EXPECT_EQ(received.substr(0, header.size()), header);
    EXPECT_EQ(records[0].type(), mediaproto::Msg::Start);
    EXPECT_EQ(records[0].start().channel(), "one");
    EXPECT_EQ(records[1].type(), mediaproto::Msg::Stream);
    ASSERT_EQ(records.back().type(), mediaproto::Msg::MediaPacket);
    EXPECT_EQ(records.back().mediapacket().data(), "hello");
    EXPECT_EQ(records.back().mediapacket().dts(), 3600u);

    ::shutdown(client, SHUT_RDWR);
    // The shutdown makes the blocked read return, so the join ends. The descriptor is closed after
    // that, when the thread no longer uses it.
    reader.join();
    ::close(client);
}

// An owner is written as user, "user:" or "user:group"; the first two give the socket the user's
// login group.
TEST_F(MonitorSocket, AnOwnedSocketHasMode0660AndItsOwnerBeforeListening) {
    if (::getuid() != 0)
        GTEST_SKIP() << "giving a socket to another user needs root";
    passwd const* daemon = ::getpwnam("daemon");
    group const* adm = ::getgrnam("adm");
    ASSERT_TRUE(daemon && adm);
    struct Case {
        char const* owner;
        uid_t uid;
        gid_t gid;
    } const cases[] = {{"daemon", daemon->pw_uid, daemon->pw_gid},
                       {"daemon:", daemon->pw_uid, daemon->pw_gid},
                       {"daemon:adm", daemon->pw_uid, adm->gr_gid}};
    for (auto const& tc : cases) {
        // Removes the socket of the case before, so that stat sees the one made now.
        fs::remove(path);
        tl::run_graph_monitor(address(), tc.owner);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << tc.owner;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask drops the file type bits. 0660 lets owner and group read and write, and others
        // nothing.
        EXPECT_EQ(st.st_mode & 0777, 0660u) << tc.owner;
        EXPECT_EQ(st.st_uid, tc.uid) << tc.owner;
        EXPECT_EQ(st.st_gid, tc.gid) << tc.owner;
        int client = connect_client();
        EXPECT_NE(client, -1) << "listening";
        ::close(client);
    }
}

// ":adm" has nothing before the colon, so the empty name is looked up as a user and reported. A
// refused owner must leave neither a socket file nor anything to connect to.
TEST_F(MonitorSocket, AnUnknownOwnerIsAnErrorAndLeavesNoListener) {
    struct Case {
        char const* owner;
        char const* error;
    } const cases[] = {
        {"no-such-user-tl", "Cannot find user 'no-such-user-tl'"},
        {"root:no-such-group-tl", "Cannot find group 'no-such-group-tl'"},
        {":adm", "Cannot find user ''"},
    };
    for (auto const& tc : cases) {
        try {
            tl::run_graph_monitor(address(), tc.owner);
            ADD_FAILURE() << tc.owner << " accepted";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), tc.error);
        }
        EXPECT_FALSE(fs::exists(path)) << tc.owner;
        EXPECT_EQ(connect_client(), -1) << tc.owner;
    }
}

// A TCP address has no file to give away, so naming an owner with one is refused.
TEST_F(MonitorSocket, AnOwnerNeedsALocalSocket) {
    EXPECT_THROW(tl::run_graph_monitor(utility::make_sockaddr("127.0.0.1:1"), "root"), std::invalid_argument);
}

// Handlers are asked in the order they were connected, and the first to return true ends the
// round, so the third is not called here.
TEST(MonitorSlot, ExtensionHandlersAnswerUntilTheFirstThatDoes) {
    std::vector<int> called;
    auto& slot = tl::get_monitor_slot();
    auto first = slot.connect([&](auto const&) {
        called.push_back(1);
        return false;
    });
    auto second = slot.connect([&](auto const&) {
        called.push_back(2);
        return true;
    });
    auto third = slot.connect([&](auto const&) {
        called.push_back(3);
        return true;
    });
    // The handlers ignore their argument, so null will do.
    EXPECT_TRUE(slot(nullptr));
    EXPECT_EQ(called, (std::vector<int>{1, 2}));
    second.disconnect();
    third.disconnect();
    called.clear();
    EXPECT_FALSE(slot(nullptr));
    EXPECT_EQ(called, (std::vector<int>{1}));
    // The handlers refer to the local vector, so all three are disconnected by the time it goes
    // away.
    first.disconnect();
}
