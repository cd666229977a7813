#include <regex>

#include "inputs_helpers.hpp"
#include "tessaline/metademuxer.hpp"

namespace {

using namespace tessaline_test;
using tl::AVDemuxer;
using tl::MetaDemuxer;

struct Wrapper {
    explicit Wrapper(std::vector<std::string> const& uris) : h(params(uris.front()), uris) {
        h.filter->set_name("live");
    }

    static AVDemuxer::Params params(std::string url) {
        AVDemuxer::Params p(std::move(url));
        p._name = "";
        return p;
    }

    // Waits until n runs have ended.
    std::vector<MessagePtr> until_stops(size_t n) {
        EXPECT_TRUE(eventually([&] { return count_of<cmd::Stop>(h.emitted.messages()) >= n; }));
        return h.emitted.messages();
    }

    SourceHarness<MetaDemuxer> h;
};

std::vector<std::string> matches(std::string const& text, std::string const& pattern) {
    std::regex const re(pattern);
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(MetaDemuxer, OpensItsUrlsInTurnBehindOneChannel) {
    MediaDir dir;
    std::string const good = av_ts(dir, 1);
    LogCapture log;
    Wrapper w({"/nonexistent/a.ts", good});
    tl::start(w.h.filter);
    auto const msgs = w.until_stops(3);

    EXPECT_TRUE(log.contains("number of restarts=2"));
    std::string const text = log.text();
    auto const urls = matches(text, "reopen on (\\S+)");
    ASSERT_GE(urls.size(), 3u);
    EXPECT_EQ(urls[0], "/nonexistent/a.ts");
    EXPECT_EQ(urls[1], good);
    EXPECT_EQ(urls[2], "/nonexistent/a.ts");
    EXPECT_EQ(matches(text, "number of restarts=(\\d+)").front(), "0");

    EXPECT_EQ(count_of<cmd::Channel>(msgs), 1u);
    EXPECT_EQ(count_of<cmd::EndOfStream>(msgs), 0u);
    auto const packets = of_type<cmd::MediaPacket>(msgs);
    ASSERT_FALSE(packets.empty());
    for (auto const& p : packets)
        ASSERT_TRUE(dynamic_cast<tl::RepeatMediaPacket const*>(p.get()));
    EXPECT_EQ(packets_of(msgs, "live.v.0").size(), 25u);
}

TEST(MetaDemuxer, PacketsOfARestartCarryItsNewDescriptions) {
    MediaDir dir;
    LogCapture log;
    utility::logger::adjust_category("avdemuxer", utility::logger::NOTICE);
    Wrapper w({av_ts(dir, 1)});
    w.h.filter->set_option("probesize", "65536");
    tl::start(w.h.filter);
    auto const msgs = w.until_stops(2);

    auto const video = of_type<cmd::VideoStreamInfo>(msgs);
    ASSERT_GE(video.size(), 2u);
    EXPECT_NE(video[0].get(), video[1].get());
    auto const packets = packets_of(msgs, "live.v.0");
    ASSERT_GE(packets.size(), 50u);
    EXPECT_EQ(packets.front()->stream().get(), video[0].get());
    EXPECT_EQ(packets[49]->stream().get(), video[1].get());
    std::string const text = log.text();
    EXPECT_GE(matches(text, "(Setting demuxer option: \\[probesize\\] => 65536)").size(), 2u) << text;
}

TEST(MetaDemuxer, RelabelsPacketsWithTheLatestDescriptionOfTheirName) {
    Wrapper w({"/unused.ts"});
    auto const ch = make_channel();
    auto const first = make_video(ch, "same");
    auto const second = make_audio(ch, "same");
    w.h.feed(ch);
    w.h.feed(first);
    w.h.feed(second);
    w.h.feed(make_packet(first, 10));
    w.h.feed(make_packet(make_video(ch, "never described"), 20));
    w.h.feed(new cmd::Stop(ch));
    ASSERT_TRUE(w.h.emitted.wait_for(5));
    auto const msgs = w.h.emitted.messages();
    ASSERT_EQ(msgs.size(), 5u);
    auto const packets = of_type<cmd::MediaPacket>(msgs);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0]->stream().get(), second.get());
    EXPECT_EQ(packets[0]->dts(), 10);
    EXPECT_TRUE(dynamic_cast<cmd::Stop const*>(msgs.back().get()));
}

}  // namespace
