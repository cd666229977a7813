// The version line, setting announcements and PTS shifting shared by the SCTE tools.
#include "tool_support.hpp"

#include <string>

namespace scte_tools {

// Small helpers that write to a stream chosen by the caller, so each tool decides what shares
// standard output with its result. A commit ID shorter than seven characters is printed whole.
void print_version(std::ostream& out, char const* program) {
    out << program << " R25.9 #" << std::string(TESSALINE_COMMIT_ID).substr(0, 7) << "\n";
}

void announce(std::ostream& out, char const* what, uint64_t value) {
    // Ends in decimal, so the caller's later numbers are not printed in hexadecimal.
    out << "Setting " << what << " value to: " << std::dec << value << " [0x" << std::hex << value << std::dec << "]\n";
}

uint64_t shifted_pts(scte_35::SpliceInfoSection const& section, uint64_t shift, std::ostream& err) {
    switch (section.splice_command_type()) {
        case scte_35::SPLICE_INSERT:
            return section.splice_insert().splice_time().pts_time() + shift;
        case scte_35::TIME_SIGNAL:
            return section.time_signal().splice_time().pts_time() + shift;
        // Not an error for the caller: the shift itself becomes the new time.
        default:
            err << "Not splice_insert/time_signal mark\n";
            return shift;
    }
}

}  // namespace scte_tools
