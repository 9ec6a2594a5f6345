#include "resources/backend_resource.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/text_form.h"
#include "configs.h"
#include "db.h"
#include "models/notifications.h"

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

std::string_view verb_name(Verb verb) {
  switch (verb) {
    case Verb::GET: return "GET";
    case Verb::POST: return "POST";
    case Verb::PUT: return "PUT";
    case Verb::PATCH: return "PATCH";
    case Verb::DELETE: return "DELETE";
  }
  return "";
}

std::optional<Verb> verb_from_name(std::string_view method) {
  for (Verb v : {Verb::GET, Verb::POST, Verb::PUT, Verb::PATCH, Verb::DELETE}) {
    if (verb_name(v) == method) return v;
  }
  return std::nullopt;
}

// The order-keeping object is a vector of (const key, value) pairs: a pair cannot be moved without
// the risk of a throw, so when the vector grows it copies every member, the data with it. The
// envelope's room is made first and its members built in place, so its data is only ever moved.
Json envelope(std::string_view message, int classification) {
  Json out = Json::object();
  auto& members = *out.get_ptr<Json::object_t*>();
  members.reserve(2);
  members.emplace_back("message", message);
  members.emplace_back("classification", classification);
  return out;
}

Json envelope(std::string_view key, Json data, std::string_view message, int classification) {
  Json out = Json::object();
  if (key == "message" || key == "classification") {  // the envelope's own value takes the key's place
    out[std::string(key)] = nullptr;
    out["message"] = message;
    out["classification"] = classification;
    return out;
  }
  auto& members = *out.get_ptr<Json::object_t*>();
  members.reserve(3);
  members.emplace_back(std::string(key), std::move(data));
  members.emplace_back("message", message);
  members.emplace_back("classification", classification);
  return out;
}

std::string envelope_text(std::string_view key, std::string_view data_text, std::string_view message,
                          int classification) {
  const std::string key_text = text::json_dumps(Json(key));
  const std::string message_text = text::json_dumps(Json(message));
  const std::string classification_text = std::to_string(classification);
  std::string out;
  out.reserve(key_text.size() + data_text.size() + message_text.size() + classification_text.size() + 40);
  out.push_back('{');
  out.append(key_text);
  out.append(": ");
  out.append(data_text);
  out.append(", \"message\": ");
  out.append(message_text);
  out.append(", \"classification\": ");
  out.append(classification_text);
  out.push_back('}');
  return out;
}

Reply recorded_reply(const std::string& trel_name, int classification, std::string_view message, int status) {
  models::NotificationsModel::append_notification(trel_name, classification, message);
  return {envelope(message, classification), status};
}

Reply recorded_reply(const std::string& trel_name, std::string_view key, Json data, int classification,
                     std::string_view message, int status) {
  models::NotificationsModel::append_notification(trel_name, classification, message);
  return {envelope(key, std::move(data), message, classification), status};
}

std::optional<Reply> begin_change(const std::string& trel_name, std::string_view failure_opening) {
  try {
    db::begin_write();
    return std::nullopt;
  } catch (const StorageError& e) {
    return recorded_reply(trel_name, models::value(models::NotificationClassification::ERROR),
                          std::string(failure_opening) + e.what(), 500);
  }
}

Call::Call(const web::Request& request, Json vars) : request_(request), vars_(std::move(vars)) {}

const Json& Call::var(std::string_view name) const {
  auto found = vars_.find(name);
  if (found == vars_.end()) throw Error("the route has no URL variable " + std::string(name));
  return *found;
}

