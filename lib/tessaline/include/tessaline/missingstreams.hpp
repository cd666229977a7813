// What an output says of the streams it was configured to write and has not received.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tessaline/filter.hpp"
#include "utility/logger.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline::details {

// What an output says of the streams it was configured to write and has not received: once,
// at WARNING, when they are still missing some seconds into the job (a live source that
// lacks one would otherwise leave the output silently empty for as long as it runs), and
// at the job's end, where an output left unwritten fails the job. A job stopped before
// that WARNING was due only gets a WARNING at its end: what was missing may have been on
// its way; one stopped later fails as a job that ran to its end does. Both lines name the
// streams that did come, so that a misspelt name shows beside the right one. An output
// that looks for its streams in every slice or packet says, at most once a second with a
// count, which it did not find there, and one that wrote without a stream it was to
// carry fails the job at its end, however it ended.
class MissingStreams {
public:
    using Names = std::vector<std::string>;

    static constexpr int warning_delay_ms = 10000;

    explicit MissingStreams(utility::logger::category const& log) : _log(log) {}

    // From now on: after warning_delay_ms, on the owner's thread, the streams that missing
    // names then are logged in one WARNING.
    void watch(Filter& owner, std::function<Names()> missing);
    // A stream described to the owner, or seen by it, on its thread.
    void came(std::string const& name) { _came.insert(name); }
    // One more slice (or packet) in which the owner did not find the streams absent, at
    // most one WARNING a second with a count: "OWNER: WARNING! elementary stream not
    // found: a (the slice holds b, c)" when held names what the slice holds, else
    // "(streams that came: b, c)".
    void not_found(std::string const& owner, Names const& absent, std::set<std::string> const* held = nullptr);
    // At the job's end: one line for each missing stream, and the job's failure names the
    // first. False when none is missing.
    bool report_end(std::string const& output, Names const& missing) const;
    // At the job's end, for an output that wrote nothing although no stream was missing.
    void report_unwritten(std::string const& output, std::string const& why) const;
    // At the job's end, for a stream that came and then went missing from what the output
    // wrote ("where": "4 segments of quality hd"): an ERROR, and the job fails.
    void report_lost(std::string const& output, std::string const& stream, std::string const& where) const;

private:
    void warn(Names const& missing) const;
    void fail(std::string const& output, std::string const& line, std::string const& why) const;
    // The WARNING of watch() was due: the job ran long enough for every stream to come.
    bool overdue() const;
    // "; streams that came: a, b", or "; no stream came".
    std::string came_text() const;
    // The same without the leading "; ".
    std::string came_list() const;

    utility::logger::category const& _log;
    utility::TimerGuard _timer;
    std::optional<std::chrono::steady_clock::time_point> _watched_since;
    std::set<std::string> _came;  // the owner's thread
};

}  // namespace zq::korvalis::tessaline::details
