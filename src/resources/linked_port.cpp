#include "resources/linked_port.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "common/no_destructor.h"
#include "common/text_form.h"
#include "models/notifications.h"
#include "models/port_pair.h"
#include "platform/db.h"
#include "resources/rest/api_doc.h"

namespace trel::resources {
namespace {

using doc::envelope_response;
using doc::object_response;

using models::PortPairModel;

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A serial number passes when it has ':' at positions 2 and 5; a shorter one fails.
bool serial_number_ok(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() >= 6 && text[2] == ':' && text[5] == ':';
}

bool type_ok(const Json& value) {
  return value.is_string() && std::find(VALID_PAIR_TYPES.begin(), VALID_PAIR_TYPES.end(), value.get<std::string>()) !=
                                  VALID_PAIR_TYPES.end();
}

// One pair element that passed every check.
struct Pair {
  std::string serial_number_1;  // upper-cased
  std::string serial_number_2;  // upper-cased
  std::string type;
};

// Reads and checks one pair element (the text of a map literal). A refusal is the 400 reply,
// recorded: a map without one of the three keys is "Missing parameter"; anything else that is not
// a valid pair, including a text that is no literal or no map, is "Pair ... is invalid", filled
// with what the element gives under each key (serial numbers upper-cased), "None" where it gives
// nothing.
std::variant<Pair, Reply> read_pair(const std::string& trel_name, const Json& element) {
  Json value;
  if (element.is_string()) {
    try {
      value = text::read_literal(element.get_ref<const std::string&>());
    } catch (const text::LiteralError&) {
      value = nullptr;
    }
  }
  static constexpr const char* keys[] = {"serial_number_1", "serial_number_2", "type"};
  if (value.is_object()) {
    for (const char* key : keys) {
      if (!value.contains(key)) return recorded_reply(trel_name, kError, PAIR_MISSING_PARAMETER_MESSAGE, 400);
    }
  }
  auto shown = [&value](const char* key, bool upper_cased) {
    if (!value.is_object()) return std::string(text::NONE);
    const Json& part = value[key];
    return part.is_string() && upper_cased ? upper(part.get<std::string>()) : text::py_str(part);
  };
  Pair pair{shown(keys[0], true), shown(keys[1], true), shown(keys[2], false)};
  const bool valid = value.is_object() && serial_number_ok(value[keys[0]]) && serial_number_ok(value[keys[1]]) &&
                     type_ok(value[keys[2]]);
  if (!valid) {
    return recorded_reply(trel_name, kError,
                          fmt::format(fmt::runtime(PAIR_INVALID_MESSAGE), models::clipped_text(pair.serial_number_1),
                                      models::clipped_text(pair.serial_number_2), models::clipped_text(pair.type)),
                          400);
  }
  return pair;
}

// The outcome of a batch from its F failed pairs out of N.
Reply batch_outcome(const std::string& trel_name, const Json& failed, std::size_t handled, std::string_view none_done,
                    std::string_view partly_done, std::string_view all_done, int all_done_status) {
  if (failed.size() == handled) return recorded_reply(trel_name, kError, std::string(none_done), 417);
  if (!failed.empty()) {
    std::string message(partly_done);
    for (const Json& pair : failed) {
      message += fmt::format(fmt::runtime(FAILED_PAIR_LINE), text::py_str(pair["serial_number_1"]),
                             text::py_str(pair["serial_number_2"]), text::py_str(pair["type"]));
    }
    return recorded_reply(trel_name, kWarning, message, 206);
  }
  return recorded_reply(trel_name, kInformation, std::string(all_done), all_done_status);
}

// ---- API description ----

Json trel_name_param() { return doc::trel_name_param("The name of the TREL configuration to use."); }

Json serial_number_param() { return doc::path_param("serial_number", "A Brixana Serial Number"); }

Json device_pairs_body() {
  Json pair = Json::object();
  pair["serial_number_1"] = "01:01:0101";
  pair["serial_number_2"] = "01:01:0103";
  pair["type"] = "blacklist";
  return doc::example_body_param("device_pairs_body", {{"pairs", Json::array({pair})}},
                                 {{"pairs", doc::typed("string")}});
}

Json pairs_response() { return doc::envelope_response("Device Pairs", "pairs"); }

Json batch_operation(std::string_view success, Json partial) {
  return doc::operation(DEVICE_PAIRS_TAG, doc::joined({trel_name_param(), device_pairs_body()}),
                        {{success, envelope_response("Success")},
                         {"206", std::move(partial)},
                         {"400", envelope_response("Invalid request.")},
                         {"409", envelope_response("Conflict.")},
                         {"417", envelope_response("Expectation Failed.")},
                         {"500", envelope_response("Internal error.")}});
}

}  // namespace

// ---- LinkedPort ----

LinkedPort::LinkedPort() {
  handle(Verb::GET, &LinkedPort::get,
         doc::operation(DEVICE_PAIRS_TAG, doc::joined({trel_name_param(), serial_number_param()}),
                        {{"200", pairs_response()}}));
}

Reply LinkedPort::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  const std::string serial_number = call.text("serial_number");
  const std::string key = upper(serial_number);
  Json pairs = PortPairModel::get_linked_ports(key, "blacklist");
  for (Json& pair : PortPairModel::get_linked_ports(key, "twr")) pairs.push_back(std::move(pair));
  const std::string message = filled(DEVICE_PAIRS_RETRIEVED_MESSAGE, serial_number);
  return recorded_reply(trel_name, "pairs", std::move(pairs), kDebug, message, 200);
}

