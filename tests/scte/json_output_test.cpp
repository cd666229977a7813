/*
 * Checks the JSON text that json_output writes for SCTE-35 sections. The sections come from a
 * base64 sample or from the builders of the test helpers, and json_of turns each into a string.
 * That string is compared whole, parsed as JSON, or searched for single lines with has_line, so
 * indentation and commas count as well as values.
 */
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include <sstream>

#include "json_output.hpp"
#include "scte_test_helpers.hpp"

using namespace scte_35;
using namespace scte_test::build;
using scte_test::base64;
using scte_test::round_tripped;
using scte_test::section_of;

namespace {

std::string json_of(SpliceInfoSection const& section) {
    std::ostringstream out;
    scte_tools::json_output(section, out);
    return out.str();
}

// Matches a whole line, with its indentation and its comma or lack of one. The newline put before
// the text lets the first line match too; a last line without a newline after it would not be
// found.
bool has_line(std::string const& text, std::string const& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(JsonOutput, SpliceInsertWithAvailDescriptor) {
    auto s = section_of(base64("/DAqAAAAAAAA///wDwVAAAMKf0/+E+y3AwABJv8ACgAIQ1VFSQAAACYVAmj7"));
    // A false result from decode() is the good outcome here; the ASSERT stops the test before it
    // prints a section that was not decoded.
    ASSERT_FALSE(s.decode());
    // The numbers can be traced in the 45 bytes of the sample: section_length 42 is 0x02A and
    // leaves out the three bytes up to and including itself, pts_time 334280451 is 0x13ECB703, and
    // the CRC32 is the last four bytes, 0x150268FB. The descriptor loop of 10 is a tag byte, a
    // length byte and the 8 bytes they announce.
    EXPECT_EQ(json_of(s), R"({
  "SpliceInfoSection": 
  {
    "table_id": 252,
    "section_syntax_indicator": false,
    "private_indicator": false,
    "section_length": 42,
    "protocol_version": 0,
    "encrypted_packet": false,
    "encryption_algorithm": 0,
    "pts_adjustment": 0,
    "cw_index": 255,
    "tier": 4095,
    "splice_command_length": 15,
    "splice_command_type": "Splice Insert",
    "Splice_command": {
      "splice_event_id": 1073742602,
      "splice_event_cancel_indicator": false,
      "out_of_network_indicator": false,
      "program_splice_flag": true,
      "duration_flag": false,
      "splice_immediate_flag": false,
      "Splice_time": {
        "time_specified_flag": true,
        "pts_time": 334280451
      },
      "unique_program_id": 1,
      "avail_num": 38,
      "avails_expected": 255
    },
    "descriptor_loop_length": 10,
    "Splice_descriptors": [
      {
        "splice_descriptor_tag": "Avail descriptor",
        "descriptor_length": 8,
        "identifier": "CUEI",
        "provider_avail_id": 38
      }
    ],
    "CRC32": 352479483
  }
}
)");
}

TEST(JsonOutput, ComponentsAndDescriptorsNestAndSeparate) {
    auto s = round_tripped(time_signal_with_descriptors());
    // Added after the round trip, so this descriptor is printed as built, not as decoded. It is
    // the last of the five counted below.
    s.add_descriptor(descriptor(TIME_DESCRIPTOR));
    std::string const json = json_of(s);

    std::istringstream in(json);
    boost::property_tree::ptree tree;
    // Parsing the whole text catches a missing or surplus comma or bracket anywhere, which the
    // line checks below would see only at the places they name.
    ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << json;
    EXPECT_EQ(tree.get<int>("SpliceInfoSection.table_id"), 252);
    EXPECT_EQ(tree.get_child("SpliceInfoSection.Splice_descriptors").size(), 5u);

    // Commas are part of the expected lines: a component that another follows closes with "},",
    // the last one with "}". The pts_offset 4294967466 is 2^32 + 170, so a value cut to 32 bits
    // would print as 170 and fail. The CRC is taken from the section itself.
    for (std::string const& line : std::vector<std::string>{
             "    \"Splice_command\": {", "      \"Splice_time\": {", "        \"pts_time\": 90000",
             "            \"component_tag\": 48,", "            \"pts_offset\": 4294967466", "          },",
             "          }", "        \"dtmf_chars\": \"12*#\"", "        \"turner_identifier\": \"6505200\",",
             "        \"sub_segments_expected\": 5", "        \"segmentation_type_id\": \"Break End\",",
             "        \"segments_expected\": 4", "        \"segmentation_event_cancel_indicator\": true", "      }",
             "    \"CRC32\": " + std::to_string(s.crc_32())})
        EXPECT_TRUE(has_line(json, line)) << line << "\n" << json;
}

TEST(JsonOutput, MembersPresentOnlyWhereTheyApply) {
    // The entries of present are whole lines for has_line; those of absent are plain substrings
    // that may occur nowhere in the text.
    struct Case {
        char const* name;
        SpliceInfoSection section;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    auto unspecified = program_insert(false);
    unspecified.set_time_specified_flag(false);
    auto immediate = program_insert(true);
    immediate.splice_insert().set_splice_immediate_flag(true);
    // The count and the list of components are set separately, so both are emptied.
    auto no_components = component_insert(true);
    no_components.splice_insert().set_component_count(0);
    no_components.splice_insert().components().clear();
    // Two upid bytes, 1 and 2, under type 8 must print as the turner_identifier "0102". The copy
    // below changes nothing but the type, to 9, so the type alone decides whether that member
    // appears.
    SegmentationDescriptor upid;
    upid.set_segmentation_upid_type(8);
    upid.set_segmentation_upid_length(2);
    upid.set_segmentation_upid({1, 2});
    auto with_upid = with_command(TIME_SIGNAL);
    with_upid.add_descriptor(segmentation(upid));
    SegmentationDescriptor other_upid = upid;
    other_upid.set_segmentation_upid_type(9);
    auto with_other_upid = with_command(TIME_SIGNAL);
    with_other_upid.add_descriptor(segmentation(other_upid));

    // The searches for absent words are case-sensitive, and some rest on it: splice_null still
    // prints "splice_command_type" while "Splice_command" must be missing, and an empty component
    // list prints "component_count" but no "Components". In the immediate components case
    // component_tag ends its line without a comma, because no Splice_time follows it in the
    // object.
    Case const cases[] = {
        {"splice_null",
         with_command(SPLICE_NULL),
         {"    \"splice_command_type\": \"Splice Null\",", "    \"descriptor_loop_length\": 0,"},
         {"Splice_command", "Splice_descriptors"}},
        {"cancelled",
         cancelled_insert(),
         {"      \"splice_event_id\": 51966,", "      \"splice_event_cancel_indicator\": true"},
         {"out_of_network_indicator", "avails_expected"}},
        {"unspecified time",
         unspecified,
         {"      \"Splice_time\": {", "        \"time_specified_flag\": false"},
         {"pts_time", "Break_duration"}},
        {"immediate program splice", immediate, {"      \"Break_duration\": {"}, {"Splice_time"}},
        {"immediate components",
         component_insert(true),
         {"          \"component_tag\": 1", "          \"component_tag\": 2"},
         {"Splice_time"}},
        {"no components", no_components, {"      \"component_count\": 0,"}, {"Components"}},
        {"turner identifier", with_upid, {"        \"turner_identifier\": \"0102\","}, {}},
        {"other upid", with_other_upid, {"        \"segmentation_upid_length\": 2,"}, {"turner_identifier"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const json = json_of(round_tripped(c.section));
        for (auto const& line : c.present)
            EXPECT_TRUE(has_line(json, line)) << line << "\n" << json;
        for (auto const& word : c.absent)
            EXPECT_EQ(json.find(word), std::string::npos) << word << "\n" << json;
    }
}

// The descriptor lengths count the bytes after the length field: 4 + 6 + 4 + 2 = 16 for the time
// descriptor, 4 + 1 + 5 = 10 for one audio component, and 4 + 2 = 6 for the private one. Each sum
// starts with the four-byte identifier.
TEST(JsonOutput, TimeAudioAndPrivateDescriptors) {
    auto s = with_command(SPLICE_NULL);
    s.add_descriptor(time_descriptor(1700000000, 500000000, 37));
    // 0x656E67 is "eng" in ASCII, the ISO_code expected below.
    s.add_descriptor(audio({{1, 0x656E67, 5, 2, true}}));
    auto private_descriptor = unknown(0xF0, {0xBE, 0xEF});
    // The four bytes are "MYID" in ASCII. With the unknown tag 0xF0, the output gives the tag as
    // the number 240 and the bytes after the identifier in hex.
    private_descriptor.set_identifier(0x4D594944);
    s.add_descriptor(private_descriptor);
    std::string const json = json_of(round_tripped(s));
    // Only this fragment is compared, so the header and the CRC around it may change without
    // breaking the test.
    EXPECT_NE(json.find(R"(    "Splice_descriptors": [
      {
        "splice_descriptor_tag": "Time descriptor",
        "descriptor_length": 16,
        "identifier": "CUEI",
        "tai_seconds": 1700000000,
        "tai_ns": 500000000,
        "utc_offset": 37
      },
      {
        "splice_descriptor_tag": "Audio descriptor",
        "descriptor_length": 10,
        "identifier": "CUEI",
        "audio_count": 1,
        "Components": [
          {
            "component_tag": 1,
            "ISO_code": "eng",
            "bit_stream_mode": 5,
            "num_channels": 2,
            "full_srvc_audio": true
          }
        ]
      },
      {
        "splice_descriptor_tag": "Unknown descriptor",
        "tag": 240,
        "descriptor_length": 6,
        "identifier": "MYID",
        "private_bytes": "BEEF"
      }
    ],
)"),
              std::string::npos)
        << json;
}
