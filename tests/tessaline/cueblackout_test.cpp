// The cue blackout: which packets a cue map blacks out, what becomes of each kind of cue
// and how it is stored, the operator's commands, and the return of stored cues (and of
// their marks) after a restart.
#include <boost/property_tree/json_parser.hpp>

#include "hls_test_helpers.hpp"
#include "plug_helpers.hpp"
#include "scratchdir.hpp"
#include "scte_cue_helpers.hpp"
#include "tessaline/cueblackout.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/modulekeys.hpp"
#include "tessaline/fautils.hpp"

using namespace tessaline_test;

namespace {

using ptree = boost::property_tree::ptree;
constexpr size_t picture_bytes = 64 * 36 * 3 / 2;
constexpr int64_t us = 1000000;

// A cue blackout named "cb" with its cue file in a scratch folder, and a channel of one
// video stream (90 kHz), one audio stream (48 kHz) and an SCTE-35 stream.
struct Fixture {
    explicit Fixture(tl::CueBlackout::Settings settings = {})
        : h([&] {
              settings.cues_dir = dir.path.string();
              return settings;
          }()) {
        h.filter->set_name("cb");
        for (MessagePtr m : {MessagePtr(channel), MessagePtr(video), MessagePtr(audio), MessagePtr(scte)})
            h.feed(m);
    }

    boost::intrusive_ptr<cmd::MediaPacketImpl> video_at(double seconds) {
        return make_packet(video, static_cast<cmd::ts_type>(seconds * 90000), picture_bytes);
    }
    boost::intrusive_ptr<cmd::MediaPacketImpl> audio_at(double seconds) {
        return make_packet(audio, static_cast<cmd::ts_type>(seconds * 48000), 1024 * 4);
    }

    // Hands m to the filter and waits until it has been handled.
    void send(MessagePtr const& m) {
        h.feed(m);
        settle();
    }

    void settle() {
        auto done = std::make_shared<std::promise<void>>();
        h.filter->schedule([done] { done->set_value(); });
        EXPECT_EQ(done->get_future().wait_for(deadline), std::future_status::ready);
    }

    // True when the filter emitted something else in the packet's place.
    bool replaced(boost::intrusive_ptr<cmd::MediaPacketImpl> const& pkt) {
        send(pkt);
        for (auto const& m : h.emitted.messages())
            if (m.get() == pkt.get())
                return false;
        return true;
    }

    void cue(bool out, double seconds, double duration = 0, bool should_blackout = true, bool should_mark = true) {
        auto const pts = static_cast<uint64_t>(seconds * 90000);
        send(scte_cue(scte, splice_insert(out, pts, 7), static_cast<cmd::ts_type>(pts),
                      static_cast<cmd::ts_type>(duration * 90000), out, should_blackout, should_mark));
    }

    bool emitted(MessagePtr const& m) {
        for (auto const& e : h.emitted.messages())
            if (e == m)
                return true;
        return false;
    }

    std::filesystem::path cues_file() const { return dir / "cb.cues.json"; }

    // The stored cues: (wall-clock time, out) in file order, with the whole objects.
    std::vector<ptree> stored() const {
        ptree doc;
        boost::property_tree::read_json(cues_file().string(), doc);
        std::vector<ptree> cues;
        for (auto const& [key, c] : doc.get_child("cues"))
            cues.push_back(c);
        return cues;
    }

