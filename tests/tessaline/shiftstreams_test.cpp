/*
 * Checks a filter that adds a shift in milliseconds to the decode times of audio and lets video
 * and other messages through untouched. Most tests build a Shifter, send packets with pass() and
 * compare the decode times that come out; command() reads or changes the shift between such calls.
 * The filter remembers the last audio time it sent, so the order of packets and commands within a
 * test matters. The factory test builds the filter from parameters instead.
 */
#include "tessaline/shiftstreams.hpp"
#include "tessaline/modulekeys.hpp"

#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

using tl::ShiftStreams;

struct Shifter : FilterHarness<ShiftStreams> {
    // The name has to match the one in the /module/shifter/ paths that the tests request.
    explicit Shifter(cmd::ts_type shift_ms) : FilterHarness<ShiftStreams>(shift_ms) { filter->set_name("shifter"); }

    // The dts each packet of the stream comes out with; dropped ones are missing.
    std::vector<cmd::ts_type> pass(StreamPtr const& s, std::vector<cmd::ts_type> const& dts) {
        // Counts what earlier calls left behind, so that only the new packets are returned and a
        // test can call this repeatedly.
        size_t const before = dts_of(emitted, s->name()).size();
        for (auto d : dts)
            feed(make_packet(s, d));
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this method
        // has to return a vector.
        EXPECT_TRUE(drained(*this));
        auto all = dts_of(emitted, s->name());
        return std::vector<cmd::ts_type>(all.begin() + static_cast<ptrdiff_t>(before), all.end());
    }

    // Lets the filter register its handlers on a probe server made for this one request, and
    // returns the raw answer with status line and headers.
    std::string command(std::string const& method, std::string const& path) {
        HttpProbe probe([this](auto const& server) { filter->on_http(server); });
        return probe.request(method, path);
    }

    boost::intrusive_ptr<cmd::Channel const> channel = make_channel();
};

TEST(ShiftStreams, AudioMovesByTheShiftInItsOwnTicks) {
    struct Case {
        cmd::ts_type shift_ms;
        cmd::timebase_type tb;
        // Expected move: 500 ms at 48000 ticks a second is 24000. One millisecond at 44100 is 44.1
        // ticks, and the fraction is lost on both sides of zero, giving 44 and -44.
        cmd::ts_type ticks;
    } const cases[] = {
        {500, {1, 48000}, 24000}, {500, {1, 90000}, 45000}, {1, {1, 44100}, 44},
        {-1, {1, 44100}, -44},    {0, {1, 48000}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shift_ms);
        Shifter s(c.shift_ms);
        auto a = make_audio_tb(s.channel, "audio", c.tb);
        EXPECT_EQ(s.pass(a, {100000, 101024}), (std::vector<cmd::ts_type>{100000 + c.ticks, 101024 + c.ticks}));
    }
}

TEST(ShiftStreams, VideoAndUntimedAudioPassAsTheyAre) {
    Shifter s(500);
    auto v = make_video(s.channel);
    auto a = make_audio(s.channel);
    auto video = make_packet(v, 3600);
    auto untimed = make_packet(a, AV_NOPTS_VALUE);
    auto cue = new cmd::CutCue(v, 1, true);
    for (MessagePtr m : {MessagePtr(v), MessagePtr(video), MessagePtr(untimed), MessagePtr(cue)})
        s.feed(m);
    ASSERT_TRUE(drained(s));
    auto msgs = s.emitted.messages();
    ASSERT_EQ(msgs.size(), 5u);
    // Comparing pointers shows that the very same message comes out, not a copy.
    EXPECT_EQ(msgs[1], video);
    EXPECT_EQ(msgs[2], untimed);
    EXPECT_EQ(msgs[3], cue);
    // The untimed packet left no last decode time behind.
    EXPECT_EQ(s.pass(a, {0}), (std::vector<cmd::ts_type>{24000}));
}

