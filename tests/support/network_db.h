// Network databases for tests, made from the project's schema (sql/network_schema.sql), and the
// settings that point the code under test at them. Use from the test's main thread.
#pragma once

#include <string>
#include <vector>

#include "support/scratch.h"

namespace trel::test {

// The text of sql/network_schema.sql.
std::string network_schema_sql();
// Creates the database file `path` from the schema (the template's content); returns `path`.
std::string make_network_db(const std::string& path);

// Adds a "static_server_id" settings row (network-wide) holding `value` to the database file.
void store_instance_id(const std::string& file, const std::string& value);
// The "static_server_id" values of the database file, in row order.
std::vector<std::string> stored_instance_ids(const std::string& file);

// Scratch folders for network files and the template, with TREL_NETWORK_DIR, BASE_NETWORK_DIR,
// BASE_NETWORK_FILE and TREL_NETWORK_EXT pointed at them while the object lives. The template
// database is made from the schema at construction.
class NetworkDirs {
 public:
  NetworkDirs();
  const std::string& network_dir() const { return network_dir_; }
  const std::string& template_path() const { return template_path_; }
  // The file of network `name` (it need not exist).
  std::string network_file(const std::string& name) const;
  // Creates network `name` as a copy of the template and returns its file's path.
  std::string add_network(const std::string& name) const;

 private:
  ScratchDir dir_;
  ScopedEnv env_;
  std::string network_dir_;
  std::string template_path_;
};

}  // namespace trel::test
