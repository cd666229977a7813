// The reading and writing of SCTE 35 splice descriptors by tag.
#include "scte/splice_descriptor.hpp"

#include <stdexcept>

namespace scte_35 {

namespace {

// Reads and writes the descriptors of a section's descriptor loop. SpliceDescriptor handles the
// common head (tag, length, identifier) and picks a body class by tag; the body held in
// mDescriptor then reads or writes only its own fields. Tag and body type must agree: parse sets
// both from the same byte, while encode fetches the body by tag. A window bounds the body when
// reading, and the length is measured and patched in after the body when writing.
char const* tag_name(SpliceDescriptorTag tag) {
    switch (tag) {
        case AVAIL_DESCRIPTOR:
            return "Avail descriptor";
        case DTMF_DESCRIPTOR:
            return "DTMF descriptor";
        case SEGMENTATION_DESCRIPTOR:
            return "Segmentation descriptor";
        case TIME_DESCRIPTOR:
            return "Time descriptor";
        case AUDIO_DESCRIPTOR:
            return "Audio descriptor";
        default:
            return "Unknown descriptor";
    }
}

// max is the largest value allowed, not a number of bits: 7 stands for a three-bit field, and 7
// itself still passes.
void check_fits(uint64_t value, uint64_t max, char const* field) {
    if (value > max)
        throw std::runtime_error(std::string(field) + " does not fit its bits");
}

}  // namespace

std::string splice_desctiptor_tag(SpliceDescriptorTag tag) {
    return tag_name(tag);
}

size_t AvailDescriptor::parse(scte::ByteReader& in) {
    mProviderAvailId = in.u32();
    // A body's parse returns only its own bytes; tag, length and identifier are counted by
    // SpliceDescriptor::parse.
    return 4;
}

void AvailDescriptor::encode(scte::ByteWriter& out) const {
    out.u32(mProviderAvailId);
}

size_t DTMFDescriptor::parse(scte::ByteReader& in) {
    mPreroll = in.u8();
    // The count sits in the top three bits, so it is 0 to 7 and the low five bits are dropped:
    // 0x60 gives 3.
    mDtmfCount = in.u8() >> 5;
    // Characters are appended, so the list must be empty at this point; SpliceDescriptor::parse
    // sees to that by emplacing a new body.
    for (unsigned i = 0; i < mDtmfCount; ++i)
        mDtmfChars.push_back(in.u8());
    return 2 + mDtmfCount;
}

void DTMFDescriptor::encode(scte::ByteWriter& out) const {
    // A larger count would lose its high bits in the shift below: 8 << 5 is 256, which a byte
    // stores as 0.
    if (mDtmfCount > 7)
        throw std::runtime_error("DTMF descriptor dtmf_count above 7 cannot be encoded");
    // The count is held apart from the characters, and out.bytes takes mDtmfCount bytes from the
    // vector, so a larger count would read past its end.
    if (mDtmfCount > mDtmfChars.size())
        throw std::runtime_error("DTMF descriptor dtmf_count is larger than the characters it holds");
    out.u8(mPreroll);
    out.u8(static_cast<uint8_t>(mDtmfCount << 5));
    out.bytes(mDtmfChars.data(), mDtmfCount);
}

size_t TimeDescriptor::parse(scte::ByteReader& in) {
    mTaiSeconds = in.number(6);
    mTaiNs = in.u32();
    mUtcOffset = in.u16();
    // Six bytes of seconds, four of nanoseconds and two of offset.
    return 12;
}

void TimeDescriptor::encode(scte::ByteWriter& out) const {
    check_fits(mTaiSeconds, max_tai_seconds, "Time descriptor TAI_seconds");
    out.number(mTaiSeconds, 6);
    out.u32(mTaiNs);
    out.u16(mUtcOffset);
}

size_t AudioDescriptor::parse(scte::ByteReader& in) {
    // Only the top four bits are the count, which limits it to 15.
    unsigned const count = in.u8() >> 4;
    mComponents.clear();
    for (unsigned i = 0; i < count; ++i) {
        AudioComponent c;
        c.component_tag = in.u8();
        c.iso_code = static_cast<uint32_t>(in.number(3));
        // One byte packs three fields as 3, 4 and 1 bits: 0x45 is 010 0010 1, giving mode 2, two
        // in num_channels and the full service bit set.
        uint8_t const bits = in.u8();
        c.bit_stream_mode = bits >> 5;
        c.num_channels = (bits >> 1) & 0x0F;
        c.full_srvc_audio = bits & 1;
        mComponents.push_back(c);
    }
    // A component takes 1 + 3 + 1 bytes, so two components give 11 with the count byte.
    return 1 + 5 * size_t{count};
}

void AudioDescriptor::encode(scte::ByteWriter& out) const {
    check_fits(mComponents.size(), max_components, "Audio descriptor audio_count");
    // The four bits after audio_count are reserved and set.
    out.u8(static_cast<uint8_t>(mComponents.size() << 4 | 0x0F));
    for (auto const& c : mComponents) {
        check_fits(c.iso_code, 0xFFFFFF, "Audio descriptor ISO_code");
        check_fits(c.bit_stream_mode, 7, "Audio descriptor Bit_Stream_Mode");
        check_fits(c.num_channels, 15, "Audio descriptor Num_Channels");
        out.u8(c.component_tag);
        out.number(c.iso_code, 3);
        // The checks above keep the mode within three bits and the channels within four, so the
        // shifted parts cannot overlap.
        out.u8(static_cast<uint8_t>(c.bit_stream_mode << 5 | c.num_channels << 1 | (c.full_srvc_audio ? 1 : 0)));
    }
}

size_t UnknownDescriptor::parse(scte::ByteReader& in) {
    // Takes whatever is left, which is this descriptor's own rest only because
    // SpliceDescriptor::parse has put a window around it.
    mBytes = in.bytes(in.remaining());
    return mBytes.size();
}

// Replaces the body but not the tag. encode chooses by tag, so the tag must be AVAIL_DESCRIPTOR
// for this body to be written.
void SpliceDescriptor::set_avail_descriptor(uint32_t provider_avail_id) {
    AvailDescriptor body;
    body.set_provider_avail_id(provider_avail_id);
    mDescriptor = body;
}

size_t SpliceDescriptor::parse(scte::ByteReader& loop) {
    mSpliceDescriptorTag = static_cast<SpliceDescriptorTag>(loop.u8());
    mDescriptorLength = loop.u8();
    scte::ByteReader::Window window(loop, mDescriptorLength, tag_name(mSpliceDescriptorTag));
    // The length counts the identifier too, so it is read inside the window: an avail descriptor
    // has length 4 + 4 = 8.
    mIdentifier = loop.u32();
    switch (mSpliceDescriptorTag) {
        case AVAIL_DESCRIPTOR:
            mDescriptor.emplace<AvailDescriptor>().parse(loop);
            break;
        case DTMF_DESCRIPTOR:
            mDescriptor.emplace<DTMFDescriptor>().parse(loop);
            break;
        case SEGMENTATION_DESCRIPTOR:
            mDescriptor.emplace<SegmentationDescriptor>().parse(loop);
            break;
        case TIME_DESCRIPTOR:
            mDescriptor.emplace<TimeDescriptor>().parse(loop);
            break;
        case AUDIO_DESCRIPTOR:
            mDescriptor.emplace<AudioDescriptor>().parse(loop);
            break;
        default:
            mDescriptor.emplace<UnknownDescriptor>().parse(loop);
            break;
    }
    window.close();
    // The length leaves out the tag and length bytes, hence the 2: length 8 means 10 bytes of the
    // loop.
    return 2 + size_t{mDescriptorLength};
}

uint8_t SpliceDescriptor::encode(scte::ByteWriter& out) const {
    // The tag goes to the current end, so the length byte lands one further; its position is kept
    // for the patch below.
    size_t const length_at = out.size() + 1;
    out.u8(mSpliceDescriptorTag);
    out.u8(0);
    out.u32(mIdentifier);
    switch (mSpliceDescriptorTag) {
        case AVAIL_DESCRIPTOR:
            // std::get throws std::bad_variant_access if mDescriptor holds another type than the
            // tag says.
            std::get<AvailDescriptor>(mDescriptor).encode(out);
            break;
        case DTMF_DESCRIPTOR:
            std::get<DTMFDescriptor>(mDescriptor).encode(out);
            break;
        case SEGMENTATION_DESCRIPTOR:
            std::get<SegmentationDescriptor>(mDescriptor).encode(out);
            break;
        case TIME_DESCRIPTOR:
            std::get<TimeDescriptor>(mDescriptor).encode(out);
            break;
        case AUDIO_DESCRIPTOR:
            std::get<AudioDescriptor>(mDescriptor).encode(out);
            break;
        default:
            std::get<UnknownDescriptor>(mDescriptor).encode(out);
            break;
    }
    // Counts what follows the length byte. An avail descriptor started at offset 20 has length_at
    // 21 and ends with size 30, so 30 - 21 - 1 = 8.
    size_t const length = out.size() - length_at - 1;
    if (length > 0xFF)
        throw std::runtime_error(std::string(tag_name(mSpliceDescriptorTag)) + " is longer than 255 bytes");
    out.patch(length_at, static_cast<uint8_t>(length));
    // Handed back because this method is const; SpliceInfoSection::encode stores it in the
    // descriptor once the whole section has been built.
    return static_cast<uint8_t>(length);
}

}  // namespace scte_35
