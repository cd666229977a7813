// The scheduled blackout without a guide server: its configuration, its reports before a
// guide arrives, and a guide address it must not fetch.
#include "hls_test_helpers.hpp"
#include "tessaline/scheduledblackout.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/modulekeys.hpp"

using namespace tessaline_test;

namespace {

std::string body_of(std::string const& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
}

TEST(ScheduledBlackout, WithoutAGuideItReportsAnEmptyScheduleAndBlacksOutWhenOutdated) {
    LogCapture log;
    for (auto const& [info, expected] : std::vector<std::pair<char const*, char const*>>{
             {"xml file:///etc/passwd\n", "on"}, {"xml file:///etc/passwd\noutdated\n", "off"}}) {
        std::string const verdict = expected;
        auto const made = make_module(fa::create_ScheduledBlackout, info);
        made->set_name("sb");
        HttpProbe probe([&](auto const& s) { made->on_http(s); });
        // The clock check runs on the event loop five times a second.
        ASSERT_TRUE(run_loop_until([&] {
            return body_of(probe.request("GET", "/module/sb/state")) ==
                   std::string("{\"state\": \"") + verdict + "\", \"forced\": \"default\"}\n";
        })) << info;
        EXPECT_EQ(body_of(probe.request("GET", "/module/sb/schedule")), "[\n]\n");
        EXPECT_EQ(body_of(probe.request("GET", "/module/sb/xmltv")), "");
        EXPECT_TRUE(probe.request("HEAD", "/module/sb/state").starts_with("HTTP/1.1 404"));
    }
    // A guide address of another protocol is never read.
    EXPECT_TRUE(run_loop_until([&] { return log.text().find("CURL can't perform request: ") != std::string::npos; }));
}

TEST(ScheduledBlackoutFactory, BadNumbersAreRefused) {
    for (char const* bad : {"request_freq 0", "request_freq \"5 s\"", "request_freq -1", "request_freq 3000000"})
        EXPECT_THROW(make_module(fa::create_ScheduledBlackout, bad), fa::BadKey) << bad;
}

}  // namespace
