// An SCTE 35 splice_info_section: decoded from bytes, edited, and encoded back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scte/splice_descriptor.hpp"
#include "scte/splice_insert.hpp"
#include "scte/splice_time.hpp"

namespace scte_35 {

enum SpliceCommandType : int32_t {
    SPLICE_NULL = 0,
    SPLICE_SCHEDULE = 4,
    SPLICE_INSERT = 5,
    TIME_SIGNAL = 6,
    BANDWIDTH_RESERVATION = 7,
    PRIVATE_COMMAND = 255,
};

// Display name of a command type; empty for a value without one.
std::string command_type(SpliceCommandType type);

// One SCTE 35 splice_info_section: its bytes and, beside them, its fields.
// Every 33-bit time is a count of 90 kHz ticks.
class SpliceInfoSection {
public:
    SpliceInfoSection() = default;
    SpliceInfoSection(uint8_t const* data, size_t size);

    std::vector<uint8_t> const& data() const { return mBuffer; }
    size_t position() const { return mPosition; }
    bool decoded() const { return mDecoded; }
    uint8_t table_id() const { return mTableId; }
    bool section_syntax_indicator() const { return mSectionSyntaxIndicator; }
    bool private_indicator() const { return mPrivateIndicator; }
    uint16_t section_length() const { return mSectionLength; }
    uint8_t protocol_version() const { return mProtocolVersion; }
    bool encrypted_packet() const { return mEncryptedPacket; }
    uint8_t encryption_algorithm() const { return mEncryptionAlgorithm; }
    uint64_t pts_adjustment() const { return mPtsAdjustment; }
    uint8_t cw_index() const { return mCwIndex; }
    uint16_t tier() const { return mTier; }
    uint16_t splice_command_length() const { return mSpliceCommandLength; }
    SpliceCommandType splice_command_type() const { return mSpliceCommandType; }
    SpliceInsert const& splice_insert() const { return mSpliceInsert; }
    SpliceInsert& splice_insert() { return mSpliceInsert; }
    TimeSignal const& time_signal() const { return mTimeSignal; }
    TimeSignal& time_signal() { return mTimeSignal; }
    uint16_t descriptor_loop_length() const { return mDescriptorLoopLength; }
    std::vector<SpliceDescriptor> const& splice_descriptors() const { return mSpliceDescriptors; }
    uint32_t crc_32() const { return mCrc32; }

    void set_table_id(uint8_t value) { mTableId = value; }
    void set_section_syntax_indicator(bool value) { mSectionSyntaxIndicator = value; }
    void set_private_indicator(bool value) { mPrivateIndicator = value; }
    void set_section_length(uint16_t value) { mSectionLength = value; }
    void set_protocol_version(uint8_t value) { mProtocolVersion = value; }
    void set_encrypted_packet(bool value) { mEncryptedPacket = value; }
    void set_encryption_algorithm(uint8_t value) { mEncryptionAlgorithm = value; }
    void set_pts_adjustment(uint64_t value) { mPtsAdjustment = value; }
    void set_cw_index(uint8_t value) { mCwIndex = value; }
    void set_tier(uint16_t value) { mTier = value; }
    void set_splice_command_length(uint16_t value) { mSpliceCommandLength = value; }
    void set_splice_command_type(int value) { mSpliceCommandType = static_cast<SpliceCommandType>(value); }
    // The splice_insert's program splice time flag, whatever the command type.
    void set_time_specified_flag(bool value) { mSpliceInsert.splice_time().set_time_specified_flag(value); }
    void set_auto_return(bool value) { mSpliceInsert.break_duration().set_auto_return(value); }
    void set_break_duration(uint64_t value) { mSpliceInsert.break_duration().set_duration(value); }
    void set_descriptor_loop_length(uint16_t value) { mDescriptorLoopLength = value; }
    void set_crc_32(uint32_t value) { mCrc32 = value; }
    // Appends a copy; descriptor_loop_length is not changed.
    void add_descriptor(SpliceDescriptor descriptor) { mSpliceDescriptors.push_back(std::move(descriptor)); }

    // Parses the buffer from the current position. Returns nothing on
    // success and the reason otherwise: a wrong table_id, a section_length
    // above 4093, a command other than splice_null, splice_insert and
    // time_signal, bytes that end before the fields do (a descriptor's
    // included), or a CRC_32 that does not match the bytes.
    std::optional<std::string> decode();

    // Rebuilds the bytes from the fields. section_length, splice_command_length,
    // descriptor_loop_length, every descriptor_length and the CRC_32 are
    // computed from what is written and stored back. Throws, changing
    // nothing, for a command other than splice_null, splice_insert and
    // time_signal or for a descriptor or section it cannot write.
    void encode();

    // Sets the splice time of a splice_insert or time_signal and re-encodes a
    // decoded section; throws for any other command.
    void set_pts(uint64_t pts);
    // Sets a splice_insert's break duration (neither duration_flag nor the
    // bytes change); throws for any other command.
    void set_duration(uint64_t duration);

    // CRC-32/MPEG-2 of buffer bytes [first, last), limited to the buffer;
    // 0xFFFFFFFF when the range is empty.
    uint32_t crc32(int first, int last) const;
    std::string to_hex(bool upper) const;
    std::string to_base64() const;

private:
    std::optional<std::string> decode_fields(scte::ByteReader& in, size_t start);
    void encode_command(scte::ByteWriter& out) const;

    std::vector<uint8_t> mBuffer;
    size_t mPosition = 0;
    bool mDecoded = false;
    uint8_t mTableId = 0;
    bool mSectionSyntaxIndicator = false;
    bool mPrivateIndicator = false;
    uint16_t mSectionLength = 0;
    uint8_t mProtocolVersion = 0;
    bool mEncryptedPacket = false;
    uint8_t mEncryptionAlgorithm = 0;
    uint64_t mPtsAdjustment = 0;
    uint8_t mCwIndex = 0;
    uint16_t mTier = 0;
    uint16_t mSpliceCommandLength = 0;
    SpliceCommandType mSpliceCommandType = SPLICE_NULL;
    SpliceInsert mSpliceInsert;
    TimeSignal mTimeSignal;
    uint16_t mDescriptorLoopLength = 0;
    std::vector<SpliceDescriptor> mSpliceDescriptors;
    uint32_t mCrc32 = 0;
};

}  // namespace scte_35
