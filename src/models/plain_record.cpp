/*
 * Moves values between database rows or request maps and the typed members of a record. Columns
 * pairs column names with member pointers, and the pointer's type alone picks the converter, so a
 * column is read by the kind of its member. PlainRecordModel builds on that: load_row fills a
 * record and marks it stored, set_field changes one member, and save writes all bound members
 * back. Whether save updates or inserts depends on stored_ together with the record key.
 */
#include "models/plain_record.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/text_form.h"

namespace trel::models {
namespace {

[[noreturn]] void does_not_fit(std::string_view column, const db::Value& value, const char* kind) {
  throw BadRequest("the value " + text::json_dumps(value) + " of \"" + std::string(column) + "\" is not " + kind);
}

std::optional<std::int64_t> parse_integer(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // strtoll leaves errno alone on success, so an older error would make a good number look out of
  // range.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(s.c_str(), &end, 10);
  // The whole text must be used up: "42" gives 42, while "42x" stops at the x and is refused. A
  // number beyond 64 bits sets errno and is refused too. Leading white space and a sign are
  // accepted by strtoll.
  if (errno != 0 || end != s.c_str() + s.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> to_integer(std::string_view column, const db::Value& v) {
  switch (v.type()) {
    case db::Value::value_t::null: return std::nullopt;
    case db::Value::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case db::Value::value_t::number_integer: return v.get<std::int64_t>();
    case db::Value::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // An unsigned value above 9223372036854775807 has no signed counterpart and would not
      // survive the cast.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return static_cast<std::int64_t>(u);
    }
    case db::Value::value_t::number_float: {
      double d = v.get<double>();
      // Only whole numbers pass: 3.0 gives 3, 3.5 is refused. The limit stays below 2^63 (about
      // 9.22e18), beyond which the cast would be undefined. Infinity passes the first test and is
      // stopped by the second; NaN fails the first because it is unequal to itself.
      if (std::trunc(d) != d || std::abs(d) > 9.0e18) break;
      return static_cast<std::int64_t>(d);
    }
    case db::Value::value_t::string:
      if (auto n = parse_integer(v.get_ref<const std::string&>())) return n;
      break;
    default: break;
  }
  does_not_fit(column, v, "an integer");
}

std::optional<double> to_real(std::string_view column, const db::Value& v) {
  if (v.is_null()) return std::nullopt;
  // A boolean is no number to this test and ends in BadRequest, unlike in to_integer, where it
  // counts as 1 or 0.
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // For empty text strtod consumes nothing, so end equals the end of the text as well; without
    // the test for emptiness "" would be read as 0.
    if (!s.empty() && end == s.c_str() + s.size()) return d;
  }
  does_not_fit(column, v, "a number");
}

// Refuses no kind of value, so a text column takes whatever it is given: arrays and objects become
// JSON text, binary data is taken byte for byte, and null becomes an empty optional.
std::optional<std::string> to_text(const db::Value& v) {
  switch (v.type()) {
    case db::Value::value_t::null: return std::nullopt;
    case db::Value::value_t::string: return v.get<std::string>();
    case db::Value::value_t::boolean: return std::string(text::py_bool(v.get<bool>()));
    case db::Value::value_t::number_float: return text::py_float(v.get<double>());
    case db::Value::value_t::binary: {
      const auto& b = v.get_binary();
      return std::string(b.begin(), b.end());
    }
    default: return v.is_number() ? v.dump() : text::json_dumps(v);
  }
}

bool to_bool(std::string_view column, const db::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Numbers and numeric text are true when they are not zero, so 2 and "1" are true and "0" is
  // false. A word such as "true" is refused inside to_integer, which throws.
  if (auto n = to_integer(column, v)) return *n != 0;
  does_not_fit(column, v, "a truth value");
}

}  // namespace

// Keeps a view of the name and a pointer to the member, so both must outlive the Columns; a copy
// of the record needs a Columns of its own.
Columns& Columns::add(std::string_view name, Target target) {
  columns_.emplace_back(name, target);
  return *this;
}

db::Row Columns::values() const {
  db::Row row = db::Row::object();
  for (const auto& [name, target] : columns_) {
    std::string key(name);
    std::visit(
        [&](auto* member) {
          using M = std::remove_pointer_t<decltype(member)>;
          if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool>) {
            row[key] = *member;
          } else {
            row[key] = *member ? db::Value(**member) : db::Value(nullptr);
          }
        },
        target);
  }
  return row;
}