    ScratchDir dir;
    boost::intrusive_ptr<cmd::Channel const> channel = make_channel("ch", 0, {1, 1000000});
    boost::intrusive_ptr<cmd::VideoStreamInfo const> video = new cmd::VideoStreamInfoImpl(
        channel, "v", "", 0, {1, 90000}, "", 64, 36, {25, 1}, {1, 1}, AV_PIX_FMT_YUV420P, {}, nullptr, nullptr);
    boost::intrusive_ptr<cmd::AudioStreamInfo const> audio = audio_format("a", "stereo", AV_SAMPLE_FMT_S16);
    boost::intrusive_ptr<cmd::DataStreamInfo const> scte = scte_stream(channel);
    FilterHarness<tl::CueBlackout> h;
};

struct CueMapCase {
    char const* label;
    std::vector<std::pair<bool, double>> cues;  // out, seconds
    bool should_blackout;
    std::vector<std::pair<double, bool>> packets;  // video packet time, replaced
};

void PrintTo(CueMapCase const& c, std::ostream* os) {
    *os << c.label;
}

class CueMap : public ::testing::TestWithParam<CueMapCase> {};

TEST_P(CueMap, PacketsBetweenAnOutCueAndTheNextInCueAreReplaced) {
    auto const& c = GetParam();
    Fixture f({.extended_cues = true});
    EXPECT_FALSE(f.replaced(f.video_at(0)));
    for (auto const& [out, at] : c.cues)
        f.cue(out, at, 0, c.should_blackout);
    for (auto const& [at, replaced] : c.packets)
        EXPECT_EQ(f.replaced(f.video_at(at)), replaced) << c.label << " at " << at;
}

INSTANTIATE_TEST_SUITE_P(
    , CueMap,
    ::testing::Values(
        CueMapCase{"out 10 in 40",
                   {{true, 10}, {false, 40}},
                   true,
                   {{9.99, false}, {10, true}, {39.99, true}, {40, false}, {41, false}}},
        CueMapCase{"an out cue that does not black out", {{true, 10}, {false, 40}}, false, {{10, false}, {20, false}}},
        CueMapCase{"an out cue alone lasts", {{true, 10}}, true, {{9.99, false}, {10, true}, {500, true}}},
        CueMapCase{"a second out cue is no end",
                   {{true, 10}, {true, 20}, {false, 30}},
                   true,
                   {{10, true}, {20, true}, {29.99, true}, {30, true}, {30.01, false}}}));

TEST(CueBlackout, PassedCuesLeaveTheMapOnceEveryStreamPassedThem) {
    Fixture f;
    f.send(f.video_at(0));
    f.send(f.audio_at(0));
    f.cue(true, 10);
    f.cue(false, 40);
    EXPECT_TRUE(f.replaced(f.audio_at(20)));
    EXPECT_FALSE(f.replaced(f.video_at(41)));
    // The audio has not reached the in cue: the break is still in the map.
    EXPECT_TRUE(f.replaced(f.audio_at(39)));
    EXPECT_FALSE(f.replaced(f.audio_at(41)));
    // Both have passed it: a packet back in the span is no longer blacked out.
    EXPECT_FALSE(f.replaced(f.video_at(20)));
}

std::string immediate_out() {
    auto s = decoded(sample_out);
    s.splice_insert().set_splice_immediate_flag(true);
    s.encode();
    return bytes_of(s);
}

// Splice times against the streams, which stand at 100 s, with a horizon of 600 s: what
// blacks out the next packets, and what goes downstream.
TEST(CueBlackout, SpliceTimesAreTakenAgainstWhereTheStreamsAre) {
    struct Case {
        char const* what;
        bool out;
        double at, duration;                           // seconds
        bool running;                                  // a break is on when the cue comes
        std::vector<std::pair<double, bool>> packets;  // video packet time, replaced
        char const* warning;
    } const cases[] = {
        {"now", true, 100, 0, false, {{100.04, true}}, nullptr},
        {"a little late", true, 99, 0, false, {{100.04, true}}, nullptr},
        {"a little ahead", true, 103, 0, false, {{102.9, false}, {103, true}}, nullptr},
        {"far ahead within the horizon", true, 650, 0, false, {{649.9, false}, {650, true}}, nullptr},
        {"beyond the horizon", true, 701, 0, false, {{701, false}}, "splice 601.000s ahead of the stream"},
        {"its break over", true, 60, 30, false, {{100.04, false}}, "splice 40.000s behind the stream, its break over"},
        {"out past, return ahead", true, 80, 30, false, {{100.04, true}, {109.9, true}, {110, false}}, nullptr},
        {"a late return with no break", false, 60, 0, false, {{100.04, false}}, "splice 40.000s behind the stream"},
        {"a late return ends the break", false, 60, 0, true, {{100.08, false}}, nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        Fixture f({.horizon = {600}});
        f.send(f.video_at(100));
        f.send(f.audio_at(100));
        if (c.running) {
            f.cue(true, 100);
            ASSERT_TRUE(f.replaced(f.video_at(100.04)));
        }
        auto const pts = static_cast<uint64_t>(c.at * 90000);
        auto const cue = scte_cue(f.scte, splice_insert(c.out, pts, 7, static_cast<uint64_t>(c.duration * 90000)),
                                  static_cast<cmd::ts_type>(pts), static_cast<cmd::ts_type>(c.duration * 90000), c.out);
        f.send(cue);
        EXPECT_EQ(f.emitted(cue), !c.warning);
        for (auto const& [at, replaced] : c.packets)
            EXPECT_EQ(f.replaced(f.video_at(at)), replaced) << "at " << at;
        if (c.warning) {
            EXPECT_TRUE(log.contains("[cue_blackout] [WARNING] ")) << log.text();
            EXPECT_TRUE(log.contains(c.warning)) << log.text();
        }
    }
}

TEST(CueBlackout, AnImmediateSpliceHappensWhereItsCueStands) {
    Fixture f({.horizon = {600}});
    f.send(f.video_at(100));
    // Its cue is dated far off; only a splice that names its time is measured.
    auto const cue = scte_cue(f.scte, immediate_out(), 900 * 90000, 0, true);
    f.send(cue);
    EXPECT_TRUE(f.emitted(cue));
    EXPECT_FALSE(f.replaced(f.video_at(101)));
    EXPECT_TRUE(f.replaced(f.video_at(900)));
}

// Before any audio or video nothing says where the streams are: a cue waits for them.
TEST(CueBlackout, CuesBeforeTheFirstPacketWaitForIt) {
    LogCapture log;
    Fixture f({.extended_cues = true, .horizon = {600}});
    auto const soon = scte_cue(f.scte, splice_insert(true, 5 * 90000, 7), 5 * 90000, 0, true);
    auto const far = scte_cue(f.scte, splice_insert(true, 900 * 90000, 8), 900 * 90000, 0, true);
    f.send(soon);
    f.send(far);
    EXPECT_FALSE(f.emitted(soon));
    EXPECT_FALSE(std::filesystem::exists(f.cues_file()));
    EXPECT_FALSE(f.replaced(f.video_at(0)));
    EXPECT_TRUE(f.emitted(soon));
    EXPECT_FALSE(f.emitted(far));
    EXPECT_TRUE(log.contains("splice 900.000s ahead of the stream, beyond the splice horizon of 600s: refused"));
    EXPECT_TRUE(f.replaced(f.video_at(5)));
    ASSERT_EQ(f.stored().size(), 1u);
    EXPECT_EQ(f.stored()[0].get<std::string>("id"), "7");
}

TEST(CueBlackout, EachKindOfCueIsStoredAndOnlyMarkedScteCuesGoOn) {
    Fixture f({.extended_cues = true});
    f.send(f.video_at(0));
    auto const dtmf = boost::intrusive_ptr<cmd::DtmfCue>(new cmd::DtmfCue(f.scte, 5 * 90000, true, "12#"));
    f.send(dtmf);
    EXPECT_FALSE(f.emitted(dtmf));
    auto const unmarked = scte_cue(f.scte, splice_insert(false, 8 * 90000, 9), 8 * 90000, 0, false, true, false);
    f.send(unmarked);
    EXPECT_FALSE(f.emitted(unmarked));
    // A break that returns by itself after 30 s has its return stored in advance.
    auto const marked = scte_cue(f.scte, splice_insert(true, 10 * 90000, 3, 30 * 90000), 10 * 90000, 30 * 90000, true);
    f.send(marked);
    EXPECT_TRUE(f.emitted(marked));
    // As stored before the streams reach them (a break entered is stored as begun then).
    auto const stored = f.stored();
    EXPECT_TRUE(f.replaced(f.video_at(7)));
    EXPECT_FALSE(f.replaced(f.video_at(9)));
    EXPECT_TRUE(f.replaced(f.video_at(39.9)));
    EXPECT_FALSE(f.replaced(f.video_at(40)));

    ASSERT_EQ(stored.size(), 4u);
    std::vector<std::string> outs, ids, marks;
    for (auto const& c : stored) {
        outs.push_back(c.get<std::string>("out_of_network"));
        ids.push_back(c.get<std::string>("id"));
        marks.push_back(c.get<std::string>("mark"));
    }
    EXPECT_EQ(outs, (std::vector<std::string>{"true", "false", "true", "false"}));
    EXPECT_EQ(ids, (std::vector<std::string>{"0", "9", "3", "3"}));
    EXPECT_EQ(marks[0], "");
    EXPECT_EQ(marks[2], base64_of(splice_insert(true, 10 * 90000, 3, 30 * 90000)));
    EXPECT_EQ(marks[3], "");
    EXPECT_EQ(stored[1].get<std::string>("should_playlist"), "false");
    // Wall-clock times keep the cues' distances.
    EXPECT_EQ(stored[3].get<int64_t>("time") - stored[2].get<int64_t>("time"), 30 * us);
}

TEST(CueBlackout, WithoutExtendedCuesTheFileHoldsTimesAndDirectionsOnly) {
    Fixture f;
    f.send(f.video_at(0));
    f.cue(true, 10);
    auto const stored = f.stored();
    ASSERT_EQ(stored.size(), 1u);
    std::vector<std::string> keys;
    for (auto const& [key, value] : stored[0])
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "out_of_network"}));
}

