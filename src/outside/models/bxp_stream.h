// BXPStreamModel: the BXP output streams of a network (models.bxp_stream): a name, a destination
// address and port, the sending interface with an optional interface port, and a time to live.
// The stream named "command" is the network's reserved command stream; the streams of
// DEFAULT_STREAM_SETTINGS are built in (a DELETE resets them instead of removing them); the stream
// with id 2 ("data") is the network's data stream.
//
// save() and remove() write and then commit the thread's unit of work (db.h), so that later
// readers of the network's streams see the change; the other operations change nothing stored.
// Records belong to one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

class BXPStreamModel : public Record<BXPStreamModel> {
 public:
  static constexpr std::string_view TABLE = "bxp_streams";
  // The name of the reserved command stream.
  static constexpr std::string_view COMMAND_STREAM_NAME = "command";

  // The built-in streams, in order: name to {"id", "ip", "port", "ifc"}. A new network's template
  // database holds them.
  static const nlohmann::ordered_json& DEFAULT_STREAM_SETTINGS();

  BXPStreamModel() = default;
  // A new stream, not saved.
  BXPStreamModel(std::string name, std::optional<std::string> ip_address, std::optional<std::int64_t> port,
                 std::optional<std::string> interface, std::optional<std::int64_t> interface_port,
                 std::optional<std::int64_t> ttl);

  std::optional<std::string> name;
  std::optional<std::string> ip_address;
  std::optional<std::int64_t> port;
  std::optional<std::string> interface;
  std::optional<std::int64_t> interface_port;
  std::optional<std::int64_t> ttl;

  // The JSON forms of every stream, in id order.
  static nlohmann::ordered_json fetch_all();
  // The stream with that id, or nullopt.
  static std::optional<BXPStreamModel> find(std::int64_t id);
  // The stream with that name, or nullopt.
  static std::optional<BXPStreamModel> find(const std::string& name);
  // The port of the stream named "command"; nullopt when there is none (or it has no port), which
  // equals no port.
  static std::optional<std::int64_t> get_command_port();
  // The ports of every stream not named "command", in id order.
  static std::vector<std::int64_t> get_all_non_command_ports();
  // A new stream from the creation arguments "name", "destination_ip", "destination_port",
  // "interface_port", "interface" and "time_to_live"; not saved. Throws BadRequest for a value
  // that does not fit (a port outside 0..65535, a time to live outside 0..255).
  static BXPStreamModel create_new_bxp_stream(const nlohmann::ordered_json& args);

  // The label by which messages name the stream: its name.
  std::string alias() const;
  // {"id", "name", "destination_ip", "destination_port", "interface", "interface_port",
  //  "time_to_live"}.
  nlohmann::ordered_json json() const;
  // Applies the change arguments "destination_ip", "destination_port", "interface",
  // "interface_port" and "time_to_live"; a null or absent argument leaves its field as it is.
  // False, with nothing changed, when a value does not fit its field; true otherwise. Not saved.
  bool update(const nlohmann::ordered_json& args);
  // True for a built-in stream (its name is a key of DEFAULT_STREAM_SETTINGS).
  bool is_default() const;
  // Puts a built-in stream's address, port and interface back to their defaults, with no
  // interface port and a time to live of 0; other streams are left as they are. Not saved.
  void reset();

  // Writes the stream and commits the thread's unit of work.
  void save() override;
  // Deletes the stream and commits the thread's unit of work.
  void remove() override;

 protected:
  Columns columns() override;
};

}  // namespace trel::models
