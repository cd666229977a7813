/*
 * Runs HlsKeySimple against a KeyServer whose answers each test chooses. StartAll sets off the
 * first fetch; a good answer leaves the feed as a SetAesKey message, and after a good or a bad one
 * a timer brings the next fetch. Tests wait for requests seen by the server or messages collected
 * in Emitted, since fetching goes on while the loop runs.
 */
#include <ctime>
#include <stdexcept>

#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include "hls_test_helpers.hpp"
#include "key_server.hpp"
#include "tessaline/hlskeyfeed.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;
using namespace key_server_test;

namespace {

// Sixteen characters, the length of an AES-128 key; the feed refuses an answer of any other
// length.
std::string const key_bytes = "0123456789abcdef";
// Short, so that a test soon sees the second fetch.
constexpr int short_period_ms = 50;

std::string good_key(std::string const&) {
    // The Content-Location header is where the emitted key's client URI comes from.
    return http_answer(200, key_bytes, "Content-Location: https://keys.example/k/7\r\n");
}

// The "p" value of a request target.
long p_of(std::string const& target) {
    // Works because p is the last parameter: the search from the end skips any earlier "&p=", and
    // 3 is the length of that text.
    return std::stol(target.substr(target.rfind("&p=") + 3));
}

struct Feeding {
    Feeding(KeyServer const& server, std::string const& resource = "ch1", bool realtime = false)
        : feed(boost::make_shared<tl::HlsKeySimple>(server.address(), resource, "VOD", realtime, short_period_ms)) {
        emitted.connect_to(*feed);
    }

    std::vector<boost::intrusive_ptr<cmd::SetAesKey const>> keys() {
        return of_type<cmd::SetAesKey>(emitted.messages());
    }

    // Declared before feed, so it is built first and destroyed after feed has given up its
    // reference.
    Emitted emitted;
    boost::shared_ptr<tl::HlsKeySimple> feed;
};

}  // namespace

TEST(HlsKeyFeed, TheFactoryReadsItsKeys) {
    struct Case {
        char const* info;
        char const* type;
        bool realtime;
    };
    // Type LIVE turns realtime on even against "realtime false", a bare "realtime" counts as true,
    // and the type is VOD when not given.
    Case const cases[] = {{"keyserver k:1\nresource_id ch1", "VOD", false},
                          {"keyserver k:1\nresource_id ch1\ntype LIVE\nrealtime false", "LIVE", true},
                          {"keyserver k:1\nresource_id ch1\nrealtime", "VOD", true}};
    for (auto const& c : cases) {
        auto feed = boost::dynamic_pointer_cast<tl::HlsKeySimple>(make_module(fa::create_HlsKeyFeed, c.info));
        ASSERT_TRUE(feed);
        EXPECT_EQ(feed->uri(), "k:1");
        EXPECT_EQ(feed->r_id(), "ch1");
        EXPECT_EQ(feed->t(), c.type) << c.info;
        EXPECT_EQ(feed->is_realtime(), c.realtime) << c.info;
    }
    // Neither the server nor the resource has a default.
    for (char const* missing : {"keyserver k:1", "resource_id ch1"})
        EXPECT_THROW(make_module(fa::create_HlsKeyFeed, missing), tl::flowassembler::BadKey) << missing;
}

TEST(HlsKeyFeed, TheRequestNamesResourceTypeAndAgeWithValuesEscaped) {
    tl::HlsKeySimple plain("keys.example:8080", "ch1", "VOD", false);
    EXPECT_EQ(plain.request_url(25), "http://keys.example:8080/CAB/keyfile?r=ch1&t=VOD&p=25");
    tl::HlsKeySimple odd("https://keys.example", "a b&t=x", "L/V", false);
    // Without escaping, the "&t=x" inside the resource would reach the server as a parameter of
    // its own.
    EXPECT_EQ(odd.request_url(3), "https://keys.example/CAB/keyfile?r=a%20b%26t%3Dx&t=L%2FV&p=3");
}

