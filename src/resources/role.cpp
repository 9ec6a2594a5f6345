/*
 * Serves the roles of one network over REST: Role reads, deletes and patches one role by id,
 * RoleList lists them and adds new ones. The writing handlers take the write lock before they test
 * names, use and the running network, then store and commit, so a refusal returned before the
 * commit leaves the file as it was. PATCH and POST read their arguments through two parsers built
 * by one function, which differ in what they require. Both save the role's own row before
 * handle_settings writes its parameters, since these hang on the role's id, and one commit covers
 * the two.
 */
#include "resources/role.h"

#include "common/no_destructor.h"
#include "common/text_form.h"
#include "models/network/trel_networks.h"
#include "models/role_params.h"
#include "outside/models/interface.h"
#include "outside/models/settings.h"
#include "platform/db.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/network_guard.h"
#include "resources/run_mode.h"

namespace trel::resources {
namespace {

using doc::joined;

using models::PortRoleModel;
using models::TrelNetworkModel;

// The fifteen role arguments; `required` makes `name` and `network_period` required (POST).
RequestParser make_role_parser(bool required) {
  RequestParser p;
  using Type = RequestParser::Type;
  // The fixed help text replaces the parser's own reason in a refusal. Where it is empty (PATCH),
  // the client reads the argument's name and the reason instead, as in "network_period: an integer
  // is required, not ...".
  p.add_argument({.name = "name", .required = required, .help = required ? std::string(ROLE_NAME_HELP) : ""});
  p.add_argument({.name = "network_period",
                  .type = Type::Integer,
                  .required = required,
                  .help = required ? std::string(ROLE_NETWORK_PERIOD_HELP) : ""});
  // Converted as the parser converts integers: 12, 12.0 and the text "12" all give 12, while 12.5
  // is refused.
  for (const char* name : {"window_duration", "device_count", "accelerometer_period", "quaternion_period",
                           "gyroscope_period", "magnetometer_period", "pressure_period", "temperature_period",
                           "payload_overhead_size", "user_data_period", "user_data_size"}) {
    p.add_argument({.name = name, .type = Type::Integer});
  }
  // The match is exact, letter case included. A null or absent led_brightness skips the test and
  // stays null.
  std::vector<Json> choices;
  for (std::string_view choice : LED_BRIGHTNESS_CHOICES) choices.emplace_back(std::string(choice));
  p.add_argument({.name = "led_brightness", .choices = std::move(choices)});
  // Text type, so a JSON map sent here arrives as its literal text: {"a": 1} becomes {'a': 1},
  // which handle_settings reads back.
  p.add_argument({.name = "settings"});
  return p;
}

// ---- API description ----

using doc::trel_name_param;

Json role_id_param() { return doc::path_param("role_id", "An id for roles.", "integer"); }

// Builds the documented body from one table, so the example and the property types cannot drift
// apart: "Bright" makes its property a string, 97500 an integer.
Json role_body() {
  Json example = Json::object();
  Json properties = Json::object();
  const std::pair<const char*, Json> fields[] = {
      {"name", "example_role"},      {"network_period", 0},           {"window_duration", 0},
      {"device_count", 0},           {"accelerometer_period", 97500}, {"gyroscope_period", 97500},
      {"quaternion_period", 97500},  {"magnetometer_period", 121875}, {"pressure_period", 78000},
      {"temperature_period", 78000}, {"led_brightness", "Bright"},
  };
  for (const auto& [name, value] : fields) {
    example[name] = value;
    properties[name] = {{"type", value.is_string() ? "string" : "integer"}};
  }
  return doc::example_body_param("role_body", std::move(example), std::move(properties));
}

}  // namespace

// Stores the role's parameters from the "settings" argument, one row per key; keys that the map
// does not name keep their rows. It neither takes the write lock nor commits: the caller does
// both, so a throw halfway leaves nothing stored as long as the caller does not commit.
void handle_settings(PortRoleModel& role, const Json& role_args) {
  auto entry = role_args.find("settings");
  if (entry == role_args.end() || entry->is_null()) return;
  // A text that is a literal but no map, such as "[1]", is refused by the next test, before any
  // parameter row is touched.
  const Json parameters = text::read_literal(text::py_str(*entry));
  if (!parameters.is_object()) throw text::LiteralError("the settings text is not a map literal");
  // The rows are found by the role's id, so a new role must be saved before this call.
  if (!role.id) throw StorageError("a role without an id cannot hold parameters");
  for (const auto& [key, value] : parameters.items()) {
    auto row = models::RoleParamsModel::find(*role.id, key);
    // An existing row is changed in place and a missing one created, so sending the same settings
    // twice does not add a second row for a key.
    if (!row) row.emplace(role.id, key);
    row->update(value);
    row->save();
  }
}

// ---- Role ----

Role::Role() {
  handle(Verb::GET, &Role::get,
         doc::operation(ROLES_TAG, joined({trel_name_param(), role_id_param()}),
                        {{"200", doc::envelope_response("Device Role", "role")},
                         {"404", doc::envelope_response("Not found.")}}),
         " The GET method for a single role.");
  handle(Verb::DELETE, &Role::del,
         doc::operation(ROLES_TAG, joined({trel_name_param(), role_id_param()}),
                        {{"200", doc::envelope_response("Item deleted.")},
                         {"409", doc::envelope_response("Conflict")}}),
         " The DELETE method for a single role.");
  handle(Verb::PATCH, &Role::patch,
         doc::operation(ROLES_TAG, joined({trel_name_param(), role_id_param(), role_body()}),
                        {{"200", doc::envelope_response("Role", "role")},
                         {"400", doc::envelope_response("Invalid request.")},
                         {"404", doc::envelope_response("Not found.")},
                         {"500", doc::envelope_response("Internal error.")}}),
         " The PATCH method for a single role.");
}

// The parser of PATCH: no argument is required, and an absent one is held as null.
const RequestParser& Role::role_parser() {
  // Never destroyed: request threads may still read it while the process exits.
  static const NoDestructor<RequestParser> parser(make_role_parser(false));
  return *parser;
}

Reply Role::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  // The role and its parameters are read from one state of the file, under one shared lock.
  db::ReadTransaction snapshot;
  auto role = PortRoleModel::find(static_cast<std::int64_t>(call.integer("role_id")));
  if (!role) return recorded_reply(trel_name, kError, std::string(ROLE_NOT_FOUND_MESSAGE), 404);
  return recorded_reply(trel_name, "role", role->json(), kDebug, std::string(ROLE_FOUND_MESSAGE), 200);
}

