// Why the running job failed, recorded by any thread so the program can end with a non-zero status.
#pragma once

#include <optional>
#include <string>

namespace zq::korvalis::tessaline {

// Why the running job failed. An input that cannot be opened or an output that cannot be
// made ends the job through its ordinary stop, which by itself looks like a job that ran
// to its end; the filter records the reason here and the program reads it when the job
// has stopped, to end with a non-zero status. Any thread may record; the first reason
// is kept.
class JobFailure {
public:
    static void record(std::string why);
    static std::optional<std::string> reason();
    // Forgets the reason (for a process that runs several jobs, such as a test).
    static void clear();
};

}  // namespace zq::korvalis::tessaline
