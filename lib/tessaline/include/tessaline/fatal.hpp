// Ends the process with status 1 after a pause that lets the logger write why.
#pragma once

namespace zq::korvalis::tessaline {

// Ends the process with exit status 1 after the pause that lets the logger write the
// line that explains why; no destructors run.
[[noreturn]] void exit_after_pause(int seconds);

}  // namespace zq::korvalis::tessaline
