// Length and nesting of outside documents, measured before a recursive reader sees them.
#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

// Limits on the documents that come from outside the job: guides, cue stores, servers'
// answers, configuration files. The property-tree readers recurse once per level of
// nesting, and so do the trees' destructors, so a document is measured here, in one pass
// and without recursion, before a reader builds anything from it.
namespace zq::korvalis::tessaline::documents {

// A reader's tree takes some hundred bytes per value, so the count of values bounds its
// memory where the length alone would allow a hundredfold.
struct Limits {
    size_t max_bytes;
    size_t max_depth;
    size_t max_values;
};

// A document past a limit; the text names the limit.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse_length(size_t max_bytes);
[[noreturn]] void refuse_depth(size_t max_depth);
[[noreturn]] void refuse_values(size_t max_values);

// The rest of the stream, or the whole file; Refused once it holds more than max_bytes,
// without reading further. A file that cannot be opened or read throws
// std::runtime_error naming it.
std::string read_stream(std::istream& in, size_t max_bytes);
std::string read_file(std::string const& path, size_t max_bytes);

// Refused when more than max_bytes remain in the stream; it is left where it was.
void check_length(std::istream& in, size_t max_bytes);

// Refused past any limit. The depth counted is the readers' own: JSON objects and
// arrays, XML elements (comments, CDATA, declarations and processing instructions do
// not nest). Values are JSON values, XML elements and attributes.
void check_json(std::string_view text, Limits const& limits);
void check_xml(std::string_view text, Limits const& limits);

}  // namespace zq::korvalis::tessaline::documents
