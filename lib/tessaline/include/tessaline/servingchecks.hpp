// Refusals of job graphs whose servers could not serve what the job makes, before any module starts.
#pragma once

#include "tessaline/buildcontext.hpp"

namespace zq::korvalis::tessaline::flowassembler {

// Throws ConfigError naming both modules when an MpegTsServer takes encrypted HLS bundles
// (from an HlsWriter with "drm" or from an AesHls): a plain MPEG-TS stream announces no
// key, so a player would get ciphertext it cannot read. Also when an HlsServer would
// serve segments of an HlsWriter that muxes an Overlay's pictures with streams that do
// not come through it: the canvas makes a channel of its own, and the server indexes no
// segment whose streams come from two channels.
void refuse_unservable(BuildContext const& ctx);

}  // namespace zq::korvalis::tessaline::flowassembler
