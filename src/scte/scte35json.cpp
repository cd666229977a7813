// The reading of the JSON form of an SCTE 35 section into a section ready to encode.
#include "scte35json.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "scte/hex.hpp"
#include "tool_input.hpp"
#include "utility/jsonbrackets.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace pt = boost::property_tree;
using scte_35::SpliceInfoSection;

// Builds an encoded splice section from JSON text. Scte35Json::parse() gets the text from memory
// or from the named file, has its bracket depth checked, parses it into a property tree and hands
// that to SectionReader, which fills a local section field by field. Header and command members
// are looked up by dotted path and converted strictly. Elements of the descriptor and component
// lists go through Members, which hands out repeated names in document order and uses looser
// conversions for many of its fields. Errors travel as exceptions, and the result is stored after
// encoding has succeeded.
constexpr uint32_t cuei = 0x43554549;
// Far deeper than the form needs; the parser descends recursively.
constexpr size_t max_nesting = 32;

std::string read_document(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that can't be opened raises the same exception type as malformed JSON, so a caller
    // can handle both in one place. The line number 0 says that no line of the document is meant.
    if (!file)
        throw pt::json_parser::json_parser_error("cannot open file", path, 0);
    return scte_tools::read_all(file);
}

// Refuses the first bracket past max_nesting, before the parser descends into it.
class NestingLimit : public utility::JsonBrackets {
public:
    explicit NestingLimit(std::string const& name) : _name(name) {}

    void open(std::string, size_t depth, unsigned long) override {
        // Depth 32 is accepted and depth 33 throws. The exception leaves scan_json() at once, so
        // the rest of the text isn't scanned.
        if (depth > max_nesting)
            throw pt::json_parser::json_parser_error("nesting too deep", _name, 0);
    }
    void close(size_t) override {}

private:
    // A reference, not a copy: the string given to the constructor must outlive this object.
    // check_nesting() meets this by keeping the object on its own stack.
    std::string const& _name;
};

void check_nesting(std::string const& text, std::string const& name) {
    NestingLimit limit(name);
    utility::scan_json(text, limit);
}

// The tree's own conversions: a decimal number that fits the type, or a
// boolean written true, false, 1 or 0; blanks around them are allowed.
std::string trimmed(pt::ptree const& tree, std::string const& path) {
    // The tree holds JSON numbers and booleans as text, so 5 and "5" read alike. A path that
    // doesn't exist throws ptree_bad_path, which makes a member read this way mandatory.
    std::string text = tree.get<std::string>(path);
    // The parameter is unsigned char because std::isspace is undefined for negative values, which
    // a plain char above 0x7F can have.
    auto const blank = [](unsigned char c) { return std::isspace(c) != 0; };
    // Blanks at the end go first. Text made of blanks alone is empty after this loop, and
    // substr(0) below then returns an empty string.
    while (!text.empty() && blank(static_cast<unsigned char>(text.back())))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(static_cast<unsigned char>(text[start])))
        ++start;
    return text.substr(start);
}

// A decimal number that fits T, without sign or blanks.
template <class T>
T whole_number(std::string const& text, std::string const& path) {
    uint64_t value = 0;
    // 20 is the digit count of the largest 64-bit value, 18446744073709551615. Leading zeros count
    // too, so a 21-character text is refused whatever its value.
    bool fits = !text.empty() && text.size() <= 20;
    for (char c : text) {
        if (!fits || c < '0' || c > '9') {
            fits = false;
            break;
        }
        unsigned const digit = static_cast<unsigned>(c - '0');
        // Tests for overflow before the multiplication. With value 1844674407370955161, digit 5
        // gives a limit of 1844674407370955161 and fits; digit 6 gives a limit one lower and
        // fails. After a failure value may have wrapped, but it is no longer used.
        fits = value <= (std::numeric_limits<uint64_t>::max() - digit) / 10;
        value = value * 10 + digit;
    }
    // The loop guards the 64-bit range and this guards T: "256" passes the loop but is refused for
    // uint8_t. The cast below therefore loses nothing.
    if (!fits || value > std::numeric_limits<T>::max())
        throw pt::ptree_bad_data(
            "conversion of \"" + path + "\" to an unsigned " + std::to_string(8 * sizeof(T)) + "-bit number failed",
            text);
    return static_cast<T>(value);
}

