// The build identifier and build date of the utility library.
#pragma once

namespace utility {

// The build identifier of the utility library: "<branch>/<short commit id>".
char const* version();
// The build's date and time, for example "Mar 01 2025 09:05:07".
char const* builddate();

}  // namespace utility
