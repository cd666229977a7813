// The blackout base through a minimal subclass whose verdict the test sets: which packets
// are replaced and how, the operator's forcing, and the HTTP commands with plug changes
// confined to the plug directory.
#include <cstdlib>

#include <boost/property_tree/info_parser.hpp>

#include "hls_test_helpers.hpp"
#include "plug_helpers.hpp"
#include "scratchdir.hpp"
#include "tessaline/blackout.hpp"

using namespace tessaline_test;

namespace {

// Leaves the decision to the test: the overridden handler gives pass_packet the current flag, so
// replacement and forcing run through the base's own code. The using declarations make the names
// public, and the one for handler keeps the base's other overloads visible, which the override
// would otherwise hide.
class VerdictBlackOut : public tl::BlackOut {
public:
    explicit VerdictBlackOut(PlugSettings settings) : BlackOut(std::move(settings), false) {}
    using BlackOut::force;
    using BlackOut::forced;
    using BlackOut::handler;
    void handler(const cmd::MediaPacket* pkt) override { pass_packet(pkt, verdict); }

    // Written by the test and read when a packet is handled, possibly on another thread, hence
    // atomic.
    std::atomic<bool> verdict{false};
};

struct Streams {
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
    boost::intrusive_ptr<cmd::VideoStreamInfo const> video = video_format("v", AV_PIX_FMT_YUV420P, 64, 36);
    boost::intrusive_ptr<cmd::AudioStreamInfo const> audio = audio_format("a", "stereo", AV_SAMPLE_FMT_S16);
    // Built from channel, so it must stay declared after it: members are initialised in
    // declaration order.
    boost::intrusive_ptr<cmd::StreamInfo const> data =
        new cmd::DataStreamInfoImpl(channel, "d", "scte_35", 0, {1, 90000}, "", {}, nullptr);
};

// YUV420P at the size given in Streams: 64 * 36 = 2304 luma bytes plus two chroma planes of 576,
// 3456 in all. Change the two together.
constexpr size_t picture_bytes = 64 * 36 * 3 / 2;

// A harness whose filter has seen the video and audio descriptions.
struct Fixture {
    // Waits until both descriptions have come out, so that through() starts counting from a
    // settled list; a description emitted late would be mistaken for the answer to the first
    // message.
    explicit Fixture(tl::BlackOut::PlugSettings settings = {}) : h(std::move(settings)) {
        h.feed(s.video);
        h.feed(s.audio);
        EXPECT_TRUE(h.emitted.wait_for(2));
    }

    // What the filter emits for one message; nothing when it emits none.
    MessagePtr through(MessagePtr const& m) {
        // Index that the first new message will take: with just the two descriptions out it is 2,
        // and the answer is all[2]. Further messages emitted for the same input are not looked at.
        size_t const before = h.emitted.messages().size();
        h.feed(m);
        // A task queued behind the message runs once the message has been handled.
        auto done = std::make_shared<std::promise<void>>();
        // This relies on the filter running its tasks in order. The lambda shares ownership of the
        // promise, so a task that runs after the wait has timed out still has a live object to
        // set.
        h.filter->schedule([done] { done->set_value(); });
        EXPECT_EQ(done->get_future().wait_for(deadline), std::future_status::ready);
        auto const all = h.emitted.messages();
        return all.size() > before ? all[before] : nullptr;
    }