template <class T>
T tree_number(pt::ptree const& tree, std::string const& path) {
    return whole_number<T>(trimmed(tree, path), path);
}

bool tree_boolean(pt::ptree const& tree, std::string const& path) {
    std::string const text = trimmed(tree, path);
    // The match is exact and case-sensitive, so "True" throws. flag() below differs: it throws for
    // no text and doesn't take "1" as true.
    if (text == "true" || text == "1")
        return true;
    if (text == "false" || text == "0")
        return false;
    throw pt::ptree_bad_data("conversion of \"" + path + "\" to a boolean failed", text);
}

// The number conversion of descriptor and component members: a signed
// 32-bit decimal number ("stoi" errors), cut or sign-extended to the field.
uint8_t low8(std::string const& text) {
    // "300" gives 44 (300 - 256) and "-1" gives 255. std::stoi skips leading blanks and stops at
    // the first character that isn't a digit, so "12ab" gives 12; text without a leading number
    // throws std::invalid_argument.
    return static_cast<uint8_t>(std::stoi(text));
}

uint32_t bits32(std::string const& text) {
    // std::stoi ends at 2147483647 and throws std::out_of_range above it. Values with the top bit
    // set are reached through negative numbers: "-1" gives 0xFFFFFFFF and "-2147483648" gives
    // 0x80000000.
    return static_cast<uint32_t>(std::stoi(text));
}

uint64_t extended64(std::string const& text) {
    // A negative number fills the upper half with ones: "-1" becomes 0xFFFFFFFFFFFFFFFF.
    return static_cast<uint64_t>(static_cast<int64_t>(std::stoi(text)));
}

bool flag(std::string const& text) {
    // Text other than exactly "true" counts as false, "1" and "True" included.
    return text == "true";
}

// A code of `size` characters (an identifier, a language) as the number its bytes make.
uint32_t code_of(std::string const& text, size_t size, char const* what) {
    // The exact length fixes the position of each byte. Text of more than four characters would
    // push its first bytes out of the 32-bit value.
    if (text.size() != size)
        throw std::runtime_error(std::string(what) + " must have " + std::to_string(size) + " characters");
    uint32_t value = 0;
    // The first character ends up in the highest byte used: "eng" gives 0x656E67. Reading through
    // unsigned char keeps a byte above 0x7F from setting the higher bits by sign extension.
    for (unsigned char c : text)
        value = value << 8 | c;
    return value;
}

// The members of one array element as name and text pairs in document
// order; each lookup takes the first occurrence not taken yet.
class Members {
public:
    // Keeps the pointer, not the text, so pass something that outlives the object, such as the
    // string literals used below.
    explicit Members(char const* where) : _where(where) {}

    void add(std::string const& name, std::string const& text) { _members.emplace_back(name, text, false); }

    // Every member of `element`; one named `flattened` contributes, in its
    // place, its own members or those of each of its elements.
    void gather(pt::ptree const& element, std::string const& flattened = {}) {
        for (auto const& [name, child] : element) {
            // Array elements have empty names, so an empty `flattened` has to mean "flatten
            // nothing" instead of being compared with them.
            if (flattened.empty() || name != flattened) {
                // A nested object or array that isn't flattened is added with its own text, which
                // is empty, and its children are left out.
                add(name, child.data());
                continue;
            }
            // An array's elements or an object's members.
            for (auto const& [inner_name, inner] : child) {
                // read_json gives array elements an empty name, which tells the two shapes apart.
                // Components
                // [{"component_tag":1,"pts_offset":5},{"component_tag":2,"pts_offset":6}] is added
                // as tag 1, offset 5, tag 2, offset 6, so that repeated calls of take() walk
                // through the elements.
                if (inner_name.empty())
                    for (auto const& [leaf_name, leaf] : inner)
                        add(leaf_name, leaf.data());
                else
                    add(inner_name, inner.data());
            }
        }
    }

