// The utility library's build identifier and build date.
#include "utility/version.hpp"

#include <string>

#ifndef UTILITY_BUILD_BRANCH
#define UTILITY_BUILD_BRANCH "unknown"
#endif
#ifndef UTILITY_BUILD_COMMIT
#define UTILITY_BUILD_COMMIT "unknown"
#endif

namespace utility {

char const* version() {
    return UTILITY_BUILD_BRANCH "/" UTILITY_BUILD_COMMIT;
}

char const* builddate() {
    // The compiler pads a one-digit day with a blank ("Mar  1 2025").
    static std::string const date = [] {
        std::string d = __DATE__ " " __TIME__;
        if (d[4] == ' ')
            d[4] = '0';
        return d;
    }();
    return date.c_str();
}

}  // namespace utility
