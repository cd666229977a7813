// Request text made fit for debug lines: credentials hidden, line ends visible.
#pragma once

#include <string>
#include <string_view>

namespace utility::http {

// Text shown in debug lines: every CR LF pair as the four characters \r\n.
std::string show_line_ends(std::string_view text);

// A chunk of an arriving header block as a debug line shows it: values of credential
// headers become "***" (also when the header began in an earlier chunk, which is why
// the bytes collected before the chunk are given), line ends as show_line_ends.
std::string show_request_data(std::string_view before, std::string_view chunk);

}  // namespace utility::http
