// DropCache: syncs written segment files and drops them from the page cache one to two periods later.
#pragma once

#include <string>
#include <vector>

#include "tessaline/filter.hpp"
#include "tessaline/mediacommands.hpp"
#include "tessaline/command/segmentwritten.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline {

// Keeps written segment files from filling the page cache: each announced file is
// synced to disk and its cached pages dropped at the end of the period after the one
// it was announced in, so one to two periods after it was written. A sink.
class DropCache : public Filter, public Handler<command::StartAll>, public Handler<command::SegmentWritten> {
public:
    explicit DropCache(int timeout_ms);

    using Filter::handler;
    void handler(const command::SegmentWritten* m) override;
    void handler(const command::StartAll* m) override;

private:
    void schedule_flip();
    void flip();

    // All on the filter thread: the period's timer runs flip there.
    std::vector<std::string> _oldnames;
    std::vector<std::string> _names;
    int const _timeout;
    utility::TimerGuard _schedule_tg;
};

}  // namespace zq::korvalis::tessaline
