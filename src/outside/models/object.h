// ObjectModel: the record base of the SQL models with an integer primary key "id" (models.object).
// Record<Derived> adds the class-level operations of one record class: lookups by id and by
// equality filters, the next free id, the table key and the copy of the table into the key-value
// store (record values are written in their text::py_str form).
//
// Like every record, an object belongs to one thread at a time and works in that thread's unit of
// work (db.h); nothing here commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/plain_record.h"
#include "platform/db.h"

namespace trel::models {

class ObjectModel : public PlainRecordModel {
 public:
  // A fresh record outside the unit of work; a supplied id becomes its id.
  explicit ObjectModel(std::optional<std::int64_t> supplied_id = std::nullopt) : id(supplied_id) {}

  // The integer primary key; empty until the record is saved unless it was supplied.
  std::optional<std::int64_t> id;

  // The key prefix of the record's fields in network trelnet_name's store:
  // trelnet_name + ":" + table + ":" + id. Throws StorageError for a record without an id.
  std::string entry_key(std::string_view trelnet_name) const;

  // "id" sets the key of a record not yet stored and is ignored for a stored one (its id never
  // changes); every other name as PlainRecordModel::set_field.
  void set_field(const std::string& name, const db::Value& value) override;

  // Writes every row of `table` of the bound database into network trelnet_name's store: the id
  // into the set trelnet_name:table:ids and each non-null column under trelnet_name:table:<id>:<column>.
  static void add_table_to_redis(std::string_view table, std::string_view trelnet_name);

 protected:
  std::optional<std::int64_t> record_key() const override { return id; }
  void set_record_key(std::int64_t key) override { id = key; }
};

// The class-level operations of the record class Derived, which names its table in
// `static constexpr std::string_view TABLE` and is default-constructible by Record<Derived>.
template <class Derived>
class Record : public ObjectModel {
 public:
  using ObjectModel::ObjectModel;

  std::string table_name() const override { return std::string(Derived::TABLE); }

  // A query over the class's table in the thread's unit of work.
  static db::Query query() { return db::Query(std::string(Derived::TABLE)); }
  // The records that match every filter, in ascending id order.
  static std::vector<Derived> rows(const db::Filters& filters = {}) {
    std::vector<Derived> out;
    for (const db::Row& row : db::session().select(Derived::TABLE, filters)) out.push_back(from_row(row));
    return out;
  }
  // The first record that matches every filter, or nullopt.
  static std::optional<Derived> first(const db::Filters& filters) {
    auto found = db::session().select(Derived::TABLE, filters, 1);
    if (found.empty()) return std::nullopt;
    return from_row(found.front());
  }
  // The record with that id, or nullopt.
  static std::optional<Derived> find_by_id(std::int64_t id) { return first({{"id", id}}); }
  // One more than the highest stored id (1 for an empty table): ids counted up from it meet no
  // stored row.
  static std::int64_t get_next_table_id() { return db::session().next_id(Derived::TABLE); }
  // trelnet_name + ":" + the table.
  static std::string table_key(std::string_view trelnet_name) {
    return PlainRecordModel::table_key(trelnet_name, Derived::TABLE);
  }
  // Writes the table's rows into network trelnet_name's store (ObjectModel::add_table_to_redis).
  static void add_all_to_redis(std::string_view trelnet_name) { add_table_to_redis(Derived::TABLE, trelnet_name); }

  // A stored record made from a row of the table.
  static Derived from_row(const db::Row& row) {
    Derived record;
    record.load_row(row);
    return record;
  }
};

}  // namespace trel::models
