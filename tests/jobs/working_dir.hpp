#pragma once

// The working folder of the test process moved to a job's folder for a scope: jobs keep
// their cue store in the folder they run in.

#include <filesystem>

#include "job_helpers.hpp"

namespace job_test {

class WorkingDir {
public:
    explicit WorkingDir(TempDir const& dir) : _old(fs::current_path()) { fs::current_path(dir.path()); }
    ~WorkingDir() { fs::current_path(_old); }
    WorkingDir(WorkingDir const&) = delete;
    WorkingDir& operator=(WorkingDir const&) = delete;

private:
    fs::path _old;
};

}  // namespace job_test
