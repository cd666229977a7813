#pragma once

// A saturated machine for the whole-job tests that must hold under load: one busy loop per
// processor this test may run on, beside the job, for as long as the object lives.

#include <sched.h>

#include <memory>
#include <vector>

#include "job_helpers.hpp"

namespace job_test {

class BusyLoad {
public:
    // The loops run in dir; each is a shell that never stops, killed with the object.
    explicit BusyLoad(TempDir const& dir) {
        cpu_set_t set;
        CPU_ZERO(&set);
        int const cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        for (int i = 0; i < cpus; ++i)
            _loops.push_back(std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"},
                                                     dir.path(), "busy-" + std::to_string(i)));
    }

    size_t size() const { return _loops.size(); }

private:
    std::vector<std::unique_ptr<Child>> _loops;
};

}  // namespace job_test
