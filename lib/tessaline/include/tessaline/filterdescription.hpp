// FilterDescription: one libavfilter filter of a configured chain, its options and device type.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zq::korvalis::tessaline {

// One libavfilter filter of a configured chain: its name (also its instance name in the
// graph), its options in configuration order and the device type it runs on, if any.
struct FilterDescription {
    std::string _name;
    std::vector<std::pair<std::string, std::string>> _params;
    std::string _hw_accel;
};

}  // namespace zq::korvalis::tessaline
