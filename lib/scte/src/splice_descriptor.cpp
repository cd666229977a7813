#include "scte/splice_descriptor.hpp"

#include <stdexcept>

namespace scte_35 {

namespace {

char const* tag_name(SpliceDescriptorTag tag)
{
    switch (tag) {
    case AVAIL_DESCRIPTOR: return "Avail descriptor";
    case DTMF_DESCRIPTOR: return "DTMF descriptor";
    case SEGMENTATION_DESCRIPTOR: return "Segmentation descriptor";
    case TIME_DESCRIPTOR: return "Time descriptor";
    case AUDIO_DESCRIPTOR: return "Audio descriptor";
    default: return "Unknown descriptor";
    }
}

std::runtime_error not_implemented(SpliceDescriptorTag tag)
{
    return std::runtime_error(std::string(tag_name(tag)) + " is not implemented yet");
}

} // namespace

std::string splice_desctiptor_tag(SpliceDescriptorTag tag)
{
    return tag_name(tag);
}

size_t AvailDescriptor::parse(scte::ByteReader& in)
{
    mProviderAvailId = in.u32();
    return 4;
}

void AvailDescriptor::encode(scte::ByteWriter& out) const
{
    out.u32(mProviderAvailId);
}

size_t DTMFDescriptor::parse(scte::ByteReader& in)
{
    mPreroll = in.u8();
    mDtmfCount = in.u8() >> 5;
    for (unsigned i = 0; i < mDtmfCount; ++i)
        mDtmfChars.push_back(in.u8());
    return 2 + mDtmfCount;
}

void DTMFDescriptor::encode(scte::ByteWriter& out) const
{
    if (mDtmfCount > 7)
        throw std::runtime_error("DTMF descriptor dtmf_count above 7 cannot be encoded");
    if (mDtmfCount > mDtmfChars.size())
        throw std::runtime_error("DTMF descriptor dtmf_count is larger than the characters it holds");
    out.u8(mPreroll);
    out.u8(static_cast<uint8_t>(mDtmfCount << 5));
    out.bytes(mDtmfChars.data(), mDtmfCount);
}

void SpliceDescriptor::set_avail_descriptor(uint32_t provider_avail_id)
{
    AvailDescriptor body;
    body.set_provider_avail_id(provider_avail_id);
    mDescriptor = body;
}

size_t SpliceDescriptor::parse(scte::ByteReader& loop)
{
    mSpliceDescriptorTag = static_cast<SpliceDescriptorTag>(loop.u8());
    mDescriptorLength = loop.u8();
    scte::ByteReader::Window window(loop, mDescriptorLength, tag_name(mSpliceDescriptorTag));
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
    default:
        throw not_implemented(mSpliceDescriptorTag);
    }
    window.close();
    return 2 + size_t{mDescriptorLength};
}

uint8_t SpliceDescriptor::encode(scte::ByteWriter& out) const
{
    size_t const length_at = out.size() + 1;
    out.u8(mSpliceDescriptorTag);
    out.u8(0);
    out.u32(mIdentifier);
    switch (mSpliceDescriptorTag) {
    case AVAIL_DESCRIPTOR:
        std::get<AvailDescriptor>(mDescriptor).encode(out);
        break;
    case DTMF_DESCRIPTOR:
        std::get<DTMFDescriptor>(mDescriptor).encode(out);
        break;
    case SEGMENTATION_DESCRIPTOR:
        std::get<SegmentationDescriptor>(mDescriptor).encode(out);
        break;
    default:
        throw not_implemented(mSpliceDescriptorTag);
    }
    size_t const length = out.size() - length_at - 1;
    if (length > 0xFF)
        throw std::runtime_error(std::string(tag_name(mSpliceDescriptorTag)) + " is longer than 255 bytes");
    out.patch(length_at, static_cast<uint8_t>(length));
    return static_cast<uint8_t>(length);
}

} // namespace scte_35
