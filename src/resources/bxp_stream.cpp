#include "resources/bxp_stream.h"

#include <exception>
#include <optional>
#include <string>

#include "common/no_destructor.h"
#include "models/network/trel_networks.h"
#include "outside/models/bxp_stream.h"
#include "platform/db.h"
#include "resources/rest/api_doc.h"
#include "resources/rest/network_guard.h"

namespace trel::resources {
namespace {

using doc::object_response;

using doc::joined;
using doc::path_param;
using doc::trel_name_param;
using doc::typed;

using models::BXPStreamModel;
using models::TrelNetworkModel;

// The command-port rule for a stream named `name` asked to use `port`: the refusal's message, or
// nullopt when the port may be used. `in_use_pattern` words the refusal of the command stream.
std::optional<std::string> command_port_conflict(const std::string& name, long long port,
                                                 std::string_view in_use_pattern) {
  if (name != BXPStreamModel::COMMAND_STREAM_NAME) {
    if (BXPStreamModel::get_command_port() == port)
      return filled(BXP_STREAM_PORT_IS_COMMAND_PORT_MESSAGE, std::to_string(port));
    return std::nullopt;
  }
  for (std::int64_t other : BXPStreamModel::get_all_non_command_ports()) {
    if (other == port) return filled(in_use_pattern, std::to_string(port));
  }
  return std::nullopt;
}

// API description entries.

// The body parameter of a stream's POST and PATCH (its schema keys in their own order).
Json stream_body(Json example, Json properties) {
  return doc::body_param("bxp_stream_body",
                         {{"example", std::move(example)}, {"properties", std::move(properties)}, {"type", "object"}});
}

Json change_properties() {
  return {{"destination_ip", typed("string")},
          {"destination_port", typed("integer")},
          {"interface_port", typed("integer")},
          {"interface", typed("string")},
          {"time_to_live", typed("integer")}};
}

}  // namespace

Json id_param() { return path_param("id", "The id of the BXP stream to use.", "integer"); }

Json patch_body_param() { return stream_body({{"destination_port", 7673}}, change_properties()); }

Json post_body_param() {
  Json properties = change_properties();
  properties["name"] = typed("string");
  return stream_body({{"destination_ip", "127.0.0.1"},
                      {"destination_port", 7673},
                      {"interface_port", nullptr},
                      {"interface", "0.0.0.0./0"},
                      {"time_to_live", 0},
                      {"name", "new_bxp_stream"}},
                     std::move(properties));
}

// ---- BXPStream ----

const RequestParser& BXPStream::bxp_stream_parser() {
  using Type = RequestParser::Type;
  // Never destroyed: request threads may still read it while the process exits.
  static const NoDestructor<RequestParser> parser([] {
    RequestParser p;
    p.add_argument({.name = "destination_ip"});
    p.add_argument({.name = "destination_port", .type = Type::Integer});
    p.add_argument({.name = "interface_port", .type = Type::Integer, .store_missing = false});
    p.add_argument({.name = "interface"});
    p.add_argument({.name = "time_to_live", .type = Type::Integer});
    return p;
  }());
  return *parser;
}

BXPStream::BXPStream() {
  handle(Verb::GET, &BXPStream::get,
         doc::operation(BXP_STREAMS_TAG, joined({trel_name_param(), id_param()}),
                        {{"200", doc::envelope_response("BXP Stream", "bxp_stream")},
                         {"404", doc::envelope_response("Not found.")}}));
  handle(Verb::PATCH, &BXPStream::patch,
         doc::operation(BXP_STREAMS_TAG, joined({trel_name_param(), id_param(), patch_body_param()}),
                        {{"200", doc::envelope_response("BXP Stream", "bxp_stream")},
                         {"400", doc::envelope_response("Invalid request.")},
                         {"404", doc::envelope_response("Not found.")},
                         {"409", doc::envelope_response("Conflict.")},
                         {"500", doc::envelope_response("Internal error.")}}));
  handle(Verb::DELETE, &BXPStream::del,
         doc::operation(BXP_STREAMS_TAG, joined({trel_name_param(), id_param()}),
                        {{"200", doc::envelope_response("Item deleted.")},
                         {"400", doc::envelope_response("Invalid request.")},
                         {"404", doc::envelope_response("Not found.")},
                         {"409", doc::envelope_response("Conflict.")}}));
}

Reply BXPStream::get(const Call& call) const {
  const std::string network = call.text("trel_name");
  auto stream = BXPStreamModel::find(call.integer("id"));
  if (!stream) return recorded_reply(network, kError, BXP_STREAM_NOT_FOUND_MESSAGE, 404);
  const std::string message = filled(BXP_STREAM_FOUND_MESSAGE, stream->alias());
  return recorded_reply(network, "bxp_stream", stream->json(), kDebug, message, 200);
}

Reply BXPStream::patch(const Call& call) const {
  const std::string network = call.text("trel_name");
  if (url_network_runs(network)) {
    return recorded_reply(network, kError, models::running_trelnet_message(PATCH_BXP_STREAM), 409);
  }
  const Json args = bxp_stream_parser().parse_args(call);
  // From the look-up to the commit under the network database's write lock: a concurrent change,
  // reset or removal of the stream comes wholly before or wholly after this one.
  if (auto failed = begin_change(network, BXP_STREAM_UPDATE_FAILED_MESSAGE)) return std::move(*failed);
  std::optional<BXPStreamModel> stream = BXPStreamModel::find(call.integer("id"));
  if (!stream) return recorded_reply(network, kError, BXP_STREAM_DOES_NOT_EXIST_MESSAGE, 404);
  if (const Json& port = args["destination_port"]; !port.is_null()) {
    // Only a port that the request asks for is tested: a change without one keeps the stored port.
    if (auto conflict = command_port_conflict(stream->name.value_or(""), port.get<long long>(),
                                              BXP_STREAM_MODIFY_COMMAND_PORT_IN_USE_MESSAGE)) {
      return recorded_reply(network, kError, *conflict, 409);
    }
  }
  if (!stream->update(args)) {
    return recorded_reply(network, kError, filled(BXP_STREAM_CANNOT_MODIFY_MESSAGE, stream->alias()), 409);
  }
  try {
    stream->save();
  } catch (const std::exception& e) {
    return recorded_reply(network, kError, std::string(BXP_STREAM_UPDATE_FAILED_MESSAGE) + e.what(), 500);
  }
  const std::string message = filled(BXP_STREAM_UPDATED_MESSAGE, stream->alias());
  return recorded_reply(network, "bxp_stream", stream->json(), kInformation, message, 200);
}

Reply BXPStream::del(const Call& call) const {
  const std::string network = call.text("trel_name");
  if (url_network_runs(network)) {
    return recorded_reply(network, kError, models::running_trelnet_message(DELETE_BXP_STREAM), 409);
  }
  // Under the write lock from the look-up to the commit, as a change of the stream is. A lock that
  // cannot be had (a read-only folder, a full disk) fails the reset or the removal that follows the
  // look-up, each as its own step fails.
  std::exception_ptr cannot_write;
  try {
    db::begin_write();
  } catch (const StorageError&) {
    cannot_write = std::current_exception();
  }
  auto stream = BXPStreamModel::find(call.integer("id"));
  if (!stream) return recorded_reply(network, kError, BXP_STREAM_DOES_NOT_EXIST_MESSAGE, 404);
  if (stream->is_default()) {
    try {
      if (cannot_write) std::rethrow_exception(cannot_write);
      stream->reset();
      stream->save();
    } catch (const std::exception& e) {
      return recorded_reply(network, kError, filled(BXP_STREAM_RESET_FAILED_MESSAGE, stream->alias()) + e.what(), 500);
    }
    return recorded_reply(network, kInformation, filled(BXP_STREAM_RESET_MESSAGE, stream->alias()), 200);
  }
  if (cannot_write) std::rethrow_exception(cannot_write);
  stream->remove();
  return recorded_reply(network, kInformation, filled(BXP_STREAM_DELETED_MESSAGE, stream->alias()), 200);
}

// ---- BXPStreamList ----

const RequestParser& BXPStreamList::bxp_stream_parser() {
  using Type = RequestParser::Type;
  // Never destroyed: request threads may still read it while the process exits.
  static const NoDestructor<RequestParser> parser([] {
    RequestParser p;
    p.add_argument({.name = "destination_ip", .required = true});
    p.add_argument({.name = "destination_port", .type = Type::Integer, .required = true});
    // Required to be given, but null is a value: a stream may have no interface port. Its presence
    // is checked after parsing (see post).
    p.add_argument({.name = "interface_port", .type = Type::Integer, .store_missing = false});
    p.add_argument({.name = "interface", .required = true});
    p.add_argument({.name = "time_to_live", .type = Type::Integer, .required = true});
    p.add_argument({.name = "name", .required = true});
    return p;
  }());
  return *parser;
}

BXPStreamList::BXPStreamList() {
  handle(Verb::GET, &BXPStreamList::get,
         doc::operation(BXP_STREAMS_TAG, trel_name_param(),
                        {{"200", doc::envelope_response("BXP Stream List", "bxp_streams", "array")}}));
  keep_replies(Verb::GET);  // read from the network's database alone, recorded as nothing (DEBUG)
  handle(Verb::POST, &BXPStreamList::post,
         doc::operation(BXP_STREAMS_TAG, joined({trel_name_param(), post_body_param()}),
                        {{"201", doc::envelope_response("BXP Stream", "bxp-stream")},
                         {"400", doc::envelope_response("Invalid request.")},
                         {"409", doc::envelope_response("Conflict.")},
                         {"500", doc::envelope_response("Internal error.")}}));
}

Reply BXPStreamList::get(const Call& call) const {
  const std::string network = call.text("trel_name");
  Json streams = BXPStreamModel::fetch_all();
  return recorded_reply(network, "bxp_streams", std::move(streams), kDebug, BXP_STREAMS_FETCHED_MESSAGE, 200);
}

Reply BXPStreamList::post(const Call& call) const {
  const std::string network = call.text("trel_name");
  if (url_network_runs(network)) {
    return recorded_reply(network, kError, models::running_trelnet_message(POST_BXP_STREAM), 409);
  }
  const Json args = bxp_stream_parser().parse_args(call);
  if (!args.contains("interface_port")) {
    throw RequestArgumentError("interface_port",
                               "interface_port: Missing required parameter in the JSON body or the query string");
  }
  const std::string name = args["name"].get<std::string>();
  const long long port = args["destination_port"].get<long long>();
  // The name test, the port rule and the store form one step under the network database's write
  // lock: two requests cannot both pass the tests and then both store.
  if (auto failed = begin_change(network, BXP_STREAM_CREATE_FAILED_MESSAGE)) return std::move(*failed);
  if (BXPStreamModel::find(name)) return recorded_reply(network, kError, BXP_STREAM_NAME_EXISTS_MESSAGE, 409);
  if (auto conflict = command_port_conflict(name, port, BXP_STREAM_CREATE_COMMAND_PORT_IN_USE_MESSAGE)) {
    return recorded_reply(network, kError, *conflict, 409);
  }
  BXPStreamModel stream = BXPStreamModel::create_new_bxp_stream(args);
  try {
    stream.save();
  } catch (const std::exception& e) {
    return recorded_reply(network, kError, std::string(BXP_STREAM_CREATE_FAILED_MESSAGE) + e.what(), 500);
  }
  const std::string message = filled(BXP_STREAM_CREATED_MESSAGE, stream.alias());
  return recorded_reply(network, "bxp_stream", stream.json(), kInformation, message, 201);
}

// ---- BXPStreamDefaults ----

BXPStreamDefaults::BXPStreamDefaults() {
  handle(Verb::GET, &BXPStreamDefaults::get,
         doc::operation(BXP_STREAMS_TAG, nullptr,
                        {{"200", doc::envelope_response("BXP Streams' Defaults List", "defaults", "array")}}));
}

Reply BXPStreamDefaults::get(const Call&) const {
  Json defaults = Json::array();
  for (const auto& [name, settings] : BXPStreamModel::DEFAULT_STREAM_SETTINGS().items()) {
    BXPStreamModel stream(name, settings.at("ip").get<std::string>(), settings.at("port").get<std::int64_t>(),
                          settings.at("ifc").get<std::string>(), std::nullopt, 0);
    Json element = stream.json();
    element["id"] = settings.at("id");
    defaults.push_back(std::move(element));
  }
  return {envelope("defaults", std::move(defaults), BXP_STREAM_DEFAULTS_MESSAGE, kDebug), 200};
}

}  // namespace trel::resources
