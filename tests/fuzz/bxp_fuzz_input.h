// The one fuzz entry of the BXP codec, shared by the libFuzzer target (clang, fuzz preset) and the
// replay test of the default suite (gcc). An input's first byte, modulo 6, picks what the rest is decoded as:
//   0: the payload of a command queue (QueueCommandsV2);
//   1: a whole datagram (BXP packet);
//   2: the data item frames of a datagram, after a valid packet header;
//   3: a command queue whose commands are decoded by their catalogue classes;
//   4: an image census payload (catalogue_fuzz_input.h);
//   5: one internal data item of a catalog class picked by the input (internal_data_item_fuzz_input.h).
// For 0 to 2 whatever decodes is re-encoded, decoded again and re-encoded; the two encodings must
// be equal (unless a queued command re-splits its own encoding). 3 and 4: catalogue_fuzz_input.h.
// 5: internal_data_item_fuzz_input.h.
#pragma once

#include <string>

#include "bxp/bxp.h"

namespace trel::bxp::fuzz {

// Loads the catalogs whose classes the decoders should know. Idempotent.
void load_catalogs();

// Runs one input; returns "" when every property held, else what went wrong.
std::string check_input(ByteView data);

}  // namespace trel::bxp::fuzz
