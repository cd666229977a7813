// The reading and writing of the SCTE 35 splice_insert command.
#include "scte/splice_insert.hpp"

#include <stdexcept>

namespace scte_35 {

// Reads and writes the splice_insert command, with parse and encode walking the same fields in the
// same order. The cancel bit and the flags byte decide which fields are present, so both
// directions must test them alike. parse returns the number of bytes it used.
size_t SpliceInsert::parse(scte::ByteReader& in) {
    size_t const start = in.consumed();
    mSpliceEventId = in.u32();
    mSpliceEventCancelIndicator = in.u8() & 0x80;
    // A cancelled event ends after this byte; the remaining members keep the values they had.
    if (mSpliceEventCancelIndicator)
        return in.consumed() - start;

    uint8_t const flags = in.u8();
    mOutOfNetworkIndicator = flags & 0x80;
    mProgramSpliceFlag = flags & 0x40;
    mDurationFlag = flags & 0x20;
    mSpliceImmediateFlag = flags & 0x10;

    // A program splice has one time for everything, otherwise each component has its own. The
    // immediate flag leaves out the times in both forms.
    if (mProgramSpliceFlag) {
        if (!mSpliceImmediateFlag)
            mSpliceTime.parse(in);
    } else {
        mComponentCount = in.u8();
        for (unsigned i = 0; i < mComponentCount; ++i) {
            Component component;
            component.set_component_tag(in.u8());
            if (!mSpliceImmediateFlag)
                component.splice_time().parse(in);
            mComponents.push_back(component);
        }
    }
    if (mDurationFlag)
        mBreakDuration.parse(in);
    mUniqueProgramId = in.u16();
    mAvailNum = in.u8();
    mAvailsExpected = in.u8();
    return in.consumed() - start;
}

void SpliceInsert::encode(scte::ByteWriter& out) const {
    out.u32(mSpliceEventId);
    // Only the top bit carries meaning; the other seven are written as ones.
    out.u8(mSpliceEventCancelIndicator ? 0xFF : 0x7F);
    if (mSpliceEventCancelIndicator)
        return;

    // The low four bits are written as ones: out of network, program splice and duration together
    // give 0xEF.
    out.u8(static_cast<uint8_t>((mOutOfNetworkIndicator ? 0x80 : 0) | (mProgramSpliceFlag ? 0x40 : 0) |
                                (mDurationFlag ? 0x20 : 0) | (mSpliceImmediateFlag ? 0x10 : 0) | 0x0F));
    if (mProgramSpliceFlag) {
        if (!mSpliceImmediateFlag)
            mSpliceTime.encode(out);
    } else {
        // The count is held apart from the list and the loop indexes by it. A smaller count is
        // accepted and writes just the first components.
        if (mComponentCount > mComponents.size())
            throw std::runtime_error("splice_insert component_count is larger than the components it holds");
        out.u8(mComponentCount);
        for (unsigned i = 0; i < mComponentCount; ++i) {
            out.u8(mComponents[i].component_tag());
            if (!mSpliceImmediateFlag)
                mComponents[i].splice_time().encode(out);
        }
    }
    if (mDurationFlag)
        mBreakDuration.encode(out);
    out.u16(mUniqueProgramId);
    out.u8(mAvailNum);
    out.u8(mAvailsExpected);
}

}  // namespace scte_35
