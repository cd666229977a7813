#include <gtest/gtest.h>

#include "scte/splice_descriptor.hpp"
#include "scte_test_helpers.hpp"

using namespace scte_35;
using scte_test::Bytes;
using scte_test::hex;

namespace {

struct Parsed {
    SpliceDescriptor descriptor;
    size_t returned;
    size_t consumed;
};

Parsed parse(Bytes const& bytes)
{
    scte::ByteReader in(bytes.data(), bytes.size(), "Descriptor loop");
    Parsed p;
    p.returned = p.descriptor.parse(in);
    p.consumed = in.consumed();
    return p;
}

SegmentationDescriptor const& segmentation_of(Parsed const& p)
{
    return std::get<SegmentationDescriptor>(p.descriptor.descriptor());
}

} // namespace

TEST(SpliceDescriptor, DefaultIsUnknownWithAnAvailBody)
{
    SpliceDescriptor d;
    EXPECT_EQ(d.splice_descriptor_tag(), UNKNOWN_DESCRIPTOR);
    EXPECT_EQ(d.descriptor_length(), 0);
    EXPECT_EQ(d.identifier(), 0u);
    EXPECT_EQ(std::get<AvailDescriptor>(d.descriptor()).provider_avail_id(), 0u);
}

TEST(SpliceDescriptor, Avail)
{
    auto const p = parse(hex("00 08 43554549 0000002A"));
    EXPECT_EQ(p.descriptor.splice_descriptor_tag(), AVAIL_DESCRIPTOR);
    EXPECT_EQ(p.descriptor.descriptor_length(), 8);
    EXPECT_EQ(p.descriptor.identifier(), 0x43554549u);
    EXPECT_EQ(std::get<AvailDescriptor>(p.descriptor.descriptor()).provider_avail_id(), 42u);
    EXPECT_EQ(p.returned, 10u);
    EXPECT_EQ(p.consumed, 10u);

    auto const other = parse(hex("00 08 41424344 00000001"));
    EXPECT_EQ(other.descriptor.identifier(), 0x41424344u);
}

TEST(SpliceDescriptor, Dtmf)
{
    struct Case {
        char const* bytes;
        uint8_t count;
        std::string chars;
        size_t returned;
    };
    for (auto const& c : {Case{"01 08 43554549 0A 40 3132", 2, "12", 10}, Case{"01 06 43554549 0A 1F", 0, "", 8},
                          Case{"01 0D 43554549 00 E0 31323334353637", 7, "1234567", 15}}) {
        SCOPED_TRACE(c.bytes);
        auto const p = parse(hex(c.bytes));
        auto const& body = std::get<DTMFDescriptor>(p.descriptor.descriptor());
        EXPECT_EQ(body.dtmf_count(), c.count);
        EXPECT_EQ(std::string(body.dtmf_chars().begin(), body.dtmf_chars().end()), c.chars);
        EXPECT_EQ(p.returned, c.returned);
    }
}

