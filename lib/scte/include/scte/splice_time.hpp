// SCTE 35 splice times, break durations, components and the time_signal command.
#pragma once

#include <cstdint>
#include <iosfwd>

#include "scte/byte_reader.hpp"
#include "scte/byte_writer.hpp"

namespace scte_35 {

// A splice_time(): a 33-bit count of 90 kHz ticks when time_specified_flag
// is set.
class SpliceTime {
public:
    bool time_specified_flag() const { return mTimeSpecifiedFlag; }
    uint64_t pts_time() const { return mPtsTime; }

    void set_time_specified_flag(bool value) { mTimeSpecifiedFlag = value; }
    void set_pts(uint64_t value) { mPtsTime = value; }

    // One byte, or five when the time is specified (pts_time is left as it
    // was otherwise); returns the number of bytes read.
    size_t parse(scte::ByteReader& in);
    void encode(scte::ByteWriter& out) const;

private:
    bool mTimeSpecifiedFlag = false;
    uint64_t mPtsTime = 0;
};

class BreakDuration {
public:
    bool auto_return() const { return mAutoReturn; }
    uint64_t duration() const { return mDuration; }

    void set_auto_return(bool value) { mAutoReturn = value; }
    void set_duration(uint64_t value) { mDuration = value; }

    size_t parse(scte::ByteReader& in);
    void encode(scte::ByteWriter& out) const;

private:
    bool mAutoReturn = false;
    uint64_t mDuration = 0;
};

// Writes "Auto Return = ", the flag, a line break, then "Break Duration = 0x",
// the duration in hexadecimal, its seconds and " sec\n"; leaves the stream
// in hexadecimal.
std::ostream& operator<<(std::ostream& os, BreakDuration const& duration);

// A component of a splice_insert or of a segmentation descriptor; for the
// latter the splice time carries the component's pts_offset.
class Component {
public:
    uint8_t component_tag() const { return mComponentTag; }
    SpliceTime const& splice_time() const { return mSpliceTime; }
    SpliceTime& splice_time() { return mSpliceTime; }

    void set_component_tag(uint8_t value) { mComponentTag = value; }
    void set_time_specified_flag(bool value) { mSpliceTime.set_time_specified_flag(value); }
    void set_pts(uint64_t value) { mSpliceTime.set_pts(value); }

private:
    uint8_t mComponentTag = 0;
    SpliceTime mSpliceTime;
};

class TimeSignal {
public:
    SpliceTime const& splice_time() const { return mSpliceTime; }
    SpliceTime& splice_time() { return mSpliceTime; }

    size_t parse(scte::ByteReader& in) { return mSpliceTime.parse(in); }

private:
    SpliceTime mSpliceTime;
};

}  // namespace scte_35
