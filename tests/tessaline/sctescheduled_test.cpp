#include "tessaline/sctescheduled.hpp"

#include <atomic>

#include <boost/property_tree/info_parser.hpp>
#include <nlohmann/json.hpp>

#include "key_server.hpp"
#include "tessaline/modulekeys.hpp"
#include "timestamp_helpers.hpp"

namespace tessaline_test {
namespace {

namespace fa = tl::flowassembler;
using key_server_test::http_answer;
using key_server_test::KeyServer;
using json = nlohmann::json;
using tl::ScteScheduled;

constexpr cmd::timebase_type mpeg{1, 90000};
constexpr cmd::ts_type start_pts = 900000;

// A splice_insert cue of the stream, its splice at the cue's time.
boost::intrusive_ptr<cmd::Scte35Cue> insert_cue(StreamPtr s, cmd::ts_type time, bool out = true) {
    return scte_cue(std::move(s), time, splice_insert(static_cast<uint64_t>(time)), out);
}

// An answer with a mark at the time the request gave plus shift_ms.
std::string mark_answer(std::string const& request, json mark, int64_t shift_ms = 0) {
    auto const sent = json::parse(request);
    mark["code"] = 200;
    mark["pts_time"] = sent.at("pts_time").get<int64_t>() + shift_ms;
    if (!mark.contains("params"))
        mark["params"]["splice_insert"]["out_of_network_indicator"] = true;
    return http_answer(200, mark.dump());
}

// The filter's INFO lines are logged while it lives.
struct InfoLevel {
    InfoLevel() { utility::logger::adjust_category("scte_scheduled", utility::logger::INFO); }
    ~InfoLevel() { utility::logger::adjust_category("scte_scheduled", utility::logger::WARNING); }
};

// A ScteScheduled named "sched" for channel "demo" that has seen the job's start; its
// time reference comes with sync(). Answers reach it through the event loop, which the
// test runs on its (the main) thread.
struct Scheduled {
    explicit Scheduled(std::string const& url, bool millisec = true, int offset = 0, std::string channel = "demo")
        : h(url, std::move(channel), offset, millisec) {
        h.filter->set_name("sched");
        h.feed(new cmd::StartAll);
        EXPECT_TRUE(h.emitted.wait_for(1));
        h.feed(scte);
    }

    // A TimeSync of a channel that started 10 s ago, at start_pts now; returns the wall
    // clock (µs) before and after it was handled.
    std::pair<cmd::ts_type, cmd::ts_type> sync(cmd::timebase_type tb = mpeg) {
        auto const before = tl::now_time_us();
        boost::intrusive_ptr<cmd::TimeSync> ts(
            new cmd::TimeSync(make_channel("ch", before - 10000000), before, start_pts, tb));
        h.feed(ts);
        EXPECT_TRUE(eventually([&] { return !of_type<cmd::TimeSync>(h.emitted.messages()).empty(); }));
        return {before, tl::now_time_us()};
    }

    std::vector<boost::intrusive_ptr<cmd::Scte35Cue const>> marks() {
        return of_type<cmd::Scte35Cue>(h.emitted.messages());
    }

    bool wait_for_marks(size_t n) {
        return run_loop_until([&] { return marks().size() >= n; });
    }

    FilterHarness<ScteScheduled> h;
    StreamPtr scte = make_scte_stream(make_channel(), "scte");
};

// Serves answers made from each request body; the bodies are kept.
struct Server {
    explicit Server(std::function<std::string(std::string const&)> answer)
        : server([answer = std::move(answer)](std::string const&, std::string const& body) { return answer(body); }) {}

    std::string url() const { return "http://" + server.address() + "/marks"; }
    json request(size_t i) const { return json::parse(server.bodies().at(i)); }