TEST(ShiftStreams, AudioOnlyEverMovesForward) {
    Shifter s(0);
    auto a = make_audio(s.channel);
    auto same = make_packet(a, 1024);
    s.feed(same);
    ASSERT_TRUE(drained(s));
    EXPECT_EQ(packets(s.emitted).back(), same);
    // The second 1024 equals the last time sent and is dropped: audio has to be later, not just as
    // late.
    EXPECT_EQ(s.pass(a, {1024, 2048}), (std::vector<cmd::ts_type>{2048}));

    EXPECT_EQ(s.command("GET", "/module/shifter/shift/500").substr(0, 15), "HTTP/1.1 200 OK");
    // 3072 + 24000 = 27072, which later audio now has to exceed.
    EXPECT_EQ(s.pass(a, {3072}), (std::vector<cmd::ts_type>{27072}));
    // Lowering the shift drops the audio of the next 500 ms.
    s.command("GET", "/module/shifter/shift/0");
    // With the shift back at 0, 4096 is behind 27072 and 27072 only equals it, so both are dropped
    // and 27073 is the first to pass.
    EXPECT_EQ(s.pass(a, {4096, 27072, 27073}), (std::vector<cmd::ts_type>{27073}));
}

TEST(ShiftStreams, ShiftIsReadAndSetOverHttp) {
    Shifter s(0);
    char const* const no_command = "module \"shifter\" answers no such command (see its Commands in the reference)\n";
    // The cases run in order on one filter, so a refused request must leave the earlier shift in
    // place: -250 holds through the four 400 answers and 12 through both 404s. 2147483648 is one
    // above the largest signed 32-bit value, and %20 puts a space before the digits.
    struct Case {
        char const* method;
        char const* path;
        char const* status;
        char const* body;
        cmd::ts_type shift;  // read back afterwards
    } const cases[] = {
        {"GET", "/module/shifter/shift/get", "HTTP/1.1 200 OK", "0", 0},
        {"GET", "/module/shifter/shift/-250", "HTTP/1.1 200 OK", "", -250},
        {"GET", "/module/shifter/shift/abc", "HTTP/1.1 400 Bad Request", "the shift must be whole milliseconds\n",
         -250},
        {"GET", "/module/shifter/shift/2147483648", "HTTP/1.1 400 Bad Request",
         "the shift must be whole milliseconds\n", -250},
        {"GET", "/module/shifter/shift/12abc", "HTTP/1.1 400 Bad Request", "the shift must be whole milliseconds\n",
         -250},
        {"GET", "/module/shifter/shift/%2012", "HTTP/1.1 400 Bad Request", "the shift must be whole milliseconds\n",
         -250},
        {"GET", "/module/shifter/shift/12", "HTTP/1.1 200 OK", "", 12},
        {"POST", "/module/shifter/shift/40", "HTTP/1.1 404 Not found", no_command, 12},
        {"GET", "/module/shifter/shift/40/more", "HTTP/1.1 404 Not found", no_command, 12},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = s.command(c.method, c.path);
        EXPECT_TRUE(answer.starts_with(std::string(c.status) + "\r\n")) << answer;
        // The blank line is part of the match, so the body must be exactly this text, and an empty
        // body is checked too.
        EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + c.body)) << answer;
        auto shift = s.command("GET", "/module/shifter/shift/get");
        EXPECT_TRUE(shift.ends_with("\r\n\r\n" + std::to_string(c.shift))) << shift;
        EXPECT_NE(shift.find("Content-Type: text/plain\r\n"), std::string::npos) << shift;
    }
}

TEST(ShiftStreamsFactory, ReadsTheShift) {
    // Null leaves the key out, which means no shift. Spaces around the number are accepted.
    struct Case {
        char const* shift_ms;
        cmd::ts_type ticks;
    } const cases[] = {{nullptr, 0}, {" 500 ", 24000}, {"-1000", -48000}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.shift_ms ? c.shift_ms : "none");
        boost::property_tree::ptree params;
        if (c.shift_ms)
            params.put("shift_ms", c.shift_ms);
        Emitted e;  // outlives the filter
        auto f = tl::flowassembler::create_ShiftStreams(context_of(params));
        ASSERT_TRUE(boost::dynamic_pointer_cast<ShiftStreams>(f));
        e.connect_to(*f);
        f->process(make_packet(make_audio(make_channel()), 100000));
        ASSERT_TRUE(e.wait_for(1));
        EXPECT_EQ(packets(e).front()->dts(), 100000 + c.ticks);
    }
    boost::property_tree::ptree bad;
    bad.put("shift_ms", "5.5");
    EXPECT_THROW(tl::flowassembler::create_ShiftStreams(context_of(bad)), tl::flowassembler::BadKey);
}

}  // namespace
}  // namespace tessaline_test
