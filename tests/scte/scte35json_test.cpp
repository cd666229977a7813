/*
 * Checks that Scte35Json turns a JSON document into an SCTE 35 section with the right fields and
 * bytes, and that it refuses bad documents with the right message. Documents come either from
 * json_output(), to show that writer and reader agree, or from document(), which pastes command
 * and descriptor text into a fixed header. read() and error_of() both run parse() on a string
 * stream, one returning the section and the other the error text. Several tests then decode the
 * section's data() again, because the fields in memory and the encoded bytes can differ.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "json_output.hpp"
#include "scte35json.hpp"
#include "scte_test_helpers.hpp"

using namespace scte_35;
using namespace scte_test::build;
using scte_test::section_of;
using zq::korvalis::tessaline::Scte35Json;

namespace {

// parse() has to run before scte(), which hands over the section it built. After it the section is
// already encoded, so callers can use data() at once.
SpliceInfoSection read(std::string const& json) {
    std::stringstream text(json);
    Scte35Json reader(text);
    reader.parse();
    return reader.scte();
}

// Returns an empty string when the document is read, so a refusal case whose document parses fails
// on the search for its message. When parse() throws, the section must hold no encoded bytes, even
// if the fault lies in a late descriptor.
std::string error_of(std::string const& json) {
    std::stringstream text(json);
    Scte35Json reader(text);
    try {
        reader.parse();
    } catch (std::exception const& e) {
        EXPECT_TRUE(reader.scte().data().empty());
        return e.what();
    }
    return "";
}

// A document with the given command and descriptors.
std::string document(std::string const& type, std::string const& command = "", std::string const& loop = "0",
                     std::string const& descriptors = "") {
    // The arguments are pasted in as they stand, and an empty command or descriptor list leaves
    // out its whole key, not just the value. The section_length of 0 is no obstacle: tests below
    // decode the bytes of sections read from this document.
    return R"({"SpliceInfoSection": {"table_id": 252, "section_syntax_indicator": false,
        "private_indicator": false, "section_length": 0, "protocol_version": 0, "encrypted_packet": false,
        "encryption_algorithm": 0, "pts_adjustment": 0, "cw_index": 255, "tier": 4095,
        "splice_command_length": 0, "splice_command_type": ")" +
           type + "\", " + (command.empty() ? "" : "\"Splice_command\": " + command + ", ") +
           "\"descriptor_loop_length\": " + loop + ", " +
           (descriptors.empty() ? "" : "\"Splice_descriptors\": [" + descriptors + "], ") + "\"CRC32\": 0}}";
}

std::string const timed_signal = R"({"Splice_time": {"time_specified_flag": true, "pts_time": 1000}})";

// The ID goes in without quotes, so a caller can pass -1, or bring its own quotes to make it a
// string.
std::string avail(std::string const& id, std::string const& identifier = "CUEI") {
    return R"({"splice_descriptor_tag": "Avail descriptor", "descriptor_length": 8, "identifier": ")" + identifier +
           R"(", "provider_avail_id": )" + id + "}";
}

// The count and the characters are separate arguments, so that a test can make them disagree.
std::string dtmf(std::string const& count, std::string const& chars, std::string const& identifier = "CUEI") {
    return R"({"splice_descriptor_tag": "DTMF descriptor", "descriptor_length": 8, "identifier": ")" + identifier +
           R"(", "preroll": 10, "dtmf_count": )" + count + R"(, "dtmf_chars": ")" + chars + "\"}";
}

// Encoding and decoding first means that the JSON shows a section as the decoder gives it, with
// its computed lengths and CRC, and not the partly filled one that a test built.
SpliceInfoSection through_json(SpliceInfoSection const& section) {
    std::ostringstream json;
    scte_tools::json_output(scte_test::round_tripped(section), json);
    return read(json.str());
}

}  // namespace

TEST(Scte35Json, ReadsBackWhatTheWriterWrites) {
    auto with_descriptors = with_command(TIME_SIGNAL);
    with_descriptors.time_signal().splice_time().set_time_specified_flag(true);
    // The largest time that fits in 33 bits.
    with_descriptors.set_pts(0x1FFFFFFFF);
    with_descriptors.add_descriptor(scte_test::build::avail(0xFFFFFF));
    with_descriptors.add_descriptor(scte_test::build::dtmf("0*#"));
    auto cancelled_segmentation = with_command(TIME_SIGNAL);
    cancelled_segmentation.time_signal().splice_time().set_time_specified_flag(true);
    // A cancelled event carries nothing beyond its ID and the cancel flag, so no other field is
    // set.
    SegmentationDescriptor cancelled;
    cancelled.set_segmentation_event_id(5);
    cancelled.set_segmentation_event_cancel_indicator(true);
    cancelled_segmentation.add_descriptor(segmentation(cancelled));
    auto with_new_descriptors = with_command(TIME_SIGNAL);
    with_new_descriptors.time_signal().splice_time().set_time_specified_flag(true);
    // The limits of the fields: 48 bits of seconds, the last nanosecond of a second and 16 bits of
    // offset.
    with_new_descriptors.add_descriptor(time_descriptor(0xFFFFFFFFFFFF, 999999999, 65535));
    with_new_descriptors.add_descriptor(audio({{1, 0x656E67, 7, 15, true}, {2, 0x737061, 0, 2, false}}));
    // A descriptor without components has to survive the trip as well.
    with_new_descriptors.add_descriptor(audio({}));
    auto private_descriptor = unknown(0xF0, {0x00, 0xFF});
    // unknown() starts with the CUEI identifier. Replacing it shows that a private descriptor
    // keeps its own, while a DTMF descriptor with a different one is refused.
    private_descriptor.set_identifier(0x4D594944);
    with_new_descriptors.add_descriptor(private_descriptor);
    // An unspecified time is written without the pts_time the reader needs.
    auto timed_components = component_insert(false);
    timed_components.splice_insert().components()[1].set_time_specified_flag(true);

    struct Case {
        char const* name;
        SpliceInfoSection section;
    };
    Case const cases[] = {
        {"program splice", program_insert(true)},
        {"component splice", timed_components},
        {"immediate components", component_insert(true)},
        {"cancelled splice", cancelled_insert()},
        {"time_signal with avail and DTMF", with_descriptors},
        {"cancelled segmentation", cancelled_segmentation},
        {"time_signal with time, audio and private descriptors", with_new_descriptors},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // encode() changes the section and the cases are const, so a copy is encoded. Its bytes
        // are the reference: the section that went through JSON has to give exactly the same ones.
        auto original = c.section;
        original.encode();
        EXPECT_EQ(through_json(c.section).data(), original.data());
    }
}

TEST(Scte35Json, Refusals) {
    // Forty levels are refused, while the 31 arrays around one object in at_limit make 32 levels,
    // which are still read and fail later for want of a table_id.
    std::string const deep = std::string(40, '[') + std::string(40, ']');
    // Nesting is measured in the brackets that open values: a document at the limit is
    // read, and brackets inside a string or closed ahead of their opening count for none.
    std::string const at_limit = std::string(31, '[') + "{}" + std::string(31, ']');
    std::string const in_string = "{\"a\": \"" + std::string(40, '[') + "\"}";
    // The upid length is 0 and there is no segmentation_upid key. The reader asks for the key even
    // when it would hold nothing.
    std::string const uncancelled_segmentation =
        R"({"splice_descriptor_tag": "Segmentation descriptor", "descriptor_length": 20, "identifier": "CUEI",
            "segmentation_event_id": 1, "segmentation_event_cancel_indicator": false,
            "program_segmentation_flag": true, "segmentation_duration_flag": false,
            "delivery_not_restricted_flag": true, "segmentation_upid_type": 0, "segmentation_upid_length": 0,
            "segmentation_type_id": "Break Start", "segment_num": 0, "segments_expected": 0})";
    struct Case {
        char const* name;
        std::string json;
        std::string error;
    };
    // Closing brackets at the front must not earn credit. If ten of them took the count to -10,
    // the forty that follow would bring it only to 30, under the limit of 32, and the document
    // would slip through.
    Case const cases[] = {
        {"no document", "", "cannot open file"},
        {"not JSON", "{\"SpliceInfoSection\": ", "expected"},
        {"nesting", deep, "nesting too deep"},
        {"closed ahead of opening", std::string(10, ']') + deep, "nesting too deep"},
        {"nesting at the limit", at_limit, "No such node (SpliceInfoSection.table_id)"},
        {"brackets in a string", in_string, "No such node (SpliceInfoSection.table_id)"},
        {"no section", "{}", "No such node (SpliceInfoSection.table_id)"},
        {"unspecified time without pts_time",
         document("Time Signal", R"({"Splice_time": {"time_specified_flag": false}})"),
         "No such node (SpliceInfoSection.Splice_command.Splice_time.pts_time)"},
        {"other command", document("Splice Schedule"), "Command type \"Splice Schedule\" is not yet supported"},
        {"header number too large",
         [] {
             auto d = document("Time Signal", timed_signal);
             // The 12 characters replaced are the whole of "tier": 4095, and 70000 is over 65535,
             // the largest 16-bit number. replace() returns a reference to the local d, but the
             // lambda's deduced return type makes a copy, so nothing refers to d once it is gone.
             return d.replace(d.find("\"tier\": 4095"), 12, "\"tier\": 70000");
         }(),
         "conversion of \"SpliceInfoSection.tier\" to an unsigned 16-bit number failed"},
        {"header boolean", document("Time Signal", R"({"Splice_time": {"time_specified_flag": "yes"}})"),
         "conversion of \"SpliceInfoSection.Splice_command.Splice_time.time_specified_flag\" to a boolean failed"},
        {"descriptor number above 32 bits", document("Time Signal", timed_signal, "10", avail("4294967295")), "stoi"},
        {"descriptor number without digits", document("Time Signal", timed_signal, "10", avail("\"x\"")), "stoi"},
        {"wrong identifier in the second descriptor",
         document("Time Signal", timed_signal, "20", avail("1") + ", " + dtmf("1", "5", "CUEJ")),
         "identifier of dtmf descriptor != CUEI"},
        {"segmentation as written", document("Time Signal", timed_signal, "22", uncancelled_segmentation),
         "A Splice_descriptors element has no \"segmentation_upid\""},
        {"component without its tag",
         document("Splice Insert", R"({"splice_event_id": 1, "splice_event_cancel_indicator": false,
             "out_of_network_indicator": true, "program_splice_flag": false, "duration_flag": false,
             "splice_immediate_flag": true, "component_count": 1, "Components": [{"component": 1}],
             "unique_program_id": 0, "avail_num": 0, "avails_expected": 0})"),
         "A Splice_command component has no \"component_tag\""},
        {"splice_insert without its fields", document("Splice Insert", R"({"splice_event_id": 1})"),
         "No such node (SpliceInfoSection.Splice_command.splice_event_cancel_indicator)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const error = error_of(c.json);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(Scte35Json, SpliceNullEncodes) {
    // This document has neither a Splice_command nor a Splice_descriptors key, and a splice null
    // needs neither.
    auto s = read(document("Splice Null"));
    EXPECT_EQ(s.splice_command_type(), SPLICE_NULL);
    auto back = section_of(s.data());
    // decode() returns an error message if it fails, so a false result means success.
    EXPECT_FALSE(back.decode());
    EXPECT_EQ(back.splice_command_type(), SPLICE_NULL);
}

TEST(Scte35Json, Conversions) {
    // A descriptor number passes through a signed 32-bit integer, so 4294967295 is refused, as in
    // Refusals, while -1 is accepted and wraps to the same value, 0xFFFFFFFF.
    auto header = document("Time Signal", timed_signal, "10", avail("-1"));
    // The 19 and 33 are the lengths of the texts replaced here and in the next line. The new
    // adjustment is 2^33 - 1, the most that the field holds. The flag written as 1 reads as true
    // in the header, unlike in a descriptor.
    header.replace(header.find("\"pts_adjustment\": 0"), 19, "\"pts_adjustment\": 8589934591");
    header.replace(header.find("\"section_syntax_indicator\": false"), 33, "\"section_syntax_indicator\": 1");
    auto const s = read(header);
    EXPECT_EQ(s.pts_adjustment(), 8589934591u);
    EXPECT_TRUE(s.section_syntax_indicator());
    EXPECT_EQ(std::get<AvailDescriptor>(s.splice_descriptors().at(0).descriptor()).provider_avail_id(), 0xFFFFFFFFu);

    // A flag inside a descriptor is true only when written true.
    auto const flags = read(document("Time Signal", timed_signal, "40",
                                     R"({"splice_descriptor_tag": "Segmentation descriptor", "descriptor_length": 0,
        "identifier": "CUEI", "segmentation_event_id": 9, "segmentation_event_cancel_indicator": 1,
        "program_segmentation_flag": false, "segmentation_duration_flag": true, "delivery_not_restricted_flag": false,
        "web_delivery_allowed_flag": "1", "no_regional_blackout_flag": "true", "archive_allowed_flag": true,
        "device_restrictions": 2, "component_count": 2,
        "Components": [{"component_tag": 1, "pts_offset": 100}, {"component_tag": 2, "pts_offset": -1}],
        "segmentation_duration": 2700000, "segmentation_upid_type": 9, "segmentation_upid_length": 3,
        "segmentation_upid": "abc", "segmentation_type_id": 52, "segment_num": 1, "segments_expected": 2,
        "sub_segment_num": 3, "sub_segments_expected": 4})"));
    // The loop length of 40 given above fits this descriptor: 2 bytes of tag and length, 4 of
    // identifier, 4 of event ID, 1 each for cancel, flags and component count, 12 for two
    // components, 5 of duration, 5 for the upid with its type and length, 3 for type and segment
    // numbers and 2 for sub-segments.
    auto const& seg = std::get<SegmentationDescriptor>(flags.splice_descriptors().at(0).descriptor());
    // It was written as 1, which does not count as true here, so the event is live and the
    // remaining fields have to be read.
    EXPECT_FALSE(seg.segmentation_event_cancel_indicator());
    EXPECT_FALSE(seg.web_delivery_allowed_flag());
    EXPECT_TRUE(seg.no_regional_blackout_flag());
    EXPECT_TRUE(seg.archive_allowed_flag());
    EXPECT_EQ(seg.device_restrictions(), 2);
    ASSERT_EQ(seg.components().size(), 2u);
    EXPECT_EQ(seg.components()[1].component_tag(), 2);
    // An offset of -1 is kept in memory as 64 set bits. Encoding cuts it to the 33 bits of the
    // field, which is why the decoded copy below gives 0x1FFFFFFFF.
    EXPECT_EQ(seg.components()[1].splice_time().pts_time(), 0xFFFFFFFFFFFFFFFFu);
    EXPECT_EQ(seg.segmentation_duration(), 2700000u);
    EXPECT_EQ(seg.segmentation_upid(), (std::vector<uint8_t>{'a', 'b', 'c'}));
    // The type was given as the number 52, while the document in Refusals gives it as text.
    EXPECT_EQ(seg.segmentation_type_id(), PROVIDER_PLACEMENT_OPPORTUNITY_START);
    EXPECT_EQ(seg.sub_segments_expected(), 4);
    auto back = section_of(flags.data());
    ASSERT_FALSE(back.decode());
    EXPECT_EQ(std::get<SegmentationDescriptor>(back.splice_descriptors().at(0).descriptor())
                  .components()[1]
                  .splice_time()
                  .pts_time(),
              0x1FFFFFFFFu);
}

TEST(Scte35Json, DescriptorLoop) {
    // This element has its tag after the length and no identifier. It must be passed over without
    // an error, so three array elements give two descriptors.
    std::string const skipped = R"({"descriptor_length": 8, "splice_descriptor_tag": "Avail descriptor"})";
    auto const s =
        read(document("Time Signal", timed_signal, "30", skipped + ", " + avail("7") + ", " + dtmf("2", "1234")));
    ASSERT_EQ(s.splice_descriptors().size(), 2u);
    EXPECT_EQ(std::get<AvailDescriptor>(s.splice_descriptors()[0].descriptor()).provider_avail_id(), 7u);
    // All four characters are kept in memory although dtmf_count is 2. The count takes effect in
    // encoding, so the decoded copy holds just the first two.
    EXPECT_EQ(std::get<DTMFDescriptor>(s.splice_descriptors()[1].descriptor()).dtmf_chars().size(), 4u);
    auto back = section_of(s.data());
    ASSERT_FALSE(back.decode());
    auto const& written = std::get<DTMFDescriptor>(back.splice_descriptors()[1].descriptor());
    EXPECT_EQ(std::string(written.dtmf_chars().begin(), written.dtmf_chars().end()), "12");

    // A loop length of 0 means that the descriptor array is not read, even when it has elements.
    auto const none = read(document("Time Signal", timed_signal, "0", avail("7")));
    EXPECT_TRUE(none.splice_descriptors().empty());
}

TEST(Scte35Json, ComponentsFollowTheArray) {
    // component_count says 1 but the array has two elements. Both are read, and the count stays as
    // written. The second element still needs its pts_time key, although its time is not
    // specified.
    auto const s = read(document("Splice Insert", R"({"splice_event_id": 1, "splice_event_cancel_indicator": false,
        "out_of_network_indicator": true, "program_splice_flag": false, "duration_flag": false,
        "splice_immediate_flag": false, "component_count": 1, "Components": [
          {"component_tag": 1, "Splice_time": {"time_specified_flag": true, "pts_time": 90000}},
          {"component_tag": 2, "Splice_time": {"time_specified_flag": false, "pts_time": 0}}],
        "unique_program_id": 0, "avail_num": 0, "avails_expected": 0})"));
    auto const& components = s.splice_insert().components();
    ASSERT_EQ(components.size(), 2u);
    EXPECT_TRUE(components[0].splice_time().time_specified_flag());
    EXPECT_EQ(components[0].splice_time().pts_time(), 90000u);
    EXPECT_EQ(components[1].component_tag(), 2);
    EXPECT_EQ(s.splice_insert().component_count(), 1);
}