void Columns::assign(std::string_view column, const Target& target, const db::Value& value) {
  std::visit(
      [&](auto* member) {
        using M = std::remove_pointer_t<decltype(member)>;
        if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) *member = to_integer(column, value);
        else if constexpr (std::is_same_v<M, std::optional<double>>) *member = to_real(column, value);
        else if constexpr (std::is_same_v<M, std::optional<std::string>>) *member = to_text(value);
        else if constexpr (std::is_same_v<M, std::string>) *member = to_text(value).value_or("");
        else *member = to_bool(column, value);
      },
      target);
}

bool Columns::set(std::string_view name, const db::Value& value) const {
  for (const auto& [column, target] : columns_) {
    if (column != name) continue;
    assign(column, target, value);
    return true;
  }
  return false;
}

void Columns::load(const db::Row& row) const {
  // A row read from the table holds the columns in table order, the order of columns_: each one is
  // looked for from where the last one was found, so a row is read in one pass.
  if (!row.is_object()) return;
  // The order-keeping object is a vector of (key, value) pairs, read here by position.
  const auto& object = row.get_ref<const db::Row::object_t&>();
  const auto& members = static_cast<const std::vector<db::Row::object_t::value_type>&>(object);
  // next is the position behind the last hit. With bound columns a, b and a row id, a, b, the
  // search for a passes id and hits position 1, so b is looked for from position 2 and found at
  // once.
  std::size_t next = 0;
  for (const auto& [column, target] : columns_) {
    std::size_t at = next;
    while (at < members.size() && members[at].first != column) ++at;
    if (at == members.size()) {
      // The column is not behind the last hit, so the part before it is searched too. This keeps
      // rows in another order readable. If both searches fail, next stays put and the member keeps
      // its value.
      for (at = 0; at < next && members[at].first != column; ++at) {
      }
      if (at == next) continue;
    }
    next = at + 1;
    // BadRequest stands for unfit input from a caller, but here the value comes from the table, so
    // it is rethrown as StorageError with the same text. Columns assigned before the failing one
    // keep their new values.
    try {
      assign(column, target, members[at].second);
    } catch (const BadRequest& e) {
      throw StorageError(std::string("stored row does not fit its record: ") + e.what());
    }
  }
}

void PlainRecordModel::save() {
  db::Session& session = db::session();
  db::Row values = column_values();
  const std::string table = table_name();
  if (stored_ && record_key()) {
    // A row that another unit of work deleted meanwhile is not silently left unwritten.
    if (session.update(table, *record_key(), values) == 0) {
      throw StorageError("the record " + std::to_string(*record_key()) + " of \"" + table +
                         "\" no longer exists and cannot be saved");
    }
    return;
  }
  // Also reached by a record that has a key but is not stored yet; it is inserted under that key.
  // Without a key the id is null, and the key that insert returns becomes the record's. stored_
  // changes last, so an insert that throws leaves the record unstored.
  db::Row row = db::Row::object();
  row["id"] = record_key() ? db::Value(*record_key()) : db::Value(nullptr);
  for (auto& [column, value] : values.items()) row[column] = value;
  set_record_key(session.insert(table, row));
  stored_ = true;
}

void PlainRecordModel::remove() {
  if (!stored_ || !record_key()) return;
  db::session().erase(table_name(), *record_key());
  // The key is kept, so saving the record again inserts it under the same id.
  stored_ = false;
}

void PlainRecordModel::set_field(const std::string& name, const db::Value& value) {
  if (!columns().set(name, value)) extra_fields_[name] = value;
}

IntermediateRequest PlainRecordModel::generate_intermediate_request(const nlohmann::ordered_json& request_json) {
  IntermediateRequest request;
  request.json = request_json;
  request.unparsed_arguments = nlohmann::ordered_json::object();
  return request;
}

std::string PlainRecordModel::table_key(std::string_view trelnet_name, std::string_view table) {
  std::string key(trelnet_name);
  key += ':';
  key += table;
  return key;
}

db::Value PlainRecordModel::convert_null(const db::Value& value, bool convert_empty_string) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "null" || (convert_empty_string && s.empty())) return nullptr;
  }
  return value;
}

db::Row PlainRecordModel::column_values() const {
  // columns() binds members for reading and writing; reading through it changes nothing.
  return const_cast<PlainRecordModel*>(this)->columns().values();
}

void PlainRecordModel::load_row(const db::Row& row) {
  columns().load(row);
  // The bound columns do not include the key, so it is read apart. A row without an integer id
  // leaves the record's key as it was.
  auto id = row.find("id");
  if (id != row.end() && id->is_number_integer()) set_record_key(id->get<std::int64_t>());
  stored_ = true;
}

}  // namespace trel::models
