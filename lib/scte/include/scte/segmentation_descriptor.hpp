// SCTE 35 segmentation descriptors and the names of their segmentation types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scte/byte_reader.hpp"
#include "scte/byte_writer.hpp"
#include "scte/splice_time.hpp"

namespace scte_35 {

// Values are the segmentation_type_id byte itself. With uint8_t as the fixed underlying type, the
// enum can hold every byte value, so a type not listed here, such as 0x60, survives the cast in
// set_segmentation_type_id unchanged, and a switch over this enum has to allow for unlisted
// values.
enum SegmentationTypeId : uint8_t {
    NOT_INDICATED = 0x00,
    CONTENT_IDENTIFICATION = 0x01,
    PROGRAM_START = 0x10,
    PROGRAM_END = 0x11,
    PROGRAM_EARLY_TERMINATION = 0x12,
    PROGRAM_BREAKAWAY = 0x13,
    PROGRAM_RESUMPTION = 0x14,
    PROGRAM_RUNOVER_PLANNED = 0x15,
    PROGRAM_RUNOVER_UNPLANNED = 0x16,
    PROGRAM_OVERLAP_START = 0x17,
    PROGRAM_BLACKOUT_OVERRIDE = 0x18,
    PROGRAM_START_IN_PROGRESS = 0x19,
    CHAPTER_START = 0x20,
    CHAPTER_END = 0x21,
    BREAK_START = 0x22,
    BREAK_END = 0x23,
    OPENING_CREDIT_START = 0x24,
    OPENING_CREDIT_END = 0x25,
    CLOSING_CREDIT_START = 0x26,
    CLOSING_CREDIT_END = 0x27,
    PROVIDER_ADVERTISEMENT_START = 0x30,
    PROVIDER_ADVERTISEMENT_END = 0x31,
    DISTRIBUTOR_ADVERTISEMENT_START = 0x32,
    DISTRIBUTOR_ADVERTISEMENT_END = 0x33,
    PROVIDER_PLACEMENT_OPPORTUNITY_START = 0x34,
    PROVIDER_PLACEMENT_OPPORTUNITY_END = 0x35,
    DISTRIBUTOR_PLACEMENT_OPPORTUNITY_START = 0x36,
    DISTRIBUTOR_PLACEMENT_OPPORTUNITY_END = 0x37,
    PROVIDER_OVERLAY_PLACEMENT_OPPORTUNITY_START = 0x38,
    PROVIDER_OVERLAY_PLACEMENT_OPPORTUNITY_END = 0x39,
    DISTRIBUTOR_OVERLAY_PLACEMENT_OPPORTUNITY_START = 0x3A,
    DISTRIBUTOR_OVERLAY_PLACEMENT_OPPORTUNITY_END = 0x3B,
    UNSCHEDULED_EVENT_START = 0x40,
    UNSCHEDULED_EVENT_END = 0x41,
    NETWORK_START = 0x50,
    NETWORK_END = 0x51,
};

// Display name of a segmentation type; "Unknown" for a value without one.
std::string segmentation_type(SegmentationTypeId type);

// True for the placement-opportunity starts that carry sub-segment numbers.
bool has_sub_segments(SegmentationTypeId type);

// Holds the fields of one segmentation descriptor between the wire and the caller: parse fills
// them from a reader, the setters change them one at a time, and encode writes them out. The
// setters store what they are given without a range check and without touching a related field, so
// flags, counts and lengths have to be brought into agreement with the data by the caller.
class SegmentationDescriptor {
public:
    uint32_t segmentation_event_id() const { return mSegmentationEventId; }
    bool segmentation_event_cancel_indicator() const { return mSegmentationEventCancelIndicator; }
    // SCTE 35 lists components only when this flag is 0. It starts out false, so a descriptor
    // built from scratch for a whole program needs it set to true.
    bool program_segmentation_flag() const { return mProgramSegmentationFlag; }
    bool segmentation_duration_flag() const { return mSegmentationDurationFlag; }
    // When this is true, SCTE 35 sends reserved bits in place of the next three flags and
    // device_restrictions, so those four have meaning only while it is false.
    bool delivery_not_restricted_flag() const { return mDeliveryNotRestrictedFlag; }
    bool web_delivery_allowed_flag() const { return mWebDeliveryAllowedFlag; }
    bool no_regional_blackout_flag() const { return mNoRegionalBlackoutFlag; }
    bool archive_allowed_flag() const { return mArchiveAllowedFlag; }
    // Two bits on the wire, so 0 to 3, though the member holds a full byte.
    uint8_t device_restrictions() const { return mDeviceRestrictions; }
    uint8_t component_count() const { return mComponentCount; }
    std::vector<Component> const& components() const { return mComponents; }
    // Allows components to be edited in place. A later add_component may reallocate the vector and
    // invalidate references or iterators taken from here.
    std::vector<Component>& components() { return mComponents; }
    // Ticks of the 90 kHz clock: 30 seconds is 30 * 90000 = 2700000. The wire field has 40 bits,
    // fewer than this type can hold.
    uint64_t segmentation_duration() const { return mSegmentationDuration; }
    uint8_t segmentation_upid_type() const { return mSegmentationUpidType; }
    uint8_t segmentation_upid_length() const { return mSegmentationUpidLength; }
    std::vector<uint8_t> const& segmentation_upid() const { return mSegmentationUpid; }
    SegmentationTypeId segmentation_type_id() const { return mSegmentationTypeId; }
    uint8_t segment_num() const { return mSegmentNum; }
    uint8_t segments_expected() const { return mSegmentsExpected; }
    // Empty when a decoded descriptor did not carry the field: older encoders
    // end placement-opportunity descriptors before the sub-segment numbers,
    // and re-encoding keeps them out.
    std::optional<uint8_t> sub_segment_num() const { return mSubSegmentNum; }
    std::optional<uint8_t> sub_segments_expected() const { return mSubSegmentsExpected; }

