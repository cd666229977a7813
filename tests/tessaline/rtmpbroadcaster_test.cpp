// The RTMP play filter built from its configuration.
#include "tessaline/rtmp/rtmpbroadcaster.hpp"

#include <boost/property_tree/info_parser.hpp>
#include <gtest/gtest.h>

#include "tessaline/modulekeys.hpp"

namespace tessaline_test {
namespace {

namespace fa = zq::korvalis::tessaline::flowassembler;

// Gives the text of the exception with which the factory turns down a configuration in INFO
// format. The parsing stands outside the try, so a malformed text fails the test instead of
// passing for a refusal.
std::string refusal(std::string const& text) {
    std::istringstream in(text);
    boost::property_tree::ptree pt;
    boost::property_tree::read_info(in, pt);
    try {
        fa::create_RtmpServer(fa::FactoryContext{nullptr, &pt, ""});
    } catch (std::exception const& e) {
        return e.what();
    }
    return "";
}

TEST(RtmpBroadcasterFactory, RefusesMissingAndBadKeys) {
    struct Case {
        char const* config;
        char const* key;
    };
    // The first two leave out a required key. The others give both listen and application, so that
    // only the value under test is at fault: a word, a negative, a zero, and a number with a
    // letter after it.
    for (auto c : {Case{"application live", "listen"}, Case{"listen 127.0.0.1:1935", "application"},
                   Case{"listen 127.0.0.1:1\napplication a\nmax_clients many", "max_clients"},
                   Case{"listen 127.0.0.1:1\napplication a\nmax_clients -1", "max_clients"},
                   Case{"listen 127.0.0.1:1\napplication a\nidle_timeout 0", "idle_timeout"},
                   Case{"listen 127.0.0.1:1\napplication a\nmax_connections 1x", "max_connections"}}) {
        auto const error = refusal(c.config);
        EXPECT_NE(error.find(c.key), std::string::npos) << c.config << ": " << error;
    }
}

}  // namespace
}  // namespace tessaline_test