    // Marks the pair it finds, so a second call with the same name returns the next occurrence, or
    // throws when none is left. The returned reference points into _members: a later add() or
    // gather() may move the storage and leave it dangling, so gather first and take afterwards.
    std::string const& take(std::string const& name) {
        for (auto& [member, text, taken] : _members) {
            if (!taken && member == name) {
                taken = true;
                return text;
            }
        }
        throw std::runtime_error(std::string(_where) + " has no \"" + name + "\"");
    }

private:
    char const* _where;
    std::vector<std::tuple<std::string, std::string, bool>> _members;
};

// Fills the caller's section from the caller's tree; both are held by reference and must outlive
// the reader. When a member is missing or unreadable, read() throws and leaves the section partly
// filled, so the caller should hand in one it can throw away.
class SectionReader {
public:
    SectionReader(pt::ptree const& tree, SpliceInfoSection& section) : _tree(tree), _section(section) {}

    void read() {
        read_header();
        // The command is chosen by its name, not by a number. "Splice Null" has no fields of its
        // own to read, so nothing is set for it here and reading goes on with the descriptors.
        std::string const command = _tree.get<std::string>(path("splice_command_type"));
        if (command == "Splice Insert")
            read_splice_insert();
        else if (command == "Time Signal")
            read_time_signal();
        else if (command != "Splice Null")
            throw std::runtime_error("Command type \"" + command + "\" is not yet supported");
        read_descriptors();
        _section.set_crc_32(number<uint32_t>("CRC32"));
    }

private:
    // The dot is the tree's path separator, so "Splice_command.avail_num" descends through nested
    // objects.
    static std::string path(std::string const& name) { return "SpliceInfoSection." + name; }

    template <class T>
    T number(std::string const& name) const {
        return tree_number<T>(_tree, path(name));
    }

    bool boolean(std::string const& name) const { return tree_boolean(_tree, path(name)); }

    void read_header() {
        // Every member read in this method must be present, even where its value has no effect,
        // because a missing one throws.
        _section.set_table_id(number<uint8_t>("table_id"));
        _section.set_section_syntax_indicator(boolean("section_syntax_indicator"));
        _section.set_private_indicator(boolean("private_indicator"));
        _section.set_section_length(number<uint16_t>("section_length"));
        _section.set_protocol_version(number<uint8_t>("protocol_version"));
        _section.set_encrypted_packet(boolean("encrypted_packet"));
        _section.set_encryption_algorithm(number<uint8_t>("encryption_algorithm"));
        _section.set_pts_adjustment(number<uint64_t>("pts_adjustment"));
        _section.set_cw_index(number<uint8_t>("cw_index"));
        _section.set_tier(number<uint16_t>("tier"));
        _section.set_splice_command_length(number<uint16_t>("splice_command_length"));
    }

    void read_time(scte_35::SpliceTime& time, std::string const& prefix) {
        // `prefix` must end in a dot, since it is joined directly to the name. pts_time must be
        // present and numeric even when time_specified_flag is false.
        time.set_time_specified_flag(boolean(prefix + "Splice_time.time_specified_flag"));
        time.set_pts(number<uint64_t>(prefix + "Splice_time.pts_time"));
    }

    void read_time_signal() {
        _section.set_splice_command_type(scte_35::TIME_SIGNAL);
        read_time(_section.time_signal().splice_time(), "Splice_command.");
    }

