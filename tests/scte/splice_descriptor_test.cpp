/*
 * Checks SpliceDescriptor in both directions: hand-written hex is parsed and compared field by
 * field, and built descriptors are encoded and compared with the expected bytes or the expected
 * refusal. The parse() helper wraps the bytes in a ByteReader and keeps the descriptor together
 * with the returned size and the reader's own count, after which a test picks the body out of the
 * variant with std::get. Both sizes matter because the next descriptor in a loop starts where the
 * reader stops. Tests that need the reader or its exception call SpliceDescriptor::parse directly.
 */
#include <gtest/gtest.h>

#include "scte/splice_descriptor.hpp"
#include "scte_test_helpers.hpp"

using namespace scte_35;
using scte_test::Bytes;
using scte_test::hex;

namespace {

// Keeps the size that SpliceDescriptor::parse reports apart from the distance the reader really
// moved, so a test notices when only one of them is wrong.
struct Parsed {
    SpliceDescriptor descriptor;
    size_t returned;
    size_t consumed;
};

// The label passed to the reader becomes the start of its error text, which CutShortIsIncomplete
// relies on. Incomplete is not caught here, so input that is too short ends the calling test with
// an exception.
Parsed parse(Bytes const& bytes) {
    scte::ByteReader in(bytes.data(), bytes.size(), "Descriptor loop");
    Parsed p;
    p.returned = p.descriptor.parse(in);
    p.consumed = in.consumed();
    return p;
}

// The reference points into p, so p must be a named object that outlives it; a temporary would
// leave it dangling. If the variant holds another body, std::get throws std::bad_variant_access.
SegmentationDescriptor const& segmentation_of(Parsed const& p) {
    return std::get<SegmentationDescriptor>(p.descriptor.descriptor());
}

}  // namespace

// Tag and body are separate state: a fresh descriptor says UNKNOWN_DESCRIPTOR while its variant
// holds a zeroed AvailDescriptor, so the tag does not tell which alternative std::get will find.
TEST(SpliceDescriptor, DefaultIsUnknownWithAnAvailBody) {
    SpliceDescriptor d;
    EXPECT_EQ(d.splice_descriptor_tag(), UNKNOWN_DESCRIPTOR);
    EXPECT_EQ(d.descriptor_length(), 0);
    EXPECT_EQ(d.identifier(), 0u);
    EXPECT_EQ(std::get<AvailDescriptor>(d.descriptor()).provider_avail_id(), 0u);
}

TEST(SpliceDescriptor, Avail) {
    // The length byte counts what follows it: 4 identifier bytes plus 4 body bytes give 8. The
    // returned size adds the tag and length bytes, hence 10.
    auto const p = parse(hex("00 08 43554549 0000002A"));
    EXPECT_EQ(p.descriptor.splice_descriptor_tag(), AVAIL_DESCRIPTOR);
    EXPECT_EQ(p.descriptor.descriptor_length(), 8);
    EXPECT_EQ(p.descriptor.identifier(), 0x43554549u);
    EXPECT_EQ(std::get<AvailDescriptor>(p.descriptor.descriptor()).provider_avail_id(), 42u);
    EXPECT_EQ(p.returned, 10u);
    EXPECT_EQ(p.consumed, 10u);

    // A different identifier under the same tag is accepted and kept as read.
    auto const other = parse(hex("00 08 41424344 00000001"));
    EXPECT_EQ(other.descriptor.identifier(), 0x41424344u);
}

