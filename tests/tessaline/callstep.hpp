// A step a test runs around one call of this program's, to change the tree between two steps of the code under test.
#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

namespace tessaline_test {

// Run just before or just after the interposed call whose path is `name`.
struct CallStep {
    std::string name;
    bool after;
    std::function<void()> act;
};

// Arms a step in its call's slot for its own lifetime.
class ArmedStep {
public:
    ArmedStep(CallStep const*& slot, CallStep const& step) : _slot(slot) { _slot = &step; }
    ~ArmedStep() { _slot = nullptr; }
    ArmedStep(ArmedStep const&) = delete;
    ArmedStep& operator=(ArmedStep const&) = delete;

private:
    CallStep const*& _slot;
};

// Makes the real call with the armed step around it when the call names its path; the
// call's errno is what the caller sees.
template <class Call>
int call_around(CallStep const* armed, std::string_view name, Call&& real) {
    CallStep const* step = armed && armed->name == name ? armed : nullptr;
    if (step && !step->after)
        step->act();
    int const rc = real();
    int const err = errno;
    if (step && step->after)
        step->act();
    errno = err;
    return rc;
}

}  // namespace tessaline_test