    void read_splice_insert() {
        _section.set_splice_command_type(scte_35::SPLICE_INSERT);
        auto& insert = _section.splice_insert();
        insert.set_splice_event_id(number<uint32_t>("Splice_command.splice_event_id"));
        insert.set_splice_event_cancel_indicator(boolean("Splice_command.splice_event_cancel_indicator"));
        // A cancelled event ends here, so the members below may be missing from the document.
        // read() still goes on to the descriptors.
        if (insert.splice_event_cancel_indicator())
            return;
        insert.set_out_of_network_indicator(boolean("Splice_command.out_of_network_indicator"));
        insert.set_program_splice_flag(boolean("Splice_command.program_splice_flag"));
        insert.set_duration_flag(boolean("Splice_command.duration_flag"));
        insert.set_splice_immediate_flag(boolean("Splice_command.splice_immediate_flag"));

        // Three cases: without program_splice_flag the times belong to the components; with it and
        // no immediate flag there is one time for the whole program; with both flags no time is
        // read.
        if (!insert.program_splice_flag()) {
            insert.set_component_count(number<uint8_t>("Splice_command.component_count"));
            // A count of 0 leaves the Components list unread, so it may be absent. With another
            // count, get_child throws if the list is missing.
            if (insert.component_count() != 0)
                for (auto const& [unused, element] : _tree.get_child(path("Splice_command.Components")))
                    insert.add_component(insert_component(element, insert.splice_immediate_flag()));
        } else if (!insert.splice_immediate_flag()) {
            read_time(insert.splice_time(), "Splice_command.");
        }
        if (insert.duration_flag()) {
            insert.break_duration().set_auto_return(boolean("Splice_command.Break_duration.auto_return"));
            insert.break_duration().set_duration(number<uint64_t>("Splice_command.Break_duration.duration"));
        }
        insert.set_unique_program_id(number<uint16_t>("Splice_command.unique_program_id"));
        insert.set_avail_num(number<uint8_t>("Splice_command.avail_num"));
        insert.set_avails_expected(number<uint8_t>("Splice_command.avails_expected"));
    }

    static scte_35::Component insert_component(pt::ptree const& element, bool immediate) {
        Members members("A Splice_command component");
        // Splice_time is an object here, so its members move up beside component_tag:
        // {"component_tag":1,"Splice_time":{"time_specified_flag":true,"pts_time":900}} yields
        // three pairs on one level.
        members.gather(element, "Splice_time");
        scte_35::Component component;
        component.set_component_tag(low8(members.take("component_tag")));
        // An immediate splice has no time, and neither member is asked for, so Splice_time may be
        // left out.
        if (!immediate) {
            component.set_time_specified_flag(flag(members.take("time_specified_flag")));
            component.set_pts(extended64(members.take("pts_time")));
        }
        return component;
    }

    void read_descriptors() {
        _section.set_descriptor_loop_length(number<uint16_t>("descriptor_loop_length"));
        // With a length of 0 the Splice_descriptors list is neither read nor required.
        if (_section.descriptor_loop_length() == 0)
            return;
        for (auto const& [unused, element] : _tree.get_child(path("Splice_descriptors"))) {
            // front() on a tree without children is undefined, so an element such as {} has to be
            // passed over first.
            if (element.empty())
                continue;
            // The kind is the value of the element's first member, whatever that member is called.
            // Member order therefore matters here, though the lookups by name that follow don't
            // depend on it. A kind that matches none of the names below adds no descriptor.
            std::string const kind = element.front().second.data();
            if (kind == "Avail descriptor")
                _section.add_descriptor(avail(element));
            else if (kind == "DTMF descriptor")
                _section.add_descriptor(dtmf(element));
            else if (kind == "Segmentation descriptor")
                _section.add_descriptor(segmentation(element));
            else if (kind == "Time descriptor")
                _section.add_descriptor(time(element));
            else if (kind == "Audio descriptor")
                _section.add_descriptor(audio(element));
            else if (kind == "Unknown descriptor")
                _section.add_descriptor(unknown(element));
        }
    }

    static scte_35::SpliceDescriptor descriptor(Members& members, scte_35::SpliceDescriptorTag tag, char const* kind) {
        scte_35::SpliceDescriptor d;
        // The tag comes from the caller, who chose it by kind, and not from the document.
        d.set_splice_descriptor_tag(tag);
        d.set_descriptor_length(low8(members.take("descriptor_length")));
        // Compared as text, after which the matching number is set directly. take() uses up the
        // occurrence, so callers must not ask for "identifier" again.
        if (members.take("identifier") != "CUEI")
            throw std::runtime_error(std::string("identifier of ") + kind + " descriptor != CUEI");
        d.set_identifier(cuei);
        return d;
    }

