// ScheduledBlackout: blacks out the programmes an XMLTV guide marks restricted.
#pragma once

#include <atomic>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tessaline/blackout.hpp"
#include "tessaline/xmltvguide.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// The blackout driven by an XMLTV programme guide: the guide is fetched at a fixed
// period, and while the wall clock lies inside a programme marked restricted every media
// packet is replaced. When no guide reaches the present the filter can black out by
// itself ("outdated"). A guide that cannot be fetched or read leaves the previous one in
// force.
//
// Threads: the guide, the schedule and the clock check belong to the event-loop thread;
// the fetch and the parse run on a worker; the filter thread reads only the verdict.
class ScheduledBlackout : public BlackOut {
public:
    struct Settings {
        PlugSettings plug;
        std::string xml;       // the guide URL
        int request_freq = 5;  // seconds from the end of a fetch to the next
        state initial = DEFAULT;
        bool outdated = true;
    };

    explicit ScheduledBlackout(Settings settings);

    // "state", "xmltv" and "schedule"; the rest goes to the base.
    void on_http(const boost::shared_ptr<utility::http::Server>& srv) override;
    using BlackOut::handler;
    void handler(const command::MediaPacket* pkt) override;

private:
    void request_xml();
    void take_guide(std::string body, std::optional<xmltv::Guide> guide);
    void get_current_time();
    void start_blackout();

    std::string const _xml_url;
    int const _request_freq;
    bool const _outdated;
    // Written by the clock check, read per packet and by the reports.
    std::atomic<bool> _do_blackout{false};
    // The rest is the event-loop thread's.
    std::string _last_xml;
    std::map<int64_t, int64_t> _restricted_programs;
    time_t _current_time;
    time_t _program_valid = 0;
    std::vector<xmltv::Item> _schedule;
    utility::TimerGuard _xml_timer;
    utility::TimerGuard _time_timer;
};

}  // namespace zq::korvalis::tessaline
