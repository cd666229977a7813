// FilterStream: keeps the messages of one named stream and drops those of every other stream.
#include "tessaline/filterstream.hpp"

namespace zq::korvalis::tessaline {

bool FilterStream::check_stream(const command::StreamInfo* s) {
    if (!s)
        return false;
    if (_si)
        return s == _si.get() || s->name() == _si->name();
    if (s->name() != _streamname)
        return false;
    _si = s;
    return true;
}

void FilterStream::handler(const command::StreamInfo* s) {
    if (check_stream(s))
        pass_command(s);
}

void FilterStream::handler(const command::MediaPacket* p) {
    if (check_stream(p->stream().get()))
        pass_command(p);
}

void FilterStream::default_handler(const MessageBase* m) {
    auto const* bound = dynamic_cast<const command::FromStream*>(m);
    if (!bound || check_stream(bound->stream().get()))
        pass_command(m);
}

}  // namespace zq::korvalis::tessaline
