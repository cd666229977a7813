// Segmentation type names and the reading and writing of segmentation descriptors.
#include "scte/segmentation_descriptor.hpp"

#include <stdexcept>

namespace scte_35 {

// Names segmentation types and moves a segmentation descriptor between bytes and fields, starting
// at its event id. Parse and encode follow the same order, and values met early decide what comes
// later: the cancel flag ends the descriptor, a clear program flag brings in components, and the
// duration flag adds a duration. The type id near the end decides whether sub-segment numbers may
// follow. Parse leaves the fields of absent parts as they were, so the flags tell which values
// count.
std::string segmentation_type(SegmentationTypeId type) {
    switch (type) {
        case NOT_INDICATED:
            return "Not Indicated";
        case CONTENT_IDENTIFICATION:
            return "Content Identification";
        case PROGRAM_START:
            return "Program Start";
        case PROGRAM_END:
            return "Program End";
        case PROGRAM_EARLY_TERMINATION:
            return "Program Early Termination";
        case PROGRAM_BREAKAWAY:
            return "Program Breakaway";
        case PROGRAM_RESUMPTION:
            return "Program Resumption";
        case PROGRAM_RUNOVER_PLANNED:
            return "Program Runover Planned";
        case PROGRAM_RUNOVER_UNPLANNED:
            return "Program Runover Unplanned";
        case PROGRAM_OVERLAP_START:
            return "Program Overlap Start";
        case PROGRAM_BLACKOUT_OVERRIDE:
            return "Program Blackout Override";
        case PROGRAM_START_IN_PROGRESS:
            return "Program Start - In Progress";
        case CHAPTER_START:
            return "Chapter Start";
        case CHAPTER_END:
            return "Chapter End";
        case BREAK_START:
            return "Break Start";
        case BREAK_END:
            return "Break End";
        case OPENING_CREDIT_START:
            return "Opening Credit Start";
        case OPENING_CREDIT_END:
            return "Opening Credit End";
        case CLOSING_CREDIT_START:
            return "Closing Credit Start";
        case CLOSING_CREDIT_END:
            return "Closing Credit End";
        case PROVIDER_ADVERTISEMENT_START:
            return "Provider Advertisement Start";
        case PROVIDER_ADVERTISEMENT_END:
            return "Provider Advertisement End";
        case DISTRIBUTOR_ADVERTISEMENT_START:
            return "Distributor Advertisement Start";
        case DISTRIBUTOR_ADVERTISEMENT_END:
            return "Distributor Advertisement End";
        case PROVIDER_PLACEMENT_OPPORTUNITY_START:
            return "Provider Placement Opportunity Start";
        case PROVIDER_PLACEMENT_OPPORTUNITY_END:
            return "Provider Placement Opportunity End";
        case DISTRIBUTOR_PLACEMENT_OPPORTUNITY_START:
            return "Distributor Placement Opportunity Start";
        case DISTRIBUTOR_PLACEMENT_OPPORTUNITY_END:
            return "Distributor Placement Opportunity End";
        case PROVIDER_OVERLAY_PLACEMENT_OPPORTUNITY_START:
            return "Provider Overlay Placement Opportunity Start";
        case PROVIDER_OVERLAY_PLACEMENT_OPPORTUNITY_END:
            return "Provider Overlay Placement Opportunity End";
        case DISTRIBUTOR_OVERLAY_PLACEMENT_OPPORTUNITY_START:
            return "Distributor Overlay Placement Opportunity Start";
        case DISTRIBUTOR_OVERLAY_PLACEMENT_OPPORTUNITY_END:
            return "Distributor Overlay Placement Opportunity End";
        case UNSCHEDULED_EVENT_START:
            return "Unscheduled Event Start";
        case UNSCHEDULED_EVENT_END:
            return "Unscheduled Event End";
        case NETWORK_START:
            return "Network Start";
        case NETWORK_END:
            return "Network End";
    }
    return "Unknown";
}

// True for the four placement opportunity start types and false for their end types. Parse and
// encode both ask here, so they agree on where the two extra bytes may stand.
bool has_sub_segments(SegmentationTypeId type) {
    return type == PROVIDER_PLACEMENT_OPPORTUNITY_START || type == DISTRIBUTOR_PLACEMENT_OPPORTUNITY_START ||
           type == PROVIDER_OVERLAY_PLACEMENT_OPPORTUNITY_START ||
           type == DISTRIBUTOR_OVERLAY_PLACEMENT_OPPORTUNITY_START;
}

// Needs a reader that ends where the descriptor ends, since the sub-segment bytes are detected by
// asking whether anything remains. Returns the bytes read, which is 5 for a cancelled event.
size_t SegmentationDescriptor::parse(scte::ByteReader& in) {
    size_t const start = in.consumed();
    mSegmentationEventId = in.u32();
    mSegmentationEventCancelIndicator = in.u8() & 0x80;
    if (mSegmentationEventCancelIndicator)
        return in.consumed() - start;

    uint8_t const flags = in.u8();
    mProgramSegmentationFlag = flags & 0x80;
    mSegmentationDurationFlag = flags & 0x40;
    mDeliveryNotRestrictedFlag = flags & 0x20;
    // With delivery unrestricted the low five bits are ignored, and the four restriction fields
    // keep their earlier values; encode leaves them out in that case too.
    if (!mDeliveryNotRestrictedFlag) {
        mWebDeliveryAllowedFlag = flags & 0x10;
        mNoRegionalBlackoutFlag = flags & 0x08;
        mArchiveAllowedFlag = flags & 0x04;
        mDeviceRestrictions = flags & 0x03;
    }

    if (!mProgramSegmentationFlag) {
        mComponentCount = in.u8();
        for (unsigned i = 0; i < mComponentCount; ++i) {
            // component_tag, 7 reserved bits and a 33-bit pts_offset: six
            // bytes whatever the reserved bits hold.
            Component component;
            component.set_component_tag(in.u8());
            // Read in a statement of its own because the operands of | have no fixed order of
            // evaluation. Its low bit becomes bit 32 of the offset: 0xFF followed by 0x00000001
            // gives 0x100000001.
            uint8_t const first = in.u8();
            component.set_time_specified_flag(first & 0x80);
            component.set_pts((uint64_t{first} & 1) << 32 | in.u32());
            mComponents.push_back(component);
        }
    }
    if (mSegmentationDurationFlag)
        mSegmentationDuration = in.number(5);

    mSegmentationUpidType = in.u8();
    mSegmentationUpidLength = in.u8();
    // Kept as raw bytes whatever the UPID type is; a length of 0 gives an empty vector.
    mSegmentationUpid = in.bytes(mSegmentationUpidLength);
    mSegmentationTypeId = static_cast<SegmentationTypeId>(in.u8());
    mSegmentNum = in.u8();
    mSegmentsExpected = in.u8();
    // Both bytes are optional. Data that ends after segments_expected leaves both values empty,
    // and data that ends one byte later leaves just the second empty. For other types neither
    // value is touched.
    if (has_sub_segments(mSegmentationTypeId)) {
        mSubSegmentNum = in.remaining() > 0 ? std::optional<uint8_t>(in.u8()) : std::nullopt;
        mSubSegmentsExpected = in.remaining() > 0 ? std::optional<uint8_t>(in.u8()) : std::nullopt;
    }
    return in.consumed() - start;
}

void SegmentationDescriptor::encode(scte::ByteWriter& out) const {
    out.u32(mSegmentationEventId);
    out.u8(mSegmentationEventCancelIndicator ? 0x80 : 0x00);
    if (mSegmentationEventCancelIndicator)
        return;

    // With the program and duration flags set and delivery unrestricted this gives 0x80 | 0x40 |
    // 0x20 = 0xE0. When delivery is restricted, bit 0x20 stays clear and the low five bits carry
    // the restrictions.
    uint8_t flags = (mProgramSegmentationFlag ? 0x80 : 0) | (mSegmentationDurationFlag ? 0x40 : 0);
    if (mDeliveryNotRestrictedFlag)
        flags |= 0x20;
    else
        flags |= (mWebDeliveryAllowedFlag ? 0x10 : 0) | (mNoRegionalBlackoutFlag ? 0x08 : 0) |
                 (mArchiveAllowedFlag ? 0x04 : 0) | (mDeviceRestrictions & 0x03);
    out.u8(flags);

    if (!mProgramSegmentationFlag) {
        // Guards the indexing in the loop below. The bytes written before the throw stay in the
        // caller's writer.
        if (mComponentCount > mComponents.size())
            throw std::runtime_error("Segmentation descriptor component_count is larger than the components it holds");
        out.u8(mComponentCount);
        for (unsigned i = 0; i < mComponentCount; ++i) {
            out.u8(mComponents[i].component_tag());
            // Sets the seven bits above the offset to ones, so the first byte is 0xFE or 0xFF
            // whatever was parsed, and the component's time_specified_flag plays no part.
            out.time33(0xFE, mComponents[i].splice_time().pts_time());
        }
    }
    // Writes the low 40 bits; anything above them is dropped.
    if (mSegmentationDurationFlag)
        out.number(mSegmentationDuration, 5);

    out.u8(mSegmentationUpidType);
    out.u8(mSegmentationUpidLength);
    // The length byte is already out, so exactly that many bytes must follow. If the held UPID has
    // another size, zeros take its place: a length of 12 with an empty UPID writes twelve zero
    // bytes.
    if (mSegmentationUpid.size() == mSegmentationUpidLength)
        out.bytes(mSegmentationUpid.data(), mSegmentationUpid.size());
    else
        for (unsigned i = 0; i < mSegmentationUpidLength; ++i)
            out.u8(0);
    out.u8(mSegmentationTypeId);
    out.u8(mSegmentNum);
    out.u8(mSegmentsExpected);
    // Writes both bytes or neither. A missing second value goes out as 0, and without the first
    // value the second is left out even if it is held.
    if (has_sub_segments(mSegmentationTypeId) && mSubSegmentNum) {
        out.u8(mSubSegmentNum.value_or(0));
        out.u8(mSubSegmentsExpected.value_or(0));
    }
}

}  // namespace scte_35