Reply Role::del(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  const auto role_id = static_cast<std::int64_t>(call.integer("role_id"));
  // The tests and the removal form one step that no other writer of the file interleaves.
  db::begin_write();
  // A running network refuses the removal of any role, used or not. The test throws NotFound when
  // the network itself is gone.
  if (url_network_runs(trel_name)) {
    return recorded_reply(trel_name, kError, models::running_trelnet_message("delete role"), 409);
  }
  if (models::InterfaceModel::interface_with_role_id_exists(role_id)) {
    return recorded_reply(trel_name, kError, std::string(ROLE_IN_USE_MESSAGE), 409);
  }
  // An id that no role has removes nothing and is still answered with 200, so a repeated DELETE
  // succeeds again.
  if (auto role = PortRoleModel::find(role_id)) role->remove();
  // The removal is committed before success is answered: an uncommitted removal would be rolled
  // back when the request ends.
  db::commit();
  return recorded_reply(trel_name, kInformation, std::string(ROLE_DELETED_MESSAGE), 200);
}

Reply Role::patch(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  const auto role_id = static_cast<std::int64_t>(call.integer("role_id"));
  // The reads that follow and the commit form one step that no other writer of the file
  // interleaves; a write lock that cannot be had is a failed storing step.
  if (auto failed = begin_change(trel_name, ROLE_UPDATE_ERROR)) return std::move(*failed);
  auto role = PortRoleModel::find(role_id);
  if (!role) return recorded_reply(trel_name, kError, filled(ROLE_ID_MISSING_MESSAGE, std::to_string(role_id)), 404);
  // Read after the role is found, so an unknown id is answered with 404 even when the arguments
  // are bad too. A refused argument throws out of the handler, before anything is changed.
  const Json role_args = role_parser().parse_args(call);

  // The [] of a const JSON object needs the key to exist. It does, because the parser stores null
  // for each absent argument; setting store_missing to false on "name" or "settings" would break
  // these reads.
  const Json& name = role_args["name"];
  if (name.is_string()) {
    auto other = PortRoleModel::find(name.get<std::string>());
    // The lookup by name may find the role being patched. Sending role "a" its own name "a"
    // passes, while sending it "b" when another role holds "b" gives 409.
    if (other && role->name != other->name) {
      return recorded_reply(trel_name, kError, filled(ROLE_NAME_TAKEN_MESSAGE, name.get<std::string>()), 409);
    }
  }

  if (url_network_runs(trel_name)) {
    const std::string refused = models::running_trelnet_message("patch role");
    // On a running network only the settings may change. A body with device_count 3 is refused at
    // once, whereas an explicit null counts as absent; a body with settings alone goes on to the
    // model's own test below.
    for (const auto& [key, value] : role_args.items()) {
      if (key != "settings" && !value.is_null()) return recorded_reply(trel_name, kError, refused, 409);
    }
    const Json& settings = role_args["settings"];
    if (!settings.is_null() &&
        !models::RoleParamsModel::patch_request_allowed(*role, text::py_str(settings), trel_name)) {
      return recorded_reply(trel_name, kError, refused, 409);
    }
  }

  role->update(role_args);
  // The role and its parameters are committed together: if the settings fail, the role's saved row
  // is not committed either. Settings text that cannot be read as a map is the client's error
  // (400), any other failure a storing error (500), so the LiteralError handler stands first.
  try {
    role->save();
    handle_settings(*role, role_args);
    db::commit();
  } catch (const text::LiteralError& e) {
    return recorded_reply(trel_name, kError, std::string(ROLE_UPDATE_ERROR) + e.what(), 400);
  } catch (const std::exception& e) {
    return recorded_reply(trel_name, kError, std::string(ROLE_UPDATE_ERROR) + e.what(), 500);
  }

  // Only the message shows the anchor role under its other name; the "role" data in the reply
  // keeps the stored one. A role without a name is shown as None.
  const std::string shown = role->name.value_or("None") == ANCHOR_ROLE_NAME ? std::string(QUIET_ANCHOR_NAME)
                                                                            : role->name.value_or("None");
  return recorded_reply(trel_name, "role", role->json(), kInformation, filled(ROLE_UPDATED_MESSAGE, shown), 200);
}

