// splicegen: makes SCTE 35 cues, built in or from JSON, with the given times, type and event.
#include <boost/program_options.hpp>

#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "scte/splice_info_section.hpp"
#include "scte35json.hpp"
#include "tool_input.hpp"
#include "tool_support.hpp"
#include "utility/strings.hpp"

namespace po = boost::program_options;
using scte_35::SpliceInfoSection;

namespace {

// A 60-second break starting, and its end 5400000 ticks later.
char const* const out_cue = "/DAlAAAAAAAAAP/wFAVAAAAAf+/+/3QqT34AUmXAAAEQ/wAA2K9RhA==";
char const* const in_cue = "/DAgAAAAAAAAAP/wDwVAAAAAf0/+/8aQDwABEP8AAEGk1oI=";

// The option parser writes into these fields through pointers. In the four numbers 0 means "not
// given", so apply() leaves that part of the cue as it was.
struct Settings {
    std::string type;
    uint64_t pts = 0;
    uint64_t duration = 0;
    uint32_t event = 0;
    uint64_t pts_shift = 0;
};

// parse() has to come before scte(), which hands out the section read from the JSON.
SpliceInfoSection from_json(zq::korvalis::tessaline::Scte35Json reader) {
    reader.parse();
    return reader.scte();
}

// The section to change: from the JSON form, or one of the built-in cues.
std::optional<SpliceInfoSection> source(int argc, char** argv, po::variables_map const& options,
                                        Settings const& settings) {
    // The JSON file wins over JSON on standard input, and the built-in cues come last. The type
    // setting only picks between the built-in cues, so it has no effect on a section from JSON.
    if (options.count("json_file")) {
        // The file's name is the word right after the program name's first
        // option, whatever it is.
        if (argc < 3)
            throw std::runtime_error("--json_file needs the JSON file's name as the next word");
        return from_json(zq::korvalis::tessaline::Scte35Json(std::string(argv[2])));
    }
    if (options.count("json"))
        return from_json(
            zq::korvalis::tessaline::Scte35Json(std::stringstream(scte_tools::read_joined_lines(std::cin))));

    // Any type other than "out" picks the in cue. The string holds raw bytes that may include
    // zeros, so the section gets the size along with the pointer.
    std::string const bytes = ext::base64::decode(settings.type == "out" ? out_cue : in_cue);
    SpliceInfoSection cue(reinterpret_cast<uint8_t const*>(bytes.data()), bytes.size());
    // decode() gives a value only on failure; the empty result then makes main() end with status
    // 1.
    if (auto const error = cue.decode()) {
        std::cerr << "SCTE decode error: " << *error;
        return std::nullopt;
    }
    return cue;
}

// Changes the section only; main() must call encode() afterwards and before printing.
void apply(Settings const& settings, SpliceInfoSection& cue) {
    if (settings.pts) {
        scte_tools::announce(std::cout, "pts", settings.pts);
        cue.set_pts(settings.pts);
    }
    // Follows the pts step, so with both given the shift starts from the new time, not from the
    // one in the source cue.
    if (settings.pts_shift)
        cue.set_pts(scte_tools::shifted_pts(cue, settings.pts_shift, std::cerr));
    if (settings.duration) {
        scte_tools::announce(std::cout, "duration", settings.duration);
        cue.set_duration(settings.duration);
    }
    if (settings.event) {
        scte_tools::announce(std::cout, "event ID", settings.event);
        cue.splice_insert().set_splice_event_id(settings.event);
    }
}

}  // namespace

int main(int argc, char** argv) {
    char const* program = argv[0];
    // At least one argument is needed, even to get a built-in cue unchanged.
    if (argc < 2) {
        std::cout << "Usage: " << program << " -h/--help\n";
        return 1;
    }

    // Declared before the option descriptions because they keep pointers to its fields.
    Settings settings;
    po::options_description description("Utility to generate splicedump cue marks\n\nOptions", 80, 40);
    description.add_options()("json_file", "generate splicedump from json input file")(
        "json", "generate splicedump from json stdin")("help,h", "display help message")(
        "hex,H", "get splicedump mark in hex format")("version,v", "display program version")(
        "type,t", po::value<std::string>(&settings.type)->default_value("out"),
        "set out_of_network value [in out] (default: out)")(
        "pts,p", po::value<uint64_t>(&settings.pts)->default_value(0), "set splicedump cue pts value")(
        "duration,d", po::value<uint64_t>(&settings.duration)->default_value(0), "set splicedump cue duration value")(
        "event,e", po::value<uint32_t>(&settings.event)->default_value(0), "set splicedump cue splice_event_id value")(
        "pts_shift", po::value<uint64_t>(&settings.pts_shift)->default_value(0),
        "set splicedump cue shift from origin pts value");

    try {
        po::variables_map options;
        po::store(po::parse_command_line(argc, argv, description), options);
        // Only notify() copies the parsed values and defaults into settings. Without it type would
        // stay empty and source() would pick the in cue even for "--type out".
        po::notify(options);

        if (options.count("help")) {
            std::cout << description << "\n";
            return 0;
        }
        if (options.count("version")) {
            scte_tools::print_version(std::cout, program);
            return 0;
        }
        auto cue = source(argc, argv, options, settings);
        // The reason has already been written by source().
        if (!cue)
            return 1;
        // The settings go in before encode(), so that the printed form is made from the changed
        // section.
        apply(settings, *cue);
        cue->encode();
        if (options.count("hex"))
            std::cout << "0x" << cue->to_hex(true) << "\n";
        else
            std::cout << cue->to_base64() << "\n";
        return 0;
    } catch (std::exception const& e) {
        // Standard error, so that no error text is ever taken for a cue.
        std::cerr << "SCTE error: " << e.what() << "\n";
        // Bad options, unreadable JSON and input over the size limit end here as well, since they
        // are reported by exceptions.
        return 1;
    }
}