    KeyServer server;
};

TEST(ScteScheduled, FactoryKeys) {
    auto const made = [](std::string const& text) {
        std::istringstream in(text);
        boost::property_tree::ptree pt;
        boost::property_tree::read_info(in, pt);
        return fa::create_ScteScheduled(fa::FactoryContext{nullptr, &pt, ""});
    };
    EXPECT_TRUE(made(""));
    EXPECT_TRUE(made("uri http://127.0.0.1:1/\nchannel demo\noffset -5\nmilliseconds"));
    EXPECT_TRUE(made("milliseconds false"));
    EXPECT_THROW(made("milliseconds yes"), fa::BadKey);
    EXPECT_THROW(made("offset \"5 s\""), fa::BadKey);
}

// The cue is reported to the server as it happened on the wall clock (the channel's own
// start does not matter); the answer's mark goes out with the answer's fields, its time
// moved by the answer's difference to the time sent, and only its http and https URLs.
TEST(ScteScheduled, AnsweredCueBecomesAMark) {
    LogCapture log;
    Server server([](std::string const& request) {
        json mark = {{"Name", 42},
                     {"blackout_flag", false},
                     {"params",
                      {{"splice_insert",
                        {{"out_of_network_indicator", true},
                         {"unique_program_id", 5},
                         {"avail_num", "1"},
                         {"avails_expected", 300},
                         {"break_duration", 30000},
                         {"auto_return", true}}}}},
                     {"urls", {"http://ads.test/a.m3u8", "file:///etc/passwd", 7, "https://ads.test/b c"}}};
        return mark_answer(request, mark, 2000);
    });
    Scheduled s(server.url());
    auto const [before, after] = s.sync();
    s.h.feed(insert_cue(s.scte, start_pts + 90000));
    ASSERT_TRUE(s.wait_for_marks(1));

    auto const request = server.request(0);
    EXPECT_EQ(request.at("type"), "Splice_Insert");
    EXPECT_EQ(request.at("OutOfNetwork"), true);
    EXPECT_EQ(request.at("channel"), "demo");
    EXPECT_EQ(request.at("trigger"), "scte-35");
    EXPECT_EQ(request.at("code"), "");
    auto const sent_ms = request.at("pts_time").get<int64_t>();
    EXPECT_GE(sent_ms, before / 1000 + 1000);
    EXPECT_LE(sent_ms, after / 1000 + 1000);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(sent_ms % 1000));
    EXPECT_TRUE(request.at("time").get<std::string>().ends_with(fraction)) << request.at("time");
    EXPECT_EQ(
        request.at("params").at("splice_insert"),
        (json{{"out_of_network_indicator", true}, {"unique_program_id", 0}, {"avail_num", 0}, {"avails_expected", 0}}));

