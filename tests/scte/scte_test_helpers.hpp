/*
 * Turns hexadecimal and base64 text into bytes, builds SCTE 35 sections, prints sections as
 * comparable text and runs the built command-line tools. Bytes become a section through
 * section_of(), and decoded_or_throw() also decodes it; sections built in code go through
 * round_tripped(), which encodes them first. Such sections start from with_command() and
 * descriptors from descriptor(), and the setters fill in the rest. run_tool() gives each run a
 * TempDir of its own, which holds the standard input and both outputs, and reads the outputs back
 * before the directory is removed.
 */
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../tessaline/scratchdir.hpp"
#include "scte/crc32.hpp"
#include "scte/splice_info_section.hpp"
#include "utility/strings.hpp"

namespace scte_test {

using Bytes = std::vector<uint8_t>;

// Bytes of a hexadecimal text; blanks are ignored.
inline Bytes hex(std::string const& text) {
    // Blanks are dropped before the digits are paired, so their place does not matter: "08 FFFF"
    // and "08F FFF" both give 08 FF FF. Other white space is not dropped.
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits.push_back(c);
    // With an odd count the last digit would become a byte of its own, so the text is refused
    // before anything is converted.
    if (digits.size() % 2)
        throw std::invalid_argument("odd hex text");
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes base64(std::string const& text) {
    std::string const raw = ext::base64::decode(text);
    return Bytes(raw.begin(), raw.end());
}

// A section from its bytes before the CRC_32: section_length is set to fit
// them and the CRC_32 is appended.
inline Bytes sealed(std::string const& body_hex) {
    // The body has to reach at least through the three bytes that end with section_length, or at()
    // throws std::out_of_range.
    Bytes bytes = hex(body_hex);
    // section_length counts what follows it: the body without its first 3 bytes, plus 4 bytes of
    // CRC, which comes to size + 1. It has to fit in 12 bits.
    size_t const section_length = bytes.size() + 1;
    // The upper four bits hold flags and are kept; the lower four take the top of the length. A
    // body of 300 bytes has the length 301, or 0x12D, so 1 goes here and 0x2D into the next byte.
    bytes.at(1) = static_cast<uint8_t>((bytes.at(1) & 0xF0) | (section_length >> 8));
    bytes.at(2) = static_cast<uint8_t>(section_length);
    // Computed after the length is in place, because the CRC covers those bytes too. It is then
    // appended with the highest byte first.
    uint32_t const crc = scte::crc32_mpeg2(bytes.data(), bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(crc >> shift));
    return bytes;
}

inline scte_35::SpliceInfoSection section_of(Bytes const& bytes) {
    return scte_35::SpliceInfoSection(bytes.data(), bytes.size());
}

inline scte_35::SpliceInfoSection decoded_or_throw(Bytes const& bytes) {
    auto section = section_of(bytes);
    // decode() returns its error message if it fails and an empty optional if it succeeds.
    if (auto const error = section.decode())
        throw std::runtime_error(*error);
    return section;
}

// A built section as the decoder gives it back.
inline scte_35::SpliceInfoSection round_tripped(scte_35::SpliceInfoSection section) {
    // The section is taken by value, so the caller's object is not encoded. encode() has to come
    // first, since data() is what gets decoded.
    section.encode();
    return decoded_or_throw(section.data());
}

}  // namespace scte_test

namespace scte_test {

inline void describe_time(std::ostream& os, scte_35::SpliceTime const& t) {
    os << " time(" << t.time_specified_flag() << "," << t.pts_time() << ")";
}

inline void describe_components(std::ostream& os, std::vector<scte_35::Component> const& components) {
    for (auto const& c : components) {
        // A uint8_t would print as a character, so such fields are widened with int{}. The braces
        // also refuse to compile if a field grows to a type that may not fit an int.
        os << " component(" << int{c.component_tag()};
        describe_time(os, c.splice_time());
        os << ")";
    }
}

inline void describe_descriptor(std::ostream& os, scte_35::SpliceDescriptor const& d) {
    os << "\ndescriptor " << int{d.splice_descriptor_tag()} << " " << int{d.descriptor_length()} << " "
       << d.identifier();
    // The body is a variant, so at most one of these get_if() calls finds something, and the order
    // of the checks does not matter.
    if (auto const* avail = std::get_if<scte_35::AvailDescriptor>(&d.descriptor()))
        os << " avail " << avail->provider_avail_id();
    if (auto const* dtmf = std::get_if<scte_35::DTMFDescriptor>(&d.descriptor()))
        os << " dtmf " << int{dtmf->preroll()} << " " << int{dtmf->dtmf_count()} << " "
           << std::string(dtmf->dtmf_chars().begin(), dtmf->dtmf_chars().end());
    if (auto const* t = std::get_if<scte_35::TimeDescriptor>(&d.descriptor()))
        os << " time " << t->tai_seconds() << " " << t->tai_ns() << " " << t->utc_offset();
    if (auto const* a = std::get_if<scte_35::AudioDescriptor>(&d.descriptor()))
        for (auto const& c : a->components())
            os << " audio(" << int{c.component_tag} << "," << c.iso_code << "," << int{c.bit_stream_mode} << ","
               << int{c.num_channels} << "," << c.full_srvc_audio << ")";
    if (auto const* u = std::get_if<scte_35::UnknownDescriptor>(&d.descriptor())) {
        // Printed as numbers, so that zero bytes and unprintable ones still show up in a
        // comparison.
        os << " bytes";
        for (uint8_t b : u->bytes())
            os << " " << int{b};
    }
    if (auto const* s = std::get_if<scte_35::SegmentationDescriptor>(&d.descriptor())) {
        os << " segmentation " << s->segmentation_event_id() << " " << s->segmentation_event_cancel_indicator()
           << s->program_segmentation_flag() << s->segmentation_duration_flag() << s->delivery_not_restricted_flag()
           << s->web_delivery_allowed_flag() << s->no_regional_blackout_flag() << s->archive_allowed_flag() << " "
           << int{s->device_restrictions()} << " " << int{s->component_count()};
        describe_components(os, s->components());
        os << " " << s->segmentation_duration() << " " << int{s->segmentation_upid_type()} << " "
           << int{s->segmentation_upid_length()} << " [";
        for (uint8_t b : s->segmentation_upid())
            os << int{b} << ",";
        // The two sub-segment fields are optional. A missing one prints as -1, which no stored
        // byte can equal, so missing and zero stay distinct.
        os << "] " << int{s->segmentation_type_id()} << " " << int{s->segment_num()} << " "
           << int{s->segments_expected()} << " " << (s->sub_segment_num() ? int{*s->sub_segment_num()} : -1) << " "
           << (s->sub_segments_expected() ? int{*s->sub_segments_expected()} : -1);
    }
}

// Every field of a section as one text, so that two sections compare field
// by field (the buffer, read position and decoded flag left out).
inline std::string describe(scte_35::SpliceInfoSection const& s) {
    std::ostringstream os;
    os << int{s.table_id()} << " " << s.section_syntax_indicator() << s.private_indicator() << " " << s.section_length()
       << " " << int{s.protocol_version()} << " " << s.encrypted_packet() << " " << int{s.encryption_algorithm()} << " "
       << s.pts_adjustment() << " " << int{s.cw_index()} << " " << s.tier() << " " << s.splice_command_length()
       << " type " << s.splice_command_type();
    // Only the command named by the type is described, so fields of a command that is not in use
    // cannot make two sections differ.
    if (s.splice_command_type() == scte_35::SPLICE_INSERT) {
        auto const& i = s.splice_insert();
        os << "\ninsert " << i.splice_event_id() << " " << i.splice_event_cancel_indicator()
           << i.out_of_network_indicator() << i.program_splice_flag() << i.duration_flag() << i.splice_immediate_flag();
        describe_time(os, i.splice_time());
        os << " " << int{i.component_count()};
        describe_components(os, i.components());
        os << " break(" << i.break_duration().auto_return() << "," << i.break_duration().duration() << ") "
           << i.unique_program_id() << " " << int{i.avail_num()} << " " << int{i.avails_expected()};
    }
    if (s.splice_command_type() == scte_35::TIME_SIGNAL) {
        os << "\nsignal";
        describe_time(os, s.time_signal().splice_time());
    }
    os << "\nloop " << s.descriptor_loop_length();
    for (auto const& d : s.splice_descriptors())
        describe_descriptor(os, d);
    os << "\ncrc " << s.crc_32();
    return os.str();
}

}  // namespace scte_test

// Sections and descriptors built field by field.
namespace scte_test::build {

using namespace scte_35;

// The letters CUEI in ASCII: 43 is C, 55 is U, 45 is E and 49 is I.
inline constexpr uint32_t cuei = 0x43554549;

// The starting point for the sections below. The table ID is 252, and the tier and cw_index have
// all their bits set.
inline SpliceInfoSection with_command(int type) {
    SpliceInfoSection s;
    s.set_table_id(0xFC);
    s.set_tier(0xFFF);
    s.set_cw_index(0xFF);
    s.set_splice_command_type(type);
    return s;
}

inline SpliceInfoSection program_insert(bool with_duration) {
    auto s = with_command(SPLICE_INSERT);
    auto& insert = s.splice_insert();
    insert.set_splice_event_id(0x4000030A);
    insert.set_out_of_network_indicator(true);
    insert.set_program_splice_flag(true);
    insert.set_duration_flag(with_duration);
    s.set_time_specified_flag(true);
    // Only the highest of the 33 bits is set, so code that cuts the time to 32 bits gives 0 and is
    // noticed.
    s.set_pts(0x100000000);
    // The flag and the duration go together: without the flag the encoded command has no break
    // duration. 2700000 ticks at 90 kHz are 30 seconds.
    if (with_duration)
        s.set_break_duration(2700000);
    return s;
}

// Sets the tag and the identifier; the caller adds the body that belongs to the tag.
inline SpliceDescriptor descriptor(int tag) {
    SpliceDescriptor d;
    d.set_splice_descriptor_tag(tag);
    d.set_identifier(cuei);
    return d;
}

inline SpliceDescriptor avail(uint32_t id) {
    auto d = descriptor(AVAIL_DESCRIPTOR);
    d.set_avail_descriptor(id);
    return d;
}

inline SpliceDescriptor dtmf(std::string const& chars) {
    DTMFDescriptor body;
    body.set_preroll(50);
    // The count is stored apart from the characters and has to match them. The field has three
    // bits, so keep the text to seven characters.
    body.set_dtmf_count(static_cast<uint8_t>(chars.size()));
    for (char c : chars)
        body.set_dtmf_char(static_cast<uint8_t>(c));
    auto d = descriptor(DTMF_DESCRIPTOR);
    d.set_dtmf_descriptor(body);
    return d;
}

inline SpliceDescriptor time_descriptor(uint64_t tai_seconds, uint32_t tai_ns, uint16_t utc_offset) {
    TimeDescriptor body;
    body.set_tai_seconds(tai_seconds);
    body.set_tai_ns(tai_ns);
    body.set_utc_offset(utc_offset);
    auto d = descriptor(TIME_DESCRIPTOR);
    d.set_time_descriptor(body);
    return d;
}

inline SpliceDescriptor audio(std::vector<AudioComponent> const& components) {
    AudioDescriptor body;
    for (auto const& c : components)
        body.add_component(c);
    auto d = descriptor(AUDIO_DESCRIPTOR);
    d.set_audio_descriptor(body);
    return d;
}

// For tags without a body type of their own. The identifier is CUEI until the caller changes it.
inline SpliceDescriptor unknown(int tag, std::vector<uint8_t> bytes) {
    UnknownDescriptor body;
    body.set_bytes(std::move(bytes));
    auto d = descriptor(tag);
    d.set_unknown_descriptor(body);
    return d;
}

// A live event with restricted delivery. Neither the program flag nor the delivery flag is set
// here, so callers add components or set those flags themselves.
inline SegmentationDescriptor segmentation_body(uint8_t type) {
    SegmentationDescriptor body;
    body.set_segmentation_event_id(0x12345678);
    body.set_segmentation_duration_flag(true);
    // Uses both the highest and the lowest byte of the 40-bit field, so lost or swapped bytes show
    // up.
    body.set_segmentation_duration(0xFF00000001);
    body.set_web_delivery_allowed_flag(true);
    body.set_archive_allowed_flag(true);
    body.set_device_restrictions(2);
    body.set_segmentation_upid_type(8);
    // The length is stored apart from the upid bytes and has to match the three set next, which
    // are a printable one, a control code and one above 0x7F.
    body.set_segmentation_upid_length(3);
    body.set_segmentation_upid({0x41, 0x05, 0xC8});
    body.set_segmentation_type_id(type);
    body.set_segment_num(1);
    body.set_segments_expected(4);
    return body;
}

inline SpliceDescriptor segmentation(SegmentationDescriptor const& body) {
    auto d = descriptor(SEGMENTATION_DESCRIPTOR);
    d.set_segmentation_descriptor(body);
    return d;
}

inline SpliceInfoSection time_signal_with_descriptors() {
    // Puts five descriptors in one loop: avail, DTMF and three segmentation descriptors that take
    // different paths through the encoding.
    auto s = with_command(TIME_SIGNAL);
    s.set_pts_adjustment(0x1FFFFFFFF);
    s.time_signal().splice_time().set_time_specified_flag(true);
    s.set_pts(90000);
    s.add_descriptor(avail(42));
    s.add_descriptor(dtmf("12*#"));

    auto components = segmentation_body(PROVIDER_PLACEMENT_OPPORTUNITY_START);
    // The count does not come from add_component(), so it is set here to match the two components
    // added below.
    components.set_component_count(2);
    Component first;
    first.set_component_tag(0x30);
    first.set_time_specified_flag(true);
    // Needs the 33rd bit as well as low bits, while the second component's 7 is a small value that
    // leaves the upper bytes at zero.
    first.set_pts(0x1000000AA);
    Component second;
    second.set_component_tag(0x31);
    second.set_time_specified_flag(true);
    second.set_pts(7);
    components.add_component(first);
    components.add_component(second);
    components.set_sub_segment_num(3);
    components.set_sub_segments_expected(5);
    s.add_descriptor(segmentation(components));

    auto unrestricted = segmentation_body(BREAK_END);
    unrestricted.set_program_segmentation_flag(true);
    unrestricted.set_delivery_not_restricted_flag(true);
    // With delivery not restricted, the encoded descriptor has no room for these three fields.
    // Values left over from segmentation_body() would not come back from decoding, so they are
    // cleared.
    unrestricted.set_web_delivery_allowed_flag(false);
    unrestricted.set_archive_allowed_flag(false);
    unrestricted.set_device_restrictions(0);
    s.add_descriptor(segmentation(unrestricted));

    // Built from scratch and not from segmentation_body(), because a cancelled event encodes only
    // its ID and the cancel flag.
    SegmentationDescriptor cancelled;
    cancelled.set_segmentation_event_id(99);
    cancelled.set_segmentation_event_cancel_indicator(true);
    s.add_descriptor(segmentation(cancelled));
    return s;
}

// The program splice flag stays unset, which is what makes the components count.
inline SpliceInfoSection component_insert(bool immediate) {
    auto s = with_command(SPLICE_INSERT);
    auto& insert = s.splice_insert();
    insert.set_splice_event_id(7);
    insert.set_splice_immediate_flag(immediate);
    insert.set_duration_flag(true);
    s.set_auto_return(true);
    s.set_break_duration(0x1FFFFFFFF);
    insert.set_component_count(2);
    Component timed;
    timed.set_component_tag(1);
    // An immediate splice carries no component times, so a time set here would be lost in
    // encoding. Otherwise one component has a time and the other has none, which covers both
    // forms.
    if (!immediate) {
        timed.set_time_specified_flag(true);
        timed.set_pts(123456);
    }
    Component untimed;
    untimed.set_component_tag(2);
    insert.add_component(timed);
    insert.add_component(untimed);
    insert.set_unique_program_id(0xBEEF);
    insert.set_avail_num(1);
    insert.set_avails_expected(2);
    return s;
}

// A cancelled splice encodes nothing after the cancel flag, so the ID and the flag are enough.
inline SpliceInfoSection cancelled_insert() {
    auto s = with_command(SPLICE_INSERT);
    s.splice_insert().set_splice_event_id(0xCAFE);
    s.splice_insert().set_splice_event_cancel_indicator(true);
    return s;
}

}  // namespace scte_test::build

// Running the SCTE tools of the build.
namespace scte_test {

// A fresh directory, removed with everything in it.
class TempDir {
public:
    std::string file(std::string const& name, std::string const& content) const {
        auto const path = (_path / name).string();
        // The stream is a temporary that is destroyed at the end of this statement, so the content
        // is flushed and the file closed before a tool opens it. Binary mode keeps the bytes
        // unchanged.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string read(std::string const& name) const {
        // A file that cannot be opened reads as an empty string.
        std::ifstream in(_path / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string path(std::string const& name) const { return (_path / name).string(); }

private:
    // Has to stay ahead of _path, which refers to a member of it: members are built in the order
    // of their declaration.
    tessaline_test::ScratchDir _dir{"scte-test"};
    std::filesystem::path const& _path = _dir.path;
};

// TESSALINE_BIN_DIR is a macro that the build has to define as a string.
inline std::string tool_path(std::string const& name) {
    return std::string(TESSALINE_BIN_DIR) + "/" + name;
}

struct Run {
    // The exit status, or -1 if the tool did not exit normally, for example when a signal ended
    // it.
    int status;
    std::string out;
    std::string err;
};

// One run of a tool and what it should end with.
struct ToolCase {
    char const* name;
    std::vector<std::string> words;
    std::string input;
    int status;
    std::string err;
};

// The cue a tool printed in base64 on the last line of its output, decoded.
inline scte_35::SpliceInfoSection cue_of(std::string const& out) {
    // Cuts the final newline, so the output has to end with one. If no other newline is left,
    // rfind() gives npos, and npos + 1 is 0, so a single line is taken whole.
    std::string line = out.substr(0, out.size() - 1);
    return decoded_or_throw(base64(line.substr(line.rfind('\n') + 1)));
}

// A time_signal in the JSON form.
inline std::string time_signal_document(uint64_t pts) {
    // The lengths and the CRC32 are written as 0, and there is no Splice_descriptors key because
    // the loop length is 0.
    return R"({"SpliceInfoSection": {"table_id": 252, "section_syntax_indicator": false,
    "private_indicator": false, "section_length": 0, "protocol_version": 0, "encrypted_packet": false,
    "encryption_algorithm": 0, "pts_adjustment": 0, "cw_index": 0, "tier": 4095, "splice_command_length": 0,
    "splice_command_type": "Time Signal",
    "Splice_command": {"Splice_time": {"time_specified_flag": true, "pts_time": )" +
           std::to_string(pts) + R"(}},
    "descriptor_loop_length": 0, "CRC32": 0}})";
}

// Runs a tool of the build with the words and standard input given.
inline Run run_tool(std::string const& name, std::vector<std::string> const& words, std::string const& input = "") {
    TempDir dir;
    // Standard input always comes from a file, even an empty one, so a tool that reads it meets
    // the end at once instead of waiting on a terminal.
    std::string const in = dir.file("stdin", input);
    // Owns the text that argv points into, so it must not change once the pointers are taken. The
    // copy also gives the writable char* that posix_spawn() asks for.
    std::vector<std::string> all{tool_path(name)};
    all.insert(all.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& word : all)
        argv.push_back(word.data());
    // posix_spawn() finds the end of the list by this null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    // Output goes to files and not to pipes, so a tool that prints a lot cannot block while nobody
    // is reading. The call copies the path, so a temporary string is enough.
    posix_spawn_file_actions_addopen(&actions, 1, dir.path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir.path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // Starts the tool by its full path, without a search through PATH, and with the environment of
    // the test. The result is an error number, not -1 with errno.
    int const spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + all[0]);
    int status = 0;
    // A signal can interrupt the wait, in which case it is started again. The tool has to be
    // finished before its output files are read.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Both files are read into the result before dir is destroyed and removes them.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir.read("stdout"), dir.read("stderr")};
}

}  // namespace scte_test
