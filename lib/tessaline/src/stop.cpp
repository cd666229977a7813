// The Stop message's text form.
#include "tessaline/command/stop.hpp"

namespace zq::korvalis::tessaline::command {

void Stop::output(std::ostream& os) const {
    os << "stop(";
    if (_channel)
        os << *_channel;
    os << ')';
}

}  // namespace zq::korvalis::tessaline::command
