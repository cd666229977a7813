// Decoding, encoding and editing of SCTE 35 splice_info_sections.
#include "scte/splice_info_section.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "scte/crc32.hpp"
#include "scte/hex.hpp"
#include "scte/position_keeper.hpp"
#include "utility/logger.hpp"
#include "utility/strings.hpp"

namespace utility::logger::group {
// Converts a splice_info_section between the bytes in mBuffer and its fields. decode reads the
// fields inside nested windows, checks the CRC last and sets mDecoded only when everything held.
// encode writes the fields to a new writer, patches in the lengths once they are known, appends
// the CRC and only then replaces mBuffer and the stored lengths. Commands other than
// splice_insert, time_signal and splice_null give an error text in decoding and an exception in
// encoding.
static category scte_35("scte_35");
}

namespace scte_35 {

namespace {

// Counts the bytes after the length field, so a whole section is at most 3 + 4093 = 4096 bytes.
// The 12-bit field itself could hold up to 4095, hence the explicit checks.
constexpr uint16_t max_section_length = 4093;

std::string not_supported(SpliceCommandType type) {
    return "Command type \"" + command_type(type) + "\" is not yet supported";
}

void log_notice(char const* text) {
    utility::logger::log(utility::logger::group::scte_35, utility::logger::NOTICE, text);
}

}  // namespace

std::string command_type(SpliceCommandType type) {
    switch (type) {
        case SPLICE_NULL:
            return "Splice Null";
        case SPLICE_SCHEDULE:
            return "Splice Schedule";
        case SPLICE_INSERT:
            return "Splice Insert";
        case TIME_SIGNAL:
            return "Time Signal";
        case BANDWIDTH_RESERVATION:
            return "Bandwidth Reservation";
        case PRIVATE_COMMAND:
            return "Private Command";
    }
    // Reached by values outside the enumerators, which decode_fields can make since it casts
    // whatever byte it reads.
    return "";
}

SpliceInfoSection::SpliceInfoSection(uint8_t const* data, size_t size) {
    if (data && size)
        mBuffer.assign(data, data + size);
}

// Gives nothing on success and an error text otherwise. Reading starts at mPosition, not at the
// start of the buffer.
std::optional<std::string> SpliceInfoSection::decode() {
    size_t const start = mPosition;
    // The subtraction is unsigned, so mPosition must not lie beyond the end of mBuffer.
    scte::ByteReader in(mBuffer.data() + start, mBuffer.size() - start, "Section");
    scte::PositionKeeper keeper(mPosition, in);
    try {
        return decode_fields(in, start);
    } catch (scte::ByteReader::Incomplete const& e) {
        // Only running out of bytes is turned into text here; other exceptions go on to the
        // caller.
        return std::string(e.what());
    }
}

std::optional<std::string> SpliceInfoSection::decode_fields(scte::ByteReader& in, size_t start) {
    mTableId = in.u8();
    if (mTableId != 0xFC)
        return "Wrong splice info section";
    // Two flags, two skipped bits and a 12-bit length share these bytes: 0x3025 has both flags
    // clear and length 0x25 = 37.
    uint16_t const lengths = in.u16();
    mSectionSyntaxIndicator = lengths & 0x8000;
    mPrivateIndicator = lengths & 0x4000;
    mSectionLength = lengths & 0x0FFF;
    if (mSectionLength > max_section_length)
        return "Section length must be less then 4093";

    // Fields are read only from the section's own bytes, and the CRC_32 is
    // always its last four.
    scte::ByteReader::Window section(in, mSectionLength, "Section");
    // Leaves out the four CRC bytes, so 37 gives a window of 33. The max keeps a length below 4
    // from wrapping around; it gives an empty window instead.
    scte::ByteReader::Window body(in, std::max<size_t>(mSectionLength, 4) - 4, "Section");

    mProtocolVersion = in.u8();
    uint8_t const encryption = in.u8();
    mEncryptedPacket = encryption & 0x80;
    mEncryptionAlgorithm = (encryption >> 1) & 0x3F;
    // The adjustment has 33 bits, and its top one is the lowest bit of the encryption byte. It is
    // widened before the shift, as shifting a 32-bit value by 32 is undefined.
    mPtsAdjustment = (uint64_t{encryption} & 1) << 32 | in.u32();
    mCwIndex = in.u8();
    // Two 12-bit values in three bytes: 0xFFF005 is tier 0xFFF and command length 5.
    uint32_t const tier_and_length = static_cast<uint32_t>(in.number(3));
    mTier = static_cast<uint16_t>(tier_and_length >> 12);
    // Kept as a field only; the command parsers below find their end from their own flags and
    // counts.
    mSpliceCommandLength = static_cast<uint16_t>(tier_and_length & 0x0FFF);
    mSpliceCommandType = static_cast<SpliceCommandType>(in.u8());

    switch (mSpliceCommandType) {
        case SPLICE_INSERT:
            log_notice("splice_insert command decoded");
            mSpliceInsert.parse(in);
            break;
        case TIME_SIGNAL:
            log_notice("time_signal command decoded");
            mTimeSignal.parse(in);
            break;
        case SPLICE_NULL:
            log_notice("splice_null command decoded");
            break;
        // Returns before the descriptors and the CRC are read, so the fields up to the command
        // type are set and mDecoded is not.
        default:
            return not_supported(mSpliceCommandType);
    }

    mDescriptorLoopLength = in.u16();
    {
        scte::ByteReader::Window loop(in, mDescriptorLoopLength, "Descriptor loop");
        // The loop is measured in bytes, not in descriptors. Each pass reads at least a tag and a
        // length, so it always moves on.
        while (in.remaining() > 0) {
            SpliceDescriptor descriptor;
            descriptor.parse(in);
            mSpliceDescriptors.push_back(std::move(descriptor));
        }
        loop.close();
    }
    body.close();
    mCrc32 = in.u32();
    section.close();

    // The CRC has just been read, so it starts four bytes back. For a 40-byte section at start 0,
    // crc_at is 36 and bytes 0 to 35 are summed.
    size_t const crc_at = start + in.consumed() - 4;
    uint32_t const computed = scte::crc32_mpeg2(mBuffer.data() + start, crc_at - start);
    if (computed != mCrc32) {
        char text[80];
        std::snprintf(text, sizeof text, "CRC_32 mismatch: section carries 0x%08X, its bytes give 0x%08X", mCrc32,
                      computed);
        return std::string(text);
    }
    // Allows set_pts to rebuild the buffer, as all the fields that encode needs are now filled.
    mDecoded = true;
    return std::nullopt;
}

void SpliceInfoSection::encode_command(scte::ByteWriter& out) const {
    switch (mSpliceCommandType) {
        case SPLICE_INSERT:
            mSpliceInsert.encode(out);
            break;
        case TIME_SIGNAL:
            // A time_signal consists of nothing but its splice time, so that is written directly.
            mTimeSignal.splice_time().encode(out);
            break;
        case SPLICE_NULL:
            break;
        default:
            throw std::runtime_error(not_supported(mSpliceCommandType));
    }
}

// All the work that can be refused is done on a local writer. An exception from the command, a
// descriptor or the length check therefore leaves mBuffer and the stored lengths as they were.
void SpliceInfoSection::encode() {
    scte::ByteWriter out;
    out.u8(0xFC);
    // 0x30 sets the two bits between the flags and the length. The low four bits stay zero for the
    // top of the length, patched in later.
    out.u8(static_cast<uint8_t>((mSectionSyntaxIndicator ? 0x80 : 0) | (mPrivateIndicator ? 0x40 : 0) | 0x30));
    out.u8(0);
    out.u8(mProtocolVersion);
    out.time33(static_cast<uint8_t>((mEncryptedPacket ? 0x80 : 0) | (mEncryptionAlgorithm & 0x3F) << 1),
               mPtsAdjustment);
    out.u8(mCwIndex);
    size_t const tier_at = out.size();
    // Holds the place of tier and command length, since the latter is known only after the command
    // is written.
    out.number(0, 3);
    out.u8(static_cast<uint8_t>(mSpliceCommandType));

    size_t const command_at = out.size();
    encode_command(out);
    size_t const command_length = out.size() - command_at;

    size_t const loop_length_at = out.size();
    out.u16(0);
    std::vector<uint8_t> descriptor_lengths;
    for (auto const& descriptor : mSpliceDescriptors)
        descriptor_lengths.push_back(descriptor.encode(out));
    size_t const loop_length = out.size() - loop_length_at - 2;

    // The size so far includes three bytes that the length does not count and lacks the four CRC
    // bytes that it does: 36 - 3 + 4 = 37.
    size_t const section_length = out.size() + 1;
    if (section_length > max_section_length)
        throw std::runtime_error("Section length must be less then 4093");

    // The check above keeps command_length below 4096, so it cannot run into the tier. Tier 0xFFF
    // and length 5 give the bytes FF F0 05.
    uint32_t const tier_and_length = uint32_t{mTier & 0x0FFFu} << 12 | static_cast<uint32_t>(command_length);
    out.patch(tier_at, static_cast<uint8_t>(tier_and_length >> 16));
    out.patch(tier_at + 1, static_cast<uint8_t>(tier_and_length >> 8));
    out.patch(tier_at + 2, static_cast<uint8_t>(tier_and_length));
    out.patch(loop_length_at, static_cast<uint8_t>(loop_length >> 8));
    out.patch(loop_length_at + 1, static_cast<uint8_t>(loop_length));
    // Byte 1 already carries the flags and the set bits, so the top of the length is added with OR
    // instead of replacing it.
    out.patch(1, static_cast<uint8_t>(out.data()[1] | section_length >> 8));
    out.patch(2, static_cast<uint8_t>(section_length));
    // Must follow every patch, because the CRC covers the patched bytes too.
    uint32_t const crc = scte::crc32_mpeg2(out.data(), out.size());
    out.u32(crc);

    mBuffer = out.take();
    mSectionLength = static_cast<uint16_t>(section_length);
    mSpliceCommandLength = static_cast<uint16_t>(command_length);
    mDescriptorLoopLength = static_cast<uint16_t>(loop_length);
    for (size_t i = 0; i < mSpliceDescriptors.size(); ++i)
        mSpliceDescriptors[i].set_descriptor_length(descriptor_lengths[i]);
    mCrc32 = crc;
}

// Changes the time of whichever command the section holds; splice_null has none and throws like an
// unsupported command.
void SpliceInfoSection::set_pts(uint64_t pts) {
    switch (mSpliceCommandType) {
        case SPLICE_INSERT:
            mSpliceInsert.splice_time().set_pts(pts);
            break;
        case TIME_SIGNAL:
            mTimeSignal.splice_time().set_pts(pts);
            break;
        default:
            throw std::runtime_error(not_supported(mSpliceCommandType));
    }
    // For a section not filled by decode only the field changes, and the bytes appear when the
    // caller runs encode.
    if (mDecoded)
        encode();
}

void SpliceInfoSection::set_duration(uint64_t duration) {
    if (mSpliceCommandType != SPLICE_INSERT)
        throw std::runtime_error(not_supported(mSpliceCommandType));
    mSpliceInsert.break_duration().set_duration(duration);
}

// Sums the bytes from first up to but not including last, with both ends clamped to the buffer: on
// 40 bytes, -5 and 100 cover all 40. A section summed together with its own CRC_32 gives 0.
uint32_t SpliceInfoSection::crc32(int first, int last) const {
    size_t const begin = static_cast<size_t>(std::max(first, 0));
    size_t const end = std::min(static_cast<size_t>(std::max(last, 0)), mBuffer.size());
    if (begin >= end)
        return 0xFFFFFFFFu;
    return scte::crc32_mpeg2(mBuffer.data() + begin, end - begin);
}

std::string SpliceInfoSection::to_hex(bool upper) const {
    return scte::to_hex(mBuffer.data(), mBuffer.size(), upper);
}

std::string SpliceInfoSection::to_base64() const {
    return ext::base64::encode(mBuffer.data(), mBuffer.size());
}

}  // namespace scte_35