TEST(SpliceDescriptor, TagsWithoutAReader)
{
    struct Case {
        char const* bytes;
        char const* error;
    };
    for (auto const& c : {Case{"03 04 43554549", "Time descriptor is not implemented yet"},
                          Case{"04 04 43554549", "Audio descriptor is not implemented yet"},
                          Case{"80 04 43554549", "Unknown descriptor is not implemented yet"}}) {
        SCOPED_TRACE(c.bytes);
        Bytes const bytes = hex(c.bytes);
        scte::ByteReader in(bytes.data(), bytes.size(), "Descriptor loop");
        SpliceDescriptor d;
        try {
            d.parse(in);
            FAIL() << "no exception";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(d.identifier(), 0x43554549u);
        EXPECT_EQ(d.descriptor_length(), 4);
    }
}

TEST(SpliceDescriptor, SegmentationCancelled)
{
    auto const p = parse(hex("02 09 43554549 00000007 80"));
    EXPECT_EQ(p.returned, 11u);
    EXPECT_EQ(segmentation_of(p).segmentation_event_id(), 7u);
    EXPECT_TRUE(segmentation_of(p).segmentation_event_cancel_indicator());
    EXPECT_FALSE(segmentation_of(p).program_segmentation_flag());
}

TEST(SpliceDescriptor, SegmentationSubSegments)
{
    struct Case {
        char const* name;
        char const* bytes;
        int sub_num;
        int sub_expected;
    };
    // -1: not carried
    Case const cases[] = {
        {"type 0x34 with both", "02 11 43554549 00000001 7F A0 00 00 34 01 02 03 04", 3, 4},
        {"type 0x34 without them", "02 0F 43554549 00000001 7F A0 00 00 34 01 02", -1, -1},
        {"type 0x34 with one", "02 10 43554549 00000001 7F A0 00 00 34 01 02 03", 3, -1},
        {"type 0x35 never reads them", "02 11 43554549 00000001 7F A0 00 00 35 01 02 03 04", 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const p = parse(hex(c.bytes));
        auto const& s = segmentation_of(p);
        EXPECT_EQ(s.segment_num(), 1);
        EXPECT_EQ(s.segments_expected(), 2);
        EXPECT_EQ(s.sub_segment_num() ? int{*s.sub_segment_num()} : -1, c.sub_num);
        EXPECT_EQ(s.sub_segments_expected() ? int{*s.sub_segments_expected()} : -1, c.sub_expected);
        EXPECT_EQ(p.consumed, p.returned);
        EXPECT_EQ(p.returned, 2u + p.descriptor.descriptor_length());
    }
}

TEST(SpliceDescriptor, SegmentationFlagsAndFields)
{
    // delivery_not_restricted set: the restriction bits are not read.
    auto const unrestricted = parse(hex("02 0F 43554549 00000001 7F BF 08 00 10 00 00"));
    auto const& u = segmentation_of(unrestricted);
    EXPECT_TRUE(u.program_segmentation_flag());
    EXPECT_TRUE(u.delivery_not_restricted_flag());
    EXPECT_FALSE(u.web_delivery_allowed_flag());
    EXPECT_FALSE(u.no_regional_blackout_flag());
    EXPECT_FALSE(u.archive_allowed_flag());
    EXPECT_EQ(u.device_restrictions(), 0);
    EXPECT_EQ(u.segmentation_upid_type(), 8);
    EXPECT_TRUE(u.segmentation_upid().empty());
    EXPECT_EQ(u.segmentation_type_id(), PROGRAM_START);

    // Components take six bytes whatever their reserved bits hold; then the
    // duration's 40 bits and a UPID.
    auto const timed = parse(hex("02 23 43554549 00000002 7F 5B 02 10 FF00000001 11 0000000005 "
                                 "FF00000000 09 02 ABCD 22 00 00"));
    auto const& t = segmentation_of(timed);
    EXPECT_FALSE(t.program_segmentation_flag());
    EXPECT_TRUE(t.segmentation_duration_flag());
    EXPECT_TRUE(t.web_delivery_allowed_flag());
    EXPECT_TRUE(t.no_regional_blackout_flag());
    EXPECT_FALSE(t.archive_allowed_flag());
    EXPECT_EQ(t.device_restrictions(), 3);
    ASSERT_EQ(t.components().size(), 2u);
    EXPECT_EQ(t.components()[0].component_tag(), 0x10);
    EXPECT_TRUE(t.components()[0].splice_time().time_specified_flag());
    EXPECT_EQ(t.components()[0].splice_time().pts_time(), 0x100000001u);
    EXPECT_EQ(t.components()[1].component_tag(), 0x11);
    EXPECT_FALSE(t.components()[1].splice_time().time_specified_flag());
    EXPECT_EQ(t.components()[1].splice_time().pts_time(), 5u);
    EXPECT_EQ(t.segmentation_duration(), 0xFF00000000u);
    EXPECT_EQ(t.segmentation_upid(), hex("ABCD"));
    EXPECT_EQ(t.segmentation_type_id(), BREAK_START);
}

TEST(SpliceDescriptor, ReaderEndsAtTheDescriptorEnd)
{
    // Two bytes after the avail body belong to the descriptor, not to the
    // next one.
    Bytes const bytes = hex("00 0A 43554549 00000001 EEEE 00 08 43554549 00000002");
    scte::ByteReader in(bytes.data(), bytes.size(), "Descriptor loop");
    SpliceDescriptor first;
    SpliceDescriptor second;
    EXPECT_EQ(first.parse(in), 12u);
    EXPECT_EQ(second.parse(in), 10u);
    EXPECT_EQ(std::get<AvailDescriptor>(second.descriptor()).provider_avail_id(), 2u);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(SpliceDescriptor, Names)
{
    EXPECT_EQ(splice_desctiptor_tag(AVAIL_DESCRIPTOR), "Avail descriptor");
    EXPECT_EQ(splice_desctiptor_tag(DTMF_DESCRIPTOR), "DTMF descriptor");
    EXPECT_EQ(splice_desctiptor_tag(SEGMENTATION_DESCRIPTOR), "Segmentation descriptor");
    EXPECT_EQ(splice_desctiptor_tag(TIME_DESCRIPTOR), "Time descriptor");
    EXPECT_EQ(splice_desctiptor_tag(AUDIO_DESCRIPTOR), "Audio descriptor");
    EXPECT_EQ(splice_desctiptor_tag(UNKNOWN_DESCRIPTOR), "Unknown descriptor");

    struct Case {
        int type;
        char const* name;
    };
    for (auto const& c : {Case{0x00, "Not Indicated"}, Case{0x19, "Program Start - In Progress"},
                          Case{0x34, "Provider Placement Opportunity Start"},
                          Case{0x3A, "Distributor Overlay Placement Opportunity Start"}, Case{0x51, "Network End"},
                          Case{0x02, "Unknown"}, Case{0xFF, "Unknown"}})
        EXPECT_EQ(segmentation_type(static_cast<SegmentationTypeId>(c.type)), c.name);
}
