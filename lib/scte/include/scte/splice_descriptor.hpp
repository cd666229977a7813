#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "scte/byte_reader.hpp"
#include "scte/byte_writer.hpp"
#include "scte/segmentation_descriptor.hpp"

namespace scte_35 {

enum SpliceDescriptorTag : uint8_t {
    AVAIL_DESCRIPTOR = 0,
    DTMF_DESCRIPTOR = 1,
    SEGMENTATION_DESCRIPTOR = 2,
    TIME_DESCRIPTOR = 3,
    AUDIO_DESCRIPTOR = 4,
    UNKNOWN_DESCRIPTOR = 5,
};

// Display name of a descriptor tag; "Unknown descriptor" above 4.
std::string splice_desctiptor_tag(SpliceDescriptorTag tag);

class AvailDescriptor {
public:
    uint32_t provider_avail_id() const { return mProviderAvailId; }
    void set_provider_avail_id(uint32_t value) { mProviderAvailId = value; }

    size_t parse(scte::ByteReader& in);
    void encode(scte::ByteWriter& out) const;

private:
    uint32_t mProviderAvailId = 0;
};

class DTMFDescriptor {
public:
    uint8_t preroll() const { return mPreroll; }
    uint8_t dtmf_count() const { return mDtmfCount; }
    std::vector<uint8_t> const& dtmf_chars() const { return mDtmfChars; }
    std::vector<uint8_t>& dtmf_chars() { return mDtmfChars; }

    void set_preroll(uint8_t value) { mPreroll = value; }
    void set_dtmf_count(uint8_t value) { mDtmfCount = value; }
    // Appends one character.
    void set_dtmf_char(uint8_t value) { mDtmfChars.push_back(value); }

    size_t parse(scte::ByteReader& in);
    // Throws when dtmf_count does not fit its three bits or names more
    // characters than are held.
    void encode(scte::ByteWriter& out) const;

private:
    uint8_t mPreroll = 0;
    uint8_t mDtmfCount = 0;
    std::vector<uint8_t> mDtmfChars;
};

using SpliceDescriptorType = std::variant<AvailDescriptor, SegmentationDescriptor, DTMFDescriptor>;

class SpliceDescriptor {
public:
    SpliceDescriptorTag splice_descriptor_tag() const { return mSpliceDescriptorTag; }
    uint8_t descriptor_length() const { return mDescriptorLength; }
    uint32_t identifier() const { return mIdentifier; }
    SpliceDescriptorType const& descriptor() const { return mDescriptor; }

    void set_splice_descriptor_tag(int value) { mSpliceDescriptorTag = static_cast<SpliceDescriptorTag>(value & 0xFF); }
    void set_descriptor_length(uint8_t value) { mDescriptorLength = value; }
    void set_identifier(uint32_t value) { mIdentifier = value; }
    void set_avail_descriptor(uint32_t provider_avail_id);
    void set_segmentation_descriptor(SegmentationDescriptor body) { mDescriptor = std::move(body); }
    void set_dtmf_descriptor(DTMFDescriptor body) { mDescriptor = std::move(body); }

    // Reads one descriptor of a descriptor loop. Its body is read within its
    // descriptor_length: optional fields that do not fit are left unset and
    // the reader ends at the descriptor's end. Returns descriptor_length + 2.
    // Throws for a tag other than avail, DTMF and segmentation.
    size_t parse(scte::ByteReader& loop);
    // Writes the descriptor with a descriptor_length computed from its body
    // and returns that length. Throws for a tag it cannot write, a body that
    // is not the one its tag names (std::bad_variant_access), or a body
    // longer than 255 bytes.
    uint8_t encode(scte::ByteWriter& out) const;

private:
    SpliceDescriptorTag mSpliceDescriptorTag = UNKNOWN_DESCRIPTOR;
    uint8_t mDescriptorLength = 0;
    uint32_t mIdentifier = 0;
    SpliceDescriptorType mDescriptor;
};

} // namespace scte_35