    static scte_35::SpliceDescriptor avail(pt::ptree const& element) {
        Members members("A Splice_descriptors element");
        members.gather(element);
        auto d = descriptor(members, scte_35::AVAIL_DESCRIPTOR, "avail");
        d.set_avail_descriptor(bits32(members.take("provider_avail_id")));
        return d;
    }

    static scte_35::SpliceDescriptor dtmf(pt::ptree const& element) {
        Members members("A Splice_descriptors element");
        members.gather(element);
        auto d = descriptor(members, scte_35::DTMF_DESCRIPTOR, "dtmf");
        scte_35::DTMFDescriptor body;
        body.set_preroll(low8(members.take("preroll")));
        body.set_dtmf_count(low8(members.take("dtmf_count")));
        // Each character is passed on as its character code, in document order: '1' arrives as 49.
        for (char c : members.take("dtmf_chars"))
            body.set_dtmf_char(static_cast<uint8_t>(c));
        d.set_dtmf_descriptor(body);
        return d;
    }

    static scte_35::SpliceDescriptor time(pt::ptree const& element) {
        Members members("A Splice_descriptors element");
        members.gather(element);
        auto d = descriptor(members, scte_35::TIME_DESCRIPTOR, "time");
        scte_35::TimeDescriptor body;
        // These conversions don't trim, unlike the header's: " 5" or "-5" throws. The second
        // argument serves the error message.
        body.set_tai_seconds(whole_number<uint64_t>(members.take("tai_seconds"), "tai_seconds"));
        body.set_tai_ns(whole_number<uint32_t>(members.take("tai_ns"), "tai_ns"));
        body.set_utc_offset(whole_number<uint16_t>(members.take("utc_offset"), "utc_offset"));
        d.set_time_descriptor(body);
        return d;
    }

    static scte_35::SpliceDescriptor audio(pt::ptree const& element) {
        Members members("A Splice_descriptors element");
        members.gather(element, "Components");
        auto d = descriptor(members, scte_35::AUDIO_DESCRIPTOR, "audio");
        scte_35::AudioDescriptor body;
        unsigned const count = whole_number<uint8_t>(members.take("audio_count"), "audio_count");
        // The count drives the loop. Each round takes the next occurrence of the five names, which
        // the flattened Components list supplies element by element. A count above the number of
        // elements makes take() throw.
        for (unsigned i = 0; i < count; ++i) {
            scte_35::AudioComponent c;
            c.component_tag = whole_number<uint8_t>(members.take("component_tag"), "component_tag");
            c.iso_code = code_of(members.take("ISO_code"), 3, "ISO_code");
            c.bit_stream_mode = whole_number<uint8_t>(members.take("bit_stream_mode"), "bit_stream_mode");
            c.num_channels = whole_number<uint8_t>(members.take("num_channels"), "num_channels");
            c.full_srvc_audio = flag(members.take("full_srvc_audio"));
            body.add_component(c);
        }
        d.set_audio_descriptor(body);
        return d;
    }

    // A tag without a reader keeps whatever identifier and bytes it had.
    static scte_35::SpliceDescriptor unknown(pt::ptree const& element) {
        Members members("A Splice_descriptors element");
        members.gather(element);
        scte_35::SpliceDescriptor d;
        d.set_splice_descriptor_tag(whole_number<uint8_t>(members.take("tag"), "tag"));
        d.set_descriptor_length(low8(members.take("descriptor_length")));
        // Other than in descriptor(), the identifier may be any four characters: "ABCD" becomes
        // 0x41424344.
        d.set_identifier(code_of(members.take("identifier"), 4, "identifier"));
        scte_35::UnknownDescriptor body;
        body.set_bytes(scte::from_hex(members.take("private_bytes")));
        d.set_unknown_descriptor(body);
        return d;
    }

