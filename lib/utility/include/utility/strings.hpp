// Text trimming, splitting and joining, date formatting and base64 coding.
#pragma once

#include <ctime>
#include <string>
#include <vector>

// String, date and base64 helpers. White space is the blank, \t, \n, \v, \f and \r.
namespace ext {

std::string strip_left(std::string s);
std::string strip_right(std::string s);
std::string strip(std::string s);

// Every field that ends at sep is taken, empty or not; the text after the last sep
// only when it is not empty.
std::vector<std::string> split(std::string const& s, char sep);
std::string join(std::vector<std::string> const& v, char sep);
// A span of time in seconds to the tenth ("12.3"), as the lines of a lasting condition
// tell how long it lasted.
std::string seconds_text(double seconds);

namespace date {

// Local time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string now_ms();
// strftime of fmt, whatever its length; fmt must produce at least one character.
std::string dateformat(char const* fmt, tm const* t);
std::string dateformat(char const* fmt, time_t t);

}  // namespace date

namespace base64 {

std::string encode(unsigned char const* data, size_t len);
// Decodes up to the first "=" or byte outside the standard alphabet; never fails.
std::string decode(std::string const& text);

}  // namespace base64

}  // namespace ext
