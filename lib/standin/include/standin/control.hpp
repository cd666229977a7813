// The steering of the Media SDK and VA-API stand-ins: injected faults and encoder settings.
#pragma once

// Control of the software stand-ins for the Media SDK runtime and VA-API. Entry points
// are named as in their C API ("MFXVideoENCODE_EncodeFrameAsync", "vaInitialize").
//
// A process can also be given faults through the environment variable
// TESSALINE_STANDIN_FAULTS: items "entry=status[@after][*times]" separated by ",", for
// example "MFXVideoENCODE_EncodeFrameAsync=-17@25" (the 26th encode call fails with
// MFX_ERR_DEVICE_FAILED). They are read at the first call of any entry point.

#include <optional>
#include <string_view>

namespace standin {

// From the entry point's after+1-th call on, the next times calls (0: every later call)
// return status without doing their work; a status of 0 makes them succeed that way.
void fail(std::string_view entry, int status, unsigned after = 0, unsigned times = 1);

// Forgets every fault, setting and call count.
void reset();

// Counts a call of the entry point and gives the status of a fault due at it.
std::optional<int> fault(std::string_view entry);

// The output buffer size the encoder asks for, in kilobytes; 0 (the default) asks for
// the size of one raw picture.
void set_encoder_buffer_kb(unsigned kb);
unsigned encoder_buffer_kb();

}  // namespace standin