TEST(SpliceDescriptor, Dtmf) {
    struct Case {
        char const* bytes;
        uint8_t count;
        std::string chars;
        size_t returned;
    };
    // The count sits in the top three bits of the byte after preroll: 0x40 >> 5 is 2 and 0xE0 >> 5
    // is 7, the largest possible. 0x1F has only the low five bits set, so it must give 0 and no
    // characters.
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

TEST(SpliceDescriptor, Time) {
    // TAI 1700000000.5 s, 37 s ahead of UTC; a longer descriptor ends at its length.
    for (char const* bytes :
         {"03 10 43554549 00006553F100 1DCD6500 0025", "03 12 43554549 00006553F100 1DCD6500 0025 FFFF"}) {
        // The fields need 4 + 6 + 4 + 2 = 16 bytes, which is length 0x10. With 0x12 the two extra
        // bytes are not decoded but still count as consumed, so both sizes follow the length byte.
        SCOPED_TRACE(bytes);
        auto const p = parse(hex(bytes));
        auto const& body = std::get<TimeDescriptor>(p.descriptor.descriptor());
        EXPECT_EQ(body.tai_seconds(), 1700000000u);
        EXPECT_EQ(body.tai_ns(), 500000000u);
        EXPECT_EQ(body.utc_offset(), 37);
        EXPECT_EQ(p.returned, 2u + p.descriptor.descriptor_length());
        EXPECT_EQ(p.consumed, p.returned);
    }
}

TEST(SpliceDescriptor, Audio) {
    // Two components: eng with Bit_Stream_Mode 5, 2 channels, full service; spa with
    // mode 0, 2 channels; the reserved bits after audio_count are not read.
    auto const p = parse(hex("04 0F 43554549 20 01 656E67 A5 02 737061 04"));
    // The count is the high half of 0x20, so 2. In each component's last byte the mode takes three
    // bits, the channels four and the full service flag one: 0xA5 is 101 0010 1, giving 5, 2 and
    // true, while 0x04 is 000 0010 0.
    auto const& body = std::get<AudioDescriptor>(p.descriptor.descriptor());
    ASSERT_EQ(body.audio_count(), 2);
    auto const& eng = body.components()[0];
    EXPECT_EQ(eng.component_tag, 1);
    EXPECT_EQ(eng.iso_code, 0x656E67u);
    EXPECT_EQ(eng.bit_stream_mode, 5);
    EXPECT_EQ(eng.num_channels, 2);
    EXPECT_TRUE(eng.full_srvc_audio);
    auto const& spa = body.components()[1];
    EXPECT_EQ(spa.iso_code, 0x737061u);
    EXPECT_EQ(spa.bit_stream_mode, 0);
    EXPECT_EQ(spa.num_channels, 2);
    EXPECT_FALSE(spa.full_srvc_audio);
    EXPECT_EQ(p.returned, 17u);
    EXPECT_EQ(p.consumed, 17u);
}

TEST(SpliceDescriptor, TagWithoutAReaderKeepsItsBytes) {
    // Length 7 is the 4-byte identifier plus 3 bytes, and those 3 are stored raw so that a private
    // descriptor can be written back unchanged.
    auto const p = parse(hex("80 07 41424344 010203"));
    EXPECT_EQ(p.descriptor.splice_descriptor_tag(), 0x80);
    EXPECT_EQ(p.descriptor.identifier(), 0x41424344u);
    EXPECT_EQ(std::get<UnknownDescriptor>(p.descriptor.descriptor()).bytes(), hex("010203"));
    EXPECT_EQ(p.returned, 9u);
    EXPECT_EQ(p.consumed, 9u);

    scte::ByteWriter out;
    // encode returns the descriptor length, 7, whereas parse returned 9 for the same bytes because
    // it includes the tag and length bytes.
    EXPECT_EQ(p.descriptor.encode(out), 7);
    EXPECT_EQ(out.take(), hex("80 07 41424344 010203"));
}

TEST(SpliceDescriptor, CutShortIsIncomplete) {
    struct Case {
        char const* bytes;
        char const* error;
    };
    // The first three fail inside the declared length: 12 leaves only 2 of the 4 nanosecond bytes,
    // the audio count says 2 but one component fits, and 3 is less than an identifier. Their
    // errors name the descriptor. In the last one the length of 16 runs past the buffer, so the
    // outer reader's label appears instead.
    for (auto const& c : {Case{"03 0C 43554549 00006553F100 1DCD", "Time descriptor is truncated"},
                          Case{"04 0A 43554549 20 01 656E67 A5", "Audio descriptor is truncated"},
                          Case{"80 03 434E45", "Unknown descriptor is truncated"},
                          Case{"03 10 43554549", "Descriptor loop is truncated"}}) {
        SCOPED_TRACE(c.bytes);
        Bytes const bytes = hex(c.bytes);
        scte::ByteReader in(bytes.data(), bytes.size(), "Descriptor loop");
        SpliceDescriptor d;
        try {
            d.parse(in);
            // Reached only if parse accepts the short input; without it a missing exception would
            // pass unnoticed.
            FAIL() << "no exception";
        } catch (scte::ByteReader::Incomplete const& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(SpliceDescriptor, TimeAndAudioWriteTheirFieldsAndRefuseWhatDoesNotFit) {
    using namespace scte_test::build;
    struct Case {
        char const* name;
        SpliceDescriptor descriptor;
        char const* bytes;  // empty: refused with error
        char const* error;
    };
    // A valid component that encodes to 01 656E67 A5. Each copy below pushes one field just past
    // its width, so a refusal can only come from that field.
    AudioComponent one{1, 0x656E67, 5, 2, true};
    AudioComponent wide_mode = one;
    wide_mode.bit_stream_mode = 8;
    AudioComponent wide_channels = one;
    wide_channels.num_channels = 16;
    AudioComponent wide_language = one;
    wide_language.iso_code = 0x1000000;
    // Accepted cases sit on the limits too: 0xFFFFFFFFFFFF is the largest 48-bit value. The audio
    // count byte is written with its reserved low bits set, so two components give 0x2F and none
    // gives 0x0F. Sixteen components exceed the 4-bit count, whose maximum is 15.
    Case const cases[] = {
        {"time", time_descriptor(0xFFFFFFFFFFFF, 999999999, 37), "03 10 43554549 FFFFFFFFFFFF 3B9AC9FF 0025", ""},
        {"TAI seconds above 48 bits", time_descriptor(uint64_t{1} << 48, 0, 0), "",
         "Time descriptor TAI_seconds does not fit its bits"},
        {"audio", audio({one, {2, 0x737061, 0, 2, false}}), "04 0F 43554549 2F 01 656E67 A5 02 737061 04", ""},
        {"no audio component", audio({}), "04 05 43554549 0F", ""},
        {"sixteen components", audio(std::vector<AudioComponent>(16, one)), "",
         "Audio descriptor audio_count does not fit its bits"},
        {"Bit_Stream_Mode above 7", audio({wide_mode}), "", "Audio descriptor Bit_Stream_Mode does not fit its bits"},
        {"Num_Channels above 15", audio({wide_channels}), "", "Audio descriptor Num_Channels does not fit its bits"},
        {"ISO_code above 3 bytes", audio({wide_language}), "", "Audio descriptor ISO_code does not fit its bits"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scte::ByteWriter out;
        if (*c.bytes) {
            c.descriptor.encode(out);
            EXPECT_EQ(out.take(), hex(c.bytes));
            continue;
        }
        try {
            c.descriptor.encode(out);
            FAIL() << "no exception";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(SpliceDescriptor, SegmentationCancelled) {
    // The top bit of 0x80 is the cancel indicator. The descriptor ends there, 4 + 4 + 1 = 9 bytes,
    // so the reader must not look for flags after it and they keep their defaults.
    auto const p = parse(hex("02 09 43554549 00000007 80"));
    EXPECT_EQ(p.returned, 11u);
    EXPECT_EQ(segmentation_of(p).segmentation_event_id(), 7u);
    EXPECT_TRUE(segmentation_of(p).segmentation_event_cancel_indicator());
    EXPECT_FALSE(segmentation_of(p).program_segmentation_flag());
}

TEST(SpliceDescriptor, SegmentationSubSegments) {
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
    // The two sub-segment bytes are optional at the end of type 0x34, and the descriptor length
    // decides whether they are there: 17 has both, 16 only the first, 15 neither. For 0x35 the
    // same two bytes are passed over, and the getters hold 0 rather than being empty.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const p = parse(hex(c.bytes));
        auto const& s = segmentation_of(p);
        EXPECT_EQ(s.segment_num(), 1);
        EXPECT_EQ(s.segments_expected(), 2);
        // The value -1 marks an empty optional and cannot be mistaken for a carried byte, which is
        // 0 to 255.
        EXPECT_EQ(s.sub_segment_num() ? int{*s.sub_segment_num()} : -1, c.sub_num);
        EXPECT_EQ(s.sub_segments_expected() ? int{*s.sub_segments_expected()} : -1, c.sub_expected);
        EXPECT_EQ(p.consumed, p.returned);
        EXPECT_EQ(p.returned, 2u + p.descriptor.descriptor_length());
    }
}

TEST(SpliceDescriptor, SegmentationFlagsAndFields) {
    // delivery_not_restricted set: the restriction bits are not read.
    auto const unrestricted = parse(hex("02 0F 43554549 00000001 7F BF 08 00 10 00 00"));
    // 0xBF is 1 0 1 11111: program segmentation, no duration, delivery not restricted. The five
    // set bits that follow must not leak into the restriction getters, which therefore stay false
    // and 0.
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
    auto const timed =
        parse(hex("02 23 43554549 00000002 7F 5B 02 10 FF00000001 11 0000000005 "
                  "FF00000000 09 02 ABCD 22 00 00"));
    // 0x5B is 0 1 0 1 1 0 11: components instead of a whole program, a duration, restrictions
    // present, web and blackout flags set, archive clear, device restrictions 3.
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
    // The time has 33 bits, so the lowest bit of 0xFF is its top bit: 1 followed by 00000001 gives
    // 0x100000001.
    EXPECT_EQ(t.components()[0].splice_time().pts_time(), 0x100000001u);
    EXPECT_EQ(t.components()[1].component_tag(), 0x11);
    EXPECT_FALSE(t.components()[1].splice_time().time_specified_flag());
    // The time is read even though its specified flag is clear.
    EXPECT_EQ(t.components()[1].splice_time().pts_time(), 5u);
    EXPECT_EQ(t.segmentation_duration(), 0xFF00000000u);
    EXPECT_EQ(t.segmentation_upid(), hex("ABCD"));
    EXPECT_EQ(t.segmentation_type_id(), BREAK_START);
}

TEST(SpliceDescriptor, ReaderEndsAtTheDescriptorEnd) {
    // Two bytes after the avail body belong to the descriptor, not to the
    // next one.
    Bytes const bytes = hex("00 0A 43554549 00000001 EEEE 00 08 43554549 00000002");
    // Both parses share one reader. The first must stop at byte 12, after the EEEE, or the second
    // would take 0xEE as its tag.
    scte::ByteReader in(bytes.data(), bytes.size(), "Descriptor loop");
    SpliceDescriptor first;
    SpliceDescriptor second;
    EXPECT_EQ(first.parse(in), 12u);
    EXPECT_EQ(second.parse(in), 10u);
    EXPECT_EQ(std::get<AvailDescriptor>(second.descriptor()).provider_avail_id(), 2u);
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(SpliceDescriptor, Names) {
    EXPECT_EQ(splice_desctiptor_tag(AVAIL_DESCRIPTOR), "Avail descriptor");
    EXPECT_EQ(splice_desctiptor_tag(DTMF_DESCRIPTOR), "DTMF descriptor");
    EXPECT_EQ(splice_desctiptor_tag(SEGMENTATION_DESCRIPTOR), "Segmentation descriptor");
    EXPECT_EQ(splice_desctiptor_tag(TIME_DESCRIPTOR), "Time descriptor");
    EXPECT_EQ(splice_desctiptor_tag(AUDIO_DESCRIPTOR), "Audio descriptor");
    EXPECT_EQ(splice_desctiptor_tag(UNKNOWN_DESCRIPTOR), "Unknown descriptor");

    // The type is an int so that values without a name can be cast to the enum as well; 0x02 and
    // 0xFF must fall back to "Unknown".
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
