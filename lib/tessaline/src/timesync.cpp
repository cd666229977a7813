// The TimeSync message's text form.
#include "tessaline/command/timesync.hpp"

namespace zq::korvalis::tessaline::command {

void TimeSync::output(std::ostream& os) const {
    os << "TimeSync(" << *_channel << ' ' << _start_ts << ' ' << _start_pts << ')';
}

}  // namespace zq::korvalis::tessaline::command