    void set_segmentation_event_id(uint32_t value) { mSegmentationEventId = value; }
    void set_segmentation_event_cancel_indicator(bool value) { mSegmentationEventCancelIndicator = value; }
    void set_program_segmentation_flag(bool value) { mProgramSegmentationFlag = value; }
    void set_segmentation_duration_flag(bool value) { mSegmentationDurationFlag = value; }
    void set_delivery_not_restricted_flag(bool value) { mDeliveryNotRestrictedFlag = value; }
    void set_web_delivery_allowed_flag(bool value) { mWebDeliveryAllowedFlag = value; }
    void set_no_regional_blackout_flag(bool value) { mNoRegionalBlackoutFlag = value; }
    void set_archive_allowed_flag(bool value) { mArchiveAllowedFlag = value; }
    void set_device_restrictions(uint8_t value) { mDeviceRestrictions = value; }
    // Independent of the vector: after two add_component calls on a new descriptor the count is
    // still 0 until 2 is set here.
    void set_component_count(uint8_t value) { mComponentCount = value; }
    void set_segmentation_duration(uint64_t value) { mSegmentationDuration = value; }
    void set_segmentation_upid_type(uint8_t value) { mSegmentationUpidType = value; }
    void set_segmentation_upid_length(uint8_t value) { mSegmentationUpidLength = value; }
    // Replaces the bytes but leaves segmentation_upid_length alone; going from 8 bytes to 12 also
    // takes set_segmentation_upid_length(12).
    void set_segmentation_upid(std::vector<uint8_t> value) { mSegmentationUpid = std::move(value); }
    void set_segmentation_type_id(uint8_t value) { mSegmentationTypeId = static_cast<SegmentationTypeId>(value); }
    void set_segment_num(uint8_t value) { mSegmentNum = value; }
    void set_segments_expected(uint8_t value) { mSegmentsExpected = value; }
    // Storing any value, 0 included, makes the field present. No setter empties it again.
    void set_sub_segment_num(uint8_t value) { mSubSegmentNum = value; }
    void set_sub_segments_expected(uint8_t value) { mSubSegmentsExpected = value; }
    // Appends a copy; component_count is not changed.
    void add_component(Component component) { mComponents.push_back(component); }

    // Reads the body from segmentation_event_id on; returns the bytes read.
    size_t parse(scte::ByteReader& in);
    // Being const, it cannot update the stored counts or lengths. The tag, descriptor_length and
    // identifier ahead of this body are held by SpliceDescriptor.
    void encode(scte::ByteWriter& out) const;

private:
    uint32_t mSegmentationEventId = 0;
    bool mSegmentationEventCancelIndicator = false;
    bool mProgramSegmentationFlag = false;
    bool mSegmentationDurationFlag = false;
    bool mDeliveryNotRestrictedFlag = false;
    bool mWebDeliveryAllowedFlag = false;
    bool mNoRegionalBlackoutFlag = false;
    bool mArchiveAllowedFlag = false;
    uint8_t mDeviceRestrictions = 0;
    uint8_t mComponentCount = 0;
    std::vector<Component> mComponents;
    uint64_t mSegmentationDuration = 0;
    uint8_t mSegmentationUpidType = 0;
    uint8_t mSegmentationUpidLength = 0;
    std::vector<uint8_t> mSegmentationUpid;
    SegmentationTypeId mSegmentationTypeId = NOT_INDICATED;
    uint8_t mSegmentNum = 0;
    uint8_t mSegmentsExpected = 0;
    // Starts present with the value 0, not empty, so a new descriptor differs from a decoded one
    // that lacked the field.
    std::optional<uint8_t> mSubSegmentNum = 0;
    std::optional<uint8_t> mSubSegmentsExpected = 0;
};

}  // namespace scte_35
