/*
 * Rebuilds the stored copy of one network: convert_trelnet deletes the old keys first and then
 * writes the new ones, so a row or column that has vanished from the file leaves no key behind.
 * Data takes two paths: the SQL readers here use the converter's own read-only connection, while
 * the models read through a session bound to the same network. In the SQL readers, column_value
 * turns a field into a stored value and key_text turns an id into a piece of a key. The copy is
 * not atomic: an error part way leaves the keys deleted and only some of them rewritten.
 */
#include "trelnet_kv_converter.h"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include "common/errors.h"
#include "kv_handler.h"
#include "models/radio_settings.h"
#include "outside/models/bxp_stream.h"
#include "outside/models/device.h"
#include "outside/models/settings.h"
#include "outside/models/zone_bounds.h"
#include "platform/configs.h"
#include "platform/db.h"

namespace trel {
namespace {

// Both names are compared with a whole key piece, not as prefixes, so each lock key needs its own
// entry.
constexpr std::string_view LOCK_PIECE = "redis_mutex";
constexpr std::string_view LOCK_START_PIECE = "redis_mutex_start";

std::string network_file(const std::string& trelnet) {
  return configs::TREL_NETWORK_DIR() + "/" + trelnet + configs::TREL_NETWORK_EXT();
}

// A column's value as the store client writes it: integers and reals as decimal text, text and
// bytes unchanged, null as null (not written).
KvValue column_value(const SQLite::Column& column) {
  // The type is that of the value in this row, not the declared type of the column, so one column
  // may take different branches from row to row.
  switch (column.getType()) {
    case SQLITE_INTEGER: return KvValue(static_cast<long long>(column.getInt64()));
    case SQLITE_FLOAT: return KvValue(column.getDouble());
    case SQLITE_NULL: return KvValue();
    default: return KvValue(column.getString());
  }
}

// The text form of an id inside a key.
std::string key_text(const SQLite::Column& column) {
  // A null id has no text of its own; as an empty piece it would give such rows one shared key.
  if (column.isNull()) throw StorageError("a row without an id cannot be written to the store");
  if (column.getType() == SQLITE_INTEGER) return std::to_string(column.getInt64());
  // Goes through KvValue so that the id in the key has the same text as the id that column_value
  // puts in the id set.
  if (column.getType() == SQLITE_FLOAT) return KvValue(column.getDouble()).bytes();
  return column.getString();
}

std::vector<std::string> column_names(SQLite::Statement& query) {
  std::vector<std::string> names;
  for (int i = 0; i < query.getColumnCount(); ++i) names.emplace_back(query.getColumnName(i));
  return names;
}

// Callers resolve their columns before the first step, so a table that lacks one fails even when
// it has no rows, and before any of its rows is written.
size_t require_index(const std::vector<std::string>& names, std::string_view name, std::string_view table) {
  auto index = TrelnetKvConverter::get_index_of_name(names, name);
  if (!index) throw StorageError("table " + std::string(table) + " has no column " + std::string(name));
  return *index;
}

// The second ":"-separated piece of a key, or "" when it has none.
std::string_view second_piece(std::string_view key) {
  // "net:redis_mutex:x" gives "redis_mutex" and "net:network_period" gives "network_period":
  // without a second colon, find returns npos and substr keeps the whole rest.
  size_t first = key.find(':');
  if (first == std::string_view::npos) return {};
  std::string_view rest = key.substr(first + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

// The path is built from the member, because the parameter has already been moved from. This
// relies on trelnet being declared before db_cursor in the class.
TrelnetKvConverter::TrelnetKvConverter(std::string name)
    : trelnet(std::move(name)), db_cursor(network_file(trelnet), SQLite::OPEN_READONLY) {}

std::optional<std::size_t> TrelnetKvConverter::get_index_of_name(const std::vector<std::string>& field_names,
                                                                 std::string_view name) {
  for (size_t i = 0; i < field_names.size(); ++i) {
    if (field_names[i] == name) return i;
  }
  return std::nullopt;
}

void TrelnetKvConverter::convert_trelnet() {
  // The prefix is matched literally (the store's pattern characters are escaped).
  for (const auto& key : KvHandler::get_redis_key_strings(trelnet + ":")) {
    const std::string_view piece = second_piece(key);
    if (piece == LOCK_START_PIECE || piece == LOCK_PIECE) continue;
    KvHandler::kv_handler().del(key);
  }
  get_port_pairs(trelnet + ":port_pairs");
  get_network_period(trelnet + ":network_period");
  {
    // The models read the calling thread's unit of work: bind it to this network for them, and
    // give the caller its own binding back afterwards.
    db::ScopedSession session(trelnet);
    models::BXPStreamModel::add_all_to_redis(trelnet);
    models::DeviceModel::add_all_to_redis(trelnet);
    models::ZoneBoundsModel::add_all_to_redis(trelnet);
    models::RadioSettingsModel::add_all_to_redis(trelnet);
    models::SettingsModel::add_all_to_redis(trelnet);
  }
  // For a network "net", the rows of test_mode_devices go under "net:test_devices": the section
  // names the key and the table names the source.
  for (const auto& [section, table] : key_to_table_map) get_table(table, trelnet + ":" + std::string(section));
}

// A row with id 7 and type "a" adds 7 to the id set at "net:port_pairs:a" and writes its columns
// under "net:port_pairs:a:7". Ids are thus grouped by type, and the id is also written as a
// column.
void TrelnetKvConverter::get_port_pairs(const std::string& port_pairs_key) {
  SQLite::Statement query(db_cursor, "SELECT * FROM port_pairs");
  const auto names = column_names(query);
  const size_t type_index = require_index(names, "type", "port_pairs");
  const size_t id_index = require_index(names, "id", "port_pairs");
  while (query.executeStep()) {
    const SQLite::Column type = query.getColumn(static_cast<int>(type_index));
    if (type.isNull()) throw StorageError("a port pair without a type cannot be written to the store");
    const std::string type_key = port_pairs_key + ":" + type.getString();
    KvHandler::add_to_ids(type_key, column_value(query.getColumn(static_cast<int>(id_index))));
    const std::string pair_key = type_key + ":" + key_text(query.getColumn(static_cast<int>(id_index)));
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "type") continue;
      KvHandler::add_key_helper(pair_key, names[i], column_value(query.getColumn(static_cast<int>(i))));
    }
  }
}

void TrelnetKvConverter::get_network_period(const std::string& network_period_key) {
  // The seeder is found by its name: a network made from the template holds it at id 2, older
  // network files may hold it elsewhere.
  SQLite::Statement query(db_cursor, "SELECT network_period FROM roles WHERE name='SEEDER' ORDER BY id LIMIT 1");
  // Returning without a write leaves the key absent after convert_trelnet has cleared it; called
  // alone, this method would leave an earlier value standing.
  if (!query.executeStep()) return;
  const SQLite::Column period = query.getColumn(0);
  if (period.isNull()) return;
  KvHandler::kv_handler().set(network_period_key, column_value(period));
}

void TrelnetKvConverter::get_table(std::string_view table_name, const std::string& current_key) {
  // A table name cannot be bound as an SQL parameter, so it is joined into the text; this is why
  // it must come from the fixed map.
  SQLite::Statement query(db_cursor, "SELECT * FROM " + std::string(table_name));
  const auto names = column_names(query);
  const size_t id_index = require_index(names, "id", table_name);
  while (query.executeStep()) {
    const SQLite::Column id = query.getColumn(static_cast<int>(id_index));
    KvHandler::add_to_ids(current_key, column_value(id));
    const std::string row_key = current_key + ":" + key_text(id);
    for (size_t i = 0; i < names.size(); ++i) {
      // The id is already the last piece of row_key, so it is not stored again as a column.
      if (names[i] == "id") continue;
      KvHandler::add_key_helper(row_key, names[i], column_value(query.getColumn(static_cast<int>(i))));
    }
  }
}

}  // namespace trel
