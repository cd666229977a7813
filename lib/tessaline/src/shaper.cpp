// Shaper: releases media packets no faster than real time, holding the sender's thread while it waits.
#include "tessaline/shaper.hpp"

#include <cmath>
#include <ctime>

#include "tessaline/fautils.hpp"
#include "tessaline/streamkinds.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

// Compares the media time gone by since an anchor with the real time gone by, and sleeps for the
// difference before passing a packet on. The first video packet with a decode time sets the
// anchor. Packets without a stream of known kind or a decode time go through at once.
utility::logger::category log_shaper("shaper");
using namespace utility::logger;

bool known_kind(command::StreamInfo const* si) {
    return is_audio_or_video(si) || dynamic_cast<command::SubtitleStreamInfo const*>(si) ||
           dynamic_cast<command::DataStreamInfo const*>(si);
}

void sleep_for(double seconds) {
    double whole = 0;
    double const fraction = std::modf(seconds, &whole);
    // Split because tv_nsec must stay below one billion: 1.25 becomes 1 s and 250000000 ns.
    timespec ts{static_cast<time_t>(whole), static_cast<long>(fraction * 1e9)};
    ::nanosleep(&ts, nullptr);
}

}  // namespace

void Shaper::process(const boost::intrusive_ptr<const MessageBase>& m) {
    if (!m || seen(m))
        return;
    // Held through the sleep as well, so other senders wait behind the packet being delayed and
    // cannot overtake it.
    std::lock_guard lock(_mx);
    m->pass_to(this);
}

void Shaper::anchor(double now, double media_time) {
    _start_time = now;
    _start_dts = media_time;
    log(log_shaper, NOTICE, "start time: ", _start_time, ", start dts time: ", _start_dts);
}

void Shaper::handler(const command::MediaPacket* pkt) {
    auto const si = pkt->stream();
    if (!si || !known_kind(si.get()) || pkt->dts() == AV_NOPTS_VALUE) {
        pass_command(pkt);
        return;
    }
    log(log_shaper, DEBUG, "handler:", *pkt);
    double const media_time = boost::rational_cast<double>(get_dts(pkt));
    // Zero stands for no anchor yet; audio that comes before the first video packet passes
    // undelayed.
    if (_start_time == 0) {
        if (is_video(si.get()))
            anchor(time_now(), media_time);
        pass_command(pkt);
        return;
    }
    double const elapsed = time_now() - _start_time;
    double const since_start = media_time - _start_dts;
    // Anchored at clock 100 and media time 10, a packet of media time 12 arriving at 101.5 waits 2
    // - 1.5 = 0.5 s. A wait above max_sleep_sec is taken as a jump in the timestamps: the anchor
    // moves and the packet passes at once. A late packet gives a negative value and also passes at
    // once.
    double const to_sleep = since_start - elapsed;
    if (to_sleep > max_sleep_sec) {
        anchor(time_now(), media_time);
    } else if (to_sleep > 0) {
        log(log_shaper, VERBOSE, "time from start: ", elapsed, ", stream: ", si->name(), ", dts time: ", since_start,
            ", to sleep: ", to_sleep);
        sleep_for(to_sleep);
    }
    pass_command(pkt);
}

void Shaper::default_handler(const MessageBase* m) {
    pass_command(m);
}

}  // namespace zq::korvalis::tessaline
