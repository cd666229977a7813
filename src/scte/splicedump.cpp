// splicedump: decodes SCTE 35 cues for display, or encodes them from their JSON form.
#include <boost/program_options.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "splicedump.hpp"
#include "tool_support.hpp"

namespace po = boost::program_options;

namespace {

// Command-line entry point that picks one of two modes and passes the parsed options on. main()
// parses the words twice: first loosely against the general options, to find help, version or the
// mode, then strictly with the chosen mode's options added. Both passes fill the same map, which
// decode() or encode() receives. Their return value becomes the exit status, and exceptions
// derived from std::exception are printed and turned into status 1.
char const* const usage_modes =
    "[-h] [-v]\n"
    "[decode] [-f] [--text] [-p] [-s] [-H] [scte-data]\n"
    "[encode] [--json_file] [--json] [-H] [--type] [-p] [-d] [-e] [--pts_shift]\n";

void show_examples(char const* program) {
    // Prefix for examples that start with the program itself; those that have it behind a pipe use
    // the bare name.
    std::string const p = std::string("    $ ") + program;
    std::cerr << "Examples:\n  Decode:\n"
              << p << " -f demuxer_scte_35_1.txt --text --decode\n"
              << p << " --decode /DAqAAAAAAAA///wDwVAAAMKf0/+E+y3AwABJv8ACgAIQ1VFSQAAACYVAmj7\n"
              << p << " --decode -s /AARAAAAAAAAAAAP/wAAANCMtVI=\n"
              << p
              << " --hex --decode --short "
                 "0xFC3025000000000000FFFFF00F0500E6C3F57FEFFE0450ACAAFE000AFC80000300FF0000055C037A\n"
              << "    $ cat demuxer_scte_35_1.txt | " << program << " --pipe --short --decode\n"
              << "  Encode:\n"
              << p << " --encode --json_file ../../tests/splicedump_1.json --hex\n"
              << p
              << " --decode --short --hex "
                 "0xFC302500000000000000FFF01405000003E77FEFFE0011FB9EFE002932E00001010100004D192A59 | "
              << program << " --pts_shift 100000 --encode --json --hex\n"
              << p << " --encode --json_file splicedump_1.json --hex --type out\n"
              << p << " --encode --json_file splicedump_1.json --hex --event 1888884\n"
              << p << " --encode --json_file splicedump_4.json --hex --duration 322322\n";
}

// Parses every word against `options`; an option none of them knows is an
// error, plain words are not.
void parse_strictly(int argc, char** argv, po::options_description const& options, po::variables_map& map) {
    // Adds to what the first pass stored in `map`; store() doesn't replace values that an earlier
    // call has put there.
    po::store(po::command_line_parser(argc, argv).options(options).run(), map);
}

}  // namespace

int main(int argc, char** argv) {
    char const* program = argv[0];
    // A call without arguments prints the usage and counts as success, whereas arguments without a
    // mode end in status 1 below.
    if (argc < 2) {
        std::cerr << "Usage: " << program << " " << usage_modes << "Use -h/--help for more information\n";
        return 0;
    }

    po::options_description general("Utility to code/encode SCTE-35 queue marks\n\nGeneral options", 80, 40);
    general.add_options()("help,h", "display help message")("version,v", "display program version")(
        "decode", "decode splicedump")("encode", "encode splicedump");
    // The groups stay apart because their short names clash: -p means pipe here and pts when
    // encoding, and hex is declared in both. Parsing with both groups at once would make these
    // ambiguous.
    po::options_description decoding("Decode options", 80, 40);
    decoding.add_options()("filename,f", po::value<std::string>(), "display splicedump from text file")(
        "pipe,p", "display splicedump from stdin")("short,s", "print short info")(
        "hex,H", "input mark in hexadecimal format (default: base64)")(
        "text", "use splicedump text output format (default: json)");
    po::options_description encoding("Encode options", 80, 40);
    encoding.add_options()("hex,H", "generate splicedump cue mark in hex format")(
        "pts,p", po::value<uint64_t>(), "set splicedump cue mark pts value")("duration,d", po::value<uint64_t>(),
                                                                             "set splicedump cue mark duration value")(
        "event,e", po::value<uint32_t>(), "set splicedump cue mark splice_event_id value")(
        "json_file", po::value<std::string>(), "generate splicedump from json input file")(
        "json", "generate splicedump from json stdin")("type", po::value<std::string>(),
                                                       "set out_of_network value [in out]")(
        "pts_shift", po::value<uint64_t>(), "set splicedump shift from origin pts value");

    try {
        po::variables_map options;
        // The mode's options aren't part of `general` yet, so without allow_unregistered() a call
        // such as "--decode --short" would fail here.
        po::store(po::command_line_parser(argc, argv).options(general).allow_unregistered().run(), options);
        po::notify(options);

        if (options.count("help")) {
            std::cerr << "Usage: " << program << usage_modes << "\n";
            // Joining both groups is harmless for the clashing names here, as the result is
            // printed and not parsed again.
            general.add(decoding).add(encoding);
            std::cout << general << "\n";
            show_examples(program);
            return 0;
        }
        if (options.count("version")) {
            scte_tools::print_version(std::cout, program);
            return 0;
        }
        // Decode is tested first, so it wins when both modes are given; --encode is a general
        // option and passes the strict parse.
        if (options.count("decode")) {
            general.add(decoding);
            parse_strictly(argc, argv, general, options);
            // The raw words go along because the cue may be a plain word, which has no entry in
            // `options`. The program name stays as the first word: decode() searches from the end
            // and stops before it.
            return scte_tools::decode(options, std::vector<std::string>(argv, argv + argc));
        }
        if (options.count("encode")) {
            general.add(encoding);
            parse_strictly(argc, argv, general, options);
            return scte_tools::encode(options);
        }
        std::cerr << "Choose encode or decode option\n";
        return 1;
    } catch (std::exception const& e) {
        // Reached by unknown options, by values that don't convert, such as letters for --pts, and
        // by errors thrown within the two modes.
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
}