    auto const mark = s.marks().at(0);
    EXPECT_EQ(mark->stream(), s.scte);
    EXPECT_EQ(mark->time(), start_pts + 90000 + 180000);
    EXPECT_EQ(mark->duration(), 2700000);
    EXPECT_TRUE(mark->out());
    EXPECT_FALSE(mark->should_blackout());
    EXPECT_TRUE(mark->should_mark());
    EXPECT_EQ(mark->urls(), (std::vector<std::string>{"http://ads.test/a.m3u8"}));
    auto const section = section_in(mark->raw_cue());
    auto const& insert = section.splice_insert();
    EXPECT_EQ(insert.splice_event_id(), 42u);
    EXPECT_EQ(splice_pts(section), static_cast<uint64_t>(start_pts + 90000 + 180000));
    EXPECT_EQ(insert.unique_program_id(), 5);
    EXPECT_EQ(insert.avail_num(), 1);
    EXPECT_EQ(insert.avails_expected(), 0);
    EXPECT_TRUE(insert.duration_flag());
    EXPECT_TRUE(insert.break_duration().auto_return());
    EXPECT_EQ(insert.break_duration().duration(), 2700000u);
    EXPECT_TRUE(log.contains("URL refused: \"file:///etc/passwd\""));
    EXPECT_TRUE(log.contains("URL refused: \"https://ads.test/b c\""));
}

// The first mark, even with event id 0, goes out; the same id with the same
// out-of-network flag right after it does not, with the other flag it does.
TEST(ScteScheduled, RepeatedMarksAreSentOnce) {
    LogCapture log;
    std::atomic<int> answered{0};
    Server server([&](std::string const& request) {
        bool const out = ++answered == 3;
        json mark = {{"Name", 0}, {"params", {{"splice_insert", {{"out_of_network_indicator", out}}}}}};
        return mark_answer(request, mark);
    });
    Scheduled s(server.url());
    s.sync();
    for (int i = 0; i < 3; ++i)
        s.h.feed(insert_cue(s.scte, start_pts + i));
    ASSERT_TRUE(s.wait_for_marks(2));
    EXPECT_TRUE(log.contains("Mark with id = 0 and out_of_network = false already sended"));
    auto const marks = s.marks();
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_FALSE(marks[0]->out());
    EXPECT_TRUE(marks[1]->out());
}

// A DTMF cue is reported with its sequence; texts made of digits stay texts.
TEST(ScteScheduled, DtmfCueRequest) {
    Server server([](std::string const& request) { return mark_answer(request, json::object()); });
    Scheduled s(server.url(), true, 0, "0042");
    auto const dtmf = make_data_stream(make_channel(), "DtmfDetector#1", {1, 48000});
    s.h.feed(dtmf);
    s.sync();
    s.h.feed(new cmd::DtmfCue(dtmf, 48000, true, "0123"));
    ASSERT_TRUE(s.wait_for_marks(1));
    auto const request = server.request(0);
    EXPECT_EQ(request.at("trigger"), "dtmf");
    EXPECT_EQ(request.at("code"), "0123");
    EXPECT_EQ(request.at("channel"), "0042");
    EXPECT_EQ(request.at("offset"), 0);
    EXPECT_FALSE(request.contains("params"));
    auto const mark = s.marks().at(0);
    EXPECT_EQ(mark->stream(), dtmf);
    EXPECT_EQ(mark->time(), 48000);
    auto const section = section_in(mark->raw_cue());
    EXPECT_EQ(splice_pts(section), 90000u);
    // The DtmfDetector description is the filter's to read, not to pass on.
    EXPECT_TRUE(of_type<cmd::DataStreamInfo>(s.h.emitted.messages()).size() == 2);
}

// In second mode the times sent are whole seconds and the fraction of an answer's time
// is dropped; the offset moves the time sent.
TEST(ScteScheduled, SecondModeAndOffset) {
    Server server([](std::string const& request) {
        auto const sent = json::parse(request).at("pts_time").get<int64_t>();
        json mark = {{"code", 200},
                     {"pts_time", static_cast<double>(sent) + 1.9},
                     {"params", {{"splice_insert", {{"out_of_network_indicator", false}}}}}};
        return http_answer(200, mark.dump());
    });
    Scheduled s(server.url(), false, 2000);
    auto const [before, after] = s.sync();
    s.h.feed(insert_cue(s.scte, start_pts));
    ASSERT_TRUE(s.wait_for_marks(1));
    auto const request = server.request(0);
    auto const sent = request.at("pts_time").get<int64_t>();
    EXPECT_GE(sent, before / 1000000 + 2);
    EXPECT_LE(sent, after / 1000000 + 2);
    EXPECT_EQ(request.at("time").get<std::string>().size(), 19u);
    EXPECT_EQ(s.marks().at(0)->time(), start_pts + 90000);
}

// Answers that hold no usable mark are logged and change nothing; the filter goes on.
TEST(ScteScheduled, AnswersWithoutAUsableMark) {
    LogCapture log;
    InfoLevel info;
    struct Case {
        std::string answer;
        char const* logged;
    };
    std::vector<Case> const cases{
        {"not json", "Quorlane server error "},
        {"[1, 2]", "Required \"code\" section not found"},
        {"{}", "Required \"code\" section not found"},
        {R"({"code": 404})", "No mark with that parameters in quorlane schedule"},
        {R"({"code": "abc"})", "\"code\" is not a number of its kind"},
        {R"({"code": 200})", "Required \"pts_time\" section not found"},
        {R"({"code": 200, "pts_time": "soon"})", "\"pts_time\" is not a number of its kind"},
        {R"({"code": 200, "pts_time": 99999999999999999})", "\"pts_time\" is out of range"},
        {R"({"code": 200, "pts_time": 1})", "no \"params.splice_insert\""},
        {R"({"code": 200, "pts_time": 1, "params": {"splice_insert": {}}})", "no \"out_of_network_indicator\""},
        {R"({"code": 200, "pts_time": 1, "Name": {"a": 1}, "params": {"splice_insert": {}}})",
         "\"Name\" is not a number of its kind"},
        {R"({"code": 200, "pts_time": 1, "params": {"splice_insert": {"out_of_network_indicator": []}}})",
         "\"out_of_network_indicator\" is not a boolean"},
        {"{\"code\": 200, \"a\": " + std::string(30000, '[') + std::string(30000, ']') + "}",
         "Schedule server answer refused: document nested deeper than 16 levels"},
    };
    std::atomic<size_t> next{0};
    Server server([&](std::string const& request) {
        size_t const i = next++;
        if (i < cases.size())
            return http_answer(500, cases[i].answer);
        if (i == cases.size())
            return http_answer(200, "");
        return mark_answer(request, {{"Name", 99}});
    });
    Scheduled s(server.url());
    s.sync();
    // One at a time: the requests waiting for the server are bounded.
    for (size_t i = 0; i <= cases.size() + 1; ++i) {
        s.h.feed(insert_cue(s.scte, start_pts + static_cast<cmd::ts_type>(i)));
        ASSERT_TRUE(eventually([&] { return server.server.bodies().size() > i; }));
    }
    ASSERT_TRUE(s.wait_for_marks(1));
    for (auto const& c : cases)
        EXPECT_TRUE(log.contains(c.logged)) << c.logged << "\n" << log.text();
    auto const marks = s.marks();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(section_in(marks[0]->raw_cue()).splice_insert().splice_event_id(), 99u);
}

// An absent server costs the trigger its mark and nothing else; a slow one holds up
// neither the filter nor the messages behind the trigger.
TEST(ScteScheduled, AbsentOrSlowServer) {
    LogCapture log;
    {
        // A port where a server was and is no more.
        std::string url;
        {
            Server gone([](std::string const&) { return std::string(); });
            url = gone.url();
        }
        Scheduled s(url);
        s.sync();
        s.h.feed(insert_cue(s.scte, start_pts));
        EXPECT_TRUE(
            run_loop_until([&] { return log.text().find("CURL can't perform request: ") != std::string::npos; }));
        EXPECT_TRUE(s.marks().empty());
    }
    std::atomic<bool> release{false};
    Server server([&](std::string const& request) {
        eventually([&] { return release.load(); });
        return mark_answer(request, json::object());
    });
    Scheduled s(server.url());
    s.sync();
    s.h.feed(insert_cue(s.scte, start_pts));
    auto const later = make_scte_stream(make_channel(), "later");
    s.h.feed(later);
    EXPECT_TRUE(eventually([&] { return s.h.emitted.messages().back() == later; }));
    EXPECT_TRUE(s.marks().empty());
    // One request with the server, as many waiting as allowed; the next is dropped.
    for (size_t i = 1; i <= tl::ScheduleExchange::queue_limit + 1; ++i)
        s.h.feed(insert_cue(s.scte, start_pts + static_cast<cmd::ts_type>(i)));
    EXPECT_TRUE(log.contains("Schedule server requests pile up: trigger from cue dropped"));
    release = true;
    EXPECT_TRUE(s.wait_for_marks(1));
}

// A cue and a packet that come before the time reference wait for it, and are then
// reported in the order they came.
TEST(ScteScheduled, TriggersBeforeTheTimeReferenceWaitForIt) {
    InfoLevel info;
    LogCapture log;
    std::atomic<int> answered{0};
    Server server([&](std::string const& request) { return mark_answer(request, {{"Name", ++answered}}); });
    Scheduled s(server.url());
    s.h.feed(insert_cue(s.scte, start_pts));
    s.h.feed(data_packet(s.scte, time_signal(1), start_pts + 900));
    ASSERT_TRUE(
        eventually([&] { return log.contains("Cue before a TimeSync with a time base held until one comes"); }));
    EXPECT_TRUE(server.server.bodies().empty());
    s.sync();
    ASSERT_TRUE(s.wait_for_marks(2)) << log.text();
    EXPECT_EQ(server.request(0).at("type"), "Splice_Insert");
    EXPECT_FALSE(server.request(1).contains("type"));
    EXPECT_FALSE(log.has("dropped")) << log.text();
}

// An SCTE-35 packet is reported in the packet form and its mark goes out at the
// packet's time on the filter's SCTE-35 stream.
TEST(ScteScheduled, AnsweredPacketBecomesAMark) {
    Server server([](std::string const& request) { return mark_answer(request, {{"Name", 5}}, 1000); });
    Scheduled s(server.url());
    s.sync();
    s.h.feed(data_packet(s.scte, time_signal(1), start_pts + 900));
    ASSERT_TRUE(s.wait_for_marks(1));
    auto const request = server.request(0);
    EXPECT_FALSE(request.contains("type"));
    EXPECT_FALSE(request.contains("code"));
    EXPECT_EQ(request.at("trigger"), "scte-35");
    auto const mark = s.marks().at(0);
    EXPECT_EQ(mark->stream(), s.scte);
    EXPECT_EQ(mark->time(), start_pts + 900);
    EXPECT_EQ(splice_pts(section_in(mark->raw_cue())), static_cast<uint64_t>(start_pts + 900 + 90000));
}

// A time_signal cue's mark goes out at its moved splice time too.
TEST(ScteScheduled, AnsweredTimeSignalCue) {
    Server server([](std::string const& request) { return mark_answer(request, json::object(), 1000); });
    Scheduled s(server.url());
    s.sync();
    s.h.feed(scte_cue(s.scte, start_pts + 9000, time_signal(start_pts + 9000)));
    ASSERT_TRUE(s.wait_for_marks(1));
    auto const mark = s.marks().at(0);
    EXPECT_EQ(mark->time(), start_pts + 9000 + 90000);
    EXPECT_EQ(splice_pts(section_in(mark->raw_cue())), static_cast<uint64_t>(start_pts + 9000 + 90000));
}

class ScteScheduledInsert : public ::testing::Test {
protected:
    std::string post(std::string const& body, std::string const& target = "/module/sched/insert",
                     std::string const& method = "POST") {
        return probe.request(method, target, body);
    }

