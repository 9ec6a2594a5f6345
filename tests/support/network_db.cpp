/*
 * Builds SQLite network files from the project's schema and writes or reads instance id rows in
 * them. NetworkDirs makes one template database when it is constructed, and each added network is
 * a file copy of it, so the schema need not run again. Connections are local to a call and are
 * closed before it returns.
 */
#include "support/network_db.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <filesystem>

#include "support/paths.h"

namespace trel::test {

std::string network_schema_sql() { return read_file(source_dir() + "/sql/network_schema.sql"); }

std::string make_network_db(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(network_schema_sql());
  return path;
}

// dir_ is declared before network_dir_, so the scratch folder exists when sub() runs here.
NetworkDirs::NetworkDirs() : network_dir_(dir_.sub("networks")) {
  std::string base_dir = dir_.sub("base");
  env_.set("TREL_NETWORK_DIR", network_dir_);
  env_.set("BASE_NETWORK_DIR", base_dir);
  env_.set("BASE_NETWORK_FILE", "base_network");
  env_.set("TREL_NETWORK_EXT", ".trel");
  // Folder, name and extension must agree with the variables set above: base, base_network and
  // .trel.
  template_path_ = make_network_db(base_dir + "/base_network.trel");
}

std::string NetworkDirs::network_file(const std::string& name) const { return network_dir_ + "/" + name + ".trel"; }

std::string NetworkDirs::add_network(const std::string& name) const {
  std::string path = network_file(name);
  // Adding a name twice resets that network to the template's content.
  std::filesystem::copy_file(template_path_, path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

void store_instance_id(const std::string& file, const std::string& value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE);
  SQLite::Statement q(db,
                      "INSERT INTO settings (setting_class, setting_id, key, value) "
                      "VALUES ('system', 0, 'static_server_id', ?)");
  q.bind(1, value);
  q.exec();
}

std::vector<std::string> stored_instance_ids(const std::string& file) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT value FROM settings WHERE key = 'static_server_id' ORDER BY id");
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

}  // namespace trel::test
