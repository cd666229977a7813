// ScheduledBlackout: blacks out the programmes an XMLTV guide marks restricted.
#include "tessaline/scheduledblackout.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tessaline/jsonline.hpp"
#include "utility/async.hpp"
#include "utility/http/server.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Replaces a stream's pictures with a slate while the clock is inside a restricted programme of
// the guide. One timer has the guide fetched and parsed on a worker, and take_guide() stores the
// result back on the event loop; another compares the clock with the stored ranges and sets
// _do_blackout. The packet handler reads that flag unless a forced state overrides it, and HTTP
// requests show the flag, the last document and the schedule.
utility::logger::category log_scheduledblackout("scheduled_blackout");

using utility::logger::DEBUG;
using utility::logger::INFO;
using utility::logger::WARNING;

constexpr int fetch_tries = 5;
// Bounds how late a programme's start or end is noticed.
constexpr int clock_period_ms = 200;

// The guide fetched and read on a worker; nothing read when the answer was empty.
struct Fetched {
    std::string body;
    std::optional<xmltv::Guide> guide;
};

// Runs on a worker, where sleeping holds up no event loop. It works on copies and on fetched
// alone, never on the filter.
void fetch_guide(Fetched& fetched, std::string const& url, time_t now) {
    for (int attempt = 0;; ++attempt) {
        try {
            fetched.body = xmltv::fetch(url);
            break;
        } catch (std::exception const&) {
            // The pause grows with each failure: 0, 100, 200, 300 and 400 ms, a second in all, the
            // last one just before the error is passed on.
            std::this_thread::sleep_for(std::chrono::milliseconds(attempt * 100));
            if (attempt + 1 == fetch_tries)
                throw;
        }
    }
    if (fetched.body.empty())
        return;
    // Outside the retry loop: a document that makes the parser throw is not fetched again.
    fetched.guide = xmltv::parse(fetched.body, now);
}

}  // namespace

ScheduledBlackout::ScheduledBlackout(Settings settings)
    : BlackOut(std::move(settings.plug), false),
      _xml_url(std::move(settings.xml)),
      _request_freq(settings.request_freq),
      _outdated(settings.outdated),
      _current_time(std::time(nullptr)) {
    // Both run on the event loop once the filter is owned and named.
    _xml_timer.reset([this] { request_xml(); }, 0);
    _time_timer.reset([this] { get_current_time(); }, 0);
    force(settings.initial);
}

// A forced state wins over the schedule: FORCE_ON blacks out, and any other value but DEFAULT lets
// the pictures through.
void ScheduledBlackout::handler(const command::MediaPacket* pkt) {
    auto const s = forced();
    pass_packet(pkt, s == DEFAULT ? _do_blackout.load() : s == FORCE_ON);
}

// Starts one fetch; the next is armed only when this one has succeeded or failed, so fetches do
// not overlap. Both callbacks hold the filter weakly, so it may go away while the worker is busy.
void ScheduledBlackout::request_xml() {
    auto const fetched = std::make_shared<Fetched>();
    boost::weak_ptr<ScheduledBlackout> const weak = self<ScheduledBlackout>();
    // The period counts from the end of a fetch, whatever its outcome.
    auto const again = [weak] {
        // _request_freq is in seconds and the timer in milliseconds: 60 becomes 60000.
        if (auto self = weak.lock())
            self->_xml_timer.reset(
                weak, [raw = self.get()] { raw->request_xml(); }, self->_request_freq * 1000);
    };
    utility::async::schedule([fetched, url = _xml_url, now = _current_time] { fetch_guide(*fetched, url, now); },
                             [weak, fetched, again] {
                                 if (auto self = weak.lock())
                                     self->take_guide(std::move(fetched->body), std::move(fetched->guide));
                                 again();
                             },
                             [again](std::string const& what) {
                                 utility::logger::log(log_scheduledblackout, WARNING,
                                                      "CURL can't perform request: ", what);
                                 again();
                             });
}

