// splicedump's decode mode: reads a cue in base64 or hex and prints it as JSON or text.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "json_output.hpp"
#include "scte/splice_info_section.hpp"
#include "splicedump.hpp"
#include "text_output.hpp"
#include "tool_input.hpp"
#include "utility/strings.hpp"

namespace scte_tools {

namespace {

std::string input_text(boost::program_options::variables_map const& options, std::vector<std::string> const& words) {
    if (options.count("filename")) {
        std::ifstream file(options["filename"].as<std::string>(), std::ios::binary);
        return file ? read_all(file) : std::string();
    }
    if (options.count("pipe"))
        return read_joined_lines(std::cin);
    for (auto word = words.rbegin(); word + 1 != words.rend(); ++word)
        if (word->empty() || word->front() != '-')
            return *word;
    return {};
}

// Pairs of hexadecimal digits after an optional "0x"; a last odd digit is
// left out. A pair that holds no number throws std::stoi's error.
std::string hex_bytes(std::string text) {
    if (text.size() < 2)
        return {};
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.erase(0, 2);
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

int decode(boost::program_options::variables_map const& options, std::vector<std::string> const& words) {
    std::string const text = input_text(options, words);
    std::string bytes;
    if (options.count("hex")) {
        try {
            bytes = hex_bytes(text);
        } catch (std::logic_error const& e) {
            std::cerr << "Hex format specified, but: " << e.what() << "\n";
            return 1;
        }
    } else {
        bytes = ext::base64::decode(text);
    }

    auto const* data = reinterpret_cast<uint8_t const*>(bytes.data());
    scte_35::SpliceInfoSection section(data, bytes.size());
    auto const error = section.decode();
    if (section.table_id() != 0xFC) {
        std::cerr << "Wrong Table ID\n";
        return 1;
    }
    if (error)
        throw std::runtime_error(*error);

    if (options.count("text"))
        text_output(section, std::cout, ::isatty(STDOUT_FILENO) == 1);
    else
        json_output(section);

    // The input bytes as given, bytes after the section's end included.
    if (options.count("short"))
        std::cout << "\nhex = " << section.to_hex(false) << "\n"
                  << "base64 = " << section.to_base64() << "\n"
                  << "decodedLength = " << bytes.size() << "\n";
    return 0;
}

}  // namespace scte_tools
