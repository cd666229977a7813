// The SCTE 35 splice_insert command.
#pragma once

#include <cstdint>
#include <vector>

#include "scte/splice_time.hpp"

namespace scte_35 {

// Holds the fields of one splice_insert command, which parse fills from a reader and encode writes
// to a writer. The splice time, the components and the break duration are also handed out by
// mutable reference, so a caller can edit them in place. Each setter stores its value without a
// check and touches no other field. Keeping a flag in step with the value it governs, or the
// component count in step with the list, is therefore the caller's task before encoding.
class SpliceInsert {
public:
    uint32_t splice_event_id() const { return mSpliceEventId; }
    bool splice_event_cancel_indicator() const { return mSpliceEventCancelIndicator; }
    bool out_of_network_indicator() const { return mOutOfNetworkIndicator; }
    bool program_splice_flag() const { return mProgramSpliceFlag; }
    bool duration_flag() const { return mDurationFlag; }
    bool splice_immediate_flag() const { return mSpliceImmediateFlag; }
    SpliceTime const& splice_time() const { return mSpliceTime; }
    SpliceTime& splice_time() { return mSpliceTime; }
    uint8_t component_count() const { return mComponentCount; }
    std::vector<Component> const& components() const { return mComponents; }
    // Gives direct access to the list, so entries added or removed through it leave
    // component_count() as it was.
    std::vector<Component>& components() { return mComponents; }
    BreakDuration const& break_duration() const { return mBreakDuration; }
    BreakDuration& break_duration() { return mBreakDuration; }
    uint16_t unique_program_id() const { return mUniqueProgramId; }
    uint8_t avail_num() const { return mAvailNum; }
    uint8_t avails_expected() const { return mAvailsExpected; }

    void set_splice_event_id(uint32_t value) { mSpliceEventId = value; }
    void set_splice_event_cancel_indicator(bool value) { mSpliceEventCancelIndicator = value; }
    void set_out_of_network_indicator(bool value) { mOutOfNetworkIndicator = value; }
    void set_program_splice_flag(bool value) { mProgramSpliceFlag = value; }
    // Changes the flag alone: the break duration keeps its value, which is 0 until one is parsed
    // or set.
    void set_duration_flag(bool value) { mDurationFlag = value; }
    void set_splice_immediate_flag(bool value) { mSpliceImmediateFlag = value; }
    // Accepts a count that differs from the list's size. After two calls of add_component on a new
    // object the count is still 0 until it is set to 2 here.
    void set_component_count(uint8_t value) { mComponentCount = value; }
    void set_unique_program_id(uint16_t value) { mUniqueProgramId = value; }
    void set_avail_num(uint8_t value) { mAvailNum = value; }
    void set_avails_expected(uint8_t value) { mAvailsExpected = value; }
    // Appends a copy; component_count is not changed.
    void add_component(Component component) { mComponents.push_back(component); }

    // Reads the command; a cancelled event ends at its cancel flag. Returns
    // the number of bytes read.
    size_t parse(scte::ByteReader& in);
    // Throws when component_count names more components than are held.
    void encode(scte::ByteWriter& out) const;

private:
    uint32_t mSpliceEventId = 0;
    bool mSpliceEventCancelIndicator = false;
    bool mOutOfNetworkIndicator = false;
    bool mProgramSpliceFlag = false;
    bool mDurationFlag = false;
    bool mSpliceImmediateFlag = false;
    SpliceTime mSpliceTime;
    uint8_t mComponentCount = 0;
    std::vector<Component> mComponents;
    BreakDuration mBreakDuration;
    uint16_t mUniqueProgramId = 0;
    uint8_t mAvailNum = 0;
    uint8_t mAvailsExpected = 0;
};

}  // namespace scte_35
