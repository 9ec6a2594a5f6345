// The reading of a request's arguments (request_parser.cpp): the JSON body reader, which reads a
// body in time linear in its size and refuses one that is not JSON, nested too deeply or too large,
// and the request parser (`RequestParser`), which reads named arguments from the body or the query
// string and converts them.
//
// Thread-safety: every function may be called from any thread. A RequestParser is built once (a
// function-local static of its resource class), then only read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "resources/rest/reply.h"
#include "server/http_message.h"

namespace trel::resources {

class Call;  // resources/rest/call.h

// A request body as read, its keys in the order sent (objects that pass through as text keep it).
using BodyJson = Json;

// The deepest nesting of arrays and objects that a JSON request body may have.
inline constexpr std::size_t MAX_BODY_NESTING = 512;
// The refusals of a body that is not read (400).
inline constexpr std::string_view BODY_NOT_JSON_MESSAGE = "The request body is not valid JSON.";
inline constexpr std::string_view BODY_TOO_DEEP_MESSAGE = "The request body is nested too deeply.";
// The refusal of a body with more keys and items than MAX_REQUEST_BODY_ITEMS (413); {} is the bound.
inline constexpr std::string_view BODY_TOO_MANY_ITEMS_MESSAGE =
    "The request body holds more than {} keys and items (MAX_REQUEST_BODY_ITEMS).";

// A request argument that a parser refused. The REST layer answers it with status 400 and
// {"message": text, "classification": 1}; `argument()` names the argument.
class RequestArgumentError : public BadRequest {
 public:
  RequestArgumentError(std::string argument, const std::string& message)
      : BadRequest(message), argument_(std::move(argument)) {}
  const std::string& argument() const { return argument_; }

 private:
  std::string argument_;
};

// A request body too large to read (more keys and items than the bound). The REST layer answers it
// with status 413 and {"message": text, "classification": 1}.
class BodyTooLargeError : public RequestArgumentError {
 public:
  explicit BodyTooLargeError(const std::string& message) : RequestArgumentError("", message) {}
};

// The request body as JSON, read in linear time: null when the body is empty or a form; throws
// RequestArgumentError when it is not JSON or is nested deeper than MAX_BODY_NESTING, and
// BodyTooLargeError when it holds more than MAX_REQUEST_BODY_ITEMS keys and items.
BodyJson read_json_body(const web::Request& request);

// A value's truth as a condition: false, null, zero, empty texts and empty lists and maps are
// false, everything else true.
bool truthy(const Json& value);

// The request parser: named arguments with a type, and optionally required, choices, a help text,
// repetition and leaving an absent argument out. Built once, then only read (thread-safe).
class RequestParser {
 public:
  enum class Type {
    Text,     // a text stays as sent; any other JSON value becomes its literal text ({'a': 1}, True, None)
    Integer,  // a JSON integer or a text of decimal digits (optional sign and blanks around)
    Boolean,  // truthiness: false, null, 0, "", [] and {} are false, everything else is true
  };

  struct Argument {
    std::string name{};
    Type type = Type::Text;
    bool required = false;
    // The text of a refusal of this argument (missing, not convertible, not a choice).
    std::string help{};
    // When not empty, the converted value must equal one of these.
    std::vector<Json> choices{};
    // Collect every value given (a JSON list, or each repetition in the query string) into a list.
    bool append = false;
    // When false, an argument that the request lacks is left out of the result instead of null.
    bool store_missing = true;
  };

  // Adds an argument; arguments are read in the order they were added.
  RequestParser& add_argument(Argument argument);

  // Reads each argument from the request's JSON body (an object) by name, or, when the body lacks
  // it, from the query string. Keys that no argument declares are ignored. The result holds every
  // argument in declaration order: its converted value, or null when absent. The first argument
  // that fails, in declaration order, throws RequestArgumentError: a required one that is absent (or null,
  // or an empty list), a value that does not convert, a value outside the choices.
  Json parse_args(const Call& call) const;

  const std::vector<Argument>& arguments() const { return arguments_; }

 private:
  std::vector<Argument> arguments_;
};

}  // namespace trel::resources
