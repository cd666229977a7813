// The printing of a decoded SCTE 35 section as readable lines.
#include "text_output.hpp"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "scte/hex.hpp"

namespace scte_tools {

namespace {

using namespace scte_35;

// Fixed notation with six decimals, at least 11 characters wide.
struct Seconds {
    // A time in units of 1/90000 second.
    uint64_t ticks;
};

// Relies on text_output() having set fixed notation and six decimals on the stream. For example,
// 5400000 ticks give 60.000000, nine characters, padded on the left with two spaces. The width
// applies to this one number only.
std::ostream& operator<<(std::ostream& os, Seconds s) {
    return os << std::setw(11) << static_cast<double>(s.ticks) / 90000.0;
}

void pts_line(std::ostream& os, char const* label, uint64_t ticks) {
    os << label << std::hex << ticks << std::dec << ", " << Seconds{ticks} << " sec\n";
}

// The characters of a code held in its `bytes` lowest bytes.
void identifier_line(std::ostream& os, char const* label, uint32_t identifier, int bytes = 4) {
    os << label;
    // Goes from the highest wanted byte down, the cast keeping the low eight bits of each shift.
    // Four bytes use shifts 24, 16, 8 and 0, so 0x43554549 prints as CUEI; three bytes start at 16
    // and skip the top byte, so 0x656e67 prints as eng.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        os << static_cast<char>(identifier >> shift);
    os << "\n";
}

char const* set_or_not(bool flag) {
    return flag ? "SET" : "NOT set";
}

// Prints only the fields that the flags before them make meaningful. Each hexadecimal value is
// followed by a return to decimal, which the later counts and flags depend on.
void insert_lines(std::ostream& os, SpliceInsert const& insert) {
    os << "Splice Event ID = 0x" << std::hex << insert.splice_event_id() << std::dec << "\n";
    os << "Cancel Indicator = " << insert.splice_event_cancel_indicator() << "\n";
    // A cancelled event carries nothing beyond its ID and this flag, so the rest is not printed.
    if (insert.splice_event_cancel_indicator())
        return;
    os << "Out of Network Indicator = " << insert.out_of_network_indicator() << "\n";
    os << "Program Splice flag = " << insert.program_splice_flag() << "\n";
    os << "Duration flag = " << insert.duration_flag() << "\n";
    os << "Splice Immediate flag = " << insert.splice_immediate_flag() << "\n";
    // Without the program flag the splice is described per component, each with its own time;
    // otherwise one time holds for the whole program. An immediate splice has no time in either
    // form.
    if (!insert.program_splice_flag()) {
        os << "Component Count = " << unsigned{insert.component_count()} << "\n";
        for (auto const& component : insert.components()) {
            os << "Component tag = 0x" << std::hex << unsigned{component.component_tag()} << std::dec << "\n";
            if (!insert.splice_immediate_flag()) {
                os << "Time Specified flag = " << component.splice_time().time_specified_flag() << "\n";
                pts_line(os, "PTS Time = 0x", component.splice_time().pts_time());
            }
        }
    } else if (!insert.splice_immediate_flag()) {
        os << "Time Specified flag = " << insert.splice_time().time_specified_flag() << "\n";
        pts_line(os, "PTS Time = 0x", insert.splice_time().pts_time());
    }
    // The duration is written by its own operator, so the base is set back to decimal whatever
    // that operator leaves behind.
    if (insert.duration_flag())
        os << insert.break_duration() << std::dec;
    os << "Unique Program ID = " << insert.unique_program_id() << "\n";
    os << "Avail Num = " << unsigned{insert.avail_num()} << "\n";
    os << "Avails Expected = " << unsigned{insert.avails_expected()} << "\n";
}

void segmentation_lines(std::ostream& os, SegmentationDescriptor const& s) {
    os << "Segmentation Event ID = 0x" << std::hex << s.segmentation_event_id() << std::dec << "\n";
    os << "Segmentation Event Cancel Indicator " << set_or_not(s.segmentation_event_cancel_indicator()) << "\n";
    // As with a cancelled insert, the fields after the indicator are left out.
    if (s.segmentation_event_cancel_indicator())
        return;
    os << "Segmentation Duration_flag = " << s.segmentation_duration_flag() << "\n";
    os << "Delivery Not Restricted flag = " << s.delivery_not_restricted_flag() << "\n";
    // The four restriction fields have a meaning only while this flag is clear.
    if (!s.delivery_not_restricted_flag()) {
        os << "Web Delivery Allowed flag = " << s.web_delivery_allowed_flag() << "\n";
        os << "No Regional Blackout flag = " << s.no_regional_blackout_flag() << "\n";
        os << "Archive Allowed flag = " << s.archive_allowed_flag() << "\n";
        os << "Device Restrictions = " << unsigned{s.device_restrictions()} << "\n";
    }
    os << "Program Segmentation Flag " << set_or_not(s.program_segmentation_flag()) << "\n";
    // Components are listed only when the segmentation does not cover the whole program; their
    // times are offsets, not splice times of their own.
    if (!s.program_segmentation_flag()) {
        os << "Component Count = " << unsigned{s.component_count()} << "\n";
        for (auto const& component : s.components()) {
            os << "Component tag = 0x" << std::hex << unsigned{component.component_tag()} << std::dec << "\n";
            pts_line(os, "PTS Offset = 0x", component.splice_time().pts_time());
        }
    }
    // Divides directly instead of using Seconds, so the number is not padded: 2700000 ticks print
    // as 0x2932e0, 30.000000 sec.
    if (s.segmentation_duration_flag())
        os << "Segmentation Duration = 0x" << std::hex << s.segmentation_duration() << std::dec << ", "
           << static_cast<double>(s.segmentation_duration()) / 90000.0 << " sec\n";
    os << "Segmentation UPID type = " << unsigned{s.segmentation_upid_type()} << "\n";
    os << "Segmentation UPID length = " << unsigned{s.segmentation_upid_length()} << "\n";
    // Only type 8 has its bytes shown; for other types the type and length lines above are all
    // that is printed.
    if (s.segmentation_upid_type() == 8 && s.segmentation_upid_length() != 0) {
        // The fill character stays set on the stream while the width lasts for one output, hence
        // setw inside the loop and setfill outside it. A byte of 5 prints as 05.
        os << "Turner Identifier = 0x" << std::hex << std::setfill('0');
        for (uint8_t byte : s.segmentation_upid())
            os << std::setw(2) << unsigned{byte};
        // Without the return to a space fill, later times would be padded with zeros, 60 seconds
        // showing as 0060.000000.
        os << std::dec << std::setfill(' ') << "\n";
    }
    os << "Segmentation type = " << unsigned{s.segmentation_type_id()} << " - "
       << segmentation_type(s.segmentation_type_id()) << "\n";
    os << "Segment num = " << unsigned{s.segment_num()} << ", Segments Expected = " << unsigned{s.segments_expected()}
       << "\n";
    // Both values must be present before they are dereferenced. The test is for presence, so a
    // sub-segment number of 0 is still printed.
    if (has_sub_segments(s.segmentation_type_id()) && s.sub_segment_num() && s.sub_segments_expected())
        os << "Sub Segment num = " << unsigned{*s.sub_segment_num()}
           << ", Sub Segments Expected = " << unsigned{*s.sub_segments_expected()} << "\n";
}

void audio_lines(std::ostream& os, AudioDescriptor const& audio) {
    os << "Audio Count = " << unsigned{audio.audio_count()} << "\n";
    // Walks the components actually held, independently of the count printed above.
    for (auto const& c : audio.components()) {
        os << "Component tag = 0x" << std::hex << unsigned{c.component_tag} << std::dec << "\n";
        // The language code has three characters, so only the low three bytes are used.
        identifier_line(os, "ISO Code = ", c.iso_code, 3);
        os << "Bit Stream Mode = " << unsigned{c.bit_stream_mode} << "\nNum Channels = " << unsigned{c.num_channels}
           << "\nFull Service Audio = " << c.full_srvc_audio << "\n";
    }
}

// The tag picks the labels, and get_if then checks which type the variant really holds. If the two
// disagree, get_if gives null and just the length and identifier lines appear, with no exception.
void descriptor_lines(std::ostream& os, SpliceDescriptor const& d) {
    switch (d.splice_descriptor_tag()) {
        case AVAIL_DESCRIPTOR:
            os << "Avail Descriptor Length = " << unsigned{d.descriptor_length()} << "\n";
            identifier_line(os, "Avail Descriptor Identifier = ", d.identifier());
            if (auto const* avail = std::get_if<AvailDescriptor>(&d.descriptor()))
                os << "Provider Avail ID = " << avail->provider_avail_id() << "\n";
            break;
        case DTMF_DESCRIPTOR:
            os << "DTMF Descriptor Length = " << unsigned{d.descriptor_length()} << "\n";
            identifier_line(os, "DTMF Descriptor Identifier = ", d.identifier());
            if (auto const* dtmf = std::get_if<DTMFDescriptor>(&d.descriptor())) {
                os << "DTMF Descriptor Preroll = " << unsigned{dtmf->preroll()} << "\n";
                os << "DTMF Descriptor Dtmf_count = " << unsigned{dtmf->dtmf_count()} << "\n";
                auto const& chars = dtmf->dtmf_chars();
                // The smaller of the stated count and the container's size, so that a count larger
                // than the container cannot make the write below run past its end.
                size_t const shown = std::min<size_t>(dtmf->dtmf_count(), chars.size());
                os << "DTMF Descriptor DTMF_chars = ";
                // Written by length, because the characters need not end with a zero.
                os.write(reinterpret_cast<char const*>(chars.data()), static_cast<std::streamsize>(shown));
                os << "\n";
            }
            break;
        case SEGMENTATION_DESCRIPTOR:
            os << "Segmentation Descriptor Length = " << unsigned{d.descriptor_length()} << "\n";
            identifier_line(os, "Segmentation Descriptor Identifier = ", d.identifier());
            if (auto const* segmentation = std::get_if<SegmentationDescriptor>(&d.descriptor()))
                segmentation_lines(os, *segmentation);
            break;
        case TIME_DESCRIPTOR:
            os << "Time Descriptor Length = " << unsigned{d.descriptor_length()} << "\n";
            identifier_line(os, "Time Descriptor Identifier = ", d.identifier());
            if (auto const* time = std::get_if<TimeDescriptor>(&d.descriptor()))
                os << "TAI Seconds = " << time->tai_seconds() << "\nTAI Nanoseconds = " << time->tai_ns()
                   << "\nUTC Offset = " << time->utc_offset() << "\n";
            break;
        case AUDIO_DESCRIPTOR:
            os << "Audio Descriptor Length = " << unsigned{d.descriptor_length()} << "\n";
            identifier_line(os, "Audio Descriptor Identifier = ", d.identifier());
            if (auto const* audio = std::get_if<AudioDescriptor>(&d.descriptor()))
                audio_lines(os, *audio);
            break;
        // A tag without a case prints something only if its content is held as an
        // UnknownDescriptor.
        default:
            if (auto const* unknown = std::get_if<UnknownDescriptor>(&d.descriptor())) {
                os << "Unknown Descriptor Tag = 0x" << std::hex << unsigned{d.splice_descriptor_tag()} << std::dec
                   << "\nUnknown Descriptor Length = " << unsigned{d.descriptor_length()} << "\n";
                identifier_line(os, "Unknown Descriptor Identifier = ", d.identifier());
                os << "Unknown Descriptor Bytes = "
                   << scte::to_hex(unknown->bytes().data(), unknown->bytes().size(), true) << "\n";
            }
            break;
    }
}

}  // namespace

// Prints in the section's own order: header fields, command, descriptors, checksum. The number
// format set on the stream is not put back, so the caller's stream keeps fixed notation and six
// decimals after the return.
void text_output(SpliceInfoSection const& section, std::ostream& out, bool colour) {
    // The helpers above count on this state: decimal base, six decimals for the seconds, and flags
    // shown as 0 or 1.
    out << std::dec << std::fixed << std::setprecision(6) << std::noboolalpha;
    out << "Table ID = 0xFC\n";
    if (!section.section_syntax_indicator())
        out << "MPEG Short Section\n";
    out << (section.private_indicator() ? "Private" : "Not Private") << "\n";
    out << "Section Length = " << section.section_length() << "\n";
    out << "Protocol Version = " << unsigned{section.protocol_version()} << "\n";
    out << (section.encrypted_packet() ? "Encrypted" : "Unencrypted") << "Packet\n";
    if (section.encrypted_packet())
        out << "encryption_algorithm        : " << unsigned{section.encryption_algorithm()} << "\n";
    // The hexadecimal base set here also serves the tier and the command length, until std::dec
    // two lines further on.
    out << "PTS Adjustment = 0x" << std::hex << section.pts_adjustment() << "\n";
    out << "Tier = 0x" << section.tier() << "\n";
    out << "Splice Command Length = 0x" << section.splice_command_length() << std::dec << "\n";
    if (colour)
        out << "\x1b[1;32m" << command_type(section.splice_command_type()) << "\x1b[0m\n";
    else
        out << command_type(section.splice_command_type()) << "\n";

    // Only these two commands have details to print; for others the name line above is all.
    if (section.splice_command_type() == SPLICE_INSERT)
        insert_lines(out, section.splice_insert());
    else if (section.splice_command_type() == TIME_SIGNAL)
        pts_line(out, "PTS Time = 0x", section.time_signal().splice_time().pts_time());

    out << "Descriptor Loop Length = " << section.descriptor_loop_length() << "\n";
    // With an empty loop the descriptors are not visited at all.
    if (section.descriptor_loop_length() != 0)
        for (auto const& descriptor : section.splice_descriptors())
            descriptor_lines(out, descriptor);
    out << "CRC32 = 0x" << std::hex << section.crc_32() << std::dec << "\n";
}

}  // namespace scte_tools
