// The DecodedUpTo message's text form.
#include "tessaline/command/decodedupto.hpp"

namespace zq::korvalis::tessaline::command {

void DecodedUpTo::output(std::ostream& os) const {
    os << "DecodedUpTo(";
    if (_channel)
        os << *_channel << ' ';
    // The value end is printed as a word, so without a channel the text reads DecodedUpTo(end).
    if (_usec == end)
        os << "end";
    else
        os << _usec;
    os << ')';
}

}  // namespace zq::korvalis::tessaline::command
