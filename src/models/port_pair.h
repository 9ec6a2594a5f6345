// PortPairModel: the linked ports of a network (table "port_pairs", models.port_pair): one port of
// one device tied to one port of another under a pair type ("twr", "blacklist"). Builds pairs,
// gives their JSON form and finds the pairs of one device or of two devices in either order. The
// table's name and columns are fixed: the network-to-store loader reads it with plain SQL.
//
// The pair lookup index (LOOKUP_INDEX, on both serial numbers and the type) is part of the schema
// (sql/network_schema.sql); ensure_lookup_index() adds it to a file stored before it was, so that
// finding a pair costs an index probe, not a scan of the table. An index changes nothing that the
// network program reads.
//
// Records belong to one thread at a time and work in that thread's unit of work (db.h); nothing
// here saves, deletes or commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "outside/models/object.h"

namespace trel::models {

// The port identifier of both sides of every pair made by create_new_linked_port.
inline constexpr std::int64_t INTERFACE_IDENTIFIER = 0;

class PortPairModel : public Record<PortPairModel> {
 public:
  static constexpr std::string_view TABLE = "port_pairs";
  // No query treats it as a wildcard.
  static constexpr std::string_view all_string = "All";
  // The index that get_pairs_for_interfaces and has_pairs_for_interfaces probe.
  static constexpr std::string_view LOOKUP_INDEX = "port_pairs_serials_type";

  // A new pair, not saved; supplied_id becomes its id.
  explicit PortPairModel(std::optional<std::string> serial_number1 = std::string(),
                         std::optional<std::int64_t> interface_identifier1 = 0,
                         std::optional<std::string> serial_number2 = std::string(),
                         std::optional<std::int64_t> interface_identifier2 = 0,
                         std::optional<std::string> _type = std::string(),
                         std::optional<std::int64_t> supplied_id = std::nullopt);

  std::optional<std::string> serial_number1;
  std::optional<std::int64_t> interface_identifier1;
  std::optional<std::string> serial_number2;
  std::optional<std::int64_t> interface_identifier2;
  std::optional<std::string> type;

  // The pair with that id, or nullopt.
  static std::optional<PortPairModel> find(std::int64_t _id);
  // A new pair of the two devices' ports INTERFACE_IDENTIFIER, with pair_id as its id; not saved.
  static PortPairModel create_new_linked_port(const std::string& serial_number1, const std::string& serial_number2,
                                              const std::string& _type, std::optional<std::int64_t> pair_id);
  // {"serial_number_1", "serial_number_2", "type"}.
  nlohmann::ordered_json json() const;
  // The JSON forms of get_pairs_for_interface(serial_number, _type).
  static nlohmann::ordered_json get_linked_ports(const std::string& serial_number, const std::string& _type);
  // The JSON forms of every pair, in id order.
  static nlohmann::ordered_json fetch_all();
  // The pairs of that type where the device is first, then those where it is second (a pair of
  // the device with itself is in both parts).
  static std::vector<PortPairModel> get_pairs_for_interface(const std::string& serial_number, const std::string& _type);
  // The pairs of that type of the two devices: first in the given order, then in the opposite one.
  // Port identifiers are not compared.
  static std::vector<PortPairModel> get_pairs_for_interfaces(const std::string& serial_number1,
                                                             const std::string& serial_number2,
                                                             const std::string& _type);
  // True when get_pairs_for_interfaces would find a pair; at most one index probe per order.
  static bool has_pairs_for_interfaces(const std::string& serial_number1, const std::string& serial_number2,
                                       const std::string& _type);
  // Adds LOOKUP_INDEX to the bound file when it lacks it (a file stored before the index was part
  // of the schema). When the file has it, this is one look into the file's schema table. The index
  // is made by a connection of its own and committed at once, so call it before the unit of work
  // begins to write (a write transaction of this thread would hold the file against it). When it
  // cannot be made (a read-only file, another writer holding the file past DB_BUSY_TIMEOUT_MS)
  // a warning is logged and nothing else changes: the lookups stay correct, only slower.
  static void ensure_lookup_index();

 protected:
  Columns columns() override;

 private:
  friend class Record<PortPairModel>;
};

}  // namespace trel::models
