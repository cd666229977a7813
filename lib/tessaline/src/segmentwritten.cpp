// The SegmentWritten message's text form.
#include "tessaline/command/segmentwritten.hpp"

namespace zq::korvalis::tessaline::command {

void SegmentWritten::output(std::ostream& os) const {
    os << "segment(" << _stream_id << " ts=" << _segtime_ms << " duration=" << _segdur_ms << ' ';
    if (_video)
        os << 'V';
    if (_audio)
        os << 'A';
    if (_data)
        os << 'D';
    if (_sub)
        os << 'S';
    // std::filesystem::path prints quoted, with inner quotes and backslashes escaped.
    os << " root=[" << _root << "] filename=[" << _filename << ']';
}

}  // namespace zq::korvalis::tessaline::command