    static scte_35::SpliceDescriptor segmentation(pt::ptree const& element) {
        Members members("A Splice_descriptors element");
        members.gather(element, "Components");
        auto d = descriptor(members, scte_35::SEGMENTATION_DESCRIPTOR, "segmentation");
        scte_35::SegmentationDescriptor body;
        body.set_segmentation_event_id(bits32(members.take("segmentation_event_id")));
        body.set_segmentation_event_cancel_indicator(flag(members.take("segmentation_event_cancel_indicator")));
        // A cancelled segmentation event carries just its id and this flag, so the remaining
        // members are neither read nor required.
        if (!body.segmentation_event_cancel_indicator())
            segmentation_fields(members, body);
        d.set_segmentation_descriptor(body);
        return d;
    }

    static void segmentation_fields(Members& members, scte_35::SegmentationDescriptor& body) {
        body.set_program_segmentation_flag(flag(members.take("program_segmentation_flag")));
        body.set_segmentation_duration_flag(flag(members.take("segmentation_duration_flag")));
        body.set_delivery_not_restricted_flag(flag(members.take("delivery_not_restricted_flag")));
        // The four restriction members are read when delivery is restricted; otherwise they may be
        // missing.
        if (!body.delivery_not_restricted_flag()) {
            body.set_web_delivery_allowed_flag(flag(members.take("web_delivery_allowed_flag")));
            body.set_no_regional_blackout_flag(flag(members.take("no_regional_blackout_flag")));
            body.set_archive_allowed_flag(flag(members.take("archive_allowed_flag")));
            body.set_device_restrictions(low8(members.take("device_restrictions")));
        }
        if (!body.program_segmentation_flag()) {
            body.set_component_count(low8(members.take("component_count")));
            // Each round takes the next component_tag and pts_offset from the flattened list. The
            // offset is stored in the component's pts field, which for splice_insert components
            // holds pts_time.
            for (unsigned i = 0; i < body.component_count(); ++i) {
                scte_35::Component component;
                component.set_component_tag(low8(members.take("component_tag")));
                component.set_pts(extended64(members.take("pts_offset")));
                body.add_component(component);
            }
        }
        if (body.segmentation_duration_flag())
            body.set_segmentation_duration(extended64(members.take("segmentation_duration")));
        body.set_segmentation_upid_type(low8(members.take("segmentation_upid_type")));
        body.set_segmentation_upid_length(low8(members.take("segmentation_upid_length")));
        std::string const& upid = members.take("segmentation_upid");
        // The characters themselves become the bytes and are not decoded as hex: "AB" gives 0x41
        // 0x42.
        body.set_segmentation_upid(std::vector<uint8_t>(upid.begin(), upid.end()));
        body.set_segmentation_type_id(low8(members.take("segmentation_type_id")));
        body.set_segment_num(low8(members.take("segment_num")));
        body.set_segments_expected(low8(members.take("segments_expected")));
        // Depends on the segmentation_type_id set above, so that call must stay before this test.
        // For other types the two sub-segment members may be missing.
        if (scte_35::has_sub_segments(body.segmentation_type_id())) {
            body.set_sub_segment_num(low8(members.take("sub_segment_num")));
            body.set_sub_segments_expected(low8(members.take("sub_segments_expected")));
        }
    }

    pt::ptree const& _tree;
    SpliceInfoSection& _section;
};

}  // namespace

Scte35Json::Scte35Json(std::string const& path) : _input_json(path) {}

// Copies the stream's whole buffer, whatever its read position. _input_json stays empty and then
// serves as the name in the nesting check's errors.
Scte35Json::Scte35Json(std::stringstream const& text) : _json(text.str()) {}

void Scte35Json::parse() {
    // Empty text is the mark for "read the file", so a stream without content ends up here with an
    // empty file name.
    std::string const text = _json.str().empty() ? read_document(_input_json) : _json.str();
    // Must come before read_json, whose recursion follows the depth of the document.
    check_nesting(text, _input_json);
    std::istringstream stream(text);
    pt::ptree tree;
    pt::read_json(stream, tree);

    // Work is done on a local section and assigned at the end. If reading or encoding throws,
    // _output_mark keeps its earlier value.
    SpliceInfoSection section;
    SectionReader(tree, section).read();
    section.encode();
    _output_mark = section;
}

}  // namespace zq::korvalis::tessaline
