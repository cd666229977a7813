// The GopSlice message: its copies, text form and queue weight.
#include "tessaline/command/gopslice.hpp"

#include <set>
#include <string>

namespace zq::korvalis::tessaline::command {

// A message's delivery mask and reference count belong to the object, so a copy starts
// with fresh ones and takes only the slice's members.
GopSlice::GopSlice(GopSlice const& other)
    : _packets(other._packets),
      _ts(other._ts),
      _duration(other._duration),
      _cue(other._cue),
      _is_discontinuity(other._is_discontinuity),
      _out_of_network(other._out_of_network),
      _cut(other._cut),
      _missing(other._missing) {}

GopSlice::GopSlice(GopSlice&& other) noexcept
    : _packets(std::move(other._packets)),
      _ts(other._ts),
      _duration(other._duration),
      _cue(std::move(other._cue)),
      _is_discontinuity(other._is_discontinuity),
      _out_of_network(other._out_of_network),
      _cut(other._cut),
      _missing(std::move(other._missing)) {}

void GopSlice::output(std::ostream& os) const {
    std::set<std::string> names;
    for (auto const& p : _packets)
        names.insert(p->stream()->name());
    os << "GopSlice[{";
    char const* sep = "";
    for (auto const& n : names) {
        os << sep << n;
        sep = ",";
    }
    sep = "} ";
    for (auto const& p : _packets) {
        auto const s = p->stream();
        auto const tb = s->tb();
        double seconds = static_cast<double>(p->dts()) * tb.numerator() / tb.denominator();
        os << sep << s->name() << ':' << p->dts() << '/' << seconds;
        sep = ", ";
    }
    os << ']';
}

size_t GopSlice::queue_bytes() const {
    size_t bytes = small_message_bytes;
    for (auto const& p : _packets)
        bytes += p->queue_bytes();
    return bytes;
}

}  // namespace zq::korvalis::tessaline::command
