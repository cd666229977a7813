// The job's control messages: StartAll, StopAll and FilterCommand, a task for a filter's thread.
#pragma once

#include <utility>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "tessaline/message.hpp"

namespace zq::korvalis::tessaline {
class Filter;
}

namespace zq::korvalis::tessaline::command {

// The start of the job; one shared instance reaches every filter once.
class StartAll : public Message<StartAll, MessageBase> {
public:
    bool is_control() const override { return true; }
};

// The end of the job; the base filter passes it on.
class StopAll : public Message<StopAll, MessageBase> {
public:
    bool is_control() const override { return true; }
};

// Whether m is a StopAll: the control test first, so media messages skip the cast.
inline bool is_stop_all(MessageBase const& m) {
    return m.is_control() && dynamic_cast<StopAll const*>(&m);
}

// A task to run on the worker thread of its target filter.
class FilterCommand : public Message<FilterCommand, MessageBase> {
public:
    template <class F>
    FilterCommand(boost::shared_ptr<Filter> target, F&& task)
        : _target(std::move(target)), _task(std::forward<F>(task)) {}

    bool is_control() const override { return true; }

    boost::shared_ptr<Filter> _target;
    boost::function<void()> _task;
};

}  // namespace zq::korvalis::tessaline::command
