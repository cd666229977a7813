// Parses the FilterComplex scheme "[in1][in2]->[out]; ..." into the streams of each part of the graph.
#include "tessaline/filter_scheme.hpp"

#include <algorithm>
#include <stdexcept>

extern "C" {
#include <libavutil/avutil.h>
}

namespace zq::korvalis::tessaline {

namespace {

// Splits a scheme text at ';' into entries and each entry at its first "->" into an input and an
// output side, whose bracketed names names_of collects. Any breach of the form throws
// std::invalid_argument quoting the whole entry, so a caller gets either the full list or nothing.
// The per-input vectors are sized here to match the input names, and one index means the same
// input in all of them.
[[noreturn]] void malformed(std::string const& entry, std::string const& why) {
    throw std::invalid_argument("filter_scheme entry \"" + entry + "\": " + why);
}

// The names of a side's "[name]" tokens, in order.
std::vector<std::string> names_of(std::string const& side, std::string const& entry) {
    std::vector<std::string> names;
    // For "[a][bc]" the first turn takes "a" and moves to 3, the second takes "bc" and stops at 7.
    // A token must begin exactly where the last one ended, so blanks between tokens are refused
    // too.
    for (size_t at = 0; at < side.size();) {
        auto const close = side.find(']', at);
        if (side[at] != '[' || close == std::string::npos)
            malformed(entry, "expected a [name] token at \"" + side.substr(at) + "\"");
        if (close == at + 1)
            malformed(entry, "a token without a name");
        names.push_back(side.substr(at + 1, close - at - 1));
        at = close + 1;
    }
    if (names.empty())
        malformed(entry, "a side without streams");
    return names;
}

}  // namespace

std::vector<Filter_scheme> parse_filter_scheme(std::string const& text) {
    std::vector<Filter_scheme> entries;
    size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        std::string const entry = text.substr(start, end - start);
        // After the last entry this lies past the end of the text, which ends the loop.
        start = end + 1;
        // Lets a trailing or doubled ';' pass; a text of nothing else gives an empty list.
        if (entry.empty())
            continue;
        auto const arrow = entry.find("->");
        if (arrow == std::string::npos)
            malformed(entry, "no \"->\"");
        Filter_scheme scheme;
        scheme._input_streams_names = names_of(entry.substr(0, arrow), entry);
        scheme._output_streams_names = names_of(entry.substr(arrow + 2), entry);
        auto& inputs = scheme._input_streams_names;
        // The search covers only the names before this one and returns its end when none is equal.
        for (auto it = inputs.begin(); it != inputs.end(); ++it)
            if (std::find(inputs.begin(), it, *it) != it)
                malformed(entry, "the input [" + *it + "] is named twice");
        scheme._input_streams.resize(inputs.size());
        scheme._input_ended.resize(inputs.size());
        scheme._input_end_pts.resize(inputs.size(), AV_NOPTS_VALUE);
        entries.push_back(std::move(scheme));
    }
    return entries;
}

}  // namespace zq::korvalis::tessaline