TEST(CueBlackout, ACueAtTheTimeOfAnotherLeavesTheFirst) {
    Fixture f;
    f.send(f.video_at(0));
    f.cue(true, 10);
    f.cue(false, 10);
    EXPECT_TRUE(f.replaced(f.video_at(12)));
    ASSERT_EQ(f.stored().size(), 1u);
    EXPECT_EQ(f.stored()[0].get<std::string>("out_of_network"), "true");
}

TEST(CueBlackout, AForcedStateLetsCuesPassUntouched) {
    LogCapture log;
    LogLevel level("cue_blackout", utility::logger::INFO);
    Fixture f({.initial = tl::BlackOut::FORCE_ON});
    EXPECT_TRUE(f.replaced(f.video_at(0)));
    auto const cue = scte_cue(f.scte, splice_insert(false, 90000), 90000, 0, false, true, false);
    f.send(cue);
    EXPECT_TRUE(f.emitted(cue));
    EXPECT_TRUE(log.contains("Cue messages don't work with not DEFAULT state"));
    EXPECT_FALSE(std::filesystem::exists(f.cues_file()));
}

TEST(CueBlackout, OperatorCommandsForceAndReport) {
    Fixture f;
    HttpProbe probe([&](auto const& s) { f.h.filter->on_http(s); });
    auto body = [&](std::string const& command) {
        std::string const answer = probe.request("GET", "/module/cb/" + command);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << command << ": " << answer;
        return answer.substr(answer.find("\r\n\r\n") + 4);
    };
    // Before any packet there is no position for a cue: only the forcing changes, and
    // "state" tells the forced blackout.
    EXPECT_EQ(body("on"), "OK\n");
    EXPECT_EQ(body("state"), "{\"state\": \"on\", \"forced\": \"on\"}\n");
    EXPECT_EQ(body("default"), "OK\n");

    // The stored times count from the clock at the first packet.
    int64_t const first_before = tl::now_time_us();
    f.send(f.video_at(100));
    int64_t const first_after = tl::now_time_us();
    f.send(f.audio_at(100));
    f.cue(true, 100.5);
    EXPECT_TRUE(f.replaced(f.video_at(101)));
    std::string const status = probe.request("GET", "/module/cb/status");
    EXPECT_NE(status.find("Content-Type: text/plain"), std::string::npos) << status;
    EXPECT_TRUE(status.ends_with("\r\n\r\nCue blackout is on\n")) << status;
    std::string const state = probe.request("GET", "/module/cb/state");
    EXPECT_NE(state.find("Content-Type: text/json"), std::string::npos) << state;
    EXPECT_TRUE(state.ends_with("{\"state\": \"on\", \"forced\": \"default\"}\n")) << state;

    f.send(f.audio_at(101));
    EXPECT_EQ(body("stop_blackout"), "OK\n");
    EXPECT_FALSE(f.replaced(f.video_at(102)));
    EXPECT_EQ(body("status"), "Cue blackout is off\n");
    EXPECT_EQ(body("state"), "{\"state\": \"off\", \"forced\": \"off\"}\n");
    // The manual stop is a cue at the streams' earliest position: the audio's 101 s.
    auto const stored = f.stored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].get<std::string>("out_of_network"), "false");
    EXPECT_GE(stored[1].get<int64_t>("time"), first_before + us);
    EXPECT_LE(stored[1].get<int64_t>("time"), first_after + us);

    // The manual start is kept as a cue too: back to the default, the cues go on with it.
    EXPECT_EQ(body("start_blackout"), "OK\n");
    EXPECT_TRUE(f.replaced(f.video_at(103)));
    EXPECT_EQ(body("state"), "{\"state\": \"on\", \"forced\": \"on\"}\n");
    EXPECT_EQ(body("default"), "OK\n");
    EXPECT_TRUE(f.replaced(f.video_at(104)));
    EXPECT_EQ(body("state"), "{\"state\": \"on\", \"forced\": \"default\"}\n");

    for (auto const& [method, target] : std::vector<std::pair<char const*, char const*>>{
             {"POST", "/module/cb/status"}, {"HEAD", "/module/cb/state"}, {"GET", "/module/cb/status/x"}}) {
        std::string const answer = probe.request(method, target);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << method << " " << target << ": " << answer;
    }
}