    Streams s;
    FilterHarness<VerdictBlackOut> h;
};

struct ReplaceCase {
    char const* label;
    tl::BlackOut::state forced;
    bool verdict;
    bool replaced;
};

void PrintTo(ReplaceCase const& c, std::ostream* os) {
    *os << c.label;
}

class BlackOutReplaces : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(BlackOutReplaces, MediaPacketsKeepEverythingButThePayload) {
    auto const c = GetParam();
    Fixture f;
    f.h.filter->force(c.forced);
    f.h.filter->verdict = c.verdict;
    auto const video = make_packet(f.s.video, 9000, picture_bytes, true, 3600);
    auto const audio = make_packet(f.s.audio, 4800, 1024 * 4);
    // The fill values differ from the expected 16 and 0, so an untouched payload cannot pass for a
    // replaced one. Filling has to happen before the packet is fed.
    std::memset(const_cast<char*>(video->data().first), 0xeb, picture_bytes);
    std::memset(const_cast<char*>(audio->data().first), 0x55, 1024 * 4);
    for (auto const& pkt : {video, audio}) {
        auto const out = f.through(pkt);
        ASSERT_TRUE(out) << c.label;
        auto const* got = dynamic_cast<cmd::MediaPacket const*>(out.get());
        ASSERT_TRUE(got);
        // A packet left alone must come out as the very same object, a replaced one as a new
        // packet with the old timing, keyframe flag, stream and size.
        EXPECT_EQ(got == pkt.get(), !c.replaced) << c.label;
        EXPECT_EQ(got->dts(), pkt->dts());
        EXPECT_EQ(got->pts_offset(), pkt->pts_offset());
        EXPECT_EQ(got->is_keyframe(), pkt->is_keyframe());
        EXPECT_EQ(got->stream(), pkt->stream());
        ASSERT_EQ(got->data().second, pkt->data().second);
        if (!c.replaced)
            continue;
        // Black has the luma of black; silence is all zero in signed samples.
        auto const first = static_cast<uint8_t>(got->data().first[0]);
        EXPECT_EQ(first, pkt == video ? 16 : 0) << c.label;
    }
}

// The expected result is FORCE_ON or the verdict: FORCE_OFF with a true verdict still expects
// replacement, and only a false verdict without FORCE_ON lets packets through.
INSTANTIATE_TEST_SUITE_P(, BlackOutReplaces,
                         ::testing::Values(ReplaceCase{"forced on, no verdict", tl::BlackOut::FORCE_ON, false, true},
                                           ReplaceCase{"forced off, verdict", tl::BlackOut::FORCE_OFF, true, true},
                                           ReplaceCase{"default, verdict", tl::BlackOut::DEFAULT, true, true},
                                           ReplaceCase{"default, none", tl::BlackOut::DEFAULT, false, false},
                                           ReplaceCase{"forced off, none", tl::BlackOut::FORCE_OFF, false, false}));

TEST(BlackOut, DataPacketsVanishInABlackoutAndPassOutsideIt) {
    Fixture f;
    f.h.filter->verdict = true;
    // There is no black or silent version of a data packet, so through() must return null, its
    // sign that nothing was emitted by the time the packet had been handled.
    EXPECT_FALSE(f.through(make_packet(f.s.data, 90000, 20)));
    f.h.filter->verdict = false;
    auto const pkt = make_packet(f.s.data, 180000, 20);
    EXPECT_EQ(f.through(pkt), pkt);
}

TEST(BlackOut, StreamDescriptionsPassAndTheEndOfStreamStops) {
    Fixture f;
    EXPECT_EQ(f.through(f.s.data), f.s.data);
    EXPECT_FALSE(f.through(new cmd::EndOfStream(make_packet(f.s.video, 0).get())));
}

// The capture has to exist before the fixture, because the failed opening is logged while the
// fixture is being set up. The verdict stays false, so the black picture comes from FORCE_ON
// alone.
TEST(BlackOut, APlugThatDoesNotOpenGivesBlack) {
    LogCapture log;
    Fixture f({.uri = "/nonexistent/slate.ts"});
    EXPECT_TRUE(log.contains("Can't open plug /nonexistent/slate.ts revert to black screen"));
    f.h.filter->force(tl::BlackOut::FORCE_ON);
    auto const out = f.through(make_packet(f.s.video, 0, picture_bytes));
    ASSERT_TRUE(out);
    EXPECT_EQ(static_cast<uint8_t>(dynamic_cast<cmd::MediaPacket const&>(*out).data().first[0]), 16);
}

struct HttpCase {
    char const* method;
    char const* target;
    char const* answer;  // the start of the answer
    std::optional<tl::BlackOut::state> forced;
};

TEST(BlackOut, HttpCommandsForceAndReport) {
    Fixture f;
    f.h.filter->set_name("bo");
    f.h.filter->verdict = true;
    HttpProbe probe([&](auto const& s) { f.h.filter->on_http(s); });
    // The rows run in order against one filter, so state carries over: the first status request
    // expects DEFAULT because nothing has forced the filter yet. Rows without a state check the
    // answer alone.
    for (auto const& c : std::vector<HttpCase>{
             // The subclass's verdict does not show in the base's report.
             {"GET", "/module/bo/status", "HTTP/1.1 200 OK\r\n", tl::BlackOut::DEFAULT},
             {"GET", "/module/bo/on", "HTTP/1.1 200 OK\r\n", tl::BlackOut::FORCE_ON},
             {"GET", "/module/bo/off", "HTTP/1.1 200 OK\r\n", tl::BlackOut::FORCE_OFF},
             {"GET", "/module/bo/default", "HTTP/1.1 200 OK\r\n", tl::BlackOut::DEFAULT},
             {"HEAD", "/module/bo/status", "HTTP/1.1 404", std::nullopt},
             {"POST", "/module/bo/on", "HTTP/1.1 404", std::nullopt},
             {"GET", "/module/bo/status/more", "HTTP/1.1 404", std::nullopt},
             {"GET", "/module/bo/nothing", "HTTP/1.1 404", std::nullopt},
         }) {
        std::string const answer = probe.request(c.method, c.target);
        EXPECT_TRUE(answer.starts_with(c.answer)) << c.method << " " << c.target << ": " << answer;
        if (c.forced) {
            EXPECT_EQ(f.h.filter->forced(), *c.forced) << c.target;
        }
    }
    probe.request("GET", "/module/bo/on");
    std::string const on = probe.request("GET", "/module/bo/status");
    EXPECT_NE(on.find("Content-Type: text/plain"), std::string::npos) << on;
    EXPECT_TRUE(on.ends_with("\r\n\r\nBlackout is on\n")) << on;
    probe.request("GET", "/module/bo/default");
    EXPECT_TRUE(probe.request("GET", "/module/bo/status").ends_with("\r\n\r\nBlackout is off\n"));
}

TEST(BlackOut, NewPlugIsRefusedWithoutAPlugDirectory) {
    Fixture f;
    f.h.filter->set_name("bo");
    HttpProbe probe([&](auto const& s) { f.h.filter->on_http(s); });
    std::string const answer = probe.request("GET", "/module/bo/new_plug?uri=/etc/passwd");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
}

TEST(BlackOut, NewPlugOpensOnlyFilesOfThePlugDirectoryAndIsSaved) {
    ScratchDir dir;
    std::filesystem::create_directory(dir / "plugs");
    // Needs ffmpeg on the PATH. It renders 0.4 s at 25 frames a second, 10 white pictures, in the
    // 64x36 size of the fixture's video.
    ASSERT_EQ(std::system(("ffmpeg -v error -nostdin -y -f lavfi -i color=white:size=64x36:rate=25 -t 0.4 "
                           "-c:v mpeg2video " +
                           dir.file("plugs/white.ts"))
                              .c_str()),
              0);
    ActiveJob job("cached_config " + dir.file("cached.info") + "\nstream { main { bo { class CueBlackout } } }");
    job.module("bo", "CueBlackout");
    Fixture f({.plug_dir = tl::PlugDir(dir / "plugs")});
    f.h.filter->set_name("bo");
    f.h.filter->force(tl::BlackOut::FORCE_ON);
    HttpProbe probe([&](auto const& s) { f.h.filter->on_http(s); });

    // None of these may change the plug or write the configuration, so they run before the request
    // that does both. Without a uri the answer is 200; paths outside the directory and a protocol
    // prefix get 403, although white.ts itself exists; a file missing inside it gets 400.
    for (auto const& [target, status] : std::vector<std::pair<std::string, char const*>>{
             {"/module/bo/new_plug", "HTTP/1.1 200"},
             {"/module/bo/new_plug?uri=" + dir.file("cached.info"), "HTTP/1.1 403"},
             {"/module/bo/new_plug?uri=../cached.info", "HTTP/1.1 403"},
             {"/module/bo/new_plug?uri=file:white.ts", "HTTP/1.1 403"},
             {"/module/bo/new_plug?uri=missing.ts", "HTTP/1.1 400"},
         }) {
        std::string const answer = probe.request("GET", target);
        EXPECT_TRUE(answer.starts_with(status)) << target << ": " << answer;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "cached.info"));
    auto out = f.through(make_packet(f.s.video, 0, picture_bytes));
    EXPECT_EQ(static_cast<uint8_t>(dynamic_cast<cmd::MediaPacket const&>(*out).data().first[0]), 16);

    std::string const answer = probe.request("GET", "/module/bo/new_plug?uri=white.ts");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    out = f.through(make_packet(f.s.video, 3600, picture_bytes));
    // White has a luma near 235 and black 16. The clip went through a lossy encoder, so a
    // threshold is used rather than an exact value.
    EXPECT_GT(static_cast<uint8_t>(dynamic_cast<cmd::MediaPacket const&>(*out).data().first[0]), 200);
    boost::property_tree::ptree back;
    boost::property_tree::read_info(dir.file("cached.info"), back);
    // The relative uri is saved as a full path with symbolic links resolved, hence canonical() on
    // the scratch directory, which may itself be reached through a link.
    EXPECT_EQ(back.get<std::string>("stream.main.bo.plug"),
              (std::filesystem::canonical(dir / "plugs") / "white.ts").string());
}

}  // namespace
