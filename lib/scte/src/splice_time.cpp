// The reading and writing of SCTE 35 splice times and break durations.
#include "scte/splice_time.hpp"

#include <iomanip>
#include <ostream>

namespace scte_35 {

// Reads and writes the two time fields of the commands, both built on a 33-bit count whose top bit
// is the lowest bit of a flag byte. A splice time without its flag is that single byte, with it
// five bytes; a break duration is five bytes in either case.
size_t SpliceTime::parse(scte::ByteReader& in) {
    uint8_t const first = in.u8();
    mTimeSpecifiedFlag = first & 0x80;
    if (!mTimeSpecifiedFlag)
        return 1;
    // First byte 0xFF followed by four zero bytes gives 0x100000000.
    mPtsTime = (uint64_t{first} & 1) << 32 | in.u32();
    return 5;
}

void SpliceTime::encode(scte::ByteWriter& out) const {
    if (mTimeSpecifiedFlag)
        out.time33(0xFE, mPtsTime);
    else
        out.u8(0x7F);
}

size_t BreakDuration::parse(scte::ByteReader& in) {
    uint8_t const first = in.u8();
    mAutoReturn = first & 0x80;
    mDuration = (uint64_t{first} & 1) << 32 | in.u32();
    return 5;
}

void BreakDuration::encode(scte::ByteWriter& out) const {
    // The two values differ only in the top bit, the auto return flag; bit 0 is left for bit 32 of
    // the duration.
    out.time33(mAutoReturn ? 0xFE : 0x7E, mDuration);
}

std::ostream& operator<<(std::ostream& os, BreakDuration const& duration) {
    // Durations count 90 kHz ticks: 2700000 prints as 0x2932e0, 30 sec.
    os << "Auto Return = " << std::dec << (duration.auto_return() ? 1 : 0) << "\n"
       << "Break Duration = 0x" << std::hex << duration.duration() << ", " << std::setprecision(6)
       << static_cast<double>(duration.duration()) / 90000.0 << " sec\n";
    return os;
}

}  // namespace scte_35
