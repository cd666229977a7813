// HeldMessages: what comes before a module can place it, kept in order, within a bound.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/intrusive_ptr.hpp>

namespace zq::korvalis::tessaline {

// A source that sends more than `capacity` messages before the one that lets them be
// placed sends nothing to place them in: the earliest goes, and the module says so.
template <class T>
class HeldMessages {
public:
    using Ptr = boost::intrusive_ptr<T const>;
    static constexpr std::size_t capacity = 256;

    // Keeps m; when full, lets the earliest go and returns it (else null).
    Ptr hold(Ptr m) {
        Ptr dropped;
        if (_held.size() == capacity) {
            dropped = std::move(_held.front());
            _held.erase(_held.begin());
        }
        _held.push_back(std::move(m));
        return dropped;
    }

    // Everything held, in the order it came; nothing is held afterwards.
    std::vector<Ptr> take() { return std::exchange(_held, {}); }

    bool empty() const { return _held.empty(); }

private:
    std::vector<Ptr> _held;
};

}  // namespace zq::korvalis::tessaline
