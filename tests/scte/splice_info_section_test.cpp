/*
 * Decodes SCTE 35 splice_info_section bytes and checks the fields, error texts and read positions
 * that come out, then the CRC and text forms, which need no decoding. Input is either a complete
 * base64 cue with its own length and CRC_32, or a hex text passed through sealed, written with a
 * section_length of 0 and no CRC_32. Accepted sections go through decoded, which runs decode and
 * reports an unexpected error; refused ones are built directly and call decode themselves. Decode
 * has to run before the fields are read, because it fills them in.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "scte/crc32.hpp"
#include "scte/splice_info_section.hpp"
#include "scte_test_helpers.hpp"

using namespace scte_35;
using scte_test::base64;
using scte_test::Bytes;
using scte_test::hex;
using scte_test::sealed;
using scte_test::section_of;

namespace {

// The time_signal sample of the SCTE 35 standard: a provider placement
// opportunity start whose descriptor ends before the sub-segment numbers.
char const* const standard_time_signal = "/DA0AAAAAAAA///wBQb+cr0AUAAeAhxDVUVJSAAAjn/PAAGlmbAICAAAAAAsoKGKNAIAmsnRfg==";
// These two cues form a pair: the in cue's pts_time, 4291203087, is the out cue's 4285803087 plus
// its break duration of 5400000 ticks, 60 seconds at 90 kHz.
char const* const out_cue = "/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA==";
char const* const in_cue = "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=";
char const* const avail_insert = "/DAqAAAAAAAA///wDwVAAAMKf0/+E+y3AwABJv8ACgAIQ1VFSQAAACYVAmj7";

// Uses EXPECT_ because the ASSERT_ macros return void from the enclosing function, which cannot
// compile in one that returns a section. After a failure the caller's checks still run, on
// whatever was read.
SpliceInfoSection decoded(Bytes const& bytes) {
    auto section = section_of(bytes);
    auto const error = section.decode();
    // The streamed message is evaluated when the expectation fails, that is when error holds a
    // value, so an empty optional is not dereferenced.
    EXPECT_FALSE(error) << *error;
    return section;
}

}  // namespace

TEST(SpliceInfoSectionDecode, StandardTimeSignalSampleDecodesWhole) {
    auto const bytes = base64(standard_time_signal);
    auto const s = decoded(bytes);
    EXPECT_TRUE(s.decoded());
    // Three bytes up to the end of section_length plus the 52 it announces make 55, the whole cue.
    EXPECT_EQ(s.position(), bytes.size());
    EXPECT_EQ(s.section_length(), 52);
    EXPECT_EQ(s.tier(), 0xFFF);
    EXPECT_EQ(s.splice_command_type(), TIME_SIGNAL);
    EXPECT_TRUE(s.time_signal().splice_time().time_specified_flag());
    // pts_time has 33 bits: the lowest bit of the byte 0xFE is the top one, here 0, and 72BD0050
    // gives the other 32.
    EXPECT_EQ(s.time_signal().splice_time().pts_time(), 0x072BD0050u);
    // The 28 bytes of the one descriptor plus its tag and length bytes.
    EXPECT_EQ(s.descriptor_loop_length(), 30);
    EXPECT_EQ(s.crc_32(), 0x9AC9D17Eu);
    ASSERT_EQ(s.splice_descriptors().size(), 1u);
    auto const& d = s.splice_descriptors()[0];
    EXPECT_EQ(d.splice_descriptor_tag(), SEGMENTATION_DESCRIPTOR);
    EXPECT_EQ(d.descriptor_length(), 28);
    EXPECT_EQ(d.identifier(), 0x43554549u);
    // std::get throws if the tag led to another descriptor type, which fails the test.
    auto const& seg = std::get<SegmentationDescriptor>(d.descriptor());
    EXPECT_EQ(seg.segmentation_event_id(), 0x4800008Eu);
    EXPECT_FALSE(seg.segmentation_event_cancel_indicator());
    // These flags and device_restrictions share the byte 0xCF, 1100 1111. From the top: two flags
    // set, two clear, two set, and the last two bits are the value 3.
    EXPECT_TRUE(seg.program_segmentation_flag());
    EXPECT_TRUE(seg.segmentation_duration_flag());
    EXPECT_FALSE(seg.delivery_not_restricted_flag());
    EXPECT_FALSE(seg.web_delivery_allowed_flag());
    EXPECT_TRUE(seg.no_regional_blackout_flag());
    EXPECT_TRUE(seg.archive_allowed_flag());
    EXPECT_EQ(seg.device_restrictions(), 3);
    // 27630000 ticks at 90 kHz, or 307 seconds.
    EXPECT_EQ(seg.segmentation_duration(), 0x0001A599B0u);
    EXPECT_EQ(seg.segmentation_upid_type(), 8);
    EXPECT_EQ(seg.segmentation_upid(), hex("000000002CA0A18A"));
    EXPECT_EQ(seg.segmentation_type_id(), PROVIDER_PLACEMENT_OPPORTUNITY_START);
    EXPECT_EQ(seg.segment_num(), 2);
    EXPECT_EQ(seg.segments_expected(), 0);
    // The 28 bytes are used up: identifier 4, event id 4, cancel byte 1, flags 1, duration 5, UPID
    // type and length 2, UPID 8, then type id, segment_num and segments_expected 3.
    EXPECT_FALSE(seg.sub_segment_num());
    EXPECT_FALSE(seg.sub_segments_expected());
}

TEST(SpliceInfoSectionDecode, OutAndInCues) {
    struct Case {
        char const* cue;
        uint16_t section_length;
        uint16_t command_length;
        bool out_of_network;
        bool duration_flag;
        uint64_t pts;
        uint32_t crc;
    };
    // Both lengths drop by 5 from the out cue to the in cue, 37 to 32 and 20 to 15, because the in
    // cue has no break_duration, a field of 5 bytes.
    for (auto const& c : {Case{out_cue, 37, 20, true, true, 4285803087u, 0xD8AF5184u},
                          Case{in_cue, 32, 15, false, false, 4291203087u, 0x41A4D682u}}) {
        SCOPED_TRACE(c.cue);
        auto const s = decoded(base64(c.cue));
        EXPECT_EQ(s.section_length(), c.section_length);
        EXPECT_EQ(s.splice_command_length(), c.command_length);
        EXPECT_EQ(s.tier(), 0xFFF);
        EXPECT_EQ(s.splice_command_type(), SPLICE_INSERT);
        auto const& i = s.splice_insert();
        EXPECT_EQ(i.splice_event_id(), 0x40000000u);
        EXPECT_EQ(i.out_of_network_indicator(), c.out_of_network);
        EXPECT_TRUE(i.program_splice_flag());
        EXPECT_EQ(i.duration_flag(), c.duration_flag);
        EXPECT_FALSE(i.splice_immediate_flag());
        EXPECT_TRUE(i.splice_time().time_specified_flag());
        EXPECT_EQ(i.splice_time().pts_time(), c.pts);
        if (c.duration_flag) {
            EXPECT_FALSE(i.break_duration().auto_return());
            EXPECT_EQ(i.break_duration().duration(), 5400000u);
        }
        EXPECT_EQ(i.unique_program_id(), 1);
        EXPECT_EQ(i.avail_num(), 16);
        EXPECT_EQ(i.avails_expected(), 255);
        EXPECT_EQ(s.crc_32(), c.crc);
    }
}

TEST(SpliceInfoSectionDecode, SpliceInsertWithAvailDescriptor) {
    auto const s = decoded(base64(avail_insert));
    EXPECT_EQ(s.splice_insert().splice_event_id(), 0x4000030Au);
    EXPECT_EQ(s.splice_insert().splice_time().pts_time(), 0x13ECB703u);
    ASSERT_EQ(s.splice_descriptors().size(), 1u);
    EXPECT_EQ(std::get<AvailDescriptor>(s.splice_descriptors()[0].descriptor()).provider_avail_id(), 0x26u);
}

// The splice_insert texts are written with a command length of 0 although command bytes follow;
// the flags inside the command decide which fields it has and where it ends.
TEST(SpliceInfoSectionDecode, Commands) {
    // splice_null: no command bytes, the loop length follows the type.
    auto null = decoded(sealed("FC 3000 00 0000000000 00 FFF000 00 0000"));
    EXPECT_EQ(null.splice_command_type(), SPLICE_NULL);
    EXPECT_TRUE(null.splice_descriptors().empty());

    // A time_signal whose time is not specified takes one byte.
    auto signal = decoded(sealed("FC 3000 00 0000000000 00 FFF001 06 7F 0000"));
    // 0x7F has its top bit, time_specified_flag, clear, so no pts_time bits follow and the
    // accessor gives 0.
    EXPECT_FALSE(signal.time_signal().splice_time().time_specified_flag());
    EXPECT_EQ(signal.time_signal().splice_time().pts_time(), 0u);

    // Program splice, immediate, with a break duration: no splice_time.
    auto immediate = decoded(sealed("FC 3000 00 0000000000 00 FFF000 05 00000001 7F FF FE00000064 0002 03 04 0000"));
    EXPECT_TRUE(immediate.splice_insert().splice_immediate_flag());
    EXPECT_FALSE(immediate.splice_insert().splice_time().time_specified_flag());
    // The first byte of FE00000064 holds auto_return in its top bit and the 33rd duration bit in
    // its lowest, so it reads as true and 0x64, 100.
    EXPECT_TRUE(immediate.splice_insert().break_duration().auto_return());
    EXPECT_EQ(immediate.splice_insert().break_duration().duration(), 100u);
    EXPECT_EQ(immediate.splice_insert().unique_program_id(), 2);
    EXPECT_EQ(immediate.splice_insert().avail_num(), 3);
    EXPECT_EQ(immediate.splice_insert().avails_expected(), 4);

    // Component splice with two components in order.
    auto components =
        decoded(sealed("FC 3000 00 0000000000 00 FFF000 05 00000002 7F 8F 02 "
                       "11 FF00000010 22 7F 0000 00 00 0000"));
    auto const& held = components.splice_insert().components();
    // The flags byte 8F has program_splice_flag clear, so a component count, 02, takes the place
    // of the single splice_time.
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].component_tag(), 0x11);
    EXPECT_TRUE(held[0].splice_time().time_specified_flag());
    // The lowest bit of FF is set, which adds 2^32 to 0x10; a value cut to 32 bits would fail
    // here.
    EXPECT_EQ(held[0].splice_time().pts_time(), 0x100000010u);
    EXPECT_EQ(held[1].component_tag(), 0x22);
    EXPECT_FALSE(held[1].splice_time().time_specified_flag());

    // A cancelled event ends at its cancel flag; the loop length follows it.
    auto cancelled =
        decoded(sealed("FC 3000 00 0000000000 00 FFF000 05 00000003 FF 000A "
                       "000843554549 0000002A"));
    EXPECT_TRUE(cancelled.splice_insert().splice_event_cancel_indicator());
    EXPECT_EQ(cancelled.splice_insert().splice_event_id(), 3u);
    // Finding the descriptor shows that 000A was taken as the loop length, not as flags or a
    // program id.
    ASSERT_EQ(cancelled.splice_descriptors().size(), 1u);
}

TEST(SpliceInfoSectionDecode, LongestSectionLength) {
    // section_length 4093: a splice_null whose bytes before the CRC_32 are
    // stuffing after an empty loop.
    Bytes bytes = hex("FC 3FFD 00 0000000000 00 FFF000 00 0000");
    // Leaves room for the four CRC_32 bytes: 3 + 4093 is 4096 in all.
    bytes.resize(4096 - 4, 0xFF);
    uint32_t const crc = scte::crc32_mpeg2(bytes.data(), bytes.size());
    // The CRC_32 is stored highest byte first. shift has to be signed, as the loop ends when it
    // reaches -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(crc >> shift));
    auto const s = decoded(bytes);
    EXPECT_EQ(s.section_length(), 4093);
    EXPECT_EQ(s.crc_32(), crc);
    EXPECT_EQ(s.position(), 4096u);
}

TEST(SpliceInfoSectionDecode, Refusals) {
    Bytes bad_crc = base64(out_cue);
    // Turns the last CRC_32 byte from 0x84 into 0x7B and leaves the rest valid, so the checksum is
    // what gets refused.
    bad_crc.back() ^= 0xFF;
    struct Case {
        char const* name;
        Bytes bytes;
        std::string error;
        size_t position;
    };
    // Fields may not run into the CRC_32: in "command past the section" 14 header bytes and 5
    // command bytes end at 19, and the next four are the checksum. Lengths are checked from the
    // outside in. A descriptor length of 10 plus its 2 leading bytes exceeds a loop of 10 at once,
    // while an avail descriptor of length 6 fits its loop of 8 and fails later, at 22, where 2
    // bytes are left for a 4-byte id.
    Case const cases[] = {
        {"wrong table id", hex("00 3011"), "Wrong splice info section", 1},
        {"section length above 4093", hex("FC 3FFE 00"), "Section length must be less then 4093", 3},
        {"bandwidth reservation", sealed("FC 3000 00 0000000000 00 FFF000 07 0000"),
         "Command type \"Bandwidth Reservation\" is not yet supported", 14},
        {"private command", sealed("FC 3000 00 0000000000 00 FFF000 FF 0000"),
         "Command type \"Private Command\" is not yet supported", 14},
        {"unnamed command", sealed("FC 3000 00 0000000000 00 FFF000 03 0000"), "Command type \"\" is not yet supported",
         14},
        {"crc mismatch", bad_crc, "CRC_32 mismatch: section carries 0xD8AF517B, its bytes give 0xD8AF5184", 40},
        {"empty", Bytes{}, "Section is truncated", 0},
        {"header cut short", hex("FC 3025 00 00"), "Section is truncated", 3},
        {"section longer than the bytes", hex("FC 3020 00 0000000000 00 FFF000 00 0000 00000000"),
         "Section is truncated", 3},
        {"section_length below its header", hex("FC 3005 00 0000000000"), "Section is truncated", 4},
        {"command past the section", sealed("FC 3000 00 0000000000 00 FFF000 05 00000001 7F"), "Section is truncated",
         19},
        {"loop past the section", sealed("FC 3000 00 0000000000 00 FFF000 00 0010"), "Section is truncated", 16},
        {"descriptor past the loop", sealed("FC 3000 00 0000000000 00 FFF000 00 000A 000A43554549 0000002A"),
         "Descriptor loop is truncated", 18},
        {"avail body past its length", sealed("FC 3000 00 0000000000 00 FFF000 00 0008 000643554549 0000"),
         "Avail descriptor is truncated", 22},
        {"dtmf characters past its length", sealed("FC 3000 00 0000000000 00 FFF000 00 000A 010843554549 05 60 3132"),
         "DTMF descriptor is truncated", 26},
        {"upid past its length",
         sealed("FC 3000 00 0000000000 00 FFF000 00 0011 020F43554549 00000001 7F A0 0F 08 AABBCC"),
         "Segmentation descriptor is truncated", 30},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = section_of(c.bytes);
        auto const error = s.decode();
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.error);
        EXPECT_FALSE(s.decoded());
        // The position tells how far reading got. The DTMF count, the top three bits of 0x60, is
        // 3, and the two characters present are consumed up to 26; a UPID of 8 bytes with 3 left
        // is refused untouched, at 30.
        EXPECT_EQ(s.position(), c.position);
    }
}

TEST(SpliceInfoSectionDecode, RefusedSectionKeepsWhatWasRead) {
    auto s = section_of(hex("00 3011"));
    EXPECT_TRUE(s.decode());
    // table_id is stored before it is judged, so a caller can still see which table came in.
    EXPECT_EQ(s.table_id(), 0);

    Bytes bad_crc = base64(out_cue);
    bad_crc.back() ^= 0xFF;
    auto mismatch = section_of(bad_crc);
    EXPECT_TRUE(mismatch.decode());
    // The checksum is compared after the command has been filled in, and crc_32 then gives the
    // value carried, not the one computed.
    EXPECT_EQ(mismatch.splice_insert().break_duration().duration(), 5400000u);
    EXPECT_EQ(mismatch.crc_32(), 0xD8AF517Bu);
}

TEST(SpliceInfoSectionDecode, EveryCutOfAValidSectionIsRefused) {
    for (char const* cue : {standard_time_signal, out_cue, avail_insert}) {
        Bytes const whole = base64(cue);
        // Runs from no bytes at all to one short of the full size, since the full size would
        // decode.
        for (size_t size = 0; size < whole.size(); ++size) {
            SpliceInfoSection s(whole.data(), size);
            EXPECT_TRUE(s.decode()) << cue << " cut at " << size;
            EXPECT_LE(s.position(), size);
        }
    }
}

TEST(SpliceInfoSectionDecode, TimeAudioAndUnknownDescriptorsDecodeAndAreWrittenBackAsTheyCame) {
    // An avail, a time, an audio and a private descriptor (tag 0xF0), then the CRC_32.
    auto const bytes = sealed(
        "FC 3000 00 0000000000 00 FFF000 00 0030 000843554549 0000002A"
        " 031043554549 00006553F100 1DCD6500 0025"
        " 040A43554549 1F 01656E67A5"
        " F0064D594944 BEEF");
    auto s = decoded(bytes);
    ASSERT_EQ(s.splice_descriptors().size(), 4u);
    EXPECT_EQ(std::get<TimeDescriptor>(s.splice_descriptors()[1].descriptor()).tai_seconds(), 1700000000u);
    EXPECT_EQ(std::get<AudioDescriptor>(s.splice_descriptors()[2].descriptor()).audio_count(), 1);
    // The private descriptor's length of 6 covers its 4-byte identifier, so two bytes are left for
    // bytes().
    EXPECT_EQ(std::get<UnknownDescriptor>(s.splice_descriptors()[3].descriptor()).bytes(), hex("BEEF"));
    EXPECT_EQ(s.position(), bytes.size());

    // Equality of the whole buffer also covers the lengths, the reserved bits and the CRC_32, so
    // the unknown descriptor must keep its bytes.
    s.encode();
    EXPECT_EQ(s.data(), bytes);
}

TEST(SpliceInfoSectionDecode, ACutDescriptorIsAnErrorNotAnException) {
    // The time descriptor claims 16 bytes but its loop holds only 8 of them.
    auto s = section_of(sealed("FC 3000 00 0000000000 00 FFF000 00 000A 031043554549 00006553"));
    // Declared outside the macro, which runs its statement in a block of its own.
    std::optional<std::string> error;
    ASSERT_NO_THROW(error = s.decode());
    ASSERT_TRUE(error);
    // The length is held against the loop before the time fields are read, so the message names
    // the loop and not the time descriptor.
    EXPECT_EQ(*error, "Descriptor loop is truncated");
    EXPECT_FALSE(s.decoded());
}

TEST(SpliceInfoSection, CrcAndTextForms) {
    std::string const digits = "123456789";
    // 0x0376E6E7 is the published check value of CRC-32/MPEG-2 for these nine digits.
    EXPECT_EQ(scte::crc32_mpeg2(reinterpret_cast<uint8_t const*>(digits.data()), digits.size()), 0x0376E6E7u);

    auto const bytes = base64(out_cue);
    auto const s = section_of(bytes);
    // The arguments are a start and an end offset, the end excluded; leaving out the last 4 bytes
    // gives the CRC_32 the cue carries. An empty or reversed range gives the initial value
    // 0xFFFFFFFF, and an end past the data is cut back to its size.
    EXPECT_EQ(s.crc32(0, static_cast<int>(bytes.size()) - 4), 0xD8AF5184u);
    EXPECT_EQ(s.crc32(5, 5), 0xFFFFFFFFu);
    EXPECT_EQ(s.crc32(6, 5), 0xFFFFFFFFu);
    EXPECT_EQ(s.crc32(0, 1000), s.crc32(0, static_cast<int>(bytes.size())));
    EXPECT_EQ(s.to_base64(), out_cue);

    Bytes const two = {0xFC, 0x30};
    EXPECT_EQ(section_of(two).to_hex(true), "FC30");
    EXPECT_EQ(section_of(two).to_hex(false), "fc30");
    EXPECT_EQ(SpliceInfoSection().to_hex(true), "");
}

TEST(SpliceInfoSection, CommandNames) {
    struct Case {
        int type;
        char const* name;
    };
    // Values without a name give an empty string, which is why the refusal of command 3 above
    // quotes "".
    for (auto const& c :
         {Case{0, "Splice Null"}, Case{4, "Splice Schedule"}, Case{5, "Splice Insert"}, Case{6, "Time Signal"},
          Case{7, "Bandwidth Reservation"}, Case{255, "Private Command"}, Case{3, ""}, Case{1000, ""}})
        EXPECT_EQ(command_type(static_cast<SpliceCommandType>(c.type)), c.name);
}
