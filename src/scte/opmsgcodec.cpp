// opmsgcodec: decodes an SCTE 104 multiple_operation_message from base64 or a file and prints it.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "scte/multiple_operation_message.hpp"
#include "tool_input.hpp"
#include "utility/strings.hpp"

using namespace scte_104;

namespace {

// Decodes one message given as base64 or in a file and prints it in a readable, JSON-like form.
// main() answers the help and version options first, then loads the bytes, drops the leading one,
// decodes the rest and hands the message to report(). report() collects the text in a string
// stream that it switches to hex, and the print_ helpers write to that same stream. An exception
// from decoding or printing ends up in main().
void show_help(char const* program) {
    std::cerr << "Usage: " << program << " [-h] [-v] [-f] [scte-data]\n\n"
              << "Utility to parse SCTE-104 queue marks\n\n"
              << "Optional argument:\n"
              << "  -h, --help       display help information and exit\n"
              << "  -v, --version    display version number and exit\n"
              << "  -f FILENAME      parse file with CSTE-104 queue mark\n\n"
              << "Positional argument:\n"
              << "  scte-data        base64 encoded SCTE-104 queue mark\n\n"
              << "Examples:\n"
              << "  $ " << program << " -f data/scte_104.bin\n"
              << "  $ " << program << " CP//AB4AAKsAAAAAAQEBAA4BQAACtAAAAeAEsAAAAA==\n";
}

// Opens and closes the Timestamp block itself. The cases end without a line break, since the
// closing line begins with one. A type other than 1, 2 or 3 is shown as Immediate.
void print_timestamp(std::ostream& out, Timestamp const& t) {
    out << "  Timestamp: {\n    timeType: ";
    switch (t.time_type()) {
        case 1:
            out << "\"UTC\",\n    Seconds     : " << t.utc_seconds() << ",\n    Microseconds: " << t.utc_microseconds();
            break;
        case 2:
            // The conversion to unsigned makes the stream print a number; a one-byte value would
            // go out as a character.
            out << "\"Time\",\n    Hours  : " << unsigned{t.hours()} << ",\n    Minutes: " << unsigned{t.minutes()}
                << ",\n    Seconds: " << unsigned{t.seconds()} << ",\n    Frames : " << unsigned{t.frames()};
            break;
        case 3:
            out << "\"General Purpose Interface [GPI]\",\n    GPINumber: " << unsigned{t.gpi_number()}
                << ",\n    GPIEdge  : " << unsigned{t.gpi_edge()};
            break;
        default:
            out << "\"Immediate\"";
            break;
    }
    out << "\n  },\n";
}

// Needs a stream that is already in hex: the 0x is plain text and the base is not set here. A
// break duration of 300 shows as 0x12c.
void print_splice_request(std::ostream& out, SpliceRequestData const& r) {
    out << "        SpliceInsertType: \"" << splice_insert_type(r.splice_insert_type()) << "\",\n"
        << "        SpliceEventId: 0x" << r.splice_event_id() << ",\n"
        << "        UniqueProgramID: 0x" << r.unique_program_id() << ",\n"
        << "        PreRollTime: 0x" << r.pre_roll_time() << ",\n"
        << "        BreakDuration: 0x" << r.break_duration() << ",\n"
        << "        AvailNum: 0x" << unsigned{r.avail_num()} << ",\n"
        << "        AvailsExpected: 0x" << unsigned{r.avails_expected()} << ",\n"
        << "        AutoReturnFlag: 0x" << unsigned{r.auto_return_flag()} << ",\n";
}

void print_proprietary(std::ostream& out, std::vector<uint8_t> const& d) {
    // Four bytes of id and one of command are the least; the data after them may be empty. The
    // exception leaves report() as well, so the text built so far is discarded.
    if (d.size() < 5)
        throw std::runtime_error("proprietary_command_request_data holds fewer than 5 bytes");
    // The first byte is the most significant: 0x43 0x55 0x45 0x49 gives 0x43554549. The operands
    // are widened before the shift, as a plain int could overflow when shifted by 24.
    uint32_t const id = uint32_t{d[0]} << 24 | uint32_t{d[1]} << 16 | uint32_t{d[2]} << 8 | d[3];
    out << "        proprietary_id: 0x" << id << ",\n"
        << "        proprietary_command: 0x" << unsigned{d[4]} << ",\n"
        << "        proprietary_data:";
    for (size_t i = 5; i < d.size(); ++i) {
        char byte[8];
        // Keeps two digits per byte, so 10 shows as 0x0a; the stream's own hex would give a single
        // a.
        std::snprintf(byte, sizeof byte, " 0x%02x,", d[i]);
        out << byte;
    }
    out << "\n        proprietary_data: ";
    // The same bytes again as text, up to the first zero byte: A, B, 0, C shows as AB.
    for (size_t i = 5; i < d.size() && d[i] != 0; ++i)
        out << static_cast<char>(d[i]);
    out << ",\n";
}

// The whole report; nothing of it is printed when part of the message
// cannot be shown.
std::string report(MultipleOperationMessage const& m) {
    std::ostringstream out;
    out << "SCTE-104 metadata:\n{\n"
        << "  hex: " << m.to_hex() << "\n"
        << "  base64: " << m.to_base64() << "\n"
        << "  decodedSize: " << m.data().size() << "\n"
        << "}\n\n";

    // The hex setting lasts from here to the end, through the helpers too. decodedSize was written
    // before it and is therefore decimal.
    out << std::hex << "Parsed multiple_operation_message() data structure:\n{\n"
        << "  reserved: 0xffff,\n"
        << "  messageSize: 0x" << m.message_size() << ",\n"
        << "  protocolVersion: 0x" << unsigned{m.protocol_version()} << ",\n"
        << "  asIndex: 0x" << unsigned{m.as_index()} << ",\n"
        << "  messageNumber: 0x" << unsigned{m.message_number()} << ",\n"
        << "  dpiPidIndex: 0x" << m.dpi_pid_index() << ",\n"
        << "  splicedumpProtocolVersion: 0x" << unsigned{m.splice_protocol_version()} << ",\n";
    print_timestamp(out, m.timestamp());
    out << "  numOps: 0x" << unsigned{m.num_ops()} << ",\n"
        << "  DataPayloads: [\n";
    auto const& operations = m.operations();
    for (size_t i = 0; i < operations.size(); ++i) {
        auto const& op = operations[i];
        out << "    {\n      obj: {\n";
        // Only these two kinds have their data shown; another operation gets just its type name,
        // length and opID.
        if (op.operation_id() == SPLICE_REQUEST_DATA)
            print_splice_request(out, op.request_data());
        else if (op.operation_id() == PROPRIETARY_COMMAND_REQUEST_DATA)
            print_proprietary(out, op.data());
        // The closing brace goes by position: with three operations, i = 2 is the last and gets no
        // comma.
        out << "        operationType: \"" << multiple_operation_type(op.operation_id()) << "\",\n"
            << "      },\n"
            << "      data length: 0x" << op.data_length() << "\n"
            << "      opID: 0x" << op.operation_id() << "\n"
            << (i + 1 == operations.size() ? "    }\n" : "    },\n");
    }
    out << "  ]\n}\n";
    return out.str();
}

}  // namespace