// Commands given while no packet comes all fall on the streams' last position: each
// undoes the opposite one before it, so nothing stays in the map or the file, and the
// programme passes once the streams go on.
TEST(CueBlackout, CommandsAtOnePositionUndoEachOther) {
    Fixture f;
    HttpProbe probe([&](auto const& s) { f.h.filter->on_http(s); });
    f.send(f.video_at(100));
    for (char const* command : {"on", "off", "start_blackout", "stop_blackout", "default"}) {
        std::string const answer = probe.request("GET", std::string("/module/cb/") + command);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << command << ": " << answer;
    }
    EXPECT_FALSE(f.replaced(f.video_at(101)));
    EXPECT_TRUE(f.stored().empty());

    // A repeated command adds nothing; the last command given stays in force.
    for (char const* command : {"on", "on", "off", "on"})
        probe.request("GET", std::string("/module/cb/") + command);
    probe.request("GET", "/module/cb/default");
    EXPECT_TRUE(f.replaced(f.video_at(102)));
    auto const stored = f.stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].get<std::string>("out_of_network"), "true");
}

// A cue file as an earlier run left it, times relative to now.
void write_stored(Fixture const& f, std::vector<std::string> const& objects) {
    std::string text = "{\"cues\": [";
    for (size_t i = 0; i < objects.size(); ++i)
        text += (i ? "," : "") + objects[i];
    std::ofstream(f.cues_file()) << text << "]}";
}

