// The descriptors of an SCTE 35 descriptor loop, each read and written by its tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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

// The TAI time at which the splice is to happen, for encoders that signal wall-clock time.
class TimeDescriptor {
public:
    static constexpr uint64_t max_tai_seconds = (uint64_t{1} << 48) - 1;

    uint64_t tai_seconds() const { return mTaiSeconds; }
    uint32_t tai_ns() const { return mTaiNs; }
    uint16_t utc_offset() const { return mUtcOffset; }

    void set_tai_seconds(uint64_t value) { mTaiSeconds = value; }
    void set_tai_ns(uint32_t value) { mTaiNs = value; }
    void set_utc_offset(uint16_t value) { mUtcOffset = value; }

    size_t parse(scte::ByteReader& in);
    // Throws when tai_seconds does not fit its 48 bits.
    void encode(scte::ByteWriter& out) const;

private:
    uint64_t mTaiSeconds = 0;
    uint32_t mTaiNs = 0;
    uint16_t mUtcOffset = 0;
};

// One audio component of an audio_descriptor.
struct AudioComponent {
    uint8_t component_tag = 0;
    uint32_t iso_code = 0;        // ISO 639 language code, three bytes
    uint8_t bit_stream_mode = 0;  // 3 bits
    uint8_t num_channels = 0;     // 4 bits
    bool full_srvc_audio = false;
};

class AudioDescriptor {
public:
    static constexpr size_t max_components = 15;

    // audio_count is the number of components held.
    uint8_t audio_count() const { return static_cast<uint8_t>(mComponents.size()); }
    std::vector<AudioComponent> const& components() const { return mComponents; }
    void add_component(AudioComponent component) { mComponents.push_back(component); }

    size_t parse(scte::ByteReader& in);
    // Throws when there are more components than audio_count's four bits hold or a
    // field does not fit its bits.
    void encode(scte::ByteWriter& out) const;

private:
    std::vector<AudioComponent> mComponents;
};

// The body of a descriptor whose tag has no reader, kept as it came so that the
// section is written back whole.
class UnknownDescriptor {
public:
    std::vector<uint8_t> const& bytes() const { return mBytes; }
    void set_bytes(std::vector<uint8_t> value) { mBytes = std::move(value); }

    size_t parse(scte::ByteReader& in);
    void encode(scte::ByteWriter& out) const { out.bytes(mBytes.data(), mBytes.size()); }

private:
    std::vector<uint8_t> mBytes;
};

using SpliceDescriptorType = std::variant<AvailDescriptor, SegmentationDescriptor, DTMFDescriptor, TimeDescriptor,
                                          AudioDescriptor, UnknownDescriptor>;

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
    void set_time_descriptor(TimeDescriptor body) { mDescriptor = std::move(body); }
    void set_audio_descriptor(AudioDescriptor body) { mDescriptor = std::move(body); }
    // The bytes after the identifier, for a tag without a reader.
    void set_unknown_descriptor(UnknownDescriptor body) { mDescriptor = std::move(body); }

    // Reads one descriptor of a descriptor loop. Its body is read within its
    // descriptor_length: optional fields that do not fit are left unset and
    // the reader ends at the descriptor's end; the body of a tag without a
    // reader is kept as bytes. Returns descriptor_length + 2. Throws
    // scte::ByteReader::Incomplete when the descriptor or a required field is
    // cut short.
    size_t parse(scte::ByteReader& loop);
    // Writes the descriptor with a descriptor_length computed from its body
    // and returns that length. Throws for a body that is not the one its tag
    // names (std::bad_variant_access), a field its body cannot write, or a
    // body longer than 255 bytes.
    uint8_t encode(scte::ByteWriter& out) const;

private:
    SpliceDescriptorTag mSpliceDescriptorTag = UNKNOWN_DESCRIPTOR;
    uint8_t mDescriptorLength = 0;
    uint32_t mIdentifier = 0;
    SpliceDescriptorType mDescriptor;
};

}  // namespace scte_35