std::string Call::text(std::string_view name) const {
  const Json& value = var(name);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

long long Call::integer(std::string_view name) const {
  const Json& value = var(name);
  if (!value.is_number_integer()) throw Error("the URL variable " + std::string(name) + " is not an integer");
  return value.get<long long>();
}

const BodyJson& Call::json_body() const {
  if (!body_) {
    if (is_form(request_) || trim(request_.body).empty()) {
      body_ = BodyJson();
    } else {
      Shape shape = shape_of(request_.body);
      if (shape.deepest > MAX_BODY_NESTING) throw RequestArgumentError("", std::string(BODY_TOO_DEEP_MESSAGE));
      if (const std::size_t bound = configs::MAX_REQUEST_BODY_ITEMS(); shape.items > bound) {
        std::string text(BODY_TOO_MANY_ITEMS_MESSAGE);
        throw BodyTooLargeError(text.replace(text.find("{}"), 2, std::to_string(bound)));
      }
      BodyJson parsed;
      OrderedBodyReader reader(parsed);
      if (!BodyJson::sax_parse(request_.body, &reader)) {
        throw RequestArgumentError("", std::string(BODY_NOT_JSON_MESSAGE));
      }
      body_ = std::move(parsed);
    }
  }
  return *body_;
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

std::vector<BackendResource::Operation> BackendResource::operations() const {
  std::vector<Operation> out;
  for (const auto& h : handlers_) out.push_back({h.verb, h.entry, h.summary});
  return out;
}

const BackendResource::Handler* BackendResource::handler_of(Verb verb) const {
  for (const auto& h : handlers_) {
    if (h.verb == verb) return &h;
  }
  return nullptr;
}

BackendResource::Handler& BackendResource::registered(Verb verb, std::string_view what) {
  for (auto& h : handlers_) {
    if (h.verb == verb) return h;
  }
  throw Error(std::string(what) + " without a handler for " + std::string(verb_name(verb)));
}

bool BackendResource::answers(Verb verb) const { return handler_of(verb) != nullptr; }

Reply BackendResource::call(Verb verb, const Call& c) const {
  if (const Handler* h = handler_of(verb)) return h->fn(c);
  throw Error("no handler for " + std::string(verb_name(verb)));
}

bool BackendResource::answers_ready(Verb verb) const {
  const Handler* h = handler_of(verb);
  return h != nullptr && static_cast<bool>(h->ready);
}

bool BackendResource::keeps_replies(Verb verb) const {
  const Handler* h = handler_of(verb);
  return h != nullptr && h->kept;
}

void BackendResource::keep_replies(Verb verb) { registered(verb, "kept replies").kept = true; }

std::optional<Reply> BackendResource::call_ready(Verb verb, const Call& c) const {
  if (const Handler* h = handler_of(verb); h != nullptr && h->ready) return h->ready(c);
  throw Error("no ready handler for " + std::string(verb_name(verb)));
}

Reply BackendResource::call_on_network(Verb verb, const Call& c, const std::string& network) const {
  const auto not_found = [&network] { return NotFound(fmt::format(fmt::runtime(TRELNET_NOT_FOUND_MESSAGE), network)); };
  std::optional<db::ScopedSession> session;
  try {
    session.emplace(network);
  } catch (const NotFound&) {
    throw not_found();
  }
  // The file that this call bound, kept apart from the session: a handler may rebind meanwhile.
  const std::string path = db::session().path();
  const db::FileIdentity opened = db::session().opened_file();
  const auto vanished = [&] {
    auto now = db::file_identity(path);
    return !now || !now->same_file(opened);
  };
  Reply reply;
  try {
    reply = call(verb, c);
  } catch (const BadRequest&) {
    throw;
  } catch (const Conflict&) {
    throw;
  } catch (const std::exception&) {
    if (vanished()) throw not_found();
    throw;
  }
  if (reply.status == 500 && vanished()) throw not_found();
  return reply;
}

void BackendResource::add_handler(Verb verb, std::function<Reply(const Call&)> fn, Json entry, std::string summary) {
  if (answers(verb)) throw Error("a second handler for " + std::string(verb_name(verb)));
  handlers_.push_back({verb, std::move(fn), std::move(entry), std::move(summary)});
}

void BackendResource::add_ready_handler(Verb verb, std::function<std::optional<Reply>(const Call&)> fn) {
  Handler& h = registered(verb, "a ready handler");
  if (h.ready) throw Error("a second ready handler for " + std::string(verb_name(verb)));
  h.ready = std::move(fn);
}

}  // namespace trel::resources
