#include "outside/models/object.h"

#include "common/text_form.h"
#include "kv_handler.h"

namespace trel::models {
namespace {

// The store form of a column value: null stays null (no key is written), text and numbers as the
// store client writes them, anything else in its py_str form.
KvValue store_value(const db::Value& value) {
  if (value.is_null() || value.is_string() || value.is_number()) return KvValue(value);
  return KvValue(text::py_str(value));
}

}  // namespace

std::string ObjectModel::entry_key(std::string_view trelnet_name) const {
  if (!id) throw StorageError("a record of \"" + table_name() + "\" without an id has no entry key");
  return table_key(trelnet_name, table_name()) + ":" + std::to_string(*id);
}

void ObjectModel::set_field(const std::string& name, const db::Value& value) {
  if (name != "id") {
    PlainRecordModel::set_field(name, value);
    return;
  }
  // A stored record keeps its id: an "id" in a request body must never make it write another row.
  if (is_stored()) return;
  if (value.is_null()) id.reset();
  else if (value.is_number_integer()) id = value.get<std::int64_t>();
  else throw BadRequest("the id of a record must be an integer");
}

void ObjectModel::add_table_to_redis(std::string_view table, std::string_view trelnet_name) {
  const std::string key = table_key(trelnet_name, table);
  for (const db::Row& row : db::session().select(table)) {
    const db::Value& id = row.at("id");
    KvHandler::add_to_ids(key, store_value(id));
    const std::string row_key = key + ":" + text::py_str(id);
    for (const auto& [column, value] : row.items()) {
      if (column != "id") KvHandler::add_key_helper(row_key, column, store_value(value));
    }
  }
}

}  // namespace trel::models
