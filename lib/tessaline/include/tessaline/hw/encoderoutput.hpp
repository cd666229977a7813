// What both H.264 encode pipelines read back from their encoder: parameter sets and the bitstream size.
#pragma once

// What both H.264 encode pipelines read back from their Media SDK encoder.

#include <vector>

#include <mfxvideo++.h>

// The encoder's SPS and PPS, Annex-B, at their real lengths: a decoder or muxer reads them
// as they are.
mfxStatus ReadParameterSets(MFXVideoENCODE& encoder, std::vector<mfxU8>& out);

// Grows a bitstream to the output buffer size the encoder asks for; a failed growth
// releases the bitstream's buffer and is reported.
mfxStatus GrowToEncoderBuffer(MFXVideoENCODE& encoder, mfxBitstream* pBS);
