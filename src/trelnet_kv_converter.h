// TrelnetKvConverter: copies the configuration of one network from its database file into the
// key-value store, under keys that begin with the network name and ":". It reads the file with plain
// SQL, except for what the record models write themselves (add_all_to_redis). Before copying it
// deletes the network's keys from an earlier copy, sparing the two keys of the network's lock, so a
// conversion may run while the caller holds that lock.
//
// One converter serves one thread at a time; it owns its connection to the network's file until it
// is destroyed. Nothing is caught: every error reaches the caller at the step where it happens.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace trel {

class TrelnetKvConverter {
 public:
  // Key section to table, in the order in which convert_trelnet copies them.
  static inline const std::vector<std::pair<std::string_view, std::string_view>> key_to_table_map = {
      {"test_devices", "test_mode_devices"},
      {"fleet_images", "fleet_images"},
  };

  // Opens TREL_NETWORK_DIR/<trelnet>TREL_NETWORK_EXT (never creating it: a missing file fails with
  // the database error). Sends nothing to the store.
  explicit TrelnetKvConverter(std::string trelnet);

  // Clears the network's keys (all but its two lock keys), then writes the port pairs, the seeder's
  // network period, the models' keys and the tables of key_to_table_map.
  void convert_trelnet();
  // Table "port_pairs" under port_pairs_key + ":" + type: an id set and every column but "type".
  void get_port_pairs(const std::string& port_pairs_key);
  // The "network_period" of the role named "SEEDER" (the lowest id of that name) to
  // network_period_key, when there is one and it is not null.
  void get_network_period(const std::string& network_period_key);
  // A table with an "id" column under current_key: an id set and every column but "id". table_name
  // is one of the names of key_to_table_map, never outside input.
  void get_table(std::string_view table_name, const std::string& current_key);
  // The position of the first element of field_names equal to name, or null.
  static std::optional<std::size_t> get_index_of_name(const std::vector<std::string>& field_names,
                                                      std::string_view name);

  const std::string trelnet;

 private:
  SQLite::Database db_cursor;
};

}  // namespace trel