std::string stored_cue(int64_t time, bool out, std::string const& extra = "") {
    return "{\"time\": \"" + std::to_string(time) + "\", \"out_of_network\": \"" + (out ? "true" : "false") + "\"" +
           extra + "}";
}

TEST(CueBlackout, ARestartBlacksOutTheRestOfARunningBreakUntilItsStoredEnd) {
    LogCapture log;
    LogLevel level("cue_blackout", utility::logger::NOTICE);
    Fixture f({.max_blackout_duration = 600});
    int64_t const now = tl::now_time_us();
    write_stored(f, {stored_cue(now - 700 * us, true), stored_cue(now - 650 * us, false),
                     "{\"time\": \"soon\", \"out_of_network\": \"true\"}", stored_cue(now - 5 * us, true),
                     stored_cue(now + 3 * us, false)});
    EXPECT_TRUE(f.replaced(f.video_at(0)));
    EXPECT_TRUE(f.replaced(f.video_at(2.5)));
    EXPECT_FALSE(f.replaced(f.video_at(3.5)));
    auto const text = log.text();
    EXPECT_NE(text.find("Drop stored cue: t=" + std::to_string(now - 700 * us) +
                        ", out_of_network=1 (start "
                        "blackout), 100s late"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Add stored cue: t=" + std::to_string(now - 5 * us)), std::string::npos) << text;
    EXPECT_NE(text.find("Add stored cue: t=" + std::to_string(now + 3 * us)), std::string::npos) << text;
}

TEST(CueBlackout, ARestoredBreakWithoutEndEndsAfterTheMaximumDuration) {
    LogCapture log;
    LogLevel level("cue_blackout", utility::logger::INFO);
    Fixture f({.max_blackout_duration = 6});
    int64_t const now = tl::now_time_us();
    write_stored(f, {stored_cue(now - 4 * us, true)});
    EXPECT_TRUE(f.replaced(f.video_at(0)));
    EXPECT_TRUE(f.replaced(f.video_at(1.5)));
    EXPECT_TRUE(log.contains("Schedule autoexit cue"));
    ASSERT_TRUE(
        run_loop_until([&] { return log.text().find("No closing cue for last 6 seconds") != std::string::npos; }));
    f.settle();
    EXPECT_FALSE(f.replaced(f.video_at(2.5)));
}

TEST(CueBlackout, StoredCuesThatDoNotReadAreSkippedAndToldOfInOneLine) {
    LogCapture log;
    LogLevel level("cue_blackout", utility::logger::INFO);
    Fixture f({.max_blackout_duration = 6});
    int64_t const now = tl::now_time_us();
    write_stored(f, {"{\"time\": \"soon\", \"out_of_network\": \"true\"}", "{\"out_of_network\": \"true\"}",
                     "{\"time\": \"5\"}", stored_cue(now - 4 * us, true)});
    EXPECT_TRUE(f.replaced(f.video_at(0)));
    auto const text = log.text();
    size_t lines = 0;
    for (auto at = text.find("Can't read cues from external file"); at != std::string::npos;
         at = text.find("Can't read cues from external file", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("(3 of 4 stored cues skipped)"), std::string::npos) << text;
}

TEST(CueBlackout, AnOutdatedClosingCueClearsTheRestoredBreak) {
    Fixture f;
    int64_t const now = tl::now_time_us();
    write_stored(f, {stored_cue(now - 20 * us, true), stored_cue(now - 10 * us, false)});
    EXPECT_FALSE(f.replaced(f.video_at(0)));
}

// The store's times take the streams to run in real time from their first packet. A
// break the streams reach before the clock does (read ahead, or after a first packet that
// came late) is stored as begun when it was entered, with all it holds, so that a job
// started again finds it running; its announced return keeps its time, and a break the
// clock reached first keeps its own.
TEST(CueBlackout, ABreakEnteredAheadOfTheClockIsStoredAsBegunWhenEntered) {
    struct Case {
        char const* label;
        double break_at, entered_at;
        bool moved;
    };
    for (auto const& c : {Case{"ten seconds ahead", 10, 10, true}, Case{"behind the clock", 0, 0.04, false}}) {
        SCOPED_TRACE(c.label);
        Fixture f({.extended_cues = true});
        f.send(f.video_at(0));
        auto const pts = static_cast<cmd::ts_type>(c.break_at * 90000);
        f.send(scte_cue(f.scte, splice_insert(true, pts, 3, 30 * 90000), pts, 30 * 90000, true));
        auto const before = f.stored();
        ASSERT_EQ(before.size(), 2u);
        int64_t const entering = tl::now_time_us();
        EXPECT_TRUE(f.replaced(f.video_at(c.entered_at)));
        int64_t const entered = tl::now_time_us();
        EXPECT_TRUE(f.replaced(f.video_at(c.entered_at + 0.04)));
        auto const after = f.stored();
        ASSERT_EQ(after.size(), 2u);
        auto const start = after[0].get<int64_t>("time");
        if (c.moved) {
            EXPECT_GE(start, entering);
            EXPECT_LE(start, entered);
        } else
            EXPECT_EQ(start, before[0].get<int64_t>("time"));
        for (char const* key : {"out_of_network", "id", "mark", "should_blackout", "should_playlist"})
            EXPECT_EQ(after[0].get<std::string>(key), before[0].get<std::string>(key)) << key;
        EXPECT_EQ(after[1].get<int64_t>("time"), before[1].get<int64_t>("time"));

        Fixture again({.extended_cues = true});
        std::filesystem::copy_file(f.cues_file(), again.cues_file());
        EXPECT_TRUE(again.replaced(again.video_at(0)));
    }
}

TEST(CueBlackout, AfterARestartTheStoredMarksAreSentAgainReStamped) {
    LogCapture log;
    LogLevel level("cue_blackout", utility::logger::NOTICE);
    Fixture f({.extended_cues = true});
    int64_t const now = tl::now_time_us();
    std::string const mark = base64_of(splice_insert(true, 12345, 42, 20 * 90000));
    std::string const later = base64_of(splice_insert(true, 67890, 43));
    auto const extended = [](int id, std::string const& m) {
        return ", \"id\": \"" + std::to_string(id) +
               "\", \"should_blackout\": \"true\", \"should_playlist\": \"true\", \"mark\": \"" + m + "\"";
    };
    // A running break whose return has no section of its own, and a break to come.
    write_stored(
        f, {stored_cue(now - 2 * us, true, extended(42, mark)), stored_cue(now + 18 * us, false, extended(42, "")),
            stored_cue(now + 30 * us, true, extended(43, later))});
    f.send(f.video_at(0));
    auto replayed = [&] {
        std::vector<boost::intrusive_ptr<cmd::Scte35Cue const>> cues;
        for (auto const& m : f.h.emitted.messages())
            if (auto const* c = dynamic_cast<cmd::Scte35Cue const*>(m.get()))
                cues.emplace_back(c);
        return cues;
    };
    ASSERT_TRUE(run_loop_until([&] { return replayed().size() == 2; }));
    f.settle();
    auto const cues = replayed();
    ASSERT_EQ(cues.size(), 2u);
    // The break the streams are in starts again where they are, for what is left of it:
    // its return, 18 s after the restart, comes of its own section downstream.
    EXPECT_TRUE(cues[0]->out());
    EXPECT_TRUE(cues[1]->out());
    EXPECT_TRUE(log.contains("running break from cues.json: "));
    utility::logger::flush();
    EXPECT_EQ(log.text().find("close cue from cues.json: "), std::string::npos);
    std::vector<uint32_t> ids;
    for (auto const& c : cues) {
        auto const raw = c->raw_cue();
        auto const section = decoded(base64_of(std::string(raw.first, raw.second)));
        // Each section now carries its cue's time in this run's stream time.
        EXPECT_EQ(section.splice_insert().splice_time().pts_time(), static_cast<uint64_t>(c->time()));
        EXPECT_EQ(section.splice_insert().break_duration().duration(), static_cast<uint64_t>(c->duration()));
        ids.push_back(section.splice_insert().splice_event_id());
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{42, 43}));
    // The streams are at 0 s: the break goes on from there to its stored end.
    EXPECT_EQ(cues[0]->time(), 0);
    EXPECT_NEAR(static_cast<double>(cues[0]->duration()), 18.0 * 90000, 0.5 * 90000);
    EXPECT_NEAR(static_cast<double>(cues[1]->time() - cues[0]->time()), 30.0 * 90000, 0.5 * 90000);
}

TEST(CueBlackoutFactory, KeysReadAsTheirWordsAndBadNumbersAreRefused) {
    auto const state_of = [](char const* info) {
        auto const made = make_module(fa::create_CueBlackout, info);
        made->set_name("made");
        HttpProbe probe([&](auto const& s) { made->on_http(s); });
        std::string const answer = probe.request("GET", "/module/made/state");
        return answer.substr(answer.find("\r\n\r\n") + 4);
    };
    // Any state but exactly "on" or "off" leaves the cues in charge.
    EXPECT_EQ(state_of("state ON\nextended_cues\nplug_change no\noptions { }\n"),
              "{\"state\": \"off\", \"forced\": \"default\"}\n");
    EXPECT_EQ(state_of("state off\n"), "{\"state\": \"off\", \"forced\": \"off\"}\n");

    for (char const* bad : {"max_blackout_duration 600s", "max_blackout_duration 0", "max_blackout_duration -5",
                            "max_blackout_duration 99999999999"})
        EXPECT_THROW(make_module(fa::create_CueBlackout, bad), fa::BadKey) << bad;
}

}  // namespace
