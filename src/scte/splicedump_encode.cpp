// splicedump's encode mode: builds a cue from JSON, applies the options, prints it.
#include <iostream>
#include <optional>
#include <sstream>

#include "scte35json.hpp"
#include "splicedump.hpp"
#include "tool_input.hpp"
#include "tool_support.hpp"

namespace scte_tools {

namespace {

namespace po = boost::program_options;
using scte_35::SpliceInfoSection;

// The work runs in one chain: encode() has a section filled from the JSON file or, without that
// option, from standard input, changes it in place, encodes it and prints it as hex or base64. The
// announcements go to standard error, which keeps them out of the printed cue. With neither JSON
// option there is no mark to change and the run ends with status 1.
bool read_mark(po::variables_map const& options, SpliceInfoSection& mark) {
    std::optional<zq::korvalis::tessaline::Scte35Json> reader;
    if (options.count("json_file"))
        reader.emplace(options["json_file"].as<std::string>());
    else if (options.count("json"))
        reader.emplace(std::stringstream(read_joined_lines(std::cin)));
    else
        return false;
    reader->parse();
    mark = reader->scte();
    return true;
}

// What counts is that an option is present, not its value, so a given pts of 0 is applied too.
void apply_options(po::variables_map const& options, SpliceInfoSection& mark) {
    bool const insert = mark.splice_command_type() == scte_35::SPLICE_INSERT;
    if (options.count("type") && insert)
        mark.splice_insert().set_out_of_network_indicator(options["type"].as<std::string>() == "out");
    if (options.count("pts")) {
        auto const pts = options["pts"].as<uint64_t>();
        announce(std::cerr, "pts", pts);
        mark.set_pts(pts);
    }
    // Comes after pts, so the shift is added to the splice time the mark holds by then.
    if (options.count("pts_shift"))
        mark.set_pts(shifted_pts(mark, options["pts_shift"].as<uint64_t>(), std::cerr));
    // A duration is taken only by a splice_insert whose duration flag is already set; other marks
    // pass through without a message.
    if (options.count("duration") && insert && mark.splice_insert().duration_flag()) {
        auto const duration = options["duration"].as<uint64_t>();
        announce(std::cerr, "duration", duration);
        mark.set_duration(duration);
    }
    if (options.count("event") && insert) {
        auto const event = options["event"].as<uint32_t>();
        announce(std::cerr, "event ID", event);
        mark.splice_insert().set_splice_event_id(event);
    }
}

}  // namespace

int encode(po::variables_map const& options) {
    SpliceInfoSection mark;
    if (!read_mark(options, mark)) {
        std::cerr << "No input mark\n";
        return 1;
    }
    apply_options(options, mark);
    mark.encode();
    if (options.count("hex"))
        std::cout << "0x" << mark.to_hex(true) << "\n";
    else
        std::cout << mark.to_base64() << "\n";
    return 0;
}

}  // namespace scte_tools
