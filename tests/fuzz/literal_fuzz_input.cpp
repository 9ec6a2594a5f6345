/*
 * Reads a text as a literal, writes the value back with py_literal and reads that again, reporting
 * any difference or unexpected exception as a message.
 */
#include "literal_fuzz_input.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "common/text_form.h"

namespace trel::text::fuzz {

std::string check_literal(std::string_view input) {
  nlohmann::ordered_json value;
  try {
    value = read_literal(input);
  } catch (const LiteralError&) {
    // A refused text is a valid result, so this handler precedes the general one.
    return "";
  } catch (const std::exception& e) {
    return std::string("an error other than LiteralError: ") + e.what();
  }
  try {
    (void)value.dump();  // throws for texts that are not UTF-8
    nlohmann::ordered_json again = read_literal(py_literal(value));
    if (again != value) return "the py_literal text of " + value.dump() + " reads back as " + again.dump();
  } catch (const std::exception& e) {
    return std::string("a value read does not round-trip: ") + e.what();
  }
  return "";
}

}  // namespace trel::text::fuzz
