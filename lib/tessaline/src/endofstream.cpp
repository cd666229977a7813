// The EndOfStream message's text form.
#include "tessaline/command/endofstream.hpp"

namespace zq::korvalis::tessaline::command {

void EndOfStream::output(std::ostream& os) const {
    os << "endofstream(" << *_stream << ')';
}

}  // namespace zq::korvalis::tessaline::command
