#include "resources/trel_networks.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/no_destructor.h"
#include "models/network/trel_network_description.h"
#include "models/network/trel_network_list.h"
#include "models/network/trel_networks.h"
#include "models/notifications.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/request_parser.h"
#include "resources/run_mode.h"
#include "slot_tools.h"

namespace trel::resources {
namespace {

using doc::envelope_schema;
using doc::object_schema;
using doc::response;

using models::ReplyPair;
using models::TrelNetworkModel;
using models::TrelNetworkRegistry;
using models::TrelNetworkRunAccess;

Reply reply_of(const ReplyPair& pair) { return {pair.body, pair.status}; }

Reply not_found(const std::string& name) {
  return {envelope(fmt::format(fmt::runtime(TRELNET_NOT_FOUND_MESSAGE), name), kError), 404};
}

Reply message_reply(std::string_view message, int status) { return {Json{{"message", message}}, status}; }

// Runs one change of the network folder; a failure of the storage (a read-only folder, a full
// disk, an unreadable file) answers 500 with `opening` and the error's text. The errors that have
// replies of their own (not found, conflict, bad request) pass on.
template <typename Change>
Reply guarded(std::string_view opening, Change&& change) {
  try {
    return change();
  } catch (const NotFound&) {
    throw;
  } catch (const Conflict&) {
    throw;
  } catch (const BadRequest&) {
    throw;
  } catch (const std::exception& e) {
    return {envelope(std::string(opening) + e.what(), kError), 500};
  }
}

// The stored network of the URL, or null: the registry finds no network under a name that fails
// the name rule or is reserved.
std::shared_ptr<TrelNetworkModel> stored_network(const std::string& name) { return TrelNetworkRegistry::find(name); }

// The create, copy and rename take a new name only as a JSON string: the parser would make any
// other value its literal text (5 -> "5", false -> "False"), a name that the client never wrote.
// A name from the query string is text by nature.
void require_text_name(const Call& call) {
  const BodyJson& body = call.json_body();
  if (!body.is_object()) return;
  const auto name = body.find("name");
  if (name != body.end() && !name->is_string() && !name->is_null()) {
    throw RequestArgumentError("name", std::string(TRELNET_NAME_NOT_TEXT_MESSAGE));
  }
}

bool known_run_mode(const std::string& mode) {
  return std::find(RUN_MODES.begin(), RUN_MODES.end(), mode) != RUN_MODES.end() ||
         std::find(ADDITIONAL_RUN_MODES.begin(), ADDITIONAL_RUN_MODES.end(), mode) != ADDITIONAL_RUN_MODES.end();
}

// The request parsers are never destroyed: request threads may still read them while the process
// exits.
const RequestParser& create_parser() {
  static const NoDestructor<RequestParser> parser([] {
    RequestParser p;
    p.add_argument({.name = "name", .required = true, .help = std::string(TRELNET_NAME_HELP)});
    p.add_argument({.name = "run_mode"});
    return p;
  }());
  return *parser;
}

const RequestParser& rename_parser() {
  static const NoDestructor<RequestParser> parser([] {
    RequestParser p;
    p.add_argument({.name = "name", .required = true, .help = std::string(TRELNET_NAME_HELP)});
    return p;
  }());
  return *parser;
}

const RequestParser& action_parser() {
  static const NoDestructor<RequestParser> parser([] {
    RequestParser p;
    p.add_argument({.name = "action",
                    .required = true,
                    .help = std::string(TRELNET_ACTION_HELP),
                    .choices = {"start", "stop", "copy", "truncate_log"}});
    p.add_argument({.name = "name"});
    return p;
  }());
  return *parser;
}

// API description entries.

Json status_schema() { return object_schema({{"status", "string"}}); }
Json message_schema() { return object_schema({{"message", "string"}}); }
// The network name, as one parameter object.
Json name_param() { return doc::trel_name_param("The name of a TREL configuration")[0]; }

// A body parameter object (the lists below hold it beside the name parameter).
Json body(const char* name, Json example, Json properties) {
  return doc::body_param(name, doc::example_schema(std::move(example), std::move(properties)))[0];
}

// The operation object of a handler of this tag, its summary shown first.
Json entry(const char* summary, Json parameters, Json responses) {
  return doc::operation(TREL_CONFIGURATIONS_TAG, std::move(parameters), std::move(responses), summary);
}

}  // namespace

TrelNetworksList::TrelNetworksList() {
  handle(Verb::GET, &TrelNetworksList::get,
         entry("List the stored TREL configurations.", Json::array(),
               {{"200", doc::envelope_response("TREL configurations", "trelnets", "array")}}));
  handle_ready(Verb::GET, &TrelNetworksList::get_ready);
  handle(Verb::POST, &TrelNetworksList::post,
         entry("Create a TREL configuration from the template, with a free instance id.",
               Json::array({body("trelnet_create_body", {{"name", "new_trelnet"}, {"run_mode", "mt"}},
                                 {{"name", {{"type", "string"}}}, {"run_mode", {{"type", "string"}}}})}),
               {{"200", response("Created.", status_schema())},
                {"400", response("Invalid request.", envelope_schema())},
                {"409", response("Conflict.", message_schema())},
                {"500", response("Internal error.", envelope_schema())}}));
}

namespace {

// The list's reply body around the list's JSON array, with its line end.
std::string list_body(std::string_view list) {
  std::string body = envelope_text("trelnets", list, TRELNETS_RETRIEVED_MESSAGE, kDebug);
  body.push_back('\n');
  return body;
}

}  // namespace

Reply TrelNetworksList::get(const Call&) const {
  auto processes = TrelNetworkRunAccess::running_processes();  // one reading for the whole list
  // Written as JSON text directly from the kept list, and shared while nothing changed.
  return {nullptr, 200, {}, models::network_list_body(processes, list_body)};
}

std::optional<Reply> TrelNetworksList::get_ready(const Call&) const {
  auto processes = TrelNetworkRunAccess::running_processes();
  auto body = models::ready_network_list_body(processes, list_body);
  if (!body) return std::nullopt;
  return Reply{nullptr, 200, {}, std::move(body)};
}

Reply TrelNetworksList::post(const Call& call) const {
  Json args = create_parser().parse_args(call);
  require_text_name(call);
  const std::string name = args["name"].get<std::string>();
  if (!TrelNetworkModel::is_valid_name(name)) return reply_of(TrelNetworkModel::INVALID_NAME_ERROR);
  if (TrelNetworkRegistry::find(name)) return message_reply(TrelNetworkModel::DESTINATION_EXISTS_MESSAGE, 409);
  std::optional<std::string> run_mode;
  if (args["run_mode"].is_string()) run_mode = args["run_mode"].get<std::string>();
  // An unknown run mode is refused as a change of the run mode refuses it, before anything is made
  // (an empty one stands for the default).
  if (run_mode && !run_mode->empty() && !known_run_mode(*run_mode)) {
    return message_reply(filled(RUN_MODE_UNRECOGNIZED_MESSAGE, *run_mode), 409);
  }
  const std::uint32_t instance = slot_tools::get_available_instance();
  return guarded(TRELNET_CREATE_FAILED_MESSAGE, [&] {
    if (!TrelNetworkModel::create(name, run_mode, std::to_string(instance))) {
      return message_reply(TrelNetworkModel::DESTINATION_RESERVED_MESSAGE, 409);
    }
    return reply_of(TrelNetworkModel::SUCCESS_MESSAGE);
  });
}

TrelNetworks::TrelNetworks() {
  const Json not_found = response("Not found.", envelope_schema());
  handle(Verb::GET, &TrelNetworks::get,
         entry("Describe one TREL configuration.", Json::array({name_param()}),
               {{"200", doc::envelope_response("TREL configuration", "trelnet", "object")}, {"404", not_found}}));
  handle_ready(Verb::GET, &TrelNetworks::get_ready);
  handle(Verb::POST, &TrelNetworks::post,
         entry("Start, stop, copy (to \"name\") or truncate the log of a TREL configuration.",
               Json::array({name_param(), body("trelnet_action_body", {{"action", "copy"}, {"name", "copy_of_trelnet"}},
                                               {{"action", {{"type", "string"}}}, {"name", {{"type", "string"}}}})}),
               {{"200", response("Success.", status_schema())},
                {"400", response("Invalid request.", envelope_schema())},
                {"404", not_found},
                {"409", response("Conflict.", message_schema())},
                {"500", response("Internal error.", message_schema())}}));
  handle(Verb::PATCH, &TrelNetworks::patch,
         entry("Rename a stopped TREL configuration.",
               Json::array({name_param(), body("trelnet_rename_body", {{"name", "renamed_trelnet"}},
                                               {{"name", {{"type", "string"}}}})}),
               {{"200", response("Renamed.", status_schema())},
                {"400", response("Invalid request.", envelope_schema())},
                {"404", not_found},
                {"409", response("Conflict.", message_schema())},
                {"500", response("Internal error.", envelope_schema())}}));
  handle(Verb::DELETE, &TrelNetworks::del,
         entry("Delete a stopped TREL configuration.", Json::array({name_param()}),
               {{"200", response("Item deleted.", status_schema())},
                {"409", response("Conflict.", message_schema())},
                {"500", response("Internal error.", envelope_schema())}}));
}

Reply TrelNetworks::get(const Call& call) const {
  const std::string name = call.text("trel_name");
  auto model = stored_network(name);
  if (!model) return not_found(name);
  auto processes = TrelNetworkRunAccess::running_processes();  // read at the call: as fresh as the request
  auto description = models::network_description::list_entry(*model, processes);
  if (!description) return not_found(name);  // deleted or renamed meanwhile
  // A database that cannot be read is a fault of the service here, as it always was.
  if (description->contains("error")) throw StorageError((*description)["error"].get<std::string>());
  return {envelope("trelnet", std::move(*description), fmt::format(fmt::runtime(TRELNET_RETRIEVED_MESSAGE), name),
                   kDebug),
          200};
}

std::optional<Reply> TrelNetworks::get_ready(const Call& call) const {
  const std::string name = call.text("trel_name");
  // The registered model, with no look at the folder: the settings reading that the entry is made
  // from is given only while the folder watch vouches that the file under this name is unchanged,
  // so a network deleted, renamed away or replaced meanwhile declines below. A name not registered
  // goes to the handler, which looks at the folder (and records a 404).
  auto model = TrelNetworkRegistry::registered(name);
  if (!model) return std::nullopt;
  auto processes = TrelNetworkRunAccess::running_processes();
  std::string description;
  if (!models::network_description::append_ready_list_entry(*model, processes, description)) return std::nullopt;
  return Reply{nullptr, 200,
               envelope_text("trelnet", description, fmt::format(fmt::runtime(TRELNET_RETRIEVED_MESSAGE), name),
                             kDebug)};
}

Reply TrelNetworks::post(const Call& call) const {
  const std::string name = call.text("trel_name");
  Json args = action_parser().parse_args(call);
  auto model = stored_network(name);
  if (!model) return not_found(name);
  const std::string action = args["action"].get<std::string>();
  if (action != "start" && action != "stop" && action != "truncate_log") {
    if (!args["name"].is_string()) throw RequestArgumentError("name", std::string(TRELNET_NAME_HELP));
    require_text_name(call);
  }
  try {
    if (action == "start") return reply_of(model->start());
    if (action == "stop") return reply_of(model->stop());
    if (action == "truncate_log") return reply_of(model->truncate_log());
    return guarded(TRELNET_COPY_FAILED_MESSAGE, [&] { return reply_of(model->copy(args["name"].get<std::string>())); });
  } catch (const NotFound&) {
    return not_found(name);  // renamed or deleted while the action waited for its turn
  }
}

Reply TrelNetworks::patch(const Call& call) const {
  const std::string name = call.text("trel_name");
  Json args = rename_parser().parse_args(call);
  require_text_name(call);
  const std::string new_name = args["name"].get<std::string>();
  auto model = stored_network(name);
  if (!model) return not_found(name);
  if (!TrelNetworkModel::is_valid_name(new_name)) return reply_of(TrelNetworkModel::INVALID_NAME_ERROR);
  if (TrelNetworkRegistry::find(new_name)) return message_reply(TrelNetworkModel::DESTINATION_EXISTS_MESSAGE, 409);
  return guarded(TRELNET_RENAME_FAILED_MESSAGE, [&] {
    if (!TrelNetworkModel::rename(name, new_name)) {
      if (!stored_network(name)) return not_found(name);
      return message_reply(models::running_trelnet_message("rename TRELNet"), 409);
    }
    return reply_of(TrelNetworkModel::SUCCESS_MESSAGE);
  });
}

Reply TrelNetworks::del(const Call& call) const {
  const std::string name = call.text("trel_name");
  if (!TrelNetworkModel::is_valid_name(name)) return not_found(name);
  return guarded(TRELNET_DELETE_FAILED_MESSAGE, [&] {
    if (!TrelNetworkModel::delete_network(name)) {
      return message_reply(models::running_trelnet_message("delete TRELNet"), 409);
    }
    return reply_of(TrelNetworkModel::SUCCESS_MESSAGE);
  });
}

TrelNetworkDownload::TrelNetworkDownload() : NotProvidedResource("TrelNetworkDownload", TREL_CONFIGURATIONS_TAG) {}
TrelNetworkUpload::TrelNetworkUpload() : NotProvidedResource("TrelNetworkUpload", TREL_CONFIGURATIONS_TAG) {}

}  // namespace trel::resources
