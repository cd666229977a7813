// Keeps user information and secret query arguments of input URLs out of log lines and channel names.
#pragma once

#include <string>

// Keeps credentials that inputs carry in their URLs and options out of log lines and
// channel names.
namespace zq::korvalis::tessaline::credentials {

// The URL with its user information and the values of secret query arguments
// replaced by "***", for log lines.
std::string masked(std::string const& url);

// The URL without its user information and without secret query arguments, for the
// name of a channel named after its input.
std::string stripped(std::string const& url);

// True for option names that carry secrets: passwords, passphrases, keys, cookies,
// headers, tokens.
bool is_secret(std::string const& key);

// The value, or "***" when the option is secret.
std::string shown(std::string const& key, std::string const& value);

}  // namespace zq::korvalis::tessaline::credentials
