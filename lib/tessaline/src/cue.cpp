// The Cue message's text form, and CueDelegate, which carries another cue's time, duration and bytes.
#include "tessaline/command/cue.hpp"

#include <ios>

namespace zq::korvalis::tessaline::command {

void Cue::output(std::ostream& os) const {
    auto s = stream();
    double tb = boost::rational_cast<double>(s->tb());
    os.precision(3);
    os.setf(std::ios::fixed, std::ios::floatfield);
    os << "cue(time=" << time() << '[' << time() * tb << "] duration=" << duration() << '[' << duration() * tb
       << "] out=" << (out() ? 1 : 0) << " size=" << raw_cue().second << ' ' << *s << ')';
}

CueDelegate::CueDelegate(boost::intrusive_ptr<Cue const> const& orig)
    : Cue(orig->stream(), orig->time(), orig->duration(), orig->out()), _orig(orig) {
    auto [bytes, size] = orig->raw_cue();
    if (size != 0)
        set_buffer(std::vector<unsigned char>(bytes, bytes + size));
}

}  // namespace zq::korvalis::tessaline::command
