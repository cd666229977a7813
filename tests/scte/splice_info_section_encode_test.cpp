/*
 * Builds splice sections with shared helpers, encodes them and checks the bytes, usually by
 * decoding them again and comparing describe() of both sections. Encoding computes the lengths and
 * the CRC itself, so values set by hand beforehand are overwritten. A refused encode must throw
 * and leave the bytes, section length and CRC of the previous encode in place. The time setters
 * are covered as well: set_pts rewrites the bytes of a decoded section, while set_duration changes
 * only the field until something encodes again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <variant>

#include "scte/splice_info_section.hpp"
#include "scte_test_helpers.hpp"

using namespace scte_35;
using scte_test::base64;
using scte_test::Bytes;
using scte_test::describe;
using scte_test::hex;
using scte_test::section_of;
using namespace scte_test::build;

namespace {

// Takes the section by value, so the change is made on a private copy. The first encode is needed
// to have real bytes, length and CRC to compare; a section that was never encoded has empty data,
// and a refusal that cleared it would go unseen.
void expect_unchanged_after_throw(SpliceInfoSection s, std::function<void(SpliceInfoSection&)> const& change) {
    s.encode();
    auto const before = s.data();
    auto const length = s.section_length();
    auto const crc = s.crc_32();
    change(s);
    EXPECT_ANY_THROW(s.encode());
    EXPECT_EQ(s.data(), before);
    EXPECT_EQ(s.section_length(), length);
    EXPECT_EQ(s.crc_32(), crc);
}

}  // namespace

TEST(SpliceInfoSectionEncode, BuiltSpliceInsert) {
    auto s = program_insert(true);
    // A wrong length on purpose; encode must replace it with 20, the 0x014 in the expected bytes.
    s.set_splice_command_length(0);
    s.encode();
    EXPECT_EQ(s.data(), hex("FC 3025 00 0000000000 FF FFF014 05 4000030A 7F EF FF00000000 7E002932E0 0000 00 00 "
                            "0000 A2DE481C"));
    // The whole section is 14 header bytes + 20 command bytes + 2 for the empty descriptor loop
    // length + 4 CRC bytes = 40. section_length leaves out the first 3, hence 37.
    EXPECT_EQ(s.section_length(), 37);
    EXPECT_EQ(s.splice_command_length(), 20);
    EXPECT_EQ(s.crc_32(), 0xA2DE481Cu);

    auto back = section_of(s.data());
    // decode returns an error that tests false on success, so ASSERT_FALSE means that decoding
    // worked.
    ASSERT_FALSE(back.decode());
    EXPECT_EQ(describe(back), describe(s));
}

TEST(SpliceInfoSectionEncode, RoundTrip) {
    struct Case {
        char const* name;
        SpliceInfoSection section;
    };
    // Covers the optional parts of splice_insert (duration, components, immediate, cancelled) and
    // each descriptor kind, because each takes its own path through encode and decode.
    Case const cases[] = {
        {"splice_null", with_command(SPLICE_NULL)},
        {"program splice with duration", program_insert(true)},
        {"program splice without duration", program_insert(false)},
        {"component splice", component_insert(false)},
        {"immediate component splice", component_insert(true)},
        {"cancelled splice", cancelled_insert()},
        {"time_signal with avail, DTMF and segmentation descriptors", time_signal_with_descriptors()},
        {"time_signal with time, audio and private descriptors",
         [] {
             auto s = with_command(TIME_SIGNAL);
             s.add_descriptor(time_descriptor(1700000000, 1, 37));
             // The first component has its mode, channels and service flag at their maximum, 7, 15
             // and true, which fill the packed byte completely.
             s.add_descriptor(audio({{1, 0x656E67, 7, 15, true}, {2, 0x646575, 0, 1, false}}));
             s.add_descriptor(unknown(0xF0, {1, 2, 3}));
             return s;
         }()},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const and encode changes the section, so it works on a copy.
        auto built = c.section;
        built.encode();
        auto back = section_of(built.data());
        auto const error = back.decode();
        // The message is evaluated only when the assertion fails, which is when there is an error
        // to dereference.
        ASSERT_FALSE(error) << *error;
        EXPECT_EQ(describe(back), describe(built));
        // Encoding the decoded section again must give the same bytes, which also catches a field
        // that describe() might leave out.
        back.encode();
        EXPECT_EQ(back.data(), built.data());
    }
}

TEST(SpliceInfoSectionEncode, LengthsAreComputedFromWhatIsWritten) {
    auto s = time_signal_with_descriptors();
    // All three lengths start out wrong, so none of the checks below can pass by keeping the value
    // that was set.
    s.set_splice_command_length(0);
    s.set_descriptor_loop_length(99);
    s.set_section_length(1);
    s.encode();
    EXPECT_EQ(s.splice_command_length(), 5);
    EXPECT_EQ(s.section_length(), s.data().size() - 3);
    size_t loop = 0;
    for (auto const& d : s.splice_descriptors())
        loop += 2 + d.descriptor_length();
    // The loop length covers complete descriptors, so each adds its tag and length bytes to its
    // own descriptor_length.
    EXPECT_EQ(s.descriptor_loop_length(), loop);
    EXPECT_EQ(s.splice_descriptors()[0].descriptor_length(), 8);
    EXPECT_EQ(s.splice_descriptors()[1].descriptor_length(), 10);
    EXPECT_EQ(s.splice_descriptors()[4].descriptor_length(), 9);
}

TEST(SpliceInfoSectionEncode, KnownCuesEncodeToTheirOwnBytes) {
    for (char const* cue : {"/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA==",
                            "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=",
                            "/DAqAAAAAAAA///wDwVAAAMKf0/+E+y3AwABJv8ACgAIQ1VFSQAAACYVAmj7"}) {
        auto s = section_of(base64(cue));
        ASSERT_FALSE(s.decode());
        s.encode();
        EXPECT_EQ(s.to_base64(), cue);
        // A second encode must not add to or alter the result of the first.
        s.encode();
        EXPECT_EQ(s.to_base64(), cue);
    }
}

TEST(SpliceInfoSectionEncode, SubSegmentNumbersStayOutWhenTheDescriptorHadNone) {
    auto s = section_of(base64("/DA0AAAAAAAA///wBQb+cr0AUAAeAhxDVUVJSAAAjn/PAAGlmbAICAAAAAAsoKGKNAIAmsnRfg=="));
    ASSERT_FALSE(s.decode());
    // Fields that were absent must stay absent. Writing the two sub-segment numbers as zeros would
    // make the descriptor 30 bytes instead of 28 and the section 57 instead of 55.
    s.encode();
    EXPECT_EQ(s.data().size(), 55u);
    EXPECT_EQ(s.splice_descriptors()[0].descriptor_length(), 28);
    auto back = section_of(s.data());
    ASSERT_FALSE(back.decode());
    EXPECT_EQ(describe(back), describe(s));
}

TEST(SpliceInfoSectionEncode, UnspecifiedTimeIsOneByte) {
    auto s = with_command(TIME_SIGNAL);
    // Sets a time without setting the specified flag. The flag decides what is written, so 12345
    // is dropped and only 0x7F remains: a clear flag bit above seven reserved ones.
    s.set_pts(12345);
    s.encode();
    EXPECT_EQ(s.data().at(14), 0x7F);
    EXPECT_EQ(s.data().size(), 14u + 1 + 2 + 4);
}

TEST(SpliceInfoSectionEncode, UpidOfAnotherLengthIsWrittenAsZeros) {
    auto body = segmentation_body(BREAK_START);
    // The length field is changed without supplying a matching UPID. The field wins and the
    // contents are replaced by 4 zero bytes, so the descriptor stays decodable.
    body.set_segmentation_upid_length(4);
    auto s = with_command(TIME_SIGNAL);
    s.add_descriptor(segmentation(body));
    s.encode();
    auto back = section_of(s.data());
    ASSERT_FALSE(back.decode());
    auto const& upid = std::get<SegmentationDescriptor>(back.splice_descriptors()[0].descriptor()).segmentation_upid();
    EXPECT_EQ(upid, Bytes(4, 0));
}

// Each change makes encode fail at a different point: an unsupported command, a tag whose body is
// missing, a count that does not match what is held or exceeds its bits, or a section that is too
// long. Every case must leave the earlier result untouched.
TEST(SpliceInfoSectionEncode, RefusalsLeaveTheSectionAsItWas) {
    struct Case {
        char const* name;
        std::function<void(SpliceInfoSection&)> change;
    };
    Case const cases[] = {
        {"splice_schedule", [](SpliceInfoSection& s) { s.set_splice_command_type(SPLICE_SCHEDULE); }},
        {"time descriptor without its body",
         [](SpliceInfoSection& s) { s.add_descriptor(descriptor(TIME_DESCRIPTOR)); }},
        {"TAI seconds above 48 bits",
         [](SpliceInfoSection& s) { s.add_descriptor(time_descriptor(uint64_t{1} << 48, 0, 0)); }},
        {"tag without its body",
         [](SpliceInfoSection& s) {
             // Changing the tag does not change the body, so the segmentation writer meets an
             // avail body.
             auto d = avail(1);
             d.set_splice_descriptor_tag(SEGMENTATION_DESCRIPTOR);
             s.add_descriptor(d);
         }},
        {"more components than held", [](SpliceInfoSection& s) { s.splice_insert().set_component_count(3); }},
        {"dtmf_count above three bits", [](SpliceInfoSection& s) { s.add_descriptor(dtmf("12345678")); }},
        {"more DTMF characters than held",
         [](SpliceInfoSection& s) {
             DTMFDescriptor body;
             body.set_dtmf_count(3);
             body.set_dtmf_char('1');
             auto d = descriptor(DTMF_DESCRIPTOR);
             d.set_dtmf_descriptor(body);
             s.add_descriptor(d);
         }},
        {"section too long",
         [](SpliceInfoSection& s) {
             // An avail descriptor takes 10 bytes, so 410 of them need 4100, more than the 4095
             // that the 12-bit section length can express.
             for (int i = 0; i < 410; ++i)
                 s.add_descriptor(avail(static_cast<uint32_t>(i)));
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        expect_unchanged_after_throw(component_insert(false), c.change);
    }
}

TEST(SpliceInfoSectionEncode, RefusalTexts) {
    auto schedule = with_command(SPLICE_SCHEDULE);
    // The inner handler checks the text and rethrows, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                schedule.encode();
            } catch (std::runtime_error const& e) {
                EXPECT_STREQ(e.what(), "Command type \"Splice Schedule\" is not yet supported");
                throw;
            }
        },
        std::runtime_error);

    auto s = with_command(TIME_SIGNAL);
    s.add_descriptor(audio(std::vector<AudioComponent>(16)));
    try {
        s.encode();
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Audio descriptor audio_count does not fit its bits");
    }

    auto mismatched = with_command(TIME_SIGNAL);
    auto d = avail(1);
    d.set_splice_descriptor_tag(DTMF_DESCRIPTOR);
    mismatched.add_descriptor(d);
    // A tag and body that disagree raise std::bad_variant_access, which is not a
    // std::runtime_error; a handler for the latter alone will miss it.
    EXPECT_THROW(mismatched.encode(), std::bad_variant_access);
}

TEST(SpliceInfoSectionEncode, SetPtsReencodesOnlyADecodedSection) {
    auto built = with_command(TIME_SIGNAL);
    // Without this flag the time would be a single byte, and the five time bytes compared below
    // would not exist.
    built.time_signal().splice_time().set_time_specified_flag(true);
    built.set_pts(1000);
    built.encode();
    auto const before = built.data();

    auto s = section_of(before);
    ASSERT_FALSE(s.decode());
    s.set_pts(0x1A1B2C3D4);
    auto const& after = s.data();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
        // Only the five time bytes after the 14-byte header and the four CRC bytes at the end may
        // differ.
        bool const may_change = (i >= 14 && i <= 18) || i >= after.size() - 4;
        if (!may_change) {
            EXPECT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
    // The new time has bit 32 set. The byte holds the specified flag, six reserved ones and that
    // top bit, giving 0xFF; the low 32 bits follow.
    EXPECT_EQ(after[14], 0xFF);
    EXPECT_EQ(Bytes(after.begin() + 15, after.begin() + 19), hex("A1B2C3D4"));
    EXPECT_EQ(s.position(), before.size());
    EXPECT_TRUE(s.decoded());

    auto fresh = program_insert(true);
    fresh.set_pts(5);
    // A section that was built but never decoded gets only its field changed; set_pts produces no
    // bytes for it.
    EXPECT_TRUE(fresh.data().empty());
    EXPECT_EQ(fresh.splice_insert().splice_time().pts_time(), 5u);
}

TEST(SpliceInfoSectionEncode, SetDurationChangesTheFieldOnly) {
    auto s = section_of(base64("/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA=="));
    ASSERT_FALSE(s.decode());
    auto const before = s.data();
    s.set_duration(90000);
    EXPECT_EQ(s.splice_insert().break_duration().duration(), 90000u);
    EXPECT_EQ(s.data(), before);
    // Setting the same time again alters no time but triggers the encode that finally writes the
    // new duration.
    s.set_pts(s.splice_insert().splice_time().pts_time());
    auto back = section_of(s.data());
    ASSERT_FALSE(back.decode());
    EXPECT_EQ(back.splice_insert().break_duration().duration(), 90000u);
}

TEST(SpliceInfoSectionEncode, TimeChangesNeedATimedCommand) {
    struct Case {
        int type;
        bool pts_allowed;
        bool duration_allowed;
    };
    // splice_insert has both a time and a duration, time_signal only a time, and the other two
    // neither.
    for (auto const& c : {Case{SPLICE_NULL, false, false}, Case{SPLICE_INSERT, true, true},
                          Case{TIME_SIGNAL, true, false}, Case{BANDWIDTH_RESERVATION, false, false}}) {
        SCOPED_TRACE(c.type);
        auto s = with_command(c.type);
        std::string const refusal =
            "Command type \"" + command_type(static_cast<SpliceCommandType>(c.type)) + "\" is not yet supported";
        try {
            s.set_pts(1);
            // Fails when a setter that should refuse returns normally; the matching check in the
            // handler catches the opposite mistake.
            EXPECT_TRUE(c.pts_allowed);
        } catch (std::runtime_error const& e) {
            EXPECT_FALSE(c.pts_allowed);
            EXPECT_EQ(e.what(), refusal);
        }
        try {
            s.set_duration(1);
            EXPECT_TRUE(c.duration_allowed);
        } catch (std::runtime_error const& e) {
            EXPECT_FALSE(c.duration_allowed);
            EXPECT_EQ(e.what(), refusal);
        }
    }
}

TEST(SpliceInfoSectionEncode, TimesAreWrittenModulo33Bits) {
    auto s = with_command(TIME_SIGNAL);
    s.time_signal().splice_time().set_time_specified_flag(true);
    // One full 33-bit cycle plus 99908 wraps to 99908 instead of being refused, unlike the
    // descriptor fields that do not fit.
    s.set_pts((uint64_t{1} << 33) + 99908);
    s.encode();
    auto back = section_of(s.data());
    ASSERT_FALSE(back.decode());
    EXPECT_EQ(back.time_signal().splice_time().pts_time(), 99908u);
}

TEST(BreakDuration, Printer) {
    BreakDuration d;
    d.set_auto_return(true);
    d.set_duration(5400000);
    std::ostringstream general;
    // The duration counts 90 kHz ticks, so 5400000 / 90000 is 60 seconds. The 255 that follows
    // comes out as ff because the stream is still in hex after the printer.
    general << d << 255;
    EXPECT_EQ(general.str(), "Auto Return = 1\nBreak Duration = 0x5265c0, 60 sec\nff");
    std::ostringstream fixed;
    // The printer follows the caller's floating-point format, so std::fixed turns 60 into
    // 60.000000.
    fixed << std::fixed << d;
    EXPECT_EQ(fixed.str(), "Auto Return = 1\nBreak Duration = 0x5265c0, 60.000000 sec\n");
}
