// Tells a request path element that could step out of a served root, which delivery servers refuse.
#pragma once

#include <string>

namespace zq::korvalis::tessaline {

// A request path element that could step out of a served root or around its checks:
// empty, ".", "..", or holding "/" or NUL. The delivery servers refuse such requests.
inline bool is_plain_path_element(std::string const& e) {
    return !e.empty() && e != "." && e != ".." && e.find('/') == std::string::npos && e.find('\0') == std::string::npos;
}

}  // namespace zq::korvalis::tessaline
