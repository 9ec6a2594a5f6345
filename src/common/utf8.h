// UTF-8 well-formedness: shortest forms only, no surrogates, nothing above U+10FFFF. Pure functions;
// any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace trel::utf8 {

// Length of the well-formed UTF-8 sequence at the front of the non-empty `s`, or 0 with `bad` set
// to the number of bytes that make up the ill-formed part (the lead byte and the continuation bytes
// that were still acceptable), so that decoding can resume at the first byte that broke the sequence.
std::size_t sequence_length(std::string_view s, std::size_t& bad);

// True when all of `text` is well-formed UTF-8.
bool is_valid(std::string_view text);

}  // namespace trel::utf8
