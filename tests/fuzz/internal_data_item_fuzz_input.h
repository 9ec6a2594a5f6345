// Fuzz property of the internal data item catalog, run by the BXP fuzz entry (bxp_fuzz_input.h)
// for its selector value 5: the bytes as the payload of one catalog item, the class picked from
// the input itself so that every one of the catalog's classes is reached directly.
#pragma once

#include <string>

#include "bxp/bxp.h"

namespace trel::bxp::fuzz {

// The first two bytes (little-endian) pick a catalog class by its position in the catalog (modulo
// the number of classes); the rest is that class's payload. A payload that decodes must show its
// text (or refuse with an Error), be read through its typed view where it has one, encode, and
// reach a fixed point: decoding its own encoding and encoding again gives the same bytes. A
// payload that fails must fail with a DecodeError. Returns "" when every property held.
std::string check_catalog_item(ByteView data);

}  // namespace trel::bxp::fuzz