    static int status_of(std::string const& answer) { return answer.size() > 12 ? std::stoi(answer.substr(9, 3)) : 0; }

    static std::string body_at(int64_t wall_ms, std::string const& extra = "") {
        return R"({"channel": "demo", "pts_time": )" + std::to_string(wall_ms) +
               R"(, "params": {"splice_insert": {"out_of_network_indicator": "yes", "break_duration": 60000}})" +
               extra + "}";
    }

    Scheduled s{"http://127.0.0.1:1/"};
    HttpProbe probe{[this](boost::shared_ptr<utility::http::Server> const& server) { s.h.filter->on_http(server); }};
};

TEST_F(ScteScheduledInsert, PushedMarks) {
    LogCapture log;
    int64_t const now_ms = tl::now_time_us() / 1000;
    EXPECT_EQ(status_of(post(body_at(now_ms))), 503);
    auto const [before, after] = s.sync();
    int64_t const wall_ms = before / 1000 + 5000;
    EXPECT_EQ(status_of(post(body_at(wall_ms, R"(, "Name": 9, "urls": ["https://ads.test/x", "ftp://ads.test/y"])"))),
              200);
    ASSERT_TRUE(s.wait_for_marks(1));
    auto const mark = s.marks().at(0);
    EXPECT_EQ(mark->stream(), s.scte);
    // The start point's wall clock lies between before and after; wall_ms lost up to a
    // millisecond (90 ticks) of before.
    EXPECT_LE(mark->time(), start_pts + 450000);
    EXPECT_GE(mark->time(), start_pts + 450000 - (after - before) * 9 / 100 - 91);
    EXPECT_EQ(mark->duration(), 60 * 90000);
    EXPECT_TRUE(mark->should_blackout());
    EXPECT_TRUE(mark->should_mark());
    EXPECT_EQ(mark->urls(), (std::vector<std::string>{"https://ads.test/x"}));
    EXPECT_EQ(section_in(mark->raw_cue()).splice_insert().splice_event_id(), 9u);

    EXPECT_EQ(status_of(post(body_at(wall_ms, R"(, "Name": 9)"))), 409);
    EXPECT_EQ(status_of(post(body_at(wall_ms + 1000, R"(, "blackout_flag": false)"))), 200);
    ASSERT_TRUE(s.wait_for_marks(2));
    auto const second = s.marks().at(1);
    EXPECT_EQ(second->time() - mark->time(), 90000);
    EXPECT_FALSE(second->should_blackout());
    EXPECT_EQ(section_in(second->raw_cue()).splice_insert().splice_event_id(), 0x4000030Au);
    EXPECT_TRUE(log.contains("Mark with id = 9 and out_of_network = true already sended"));
}

TEST_F(ScteScheduledInsert, RefusedRequests) {
    LogCapture log;
    s.sync();
    int64_t const wall_ms = tl::now_time_us() / 1000;
    struct Case {
        std::string body;
        int status;
        char const* logged;
    };
    std::vector<Case> const cases{
        {"{", 400, "Incorrect json: "},
        {"[]", 400, "Incorrect json: not an object"},
        {R"({"channel": "other", "pts_time": 1, "params": {"splice_insert": {"out_of_network_indicator": true}}})", 400,
         "Incorrect channel value: other"},
        {R"({"pts_time": 1})", 400, "Required \"splice_insert\" section not found"},
        {R"({"params": {"splice_insert": {"out_of_network_indicator": true}}})", 400,
         "Required \"pts_time\" field not found"},
        {R"({"pts_time": "x", "params": {"splice_insert": {"out_of_network_indicator": true}}})", 400,
         "\"pts_time\" is not a number of its kind"},
        {R"({"pts_time": 1, "params": {"splice_insert": {}}})", 400, "no \"out_of_network_indicator\""},
        {"{\"a\": " + std::string(30000, '{') + std::string(30000, '}') + "}", 400,
         "Incorrect json: document nested deeper than 16 levels"},
        {"{\"a\": \"" + std::string(70000, 'x') + "\"}", 400, "Incorrect json: document longer than 65536 bytes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(status_of(post(c.body)), c.status);
        EXPECT_TRUE(log.contains(c.logged));
    }
    EXPECT_EQ(status_of(post(body_at(wall_ms), "/module/sched/remove")), 404);
    EXPECT_EQ(status_of(post(body_at(wall_ms), "/module/sched/insert", "GET")), 404);
    EXPECT_EQ(status_of(post(body_at(wall_ms), "/module/sched/insert/now")), 404);
    EXPECT_TRUE(log.contains("Incorrect request to ScteScheduled module"));
    EXPECT_TRUE(s.marks().empty());
}

TEST(TimeReference, MapsStreamTimeAndWallClockBothWays) {
    tl::TimeReference clock;
    auto const channel = make_channel("ch", 5000000);
    EXPECT_TRUE(clock.update(cmd::TimeSync(channel, 7000000, 900000, mpeg), 8000000));
    EXPECT_FALSE(clock.update(cmd::TimeSync(channel, 9000000, 1080000, mpeg), 9500000));
    ASSERT_TRUE(clock.ready());
    EXPECT_EQ(clock.wall_us(900000, mpeg), 8000000);
    EXPECT_EQ(clock.wall_us(990000, mpeg), 9000000);
    EXPECT_EQ(clock.wall_us(25, {1, 25}), 8000000 - 9000000);
    EXPECT_EQ(clock.stream_time(9000000, mpeg), 990000);
    EXPECT_EQ(clock.stream_time(9000000, {1, 1000}), 11000);

    // A TimeSync without a time base leaves no reference to map with.
    EXPECT_FALSE(clock.update(cmd::TimeSync(channel, 9000000, 1080000, std::nullopt), 9500000));
    EXPECT_FALSE(clock.ready());
}

// Eleven samples move the start point to their median, along the same line.
TEST(TimeReference, SamplesMoveTheStartPoint) {
    tl::TimeReference clock;
    auto const channel = make_channel("ch", 0);
    clock.update(cmd::TimeSync(channel, 0, 0, mpeg), 1000000);
    for (int i = 0; i < 11; ++i) {
        clock.update(cmd::TimeSync(channel, i * 1000000, i * 90000, mpeg), 2000000);
        clock.sample(3000000);
    }
    EXPECT_EQ(clock.start_point_wall_us(), 1000000 + 5000000);
    EXPECT_EQ(clock.wall_us(450000, mpeg), 6000000);
}

}  // namespace
}  // namespace tessaline_test
