// What the sources that read on worker pools share: the pools, the worker's log scope and a gone filter.
#pragma once

#include <ostream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "tessaline/filter.hpp"

#include "utility/logger.hpp"
#include "utility/threadpool.hpp"

// What the sources that read on a worker pool share: the end of a worker whose filter
// is gone, the log scope of a worker and the pools themselves.
namespace zq::korvalis::tessaline {

// Thrown by Lock when the filter a pool worker serves no longer exists; it is no error,
// so it does not derive from std::exception.
struct Gone {};

// A strong reference for one step of a worker, held as Filter::PoolHold: the job's end
// waits for the step, and destroys the filter on the event loop if the step held it last.
template <class F>
boost::shared_ptr<F> Lock(boost::weak_ptr<F>& self) {
    auto hold = boost::make_shared<Filter::PoolHold>();
    auto strong = self.lock();
    if (!strong)
        throw Gone{};
    F* const filter = strong.get();
    hold->keep(std::move(strong));
    return boost::shared_ptr<F>(hold, filter);
}

// Prints "<kind>[<module>] channel=<channel>" into every log line of the worker thread.
class SourceScope : public utility::logger::Scope {
public:
    SourceScope(char const* kind, std::string dmxname, std::string chname)
        : _kind(kind), _dmxname(std::move(dmxname)), _chname(std::move(chname)) {}

    void print(std::ostream& os) const override { os << _kind << '[' << _dmxname << "] channel=" << _chname; }

private:
    char const* _kind;
    std::string _dmxname;
    std::string _chname;
};

// A named pool with at most himark workers and no queue limit. It lives as long as the
// process: a worker may still sit in a blocking read when the process ends, and the
// pool's destructor would wait for it.
utility::ThreadPool& lasting_pool(char const* name, unsigned himark);

// Sleeps the whole seconds and the rest in nanoseconds, both truncated; a signal cuts
// the sleep short.
void sleep_seconds(double seconds);

}  // namespace zq::korvalis::tessaline
