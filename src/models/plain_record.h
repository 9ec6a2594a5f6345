// PlainRecordModel: the abstract base of the records of a network database. A record class names
// its table and binds its columns to its members; the base saves and deletes records in the
// calling thread's unit of work (db.h), sets fields by name from a JSON map, makes table keys of
// the key-value store and reads the text "null" as null. It has no table and no columns of its own.
//
// A record object belongs to one thread at a time; every operation works in that thread's unit of
// work and never commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "outside/intermediate_request.h"
#include "platform/db.h"

namespace trel::models {

// A record's stored columns bound to its members, in table order: reads rows into the members,
// writes the members as a row, sets one member by column name. Conversions follow the column's
// kind; a value that does not fit (a word for an integer) throws BadRequest.
class Columns {
 public:
  using Target = std::variant<std::optional<std::int64_t>*, std::optional<double>*, std::optional<std::string>*,
                              std::string*, bool*>;

  Columns& add(std::string_view name, Target target);
  // The members as a row (column name to value).
  db::Row values() const;
  // Sets every bound member from the row's column of the same name; columns the row lacks are
  // left as they are.
  void load(const db::Row& row) const;
  // Sets the member of column `name`; false when no column has that name.
  bool set(std::string_view name, const db::Value& value) const;

 private:
  // Sets `target` from `value` converted to the kind of the member (BadRequest when it does not fit).
  static void assign(std::string_view column, const Target& target, const db::Value& value);

  std::vector<std::pair<std::string_view, Target>> columns_;
};

class PlainRecordModel {
 public:
  // Takes nothing and sets nothing.
  PlainRecordModel() = default;
  virtual ~PlainRecordModel() = default;
  PlainRecordModel(const PlainRecordModel&) = default;
  PlainRecordModel& operator=(const PlainRecordModel&) = default;

  // The record class's table.
  virtual std::string table_name() const = 0;

  // Writes the record into the thread's unit of work at once: a new record is inserted (and gets
  // its id), a stored one updated. No commit. Throws StorageError (db::DatabaseError) on failure,
  // also when the stored record's row was deleted meanwhile.
  virtual void save();
  // Deletes the stored record in the thread's unit of work at once; nothing for a record that was
  // never stored. No commit.
  virtual void remove();
  // True when the record has a row: it was read from the database or saved.
  bool is_stored() const { return stored_; }

  // Sets the field that `name` names to `value`; a name that names no column is kept as an extra
  // field of the record (extra_fields()), which is never stored.
  virtual void set_field(const std::string& name, const db::Value& value);
  const db::Row& extra_fields() const { return extra_fields_; }

  // For every key of `json_data`, in order, sets the field it names to the value, unchanged (no
  // convert_null); stops at the first key that cannot be set. Returns `model_object`.
  template <class T>
  static T& update_object(T& model_object, const db::Row& json_data) {
    for (const auto& [key, value] : json_data.items()) model_object.set_field(key, value);
    return model_object;
  }
  // An IntermediateRequest whose json is `request_json` and whose unparsed_arguments is empty.
  static IntermediateRequest generate_intermediate_request(const nlohmann::ordered_json& request_json);
  // trelnet_name + ":" + table: the table of one network in the key-value store's key layout.
  static std::string table_key(std::string_view trelnet_name, std::string_view table);
  // Null for the text "null" (and, with convert_empty_string, for the empty text); `value`
  // unchanged otherwise.
  static db::Value convert_null(const db::Value& value, bool convert_empty_string = false);

 protected:
  // The record's stored columns without its key, bound to its members.
  virtual Columns columns() = 0;
  // The record's integer key (its "id" column), if it has one yet.
  virtual std::optional<std::int64_t> record_key() const = 0;
  virtual void set_record_key(std::int64_t key) = 0;

  // The stored columns as a row, key not included.
  db::Row column_values() const;
  // Sets the members from a row read from the table and marks the record stored.
  void load_row(const db::Row& row);

  bool stored_ = false;

 private:
  db::Row extra_fields_ = db::Row::object();
};

}  // namespace trel::models
