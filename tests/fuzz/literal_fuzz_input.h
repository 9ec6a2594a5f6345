// The fuzz entry of the literal reader (common/text_form.h), shared by the libFuzzer target
// (clang, fuzz preset) and the replay test of the default suite. An input is the text read. The
// properties: reading either succeeds or throws LiteralError (nothing else, no crash); a value
// read is valid UTF-8 JSON, and its py_literal text reads back as the same value.
#pragma once

#include <string>
#include <string_view>

namespace trel::text::fuzz {

// Runs one input; returns "" when every property held, else what went wrong.
std::string check_literal(std::string_view input);

}  // namespace trel::text::fuzz
