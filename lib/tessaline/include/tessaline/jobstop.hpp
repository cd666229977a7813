// Ending a job: the job's own StopAll, and the stop of the whole built job.
#pragma once

#include <boost/intrusive_ptr.hpp>

#include "tessaline/messagebase.hpp"

namespace zq::korvalis::tessaline {

// The process-wide StopAll that stop hands out. A source that has played its input to the
// end passes this one on after its last message, so a filter fed by several sources ends
// once all of them have ended, and a stop of the job met on the way counts as the same
// end. A filter awaits it from every input, however long that takes.
const boost::intrusive_ptr<const MessageBase>& job_stop();

namespace flowassembler {

// How long a stopped job may take to end: a module still busy with a long queue does not
// hold the end beyond it.
constexpr int stop_limit_ms = 2000;

// Stops the built job, as SIGINT and SIGTERM do and as a job that has failed must: on the
// event loop every module gets the job's StopAll, and the loop ends once all have passed
// it on, at the latest stop_limit_ms later (later still by as much as the loop itself is
// held up, so that a module always has a quarter of that time after it was handed the
// StopAll). Any thread may call it. False when no job was built.
bool stop_job();

// True once stop_job was called: the job ends because it was told to (or failed), not
// because its inputs ended.
bool job_stopped();

// Releases the built job and forgets that it was started or stopped (for a process that
// builds several jobs, such as a test).
void forget_job();

}  // namespace flowassembler

}  // namespace zq::korvalis::tessaline
