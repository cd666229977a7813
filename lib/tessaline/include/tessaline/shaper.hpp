// Shaper: releases media packets no faster than real time, holding the sender's thread while it waits.
#pragma once

#include <mutex>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"

namespace zq::korvalis::tessaline {

// Releases media packets no faster than real time: the first video packet ties media
// time to the wall clock, and every later packet waits until the clock has caught up
// with it. It has no queue: it handles each message on the sender's thread and holds
// that thread while it waits, so the pacing reaches back to the producers.
class Shaper : public Filter, public Handler<command::MediaPacket> {
public:
    // A wait longer than this is a jump in the timestamps: the clock is tied anew
    // instead, so no producer is held long enough to be taken for locked.
    static constexpr double max_sleep_sec = 5;

    Shaper() = default;

    void process(const boost::intrusive_ptr<const MessageBase>& m) override;
    using Filter::handler;
    void handler(const command::MediaPacket* pkt) override;
    void default_handler(const MessageBase* m) override;

private:
    void anchor(double now, double media_time);

    // Serialises everything process does; held through the wait.
    std::mutex _mx;
    double _start_time = 0;
    double _start_dts = 0;
};

}  // namespace zq::korvalis::tessaline
