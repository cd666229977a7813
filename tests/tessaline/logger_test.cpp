/*
 * Drives the logging module both as a filter and over HTTP. Messages go in through process and
 * come out at a connected receiver; their texts are read back from the module's page or from the
 * captured log. The tests wait for the expected number of messages at the receiver before they
 * look at the results.
 */
#include <boost/property_tree/ptree.hpp>

#include "filter_harness.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/logger.hpp"

using namespace tessaline_test;
namespace fa = zq::korvalis::tessaline::flowassembler;

namespace {

boost::shared_ptr<tl::Filter> make_logger(std::string const& params_tag, std::string const& suffix) {
    boost::property_tree::ptree pt;
    // An empty tag leaves the key out of the parameters altogether, which is not the same as
    // setting it to nothing.
    if (!params_tag.empty())
        pt.put("tag", params_tag);
    return fa::create_Logger(fa::FactoryContext{nullptr, &pt, suffix});
}

}  // namespace

TEST(Logger, PageShowsTheLastHundredMessagesOldestFirst) {
    auto logger = make_logger("", "in1");
    HttpProbe probe([&](auto const& server) { logger->on_http(server); });

    auto empty = probe.request("GET", "/module/log1/page");
    EXPECT_TRUE(empty.starts_with("HTTP/1.1 200 OK\r\n")) << empty;
    EXPECT_NE(empty.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(body_of(empty), "");

    Emitted out;
    out.connect_to(*logger);
    auto v = make_video(make_channel());
    std::vector<MessagePtr> sent;
    for (int i = 1; i <= 150; ++i) {
        // Kept so that the expected page can be made from the very messages sent.
        sent.push_back(make_packet(v, i));
        logger->process(sent.back());
    }
    logger->process(new cmd::StopAll);
    // 150 packets and the StopAll make 151.
    ASSERT_TRUE(out.wait_for(151));
    std::string expected;
    // Indexes 50 to 149 are packets 51 to 150, the last hundred; the StopAll sent after them does
    // not appear on the page.
    for (int i = 50; i < 150; ++i)
        expected += text_of(*sent[i]) + "\n";
    EXPECT_EQ(body_of(probe.request("GET", "/module/log1/page")), expected);
    EXPECT_EQ(body_of(probe.request("HEAD", "/module/log1")), "");
    EXPECT_TRUE(probe.request("POST", "/module/log1/x").starts_with("HTTP/1.1 405 Not allowed\r\n"));
}

TEST(Logger, LogsEachMessageUnderItsTagAndPassesItOn) {
    LogCapture log;
    // The lines looked for below need the category at DEBUG; it is put back to WARNING at the end.
    utility::logger::adjust_category("pblog", utility::logger::DEBUG);
    struct Case {
        // A tag goes before the suffix, and with neither the prefix is a blank and a colon.
        std::string tag, suffix, prefix;
    } const cases[] = {
        {"", "in1", "in1:"},
        {"cam", "in1", "cam:"},
        {"", "", " :"},
    };
    for (auto const& tc : cases) {
        auto logger = make_logger(tc.tag, tc.suffix);
        Emitted out;
        out.connect_to(*logger);
        MessagePtr m = make_channel("bare");
        logger->process(m);
        ASSERT_TRUE(out.wait_for(1));
        // The same object comes out, not a copy.
        EXPECT_EQ(out.messages()[0], m);
        EXPECT_TRUE(log.contains(tc.prefix + "channel(\"bare\"")) << tc.prefix;
    }
    utility::logger::adjust_category("pblog", utility::logger::WARNING);
}