TEST(HlsKeyFeed, AKeyIsFetchedAtTheStartAndEmittedWithItsUri) {
    KeyServer server(good_key);
    Feeding run(server);
    run.feed->process(new cmd::StartAll);
    ASSERT_TRUE(run.emitted.wait_for(1));
    auto const keys = run.keys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(std::string(keys[0]->_key.begin(), keys[0]->_key.end()), key_bytes);
    EXPECT_EQ(keys[0]->_client_uri, "https://keys.example/k/7");
    auto const requests = server.requests();
    // The count is left open, because with so short a period a second request may already have
    // been made.
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].starts_with("/CAB/keyfile?r=ch1&t=VOD&p=")) << requests[0];
    EXPECT_GE(p_of(requests[0]), 0);
    // Without realtime p is a small number of seconds, not the time of day; the bound of 2 leaves
    // room for a slow run.
    EXPECT_LE(p_of(requests[0]), 2);
}

TEST(HlsKeyFeed, WithRealtimeTheRequestCarriesTheTime) {
    KeyServer server(good_key);
    Feeding run(server, "ch1", true);
    long const before = static_cast<long>(std::time(nullptr));
    run.feed->process(new cmd::StartAll);
    ASSERT_TRUE(run.emitted.wait_for(1));
    long const after = static_cast<long>(std::time(nullptr));
    // The request was made between the two clock readings, so its p must lie between them, ends
    // included.
    long const p = p_of(server.requests().at(0));
    EXPECT_GE(p, before);
    EXPECT_LE(p, after);
}

TEST(HlsKeyFeed, BadAnswersGiveNoKeyAndAnErrorLine) {
    struct Case {
        std::string answer;
        std::string error;
    };
    // The 404 and 302 answers carry a well-formed key, so the status alone must refuse them; the
    // redirect is reported, not followed.
    Case const cases[] = {
        {http_answer(200, std::string(17, 'k')), "error: key server answer longer than 16 bytes\n"},
        {http_answer(200, std::string(15, 'k')), "error: key server answered 15 bytes, not 16\n"},
        {http_answer(200, ""), "error: key server answered 0 bytes, not 16\n"},
        {http_answer(404, key_bytes), "error: key server answered status 404\n"},
        {http_answer(302, key_bytes, "Location: /elsewhere\r\n"), "error: key server answered status 302\n"},
    };
    for (auto const& c : cases) {
        KeyServer server([&](std::string const&) { return c.answer; });
        Feeding run(server);
        ::testing::internal::CaptureStderr();
        run.feed->process(new cmd::StartAll);
        // The second request comes after the first answer was dealt with, so by then its error
        // line is in the captured text. It also shows that a bad answer does not stop the feed.
        ASSERT_TRUE(run_loop_until([&] { return server.requests().size() >= 2; }));
        std::string const err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        EXPECT_TRUE(run.keys().empty());
    }
}

TEST(HlsKeyFeed, AFailureIsFollowedByTheNextFetchAfterThePeriod) {
    KeyServer server([](std::string const&) { return http_answer(503, ""); });
    Feeding run(server);
    ::testing::internal::CaptureStderr();
    run.feed->process(new cmd::StartAll);
    ASSERT_TRUE(run_loop_until([&] { return server.requests().size() >= 1; }));
    // The same feed must recover by itself: nothing restarts it after the 503.
    server.respond_with(good_key);
    ASSERT_TRUE(run_loop_until([&] { return !run.keys().empty(); }));
    ::testing::internal::GetCapturedStderr();
    // A second key shows that a success, too, is followed by another fetch.
    ASSERT_TRUE(run_loop_until([&] { return run.keys().size() >= 2; }));
    EXPECT_EQ(run.keys()[1]->_client_uri, "https://keys.example/k/7");
}

TEST(HlsKeyFeed, NoRequestIsMadeOnceTheFeedIsGone) {
    KeyServer server(good_key);
    {
        // The inner scope ends the feed while its timer is still armed.
        Feeding run(server);
        run.feed->process(new cmd::StartAll);
        ASSERT_TRUE(run.emitted.wait_for(1));
    }
    size_t const made = server.requests().size();
    // Well past the period, the timer armed by the last fetch has fired and found nothing.
    auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * short_period_ms);
    // The loop has to keep running here, for ten periods or 500 ms; otherwise a leftover timer
    // could not fire and the test would prove nothing.
    run_loop_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(server.requests().size(), made);
}
