// resources.bxp_stream: the REST resources of a network's BXP output streams. BXPStreamList lists
// the streams (GET) and creates one (POST); BXPStream reads (GET), changes (PATCH) and removes
// (DELETE) one stream by id, where a DELETE of a built-in default stream resets it instead;
// BXPStreamDefaults lists the built-in default streams, outside any network.
//
// Changes are refused while the network runs (checked before the body is read), and the port of
// the stream named "command" is kept apart from the ports of every other stream. Creations,
// changes and removals read under the network database's write lock (taken before their first
// read, held to the commit), so that two requests cannot both pass the name test or the port rule
// and then both store, and a change never writes back a stream that was reset or removed
// meanwhile. Every outcome of a per-network handler is recorded as a notification of that network.
// Stateless; any thread.
#pragma once

#include <string_view>

#include "resources/rest/backend_resource.h"
#include "resources/rest/request_parser.h"

namespace trel::resources {

inline constexpr std::string_view BXP_STREAMS_TAG = "BXP Streams";

inline constexpr std::string_view BXP_STREAMS_FETCHED_MESSAGE = "Fetched BXP Streams";
inline constexpr std::string_view BXP_STREAM_NAME_EXISTS_MESSAGE = "A BXP stream with that name already exists.";
inline constexpr std::string_view BXP_STREAM_CREATE_FAILED_MESSAGE =
    "An error occurred while creating the BXP stream: ";
inline constexpr std::string_view BXP_STREAM_CREATED_MESSAGE = "Created BXP Stream ({})";
inline constexpr std::string_view BXP_STREAM_FOUND_MESSAGE = "Found BXP Stream ({})";
inline constexpr std::string_view BXP_STREAM_NOT_FOUND_MESSAGE = "BXP stream not found";
inline constexpr std::string_view BXP_STREAM_DOES_NOT_EXIST_MESSAGE =
    "The BXP stream you are looking for does not exist.";
inline constexpr std::string_view BXP_STREAM_PORT_IS_COMMAND_PORT_MESSAGE =
    "The port value {} matches the command stream port, which is not allowed.";
inline constexpr std::string_view BXP_STREAM_CREATE_COMMAND_PORT_IN_USE_MESSAGE =
    "Attempted to make the command stream use port {}, but that port is being used by at least one other stream.";
inline constexpr std::string_view BXP_STREAM_MODIFY_COMMAND_PORT_IN_USE_MESSAGE =
    "Attempted to modify the command stream to use port {}, but that port is being used by at least one other "
    "stream.";
inline constexpr std::string_view BXP_STREAM_CANNOT_MODIFY_MESSAGE =
    "The specified BXP stream ({}) cannot be modified.";
inline constexpr std::string_view BXP_STREAM_UPDATE_FAILED_MESSAGE =
    "An error occurred while updating the BXP stream: ";
inline constexpr std::string_view BXP_STREAM_UPDATED_MESSAGE = "BXP Stream ({}) updated";
inline constexpr std::string_view BXP_STREAM_RESET_FAILED_MESSAGE = "An error occurred while resetting the {} stream: ";
inline constexpr std::string_view BXP_STREAM_RESET_MESSAGE = "BXP stream ({}) successfully reset.";
inline constexpr std::string_view BXP_STREAM_DELETED_MESSAGE = "BXP stream ({}) successfully deleted.";
inline constexpr std::string_view BXP_STREAM_DEFAULTS_MESSAGE = "Retreived BXP Stream defaults successfully.";

// The verb phrases of the running guard.
inline constexpr std::string_view POST_BXP_STREAM = "post BXP stream";
inline constexpr std::string_view PATCH_BXP_STREAM = "patch BXP stream";
inline constexpr std::string_view DELETE_BXP_STREAM = "delete BXP stream";

// The API parameter descriptions that the stream operations join (one parameter object each).
Json id_param();
Json patch_body_param();
Json post_body_param();

// One stream: TRELNETS_URL + "/bxp-streams/<int:id>" and "/bxp_streams/<int:id>".
class BXPStream : public BackendResource {
 public:
  BXPStream();
  // The parser of a change: "destination_ip", "destination_port", "interface_port" (left out when
  // absent), "interface", "time_to_live", none required.
  static const RequestParser& bxp_stream_parser();

  // {"bxp_stream", "message", "classification"} with 200, or 404.
  Reply get(const Call& call) const;
  // 200 with the changed stream; 409 (running, port rule, a value that does not fit), 404, 500.
  Reply patch(const Call& call) const;
  // 200 (removed, or reset for a default stream); 409 (running), 404, 500 (reset not stored).
  Reply del(const Call& call) const;
};

// The streams of a network: TRELNETS_URL + "/bxp-streams" and "/bxp_streams".
class BXPStreamList : public BackendResource {
 public:
  BXPStreamList();
  // The parser of a creation: all six arguments must be given ("interface_port" may be null).
  static const RequestParser& bxp_stream_parser();

  // {"bxp_streams", "message", "classification"} with 200.
  Reply get(const Call& call) const;
  // 201 with the new stream; 409 (running, name taken, port rule), 500 (not stored).
  Reply post(const Call& call) const;
};

// The built-in default streams: "/default-bxp-streams".
class BXPStreamDefaults : public BackendResource {
 public:
  BXPStreamDefaults();
  bool uses_network_database() const override { return false; }
  // {"defaults", "message", "classification"} with 200.
  Reply get(const Call& call) const;
};

}  // namespace trel::resources
