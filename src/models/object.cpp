/*
 * Turns column values into text and copies whole tables into the key-value store. py_str gives the
 * outer form of a value and py_repr_value the form of a nested one; they call each other, so
 * nested arrays and objects end up in one string. add_table_to_redis reads the rows through the
 * thread's session, registers each id and then writes the other columns in the form store_value
 * picks. For an integer id its row keys match those of entry_key.
 */
#include "models/object.h"

#include "common/text_form.h"
#include "kv_handler.h"

namespace trel::models {
namespace {

// Only text differs between the nested and the outer form: it passes through py_repr here, while
// py_str returns it bare. The array [1, [2, 3]] holds no text and becomes "[1, [2, 3]]".
std::string py_repr_value(const db::Value& value) {
  return value.is_string() ? text::py_repr(value.get_ref<const std::string&>()) : py_str(value);
}

// The store form of a column value: null stays null (no key is written), text and numbers as the
// store client writes them, anything else in its py_str form.
KvValue store_value(const db::Value& value) {
  if (value.is_null() || value.is_string() || value.is_number()) return KvValue(value);
  return KvValue(py_str(value));
}

}  // namespace

std::string py_str(const db::Value& value) {
  switch (value.type()) {
    case db::Value::value_t::null:
      return std::string(text::NONE);
    case db::Value::value_t::boolean:
      return std::string(text::py_bool(value.get<bool>()));
    case db::Value::value_t::string:
      return value.get<std::string>();
    case db::Value::value_t::number_float:
      return text::py_float(value.get<double>());
    case db::Value::value_t::number_integer:
    case db::Value::value_t::number_unsigned:
      return value.dump();
    case db::Value::value_t::array: {
      std::string out = "[";
      for (const auto& element : value) {
        if (out.size() > 1) out += ", ";
        out += py_repr_value(element);
      }
      return out + "]";
    }
    case db::Value::value_t::object: {
      std::string out = "{";
      for (const auto& [key, element] : value.items()) {
        if (out.size() > 1) out += ", ";
        out += text::py_repr(key) + ": " + py_repr_value(element);
      }
      return out + "}";
    }
    case db::Value::value_t::binary: {
      const auto& b = value.get_binary();
      return std::string(b.begin(), b.end());
    }
    default:
      return std::string(text::NONE);
  }
}

std::string ObjectModel::entry_key(std::string_view trelnet_name) const {
  if (!id) throw StorageError("a record of \"" + table_name() + "\" without an id has no entry key");
  return table_key(trelnet_name, table_name()) + ":" + std::to_string(*id);
}

void ObjectModel::set_field(const std::string& name, const db::Value& value) {
  if (name != "id") {
    PlainRecordModel::set_field(name, value);
    return;
  }
  // A null takes the id away, after which entry_key throws. Signed and unsigned integers pass, but
  // 7.0 and the text "7" are refused here, although to_integer would take both for an ordinary
  // integer column.
  if (value.is_null()) id.reset();
  else if (value.is_number_integer()) id = value.get<std::int64_t>();
  else throw BadRequest("the id of a record must be an integer");
}

void ObjectModel::add_table_to_redis(std::string_view table, std::string_view trelnet_name) {
  const std::string key = table_key(trelnet_name, table);
  for (const db::Row& row : db::session().select(table)) {
    const db::Value& id = row.at("id");
    KvHandler::add_to_ids(key, store_value(id));
    const std::string row_key = key + ":" + py_str(id);
    for (const auto& [column, value] : row.items()) {
      if (column != "id") KvHandler::add_key_helper(row_key, column, store_value(value));
    }
  }
}

}  // namespace trel::models
