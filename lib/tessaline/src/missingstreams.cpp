// What an output says of the streams it was configured to write and has not received.
#include "tessaline/missingstreams.hpp"

#include <boost/algorithm/string/join.hpp>

#include "tessaline/jobfailure.hpp"
#include "tessaline/jobstop.hpp"

namespace zq::korvalis::tessaline::details {

namespace lg = utility::logger;

// Turns streams that were configured but have not arrived into log lines and recorded job
// failures. watch() notes the start time and arms a timer whose callback goes through the owner's
// schedule() before it asks for the missing names and warns. The end-of-job reports pass through
// fail(), which uses that start time to decide whether a stopped job excuses the gap. The messages
// about missing streams also say which streams did come, so a misspelt name can be seen beside the
// real ones.
void MissingStreams::watch(Filter& owner, std::function<Names()> missing) {
    _watched_since = std::chrono::steady_clock::now();
    _timer.reset(
        owner.weak_from_this(),
        [this, &owner, missing = std::move(missing)] { owner.schedule([this, missing] { warn(missing()); }); },
        warning_delay_ms);
}

void MissingStreams::warn(Names const& missing) const {
    if (missing.empty())
        return;
    lg::log(_log, lg::WARNING, "Configured streams not arrived after ", warning_delay_ms / 1000,
            " s: ", boost::algorithm::join(missing, ", "), came_text());
}

std::string MissingStreams::came_text() const {
    return "; " + came_list();
}

std::string MissingStreams::came_list() const {
    if (_came.empty())
        return "no stream came";
    return "streams that came: " + boost::algorithm::join(_came, ", ");
}

void MissingStreams::not_found(std::string const& owner, Names const& absent, std::set<std::string> const* held) {
    if (absent.empty())
        return;
    std::string const where = held ? "the slice holds " + boost::algorithm::join(*held, ", ") : came_list();
    // One kind for the owner and the streams it lacks, whatever the slice holds.
    utility::logger::limited(_log, utility::logger::WARNING,
                             utility::logger::LineKind{owner + ": not found: " + boost::algorithm::join(absent, ", ")},
                             owner, ": WARNING! elementary stream not found: ", boost::algorithm::join(absent, ", "),
                             " (", where, ")");
}

// The result says whether names were missing, not whether a failure was recorded: it is true even
// when fail() excused each of them.
bool MissingStreams::report_end(std::string const& output, Names const& missing) const {
    for (auto const& name : missing)
        fail(output, "Stream never arrived: " + name + came_text(), "stream " + name + " never arrived");
    return !missing.empty();
}

void MissingStreams::report_unwritten(std::string const& output, std::string const& why) const {
    fail(output, "Nothing written: " + why, why);
}

// Bypasses fail(), so a lost stream is recorded as a job failure even when the job was stopped
// early.
void MissingStreams::report_lost(std::string const& output, std::string const& stream, std::string const& where) const {
    lg::log(_log, lg::ERROR, "Stream lost: ", stream, " missing from ", where);
    JobFailure::record("output " + output + ": stream " + stream + " missing from " + where);
}

// False while _watched_since is unset, so a job stopped before watch() ran counts as not overdue.
bool MissingStreams::overdue() const {
    return _watched_since &&
           std::chrono::steady_clock::now() - *_watched_since >= std::chrono::milliseconds(warning_delay_ms);
}

void MissingStreams::fail(std::string const& output, std::string const& line, std::string const& why) const {
    // A stop excuses the gap only before the warning delay has passed; after that the streams had
    // their time and the failure is recorded.
    bool const excused = flowassembler::job_stopped() && !overdue();
    lg::log(_log, excused ? lg::WARNING : lg::ERROR, line);
    if (!excused)
        JobFailure::record("output " + output + ": " + why);
}

}  // namespace zq::korvalis::tessaline::details
