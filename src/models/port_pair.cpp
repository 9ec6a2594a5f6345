/*
 * Builds, lists and looks up pairs of devices by serial number and pair type. A row has a first
 * and a second side, but the lookups treat a pair as having no direction, so they ask once for
 * each side or order. The functions that return pairs by serial number run their two queries
 * inside one ReadTransaction, and the JSON lists are made from such results through json().
 * ensure_lookup_index stands apart: it changes the database file through a connection of its own
 * and therefore has to run before the thread's unit of work writes.
 */
#include "models/port_pair.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include "common/log.h"
#include "platform/configs.h"

namespace trel::models {

PortPairModel::PortPairModel(std::optional<std::string> serial_number1_,
                             std::optional<std::int64_t> interface_identifier1_,
                             std::optional<std::string> serial_number2_,
                             std::optional<std::int64_t> interface_identifier2_, std::optional<std::string> _type,
                             std::optional<std::int64_t> supplied_id)
    : Record<PortPairModel>(supplied_id),
      serial_number1(std::move(serial_number1_)),
      interface_identifier1(interface_identifier1_),
      serial_number2(std::move(serial_number2_)),
      interface_identifier2(interface_identifier2_),
      type(std::move(_type)) {}

// These names must match the table's columns and are not the JSON keys: the column serial_number1
// appears as serial_number_1 in json(), and the interface identifiers do not appear there at all.
Columns PortPairModel::columns() {
  Columns c;
  c.add("serial_number1", &serial_number1).add("interface_identifier1", &interface_identifier1);
  c.add("serial_number2", &serial_number2).add("interface_identifier2", &interface_identifier2);
  c.add("type", &type);
  return c;
}

std::optional<PortPairModel> PortPairModel::find(std::int64_t _id) { return find_by_id(_id); }

PortPairModel PortPairModel::create_new_linked_port(const std::string& serial_number1,
                                                    const std::string& serial_number2, const std::string& _type,
                                                    std::optional<std::int64_t> pair_id) {
  // Giving a pair_id does not mark the pair as stored; PlainRecordModel::save() inserts an
  // unstored record under the id it carries.
  return PortPairModel(serial_number1, INTERFACE_IDENTIFIER, serial_number2, INTERFACE_IDENTIFIER, _type, pair_id);
}

nlohmann::ordered_json PortPairModel::json() const {
  // An empty member is written as null rather than left out, so the three keys are present in
  // every map.
  auto opt = [](const auto& field) { return field ? db::Value(*field) : db::Value(nullptr); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["serial_number_1"] = opt(serial_number1);
  out["serial_number_2"] = opt(serial_number2);
  out["type"] = opt(type);
  return out;
}

nlohmann::ordered_json PortPairModel::get_linked_ports(const std::string& serial_number, const std::string& _type) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PortPairModel& pair : get_pairs_for_interface(serial_number, _type)) out.push_back(pair.json());
  return out;
}

nlohmann::ordered_json PortPairModel::fetch_all() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const PortPairModel& pair : rows()) out.push_back(pair.json());
  return out;
}

std::vector<PortPairModel> PortPairModel::get_pairs_for_interface(const std::string& serial_number,
                                                                  const std::string& _type) {
  // Both queries read one state of the file, under one shared lock.
  db::ReadTransaction snapshot;
  std::vector<PortPairModel> out = rows({{"serial_number1", serial_number}, {"type", _type}});
  // With the pairs A-B, C-A and A-A, a search for A gets A-B and A-A from the first query and C-A
  // and A-A here. Nothing removes the second A-A, so code that counts pairs meets it twice.
  for (PortPairModel& pair : rows({{"serial_number2", serial_number}, {"type", _type}})) out.push_back(std::move(pair));
  return out;
}

std::vector<PortPairModel> PortPairModel::get_pairs_for_interfaces(const std::string& serial_number1,
                                                                   const std::string& serial_number2,
                                                                   const std::string& _type) {
  db::ReadTransaction snapshot;  // both queries under one shared lock
  std::vector<PortPairModel> out =
      rows({{"serial_number1", serial_number1}, {"serial_number2", serial_number2}, {"type", _type}});
  // The serial numbers change places to find pairs stored the other way round. When both arguments
  // are equal, the two queries are the same and each match is returned twice.
  for (PortPairModel& pair :
       rows({{"serial_number1", serial_number2}, {"serial_number2", serial_number1}, {"type", _type}})) {
    out.push_back(std::move(pair));
  }
  return out;
}

bool PortPairModel::has_pairs_for_interfaces(const std::string& serial_number1, const std::string& serial_number2,
                                             const std::string& _type) {
  db::Session& session = db::session();
  // The second order is asked only when the first has no pair. Both conditions fix the two serial
  // numbers and the type, which are exactly the columns of the lookup index, so either order can
  // use it.
  return session.exists(TABLE,
                        {{"serial_number1", serial_number1}, {"serial_number2", serial_number2}, {"type", _type}}) ||
         session.exists(TABLE,
                        {{"serial_number1", serial_number2}, {"serial_number2", serial_number1}, {"type", _type}});
}

void PortPairModel::ensure_lookup_index() {
  db::Session& session = db::session();
  if (session.exists("sqlite_master", {{"type", "index"}, {"name", std::string(LOOKUP_INDEX)}})) return;
  // An open transaction of this thread could hold the lock that the second connection needs, and
  // that connection would then wait for its own thread until the busy timeout ran out.
  if (session.in_transaction()) {
    TREL_LOG_WARN(log::get("models.port_pair"), "{} lacks the pair lookup index; not made inside a write step",
                  session.path());
    return;
  }
  // The same statement as in the schema; IF NOT EXISTS: another process may have made it meanwhile.
  static constexpr const char* kCreate =
      "CREATE INDEX IF NOT EXISTS port_pairs_serials_type ON port_pairs (serial_number1, serial_number2, type)";
  // The connection lives only inside this block. Outside an explicit transaction SQLite commits
  // the statement by itself, independently of the session. OPEN_READWRITE without the create flag
  // makes a missing file an error instead of a new, empty database; like other SQLite errors, it
  // is caught and logged.
  try {
    SQLite::Database file(session.path(), SQLite::OPEN_READWRITE, configs::DB_BUSY_TIMEOUT_MS());
    file.exec(kCreate);
  } catch (const SQLite::Exception& e) {
    TREL_LOG_WARN(log::get("models.port_pair"), "the pair lookup index of {} was not made: {}", session.path(),
                  e.what());
  }
}

}  // namespace trel::models
