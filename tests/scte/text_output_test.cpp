/*
 * Checks the text that scte_tools::text_output writes for SCTE 35 splice sections. Sections are
 * either decoded from base64 samples or put together by builder helpers; the built ones pass
 * through round_tripped, except for one that is rendered as built. text_of captures the output in
 * a string. The first test compares the whole text, while the others search it for runs of
 * consecutive lines, so an unexpected line inside a run fails the test as surely as a missing one.
 * A failed search prints the text it looked in.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "scte_test_helpers.hpp"
#include "text_output.hpp"

using namespace scte_35;
using namespace scte_test::build;
using scte_test::base64;
using scte_test::round_tripped;
using scte_test::section_of;

namespace {

std::string text_of(SpliceInfoSection const& section) {
    std::ostringstream out;
    scte_tools::text_output(section, out);
    return out.str();
}

// ANSI codes for bold green and for reset, which wrap the command name. They are part of the exact
// text, so a change of colour in the output fails these tests.
std::string const green = "\x1b[1;32m";
std::string const plain = "\x1b[0m";

}  // namespace

TEST(TextOutput, StandardTimeSignalSample) {
    auto s = section_of(base64("/DA0AAAAAAAA///wBQb+cr0AUAAeAhxDVUVJSAAAjn/PAAGlmbAICAAAAAAsoKGKNAIAmsnRfg=="));
    // decode gives a false value on success. The check is fatal so that the text of a section that
    // was not read is never compared.
    ASSERT_FALSE(s.decode());
    // Seconds are 90 kHz ticks divided by 90000: 0x1a599b0 is 27630000 ticks, or 307 seconds. The
    // 28 descriptor bytes are used up at the segment counts, so no sub-segment line follows,
    // although type 52 can carry one.
    EXPECT_EQ(text_of(s),
              "Table ID = 0xFC\n"
              "MPEG Short Section\n"
              "Not Private\n"
              "Section Length = 52\n"
              "Protocol Version = 0\n"
              "UnencryptedPacket\n"
              "PTS Adjustment = 0x0\n"
              "Tier = 0xfff\n"
              "Splice Command Length = 0x5\n" +
                  green + "Time Signal" + plain +
                  "\n"
                  "PTS Time = 0x72bd0050, 21388.766756 sec\n"
                  "Descriptor Loop Length = 30\n"
                  "Segmentation Descriptor Length = 28\n"
                  "Segmentation Descriptor Identifier = CUEI\n"
                  "Segmentation Event ID = 0x4800008e\n"
                  "Segmentation Event Cancel Indicator NOT set\n"
                  "Segmentation Duration_flag = 1\n"
                  "Delivery Not Restricted flag = 0\n"
                  "Web Delivery Allowed flag = 0\n"
                  "No Regional Blackout flag = 1\n"
                  "Archive Allowed flag = 1\n"
                  "Device Restrictions = 3\n"
                  "Program Segmentation Flag SET\n"
                  "Segmentation Duration = 0x1a599b0, 307.000000 sec\n"
                  "Segmentation UPID type = 8\n"
                  "Segmentation UPID length = 8\n"
                  "Turner Identifier = 0x000000002ca0a18a\n"
                  "Segmentation type = 52 - Provider Placement Opportunity Start\n"
                  "Segment num = 2, Segments Expected = 0\n"
                  "CRC32 = 0x9ac9d17e\n");
}

TEST(TextOutput, OutCue) {
    auto s = section_of(base64("/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA=="));
    ASSERT_FALSE(s.decode());
    std::string const text = text_of(s);
    // The run starts at the command name, so the header lines before it are not checked here. The
    // break duration 0x5265c0 is 5400000 ticks, or 60 seconds.
    std::string const command = green + "Splice Insert" + plain +
                                "\n"
                                "Splice Event ID = 0x40000000\n"
                                "Cancel Indicator = 0\n"
                                "Out of Network Indicator = 1\n"
                                "Program Splice flag = 1\n"
                                "Duration flag = 1\n"
                                "Splice Immediate flag = 0\n"
                                "Time Specified flag = 1\n"
                                "PTS Time = 0xff742a4f, 47620.034300 sec\n"
                                "Auto Return = 0\n"
                                "Break Duration = 0x5265c0, 60.000000 sec\n"
                                "Unique Program ID = 1\n"
                                "Avail Num = 16\n"
                                "Avails Expected = 255\n"
                                "Descriptor Loop Length = 0\n"
                                "CRC32 = 0xd8af5184\n";
    EXPECT_NE(text.find(command), std::string::npos) << text;
}

TEST(TextOutput, LinesByCase) {
    struct Case {
        char const* name;
        SpliceInfoSection section;
        // A run of lines that may stand anywhere in the text; the newlines inside it pin which
        // lines are neighbours.
        std::string expected;
    };
    // 90000 ticks are 0x15f90, one second. PTS seconds are right-aligned, so 1.000000 has three
    // more spaces before it than 21388.766756 in the first test.
    auto signal = with_command(TIME_SIGNAL);
    signal.time_signal().splice_time().set_time_specified_flag(true);
    signal.set_pts(90000);
    // No time is set on this one, yet the PTS line is still expected, with zero in it.
    auto zero = with_command(TIME_SIGNAL);
    auto immediate = program_insert(false);
    // An immediate splice has no time to show: the expected run goes from this flag straight to
    // the program ID.
    immediate.splice_insert().set_splice_immediate_flag(true);
    // The syntax indicator drops the short section line and the encrypted flag adds the algorithm
    // line. Section Length 17 counts the bytes after the length field of a splice_null: 1 protocol
    // version, 5 encryption and PTS adjustment, 1 cw_index, 3 tier and command length, 1 command
    // type, 2 descriptor loop length, 4 CRC.
    auto flags = with_command(SPLICE_NULL);
    flags.set_section_syntax_indicator(true);
    flags.set_private_indicator(true);
    flags.set_encrypted_packet(true);
    flags.set_encryption_algorithm(3);
    // With delivery not restricted, the four lines on restrictions disappear. The UPID bytes 0x00
    // and 0x0A print as 0x000a, two digits a byte with leading zeros kept, and type 0x34 prints as
    // 52 followed by the sub-segment line.
    SegmentationDescriptor upid;
    upid.set_program_segmentation_flag(true);
    upid.set_delivery_not_restricted_flag(true);
    upid.set_segmentation_upid_type(8);
    upid.set_segmentation_upid_length(2);
    upid.set_segmentation_upid({0x00, 0x0A});
    upid.set_segmentation_type_id(0x34);
    upid.set_sub_segment_num(1);
    upid.set_sub_segments_expected(2);
    auto with_upid = with_command(TIME_SIGNAL);
    with_upid.add_descriptor(segmentation(upid));

    Case const cases[] = {
        {"time_signal", signal, "PTS Time = 0x15f90,    1.000000 sec\nDescriptor Loop Length"},
        {"time_signal at zero", zero, "PTS Time = 0x0,    0.000000 sec\n"},
        {"cancelled", cancelled_insert(), "Cancel Indicator = 1\nDescriptor Loop Length = 0\n"},
        {"immediate", immediate, "Splice Immediate flag = 1\nUnique Program ID = 0\n"},
        {"splice_null", with_command(SPLICE_NULL),
         "Splice Command Length = 0x0\n" + green + "Splice Null" + plain + "\nDescriptor Loop Length = 0\nCRC32 = 0x"},
        {"short section", with_command(SPLICE_NULL), "Table ID = 0xFC\nMPEG Short Section\nNot Private\n"},
        {"long, private, encrypted", flags,
         "Table ID = 0xFC\nPrivate\nSection Length = 17\nProtocol Version = 0\nEncryptedPacket\n"
         "encryption_algorithm        : 3\nPTS Adjustment = 0x0\n"},
        {"turner identifier", with_upid,
         "Delivery Not Restricted flag = 1\nProgram Segmentation Flag SET\n"
         "Segmentation UPID type = 8\nSegmentation UPID length = 2\nTurner Identifier = 0x000a\n"
         "Segmentation type = 52 - Provider Placement Opportunity Start\n"
         "Segment num = 0, Segments Expected = 0\nSub Segment num = 1, Sub Segments Expected = 2\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const text = text_of(round_tripped(c.section));
        EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    }
}

TEST(TextOutput, DescriptorsInOrderAndBodilessOnesLeftOut) {
    auto s = round_tripped(time_signal_with_descriptors());
    std::string const before = text_of(s);
    // A descriptor of a tag without a reader and without its bytes adds no line.
    SpliceInfoSection mixed = with_command(TIME_SIGNAL);
    // This section is rendered without a round trip, so its loop length is set by hand and the
    // DTMF descriptor still reports length 0.
    mixed.set_descriptor_loop_length(1);
    mixed.add_descriptor(avail(7));
    mixed.add_descriptor(descriptor(0x80));
    mixed.add_descriptor(dtmf("9"));
    std::string const text = text_of(mixed);
    EXPECT_NE(text.find("Provider Avail ID = 7\nDTMF Descriptor Length = 0\nDTMF Descriptor Identifier = CUEI\n"
                        "DTMF Descriptor Preroll = 50\nDTMF Descriptor Dtmf_count = 1\n"
                        "DTMF Descriptor DTMF_chars = 9\nCRC32"),
              std::string::npos)
        << text;

    // Each entry is searched for on its own, so the order between entries is not checked. The
    // offset 0x1000000aa and the duration 0xff00000001 need more than 32 bits and would lose their
    // top digits in a narrower type. The last entry runs into CRC32: a cancelled descriptor prints
    // nothing after its cancel line.
    for (char const* line :
         {"Avail Descriptor Length = 8\nAvail Descriptor Identifier = CUEI\nProvider Avail ID = 42\n",
          "Component tag = 0x30\nPTS Offset = 0x1000000aa, 47721.860733 sec\n",
          "Segmentation Duration = 0xff00000001, 12169074.005344 sec\n",
          "Segmentation type = 35 - Break End\nSegment num = 1, Segments Expected = 4\n",
          "Segmentation Event ID = 0x63\nSegmentation Event Cancel Indicator SET\nCRC32"})
        EXPECT_NE(before.find(line), std::string::npos) << line << "\n" << before;
}

TEST(TextOutput, TimeAudioAndPrivateDescriptors) {
    auto s = with_command(TIME_SIGNAL);
    s.add_descriptor(time_descriptor(1700000000, 500000000, 37));
    // The language code packs three ASCII letters into 24 bits: 0x65, 0x6E, 0x67 is eng.
    s.add_descriptor(audio({{1, 0x656E67, 5, 2, true}, {0x22, 0x737061, 0, 6, false}}));
    s.add_descriptor(unknown(0xF0, {0xBE, 0xEF}));
    std::string const text = text_of(round_tripped(s));
    // Each descriptor takes two bytes for tag and length besides its stated length, so the loop is
    // 18 + 17 + 8 = 43. The 15 of the audio descriptor are 4 for the identifier, 1 for the count
    // and 5 for each of two components.
    EXPECT_NE(text.find("Descriptor Loop Length = 43\n"
                        "Time Descriptor Length = 16\nTime Descriptor Identifier = CUEI\n"
                        "TAI Seconds = 1700000000\nTAI Nanoseconds = 500000000\nUTC Offset = 37\n"
                        "Audio Descriptor Length = 15\nAudio Descriptor Identifier = CUEI\nAudio Count = 2\n"
                        "Component tag = 0x1\nISO Code = eng\nBit Stream Mode = 5\nNum Channels = 2\n"
                        "Full Service Audio = 1\n"
                        "Component tag = 0x22\nISO Code = spa\nBit Stream Mode = 0\nNum Channels = 6\n"
                        "Full Service Audio = 0\n"
                        "Unknown Descriptor Tag = 0xf0\nUnknown Descriptor Length = 6\n"
                        "Unknown Descriptor Identifier = CUEI\nUnknown Descriptor Bytes = BEEF\nCRC32 = 0x"),
              std::string::npos)
        << text;
}