// Returns 0 for usage, help, version and a printed message, and 1 when the file cannot be opened
// or an exception arrives.
int main(int argc, char** argv) {
    char const* program = argv[0];
    if (argc < 2) {
        std::cerr << "Usage: " << program << " [-h] [-v] [-f] [scte-data]\n"
                  << "Use -h/--help for more information\n";
        return 0;
    }
    // The first argument alone picks the mode; whatever is not a known option is taken as base64.
    std::string const first = argv[1];
    if (first == "-h" || first == "--help") {
        show_help(program);
        return 0;
    }
    if (first == "-v" || first == "--version") {
        std::cout << program << " v0.1.0\n";
        return 0;
    }

    try {
        std::string input;
        if (first == "-f") {
            // Binary mode keeps the bytes as they are where text mode would translate line ends.
            std::ifstream file(argc > 2 ? argv[2] : "", std::ios::binary);
            if (!file) {
                std::cerr << "Data is not initialized\n";
                return 1;
            }
            input = scte_tools::read_all(file);
        } else {
            input = ext::base64::decode(first);
        }
        // The first byte is the prefix the system's data packets put ahead of
        // the message.
        auto const* data = reinterpret_cast<uint8_t const*>(input.data());
        // Empty input has no prefix to drop, and subtracting 1 from its size would wrap round to a
        // huge size_t. For 31 bytes the message starts at data + 1 and is 30 long.
        size_t const skipped = input.empty() ? 0 : 1;
        MultipleOperationMessage message(data + skipped, input.size() - skipped);
        message.decode();
        std::cout << report(message);
        return 0;
    } catch (std::exception const& e) {
        std::cerr << "Error: " << e.what() << "\n";
        return 1;
    }
}