// ---- RoleList ----

RoleList::RoleList() {
  handle(Verb::GET, &RoleList::get,
         doc::operation(ROLES_TAG, trel_name_param(),
                        {{"200", doc::envelope_response("Device Roles", "roles")},
                         {"404", doc::envelope_response("Not found.")}}),
         " The GET method for a list of all roles.");
  keep_replies(Verb::GET);  // read from the network's database alone, recorded as nothing (DEBUG)
  handle(Verb::POST, &RoleList::post,
         doc::operation(ROLES_TAG, joined({trel_name_param(), role_body()}),
                        {{"201", doc::envelope_response("Device Role", "role")},
                         {"400", doc::envelope_response("Invalid request.")},
                         {"409", doc::envelope_response("Conflict.")},
                         {"500", doc::envelope_response("Internal errror.")}}),
         " The POST method for adding a new role.");
}

// The parser of POST: a missing or null name or network_period is refused with its help text.
const RequestParser& RoleList::role_parser() {
  // Never destroyed: request threads may still read it while the process exits.
  static const NoDestructor<RequestParser> parser(make_role_parser(true));
  return *parser;
}

// The 200 reply may be kept for as long as the database file is unchanged, so whatever is added
// here must come from that file or the URL, or readers would get stale values.
Reply RoleList::get(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  return recorded_reply(trel_name, "roles", PortRoleModel::fetch_all(), kDebug, ROLES_RETRIEVED_MESSAGE, 200);
}

Reply RoleList::post(const Call& call) const {
  const std::string trel_name = call.text("trel_name");
  // Unlike in PATCH, the arguments are read before the write lock is asked for, so a bad request
  // never waits for it.
  const Json role_args = role_parser().parse_args(call);
  // Needs no null test: the parser refuses an absent or null required name and converts any other
  // value to text.
  const std::string name = role_args["name"].get<std::string>();
  // The name test and the commit form one step that no other writer of the file interleaves; a
  // write lock that cannot be had is a failed storing step.
  if (auto failed = begin_change(trel_name, ROLE_CREATE_ERROR)) return std::move(*failed);
  if (PortRoleModel::find(name)) return recorded_reply(trel_name, kError, filled(ROLE_NAME_TAKEN_MESSAGE, name), 409);

  // A running network refuses a new role in one run mode only; a stopped one is not asked for its
  // mode. A running network without a stored mode throws here, outside the try below, so it is not
  // answered as a ROLE_CREATE_ERROR reply.
  if (url_network_runs(trel_name)) {
    auto run_mode = models::SettingsModel::find(std::string(RUN_MODE_KEY));
    if (!run_mode) throw StorageError("the running TRELNet " + trel_name + " has no run mode");
    if (run_mode->value == ROLE_LOCKED_RUN_MODE) {
      return recorded_reply(trel_name, kError, models::running_trelnet_message("post role"), 409);
    }
  }

  PortRoleModel role = PortRoleModel::create_new_role(role_args);
  // The same order and the same split between 400 and 500 as in PATCH. With settings "[1]" the
  // role is saved, handle_settings throws, and the commit is not reached, so no role without its
  // parameters is left behind.
  try {
    role.save();
    handle_settings(role, role_args);
    db::commit();
  } catch (const text::LiteralError& e) {
    return recorded_reply(trel_name, kError, std::string(ROLE_CREATE_ERROR) + e.what(), 400);
  } catch (const std::exception& e) {
    return recorded_reply(trel_name, kError, std::string(ROLE_CREATE_ERROR) + e.what(), 500);
  }
  return recorded_reply(trel_name, "role", role.json(), kInformation,
                        filled(ROLE_CREATED_MESSAGE, role.name.value_or("None")), 201);
}

}  // namespace trel::resources
