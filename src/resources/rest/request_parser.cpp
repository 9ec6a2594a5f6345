#include "resources/rest/request_parser.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "common/text_form.h"
#include "models/notifications.h"
#include "platform/configs.h"
#include "resources/rest/call.h"

namespace trel::resources {
namespace {

// Builds a request body as an order-keeping JSON value in time linear in its size. The library's
// own reader looks each new key up among the keys read so far, which is quadratic in the number of
// keys; here each object is filled through a text::OrderedObjectBuilder (a repeated key: the later
// value wins, in the place of the first, as the library does).
class OrderedBodyReader : public nlohmann::json_sax<Json> {
 public:
  explicit OrderedBodyReader(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Open {
    Json* value;
    std::optional<text::OrderedObjectBuilder> members;  // for an object
  };

  // Stores `v` where the reader stands: the root, the next element of an array or the value of the
  // last key read. Answers the stored value's place.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& top = stack_.back();
    if (top.members) return &top.members->set(std::move(key_), std::move(v));
    auto& array = top.value->get_ref<Json::array_t&>();
    array.push_back(std::move(v));
    return &array.back();
  }

  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // A container's place stays put while it is open: only its own elements are added meanwhile,
    // and its parent's vector of elements grows only after it is closed.
    Json* value = place(std::move(container));
    stack_.push_back(Open{value, std::nullopt});
    if (value->is_object()) stack_.back().members.emplace(*value);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Open> stack_;
  std::string key_;
};

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// How a value that a client sent looks in a refusal: texts quoted, the rest as literals, clipped
// as notification texts are so that a long value is not sent back whole.
std::string shown(const Json& value) { return models::clipped_text(text::py_literal(value)); }

std::optional<long long> integer_of_text(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Json> convert_integer(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX)) {
      return std::nullopt;
    }
    return Json(value.get<long long>());
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return Json(static_cast<long long>(d));
  }
  if (value.is_string()) {
    if (auto parsed = integer_of_text(value.get_ref<const std::string&>())) return Json(*parsed);
  }
  return std::nullopt;
}

[[noreturn]] void refuse(const RequestParser::Argument& argument, const std::string& reason) {
  throw RequestArgumentError(argument.name, argument.help.empty() ? argument.name + ": " + reason : argument.help);
}

// One value converted to the argument's type and checked against its choices.
Json convert(const RequestParser::Argument& argument, const Json& value) {
  Json out;
  switch (argument.type) {
    case RequestParser::Type::Text: out = Json(text::py_str(value)); break;
    case RequestParser::Type::Integer: {
      auto converted = convert_integer(value);
      if (!converted) refuse(argument, "an integer is required, not " + shown(value));
      out = std::move(*converted);
      break;
    }
    case RequestParser::Type::Boolean: out = truthy(value); break;
  }
  if (!argument.choices.empty() &&
      std::find(argument.choices.begin(), argument.choices.end(), out) == argument.choices.end()) {
    refuse(argument, shown(out) + " is not a valid choice");
  }
  return out;
}

struct Shape {
  std::size_t deepest = 0;  // the deepest nesting of arrays and objects
  std::size_t items = 0;    // keys and array items, counted by their separators
};

// The shape of a JSON text, in one pass; brackets and commas inside strings do not count. Reading a
// value is recursive, so a body nested deeper or larger than any request needs is refused first.
Shape shape_of(std::string_view text) {
  Shape shape;
  std::size_t depth = 0;
  std::size_t& deepest = shape.deepest;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      ++shape.items;  // the container's first item, when it has one
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == ',') {
      ++shape.items;
    }
  }
  return shape;
}

bool is_form(const web::Request& request) {
  const std::string type = request.get_header_value("Content-Type");
  return type.rfind("application/x-www-form-urlencoded", 0) == 0 || type.rfind("multipart/form-data", 0) == 0;
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

BodyJson read_json_body(const web::Request& request) {
  if (is_form(request) || trim(request.body).empty()) return BodyJson();
  Shape shape = shape_of(request.body);
  if (shape.deepest > MAX_BODY_NESTING) throw RequestArgumentError("", std::string(BODY_TOO_DEEP_MESSAGE));
  if (const std::size_t bound = configs::MAX_REQUEST_BODY_ITEMS(); shape.items > bound) {
    std::string text(BODY_TOO_MANY_ITEMS_MESSAGE);
    throw BodyTooLargeError(text.replace(text.find("{}"), 2, std::to_string(bound)));
  }
  BodyJson parsed;
  OrderedBodyReader reader(parsed);
  if (!BodyJson::sax_parse(request.body, &reader)) {
    throw RequestArgumentError("", std::string(BODY_NOT_JSON_MESSAGE));
  }
  return parsed;
}

RequestParser& RequestParser::add_argument(Argument argument) {
  arguments_.push_back(std::move(argument));
  return *this;
}

Json RequestParser::parse_args(const Call& call) const {
  const BodyJson& body = call.json_body();
  if (!body.is_null() && !body.is_object()) throw RequestArgumentError("", "The request body must be a JSON object.");
  const auto& params = call.request().params;
  Json result = Json::object();
  for (const Argument& argument : arguments_) {
    // The values given: from the JSON body when it names the argument, else from the query string.
    std::vector<Json> given;
    bool present = false;
    if (body.is_object() && body.contains(argument.name)) {
      present = true;
      const BodyJson& value = body[argument.name];
      if (argument.append && value.is_array()) {
        given.assign(value.begin(), value.end());
      } else {
        given.push_back(value);
      }
    } else {
      auto range = params.equal_range(argument.name);
      for (auto it = range.first; it != range.second; ++it) {
        present = true;
        given.emplace_back(it->second);
        if (!argument.append) break;
      }
    }

    Json value;
    if (argument.append) {
      Json list = Json::array();
      for (const Json& v : given) {
        list.push_back(v.is_null() && argument.type != Type::Boolean ? Json() : convert(argument, v));
      }
      if (!list.empty()) value = std::move(list);
    } else if (present && !(given[0].is_null() && argument.type != Type::Boolean)) {
      value = convert(argument, given[0]);
    }

    if (value.is_null()) {
      if (argument.required) refuse(argument, "Missing required parameter in the JSON body or the query string");
      if (!present && !argument.store_missing) continue;
    }
    result[argument.name] = std::move(value);
  }
  return result;
}

}  // namespace trel::resources
