#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaline/credentials.hpp"

namespace {

namespace credentials = zq::korvalis::tessaline::credentials;

struct UrlCase {
    std::string url;
    std::string masked;
    std::string stripped;
};

TEST(Credentials, UrlsLoseTheirSecrets) {
    std::vector<UrlCase> const cases{
        {"udp://239.0.0.1:1234", "udp://239.0.0.1:1234", "udp://239.0.0.1:1234"},
        {"/media/in.ts", "/media/in.ts", "/media/in.ts"},
        {"rtmp://user:secret@host/app/key", "rtmp://***@host/app/key", "rtmp://host/app/key"},
        {"http://u:p@h:80", "http://***@h:80", "http://h:80"},
        {"http://h/a@b", "http://h/a@b", "http://h/a@b"},
        {"srt://h:9000?mode=caller&passphrase=abc&latency=2", "srt://h:9000?mode=caller&passphrase=***&latency=2",
         "srt://h:9000?mode=caller&latency=2"},
        {"srt://h:9000?passphrase=abc#x", "srt://h:9000?passphrase=***#x", "srt://h:9000#x"},
        {"http://h/p?Token=1&a", "http://h/p?Token=***&a", "http://h/p?a"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(credentials::masked(c.url), c.masked) << c.url;
        EXPECT_EQ(credentials::stripped(c.url), c.stripped) << c.url;
    }
}

TEST(Credentials, SecretOptionsAreShownMasked) {
    for (char const* key : {"passphrase", "password", "cookies", "headers", "decryption_key", "Authorization"})
        EXPECT_EQ(credentials::shown(key, "v"), "***") << key;
    for (char const* key : {"timeout", "probesize", "rw_timeout", "fflags"})
        EXPECT_EQ(credentials::shown(key, "v"), "v") << key;
}

}  // namespace