// ---- LinkedPortList ----

LinkedPortList::LinkedPortList() {
  handle(Verb::GET, &LinkedPortList::get,
         doc::operation(DEVICE_PAIRS_TAG, trel_name_param(), {{"200", pairs_response()}}));
  handle(Verb::POST, &LinkedPortList::post,
         batch_operation("201", object_response("Partial Success", {{"message", "string"}})));
  handle(Verb::DELETE, &LinkedPortList::del, batch_operation("200", envelope_response("Partial Success")));
}

const RequestParser& LinkedPortList::body_parser() {
  // Never destroyed: request threads may still read it while the process exits.
  static const NoDestructor<RequestParser> parser([] {
    RequestParser p;
    p.add_argument({.name = "pairs", .required = true, .help = std::string(PAIRS_HELP), .append = true});
    return p;
  }());
  return *parser;
}

Reply LinkedPortList::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  Json pairs = PortPairModel::fetch_all();
  return recorded_reply(trel_name, "pairs", std::move(pairs), kDebug, PAIRS_RETRIEVED_MESSAGE, 200);
}

Reply LinkedPortList::post(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  PortPairModel::ensure_lookup_index();  // before the write lock: it commits on its own
  const Json args = body_parser().parse_args(call);
  // The conflict tests, the ids and the commit of one batch form one step that no other writer of
  // the file interleaves; a write lock that cannot be had is a failed storing step.
  if (auto failed = begin_change(trel_name, PAIRS_CREATE_ERROR)) return std::move(*failed);

  // First pass: every element checked, none already stored, each pair kept once.
  std::vector<Pair> to_create;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const Json& element : args["pairs"]) {
    auto read = read_pair(trel_name, element);
    if (auto* refused = std::get_if<Reply>(&read)) return std::move(*refused);
    Pair& pair = std::get<Pair>(read);
    if (PortPairModel::has_pairs_for_interfaces(pair.serial_number_1, pair.serial_number_2, pair.type)) {
      return recorded_reply(trel_name, kError,
                            fmt::format(fmt::runtime(PAIR_EXISTS_MESSAGE), pair.type, pair.serial_number_1,
                                        pair.serial_number_2),
                            409);
    }
    auto key = std::make_tuple(pair.type, std::min(pair.serial_number_1, pair.serial_number_2),
                               std::max(pair.serial_number_1, pair.serial_number_2));
    if (seen.insert(std::move(key)).second) to_create.push_back(std::move(pair));
  }

  // Second pass: consecutive ids from the next free one; a failed save takes its id with it.
  std::int64_t pair_id = PortPairModel::get_next_table_id();
  Json failed = Json::array();
  for (const Pair& pair : to_create) {
    PortPairModel record = PortPairModel::create_new_linked_port(pair.serial_number_1, pair.serial_number_2, pair.type,
                                                                 pair_id);
    try {
      record.save();
    } catch (const std::exception&) {
      failed.push_back(record.json());
    }
    ++pair_id;
  }

  try {
    db::commit();
  } catch (const std::exception& e) {
    return recorded_reply(trel_name, kError, std::string(PAIRS_CREATE_ERROR) + e.what(), 500);
  }
  return batch_outcome(trel_name, failed, to_create.size(), PAIRS_CREATE_FAILED_MESSAGE, PAIRS_CREATE_PARTIAL_MESSAGE,
                       PAIRS_CREATED_MESSAGE, 201);
}

Reply LinkedPortList::del(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  PortPairModel::ensure_lookup_index();  // before the write lock: it commits on its own
  const Json args = body_parser().parse_args(call);
  // The look-ups and the commit of one batch form one step that no other writer of the file
  // interleaves; a write lock that cannot be had is a failed storing step.
  if (auto failed = begin_change(trel_name, PAIRS_DELETE_ERROR)) return std::move(*failed);

  // First pass: every element checked and its stored pairs collected, before anything is removed.
  std::vector<PortPairModel> to_remove;
  for (const Json& element : args["pairs"]) {
    auto read = read_pair(trel_name, element);
    if (auto* refused = std::get_if<Reply>(&read)) return std::move(*refused);
    const Pair& pair = std::get<Pair>(read);
    for (PortPairModel& record :
         PortPairModel::get_pairs_for_interfaces(pair.serial_number_1, pair.serial_number_2, pair.type)) {
      to_remove.push_back(std::move(record));
    }
  }

  Json failed = Json::array();
  for (PortPairModel& record : to_remove) {
    try {
      record.remove();
    } catch (const std::exception&) {
      failed.push_back(record.json());
    }
  }

  try {
    db::commit();
  } catch (const std::exception& e) {
    return recorded_reply(trel_name, kError, std::string(PAIRS_DELETE_ERROR) + e.what(), 500);
  }
  return batch_outcome(trel_name, failed, to_remove.size(), PAIRS_DELETE_FAILED_MESSAGE, PAIRS_DELETE_PARTIAL_MESSAGE,
                       PAIRS_DELETED_MESSAGE, 200);
}

}  // namespace trel::resources