void ScheduledBlackout::take_guide(std::string body, std::optional<xmltv::Guide> guide) {
    if (body.empty())
        return;
    // Kept even when it is no guide, so the "xmltv" answer can show a document that the schedule
    // in force did not come from.
    _last_xml = std::move(body);
    utility::logger::log(log_scheduledblackout, DEBUG, "receaved: ", _last_xml);
    // A document that is not a guide (an error page, say) leaves the last guide in force.
    if (!guide)
        return;
    // The three belong to one guide and are replaced together.
    _schedule = std::move(guide->schedule);
    _restricted_programs = std::move(guide->restricted);
    _program_valid = guide->program_valid;
}

void ScheduledBlackout::get_current_time() {
    time_t const now = std::time(nullptr);
    _current_time = now;
    if (now <= _program_valid) {
        // Both ends count: a programme from 1000 to 1060 matches at 1060 and no longer at 1061.
        auto const on = std::find_if(_restricted_programs.begin(), _restricted_programs.end(),
                                     [now](auto const& p) { return p.first <= now && now <= p.second; });
        // Acts on a change only; otherwise the slate would restart at every tick. Restricted
        // programmes that follow each other without a gap share one blackout.
        if (on != _restricted_programs.end() && !_do_blackout) {
            utility::logger::log(log_scheduledblackout, INFO, "Start blackout: from ", on->first, " to ", on->second,
                                 ", ", on->second - on->first, "s total, current time ", now);
            start_blackout();
        } else if (on == _restricted_programs.end() && _do_blackout) {
            utility::logger::log(log_scheduledblackout, INFO, "Stop blackout");
            _do_blackout = false;
        }
    } else if (!_do_blackout && _outdated) {
        // Past the guide's validity the flag keeps its value, unless _outdated asks for a
        // blackout, as here.
        utility::logger::log(log_scheduledblackout, INFO, "Outdated program, start blackout");
        start_blackout();
    }
    // The timer is armed again at the end of each run, for a single next one.
    boost::weak_ptr<ScheduledBlackout> const weak = self<ScheduledBlackout>();
    _time_timer.reset(
        weak, [this] { get_current_time(); }, clock_period_ms);
}

void ScheduledBlackout::start_blackout() {
    _do_blackout = true;
    // The slate starts from its beginning.
    std::lock_guard lock(_mt);
    _plug->reset_input();
}

// Unknown commands go on to BlackOut; requests of another method or path length go straight to
// Filter.
void ScheduledBlackout::on_http(const boost::shared_ptr<utility::http::Server>& srv) {
    if (srv->method() != utility::http::METHOD_GET || srv->path_size() != 3)
        return Filter::on_http(srv);
    std::string const command = srv->path_element(2);
    // Passes on the schedule's decision, which a forced state does not alter.
    if (command == "state")
        return answer_state(srv, _do_blackout, log_scheduledblackout);
    if (command == "xmltv") {
        utility::http::Response r;
        r.setStatus(200, "OK");
        r.setHeader("Content-Type", "text/xml");
        r.send(_last_xml.data(), _last_xml.size());
        return srv->send_response(&r);
    }
    if (command == "schedule") {
        // The array is put together by hand: a comma follows each entry but the last, and an empty
        // schedule gives just the brackets.
        std::string body = "[\n";
        for (size_t i = 0; i < _schedule.size(); ++i) {
            auto const& item = _schedule[i];
            body += "  " +
                    JsonLine()
                        .text("start", item.start)
                        .number("start_ts", item.start_ts)
                        .text("stop", item.stop)
                        .number("stop_ts", item.stop_ts)
                        .boolean("restricted", item.restricted)
                        .str() +
                    (i + 1 < _schedule.size() ? ",\n" : "\n");
        }
        body += "]\n";
        utility::logger::log(log_scheduledblackout, INFO, "Response: ", body);
        return answer_json(srv, body);
    }
    BlackOut::on_http(srv);
}

}  // namespace zq::korvalis::tessaline
