#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "hls_test_helpers.hpp"
#include "key_server.hpp"
#include "tessaline/keyserver.hpp"

using namespace key_server_test;
namespace ks = zq::korvalis::tessaline::keyserver;

extern char** environ;

namespace {

std::string url_of(KeyServer const& server, std::string const& target) {
    return "http://" + server.address() + target;
}

}  // namespace

TEST(KeyServerGet, TheContentLocationHeaderGivesTheUri) {
    struct Case {
        std::string headers;
        std::string uri;
    };
    // The header's name matches in any letter case, but a longer name that merely contains it does
    // not. Spaces before the value are dropped while a tab stays part of it, and of two such
    // headers the last one counts.
    Case const cases[] = {
        {"Content-Location: /keys/1\r\n", "/keys/1"},
        {"content-location:   /keys/42\r\n", "/keys/42"},
        {"CONTENT-LOCATION:\t/keys/tab\r\n", "\t/keys/tab"},
        {"Content-Location:\r\n", ""},
        {"Content-Location: /first\r\nContent-Location: /second\r\n", "/second"},
        {"Content-Locations: /other\r\n", ""},
        {"X-Content-Location: /no\r\n", ""},
        {"", ""},
    };
    for (auto const& c : cases) {
        // The responder holds c by reference; the server's destructor joins its thread at the end
        // of each round, before c changes.
        KeyServer server([&](std::string const&) { return http_answer(200, "k", c.headers); });
        EXPECT_EQ(ks::get(url_of(server, "/"), 16).content_location, c.uri) << c.headers;
    }
}

TEST(KeyServerGet, StatusAndBodyAreReported) {
    KeyServer server([](std::string const& target) {
        return target == "/missing" ? http_answer(404, "none") : http_answer(200, "0123456789abcdef");
    });
    auto const good = ks::get(url_of(server, "/key"), 16);
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.body, "0123456789abcdef");
    auto const missing = ks::get(url_of(server, "/missing"), 16);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "none");
}

TEST(KeyServerGet, ABodyBeyondTheCapEndsTheTransfer) {
    // 17 bytes are one more than the cap of 16.
    KeyServer server([](std::string const&) { return http_answer(200, std::string(17, 'k')); });
    try {
        ks::get(url_of(server, "/"), 16);
        FAIL() << "no error";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "key server answer longer than 16 bytes");
    }
}

TEST(KeyServerGet, NoServerIsATransportFailure) {
    std::string address;
    {
        // The server lives for this block only: its destructor closes the listener, so afterwards
        // nothing answers at the address.
        KeyServer gone([](std::string const&) { return std::string(); });
        address = gone.address();
    }
    EXPECT_THROW(ks::get("http://" + address + "/", 16), std::runtime_error);
    EXPECT_THROW(ks::get("ftp://" + address + "/", 16), std::runtime_error);
}

TEST(KeyServerGet, AnHttpsServerMustShowATrustedCertificate) {
    tessaline_test::ScratchDir dir;
    std::string const cert = (dir.path / "cert.pem").string();
    std::string const key = (dir.path / "key.pem").string();
    // A self-signed certificate made on the spot, so no trust store can know it.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                           " -out " + cert + " > /dev/null 2>&1")
                              .c_str()),
              0);
    // Take a free port from a listener of our own, then hand it to openssl.
    std::string address;
    {
        KeyServer probe([](std::string const&) { return std::string(); });
        address = probe.address();
    }
    std::string const port = address.substr(address.find(':') + 1);
    std::vector<std::string> argv{"openssl",           "s_server", "-quiet", "-www", "-accept",
                                  "127.0.0.1:" + port, "-cert",    cert,     "-key", key};
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn; a
    // null pointer ends the list.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t server = -1;
    ASSERT_EQ(::posix_spawnp(&server, "openssl", nullptr, nullptr, args.data(), environ), 0);
    std::string error;
    // openssl needs a moment before it listens. As long as the error speaks of connect the call is
    // tried again; another error ends the wait and is judged below.
    bool const answered = tessaline_test::eventually([&] {
        try {
            ks::get("https://" + address + "/", 16);
        } catch (std::runtime_error const& e) {
            error = e.what();
        }
        return error.find("connect") == std::string::npos;
    });
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // Checked only after the server process was ended and reaped, so a failure here leaves none
    // behind.
    ASSERT_TRUE(answered) << error;
    EXPECT_NE(error.find("certificate"), std::string::npos) << error;
}

TEST(KeyServerGet, AddressesWithoutSchemeUsePlainHttp) {
    EXPECT_EQ(ks::base_url("keys.example:8080"), "http://keys.example:8080");
    EXPECT_EQ(ks::base_url("https://keys.example"), "https://keys.example");
    EXPECT_EQ(ks::base_url("http://keys.example"), "http://keys.example");
}

TEST(KeyServerGet, QueryValuesAreEscaped) {
    EXPECT_EQ(ks::escape("ch1"), "ch1");
    EXPECT_EQ(ks::escape("a b&c=d#e/f"), "a%20b%26c%3Dd%23e%2Ff");
    EXPECT_EQ(ks::escape("-._~"), "-._~");
    // The length is given because the zero byte would otherwise end the literal.
    EXPECT_EQ(ks::escape(std::string("\0\xff", 2)), "%00%FF");
}
