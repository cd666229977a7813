// The printing of a decoded SCTE 35 section as JSON.
#include "json_output.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "json_lines.hpp"
#include "scte/hex.hpp"

namespace scte_tools {

namespace {

using namespace scte_35;

// Turns a decoded section into indented JSON text. json_output() puts the header fields, the
// splice command and the descriptors, in that order, into one JsonLines, whose collected lines go
// to the stream only at the end, inside a fixed wrapper. The write_ helpers share that writer:
// they add members at the level their caller has open and close what they opened themselves.
// Fields that depend on a flag are left out when the flag rules them out, so the set of keys
// varies with the section.
void write_time(JsonLines& json, SpliceTime const& time) {
    json.open_object("Splice_time");
    json.boolean("time_specified_flag", time.time_specified_flag());
    if (time.time_specified_flag())
        json.number("pts_time", time.pts_time());
    json.close();
}

// A cancelled event gets its id and the cancel flag alone. Otherwise the time stands either once
// for the whole program or once in each component, and an immediate splice has no time in either
// place.
void write_insert(JsonLines& json, SpliceInsert const& insert) {
    json.open_object("Splice_command");
    json.number("splice_event_id", insert.splice_event_id());
    json.boolean("splice_event_cancel_indicator", insert.splice_event_cancel_indicator());
    if (!insert.splice_event_cancel_indicator()) {
        json.boolean("out_of_network_indicator", insert.out_of_network_indicator());
        json.boolean("program_splice_flag", insert.program_splice_flag());
        json.boolean("duration_flag", insert.duration_flag());
        json.boolean("splice_immediate_flag", insert.splice_immediate_flag());
        if (insert.program_splice_flag() && !insert.splice_immediate_flag())
            write_time(json, insert.splice_time());
        if (!insert.program_splice_flag()) {
            json.number("component_count", insert.component_count());
            // A count of 0 leaves the Components key out instead of writing an empty array.
            if (insert.component_count() != 0) {
                json.open_array("Components");
                for (auto const& component : insert.components()) {
                    json.open_element();
                    json.number("component_tag", component.component_tag());
                    if (!insert.splice_immediate_flag())
                        write_time(json, component.splice_time());
                    json.close();
                }
                json.close();
            }
        }
        if (insert.duration_flag()) {
            json.open_object("Break_duration");
            json.boolean("auto_return", insert.break_duration().auto_return());
            json.number("duration", insert.break_duration().duration());
            json.close();
        }
        json.number("unique_program_id", insert.unique_program_id());
        json.number("avail_num", insert.avail_num());
        json.number("avails_expected", insert.avails_expected());
    }
    json.close();
}

// The characters of a code held in its `bytes` lowest bytes.
std::string identifier_text(uint32_t identifier, int bytes = 4) {
    std::string text;
    // Goes from the highest wanted byte down, and the cast keeps the low eight bits of each shift:
    // 0x43554549 with shifts 24, 16, 8 and 0 gives CUEI. With bytes = 3 the first shift is 16, so
    // the top byte is ignored.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        text.push_back(static_cast<char>(identifier >> shift));
    return text;
}

// Every UPID byte in decimal, at least two digits each, run together.
std::string turner_identifier(std::vector<uint8_t> const& upid) {
    std::string digits;
    for (uint8_t byte : upid) {
        // Room for three digits and the closing null, enough for the largest byte, 255.
        char number[4];
        // Pads to two digits but does not cut a third: the bytes 5, 18 and 200 become 05, 18 and
        // 200, together 0518200.
        std::snprintf(number, sizeof number, "%02u", unsigned{byte});
        digits += number;
    }
    return digits;
}

// Adds its members straight to the element that write_descriptor() opened, so the early return for
// a cancelled event leaves nothing unclosed here.
void write_segmentation(JsonLines& json, SegmentationDescriptor const& s) {
    json.number("segmentation_event_id", s.segmentation_event_id());
    json.boolean("segmentation_event_cancel_indicator", s.segmentation_event_cancel_indicator());
    if (s.segmentation_event_cancel_indicator())
        return;
    json.boolean("program_segmentation_flag", s.program_segmentation_flag());
    json.boolean("segmentation_duration_flag", s.segmentation_duration_flag());
    json.boolean("delivery_not_restricted_flag", s.delivery_not_restricted_flag());
    // The flag is a negation: false means that restrictions apply, and only then are the four
    // fields that describe them written.
    if (!s.delivery_not_restricted_flag()) {
        json.boolean("web_delivery_allowed_flag", s.web_delivery_allowed_flag());
        json.boolean("no_regional_blackout_flag", s.no_regional_blackout_flag());
        json.boolean("archive_allowed_flag", s.archive_allowed_flag());
        json.number("device_restrictions", s.device_restrictions());
    }
    if (!s.program_segmentation_flag()) {
        json.number("component_count", s.component_count());
        if (s.component_count() != 0) {
            json.open_array("Components");
            for (auto const& component : s.components()) {
                json.open_element();
                json.number("component_tag", component.component_tag());
                // The offset is held as a splice time, but only its pts_time() is printed, without
                // the time_specified_flag that write_time() would add.
                json.number("pts_offset", component.splice_time().pts_time());
                json.close();
            }
            json.close();
        }
    }
    if (s.segmentation_duration_flag())
        json.number("segmentation_duration", s.segmentation_duration());
    // Type and length are printed whatever the kind of UPID; its bytes follow only for type 8 with
    // a length other than 0.
    json.number("segmentation_upid_type", s.segmentation_upid_type());
    json.number("segmentation_upid_length", s.segmentation_upid_length());
    // Quoted: the run of digits may start with a zero, which a JSON number
    // cannot.
    if (s.segmentation_upid_type() == 8 && s.segmentation_upid_length() != 0)
        json.text("turner_identifier", turner_identifier(s.segmentation_upid()));
    json.text("segmentation_type_id", segmentation_type(s.segmentation_type_id()));
    json.number("segment_num", s.segment_num());
    json.number("segments_expected", s.segments_expected());
    // Both values are optional and are dereferenced below, so their presence is tested first. The
    // test is for presence, not for the number: a 0 that is there gets printed.
    if (has_sub_segments(s.segmentation_type_id()) && s.sub_segment_num() && s.sub_segments_expected()) {
        json.number("sub_segment_num", *s.sub_segment_num());
        json.number("sub_segments_expected", *s.sub_segments_expected());
    }
}

void write_audio(JsonLines& json, AudioDescriptor const& audio) {
    json.number("audio_count", audio.audio_count());
    // The count has been written by now, so a reader still sees the 0; only the Components array
    // is left out.
    if (audio.audio_count() == 0)
        return;
    json.open_array("Components");
    for (auto const& c : audio.components()) {
        json.open_element();
        json.number("component_tag", c.component_tag);
        // Three characters here, not the default four: 0x00656e67 gives eng, where four would put
        // a null character in front.
        json.text("ISO_code", identifier_text(c.iso_code, 3));
        json.number("bit_stream_mode", c.bit_stream_mode);
        json.number("num_channels", c.num_channels);
        json.boolean("full_srvc_audio", c.full_srvc_audio);
        json.close();
    }
    json.close();
}

// True when the descriptor holds the body its tag names.
bool readable(SpliceDescriptor const& d) {
    auto const& body = d.descriptor();
    // Must keep the same pairs of tag and type as the switch in write_body(), whose std::get calls
    // throw std::bad_variant_access on a mismatch. A tag that gets a case of its own needs it in
    // both places.
    switch (d.splice_descriptor_tag()) {
        case AVAIL_DESCRIPTOR:
            return std::holds_alternative<AvailDescriptor>(body);
        case DTMF_DESCRIPTOR:
            return std::holds_alternative<DTMFDescriptor>(body);
        case SEGMENTATION_DESCRIPTOR:
            return std::holds_alternative<SegmentationDescriptor>(body);
        case TIME_DESCRIPTOR:
            return std::holds_alternative<TimeDescriptor>(body);
        case AUDIO_DESCRIPTOR:
            return std::holds_alternative<AudioDescriptor>(body);
        // A tag without a case above counts as readable only when its body was kept as raw bytes.
        default:
            return std::holds_alternative<UnknownDescriptor>(body);
    }
}

// Call it only after readable() has returned true for d, as write_descriptor() does; the std::get
// calls depend on that.
void write_body(JsonLines& json, SpliceDescriptor const& d) {
    auto const& body = d.descriptor();
    switch (d.splice_descriptor_tag()) {
        case AVAIL_DESCRIPTOR:
            json.number("provider_avail_id", std::get<AvailDescriptor>(body).provider_avail_id());
            break;
        case DTMF_DESCRIPTOR: {
            auto const& dtmf = std::get<DTMFDescriptor>(body);
            json.number("preroll", dtmf.preroll());
            json.number("dtmf_count", dtmf.dtmf_count());
            auto const& chars = dtmf.dtmf_chars();
            // The stated count and the number of stored characters may differ. Taking the smaller
            // keeps the range inside the vector: a count of 5 with 3 characters shows 3.
            size_t const shown = std::min<size_t>(dtmf.dtmf_count(), chars.size());
            json.text("dtmf_chars", std::string(chars.begin(), chars.begin() + static_cast<long>(shown)));
            break;
        }
        case SEGMENTATION_DESCRIPTOR:
            write_segmentation(json, std::get<SegmentationDescriptor>(body));
            break;
        case TIME_DESCRIPTOR: {
            auto const& time = std::get<TimeDescriptor>(body);
            json.number("tai_seconds", time.tai_seconds());
            json.number("tai_ns", time.tai_ns());
            json.number("utc_offset", time.utc_offset());
            break;
        }
        case AUDIO_DESCRIPTOR:
            write_audio(json, std::get<AudioDescriptor>(body));
            break;
        default: {
            auto const& bytes = std::get<UnknownDescriptor>(body).bytes();
            json.text("private_bytes", scte::to_hex(bytes.data(), bytes.size(), true));
            break;
        }
    }
}

// The check comes before the element is opened, so a descriptor whose body does not match its tag
// leaves no trace in the array, not even an empty object.
void write_descriptor(JsonLines& json, SpliceDescriptor const& d) {
    if (!readable(d))
        return;
    json.open_element();
    json.text("splice_descriptor_tag", splice_desctiptor_tag(d.splice_descriptor_tag()));
    // The name alone does not tell which of the tags without a reader it was.
    if (d.splice_descriptor_tag() > AUDIO_DESCRIPTOR)
        json.number("tag", d.splice_descriptor_tag());
    json.number("descriptor_length", d.descriptor_length());
    // The identifier uses all four bytes, the default of identifier_text().
    json.text("identifier", identifier_text(d.identifier()));
    write_body(json, d);
    json.close();
}

}  // namespace

void json_output(SpliceInfoSection const& section, std::ostream& out) {
    // Four blanks, because the inner brace of the wrapper written at the end stands at two.
    JsonLines json(4);
    // Written as a constant, not read from the section: 252 is 0xFC, the table id of a
    // splice_info_section.
    json.number("table_id", 252);
    json.boolean("section_syntax_indicator", section.section_syntax_indicator());
    json.boolean("private_indicator", section.private_indicator());
    json.number("section_length", section.section_length());
    json.number("protocol_version", section.protocol_version());
    json.boolean("encrypted_packet", section.encrypted_packet());
    json.number("encryption_algorithm", section.encryption_algorithm());
    json.number("pts_adjustment", section.pts_adjustment());
    json.number("cw_index", section.cw_index());
    json.number("tier", section.tier());
    json.number("splice_command_length", section.splice_command_length());
    json.text("splice_command_type", command_type(section.splice_command_type()));
    // Only these two commands have their fields printed. For another type the name above is all
    // that the output shows, and no Splice_command key is written.
    if (section.splice_command_type() == SPLICE_INSERT) {
        write_insert(json, section.splice_insert());
    } else if (section.splice_command_type() == TIME_SIGNAL) {
        // write_insert() opens and closes this object itself; write_time() writes just the
        // Splice_time inside it, so the outer object is handled here.
        json.open_object("Splice_command");
        write_time(json, section.time_signal().splice_time());
        json.close();
    }
    json.number("descriptor_loop_length", section.descriptor_loop_length());
    // The loop length decides, not the number of elements written, so the array comes out empty
    // when write_descriptor() skips all the descriptors.
    if (section.descriptor_loop_length() != 0) {
        json.open_array("Splice_descriptors");
        for (auto const& descriptor : section.splice_descriptors())
            write_descriptor(json, descriptor);
        json.close();
    }
    json.number("CRC32", section.crc_32());
    // JsonLines holds the members without the braces around them, so both are added here. Its text
    // ends with a line break, which puts the closing brace on a line of its own.
    out << "{\n  \"SpliceInfoSection\": \n  {\n" << json.str() << "  }\n}\n";
}

}  // namespace scte_tools
