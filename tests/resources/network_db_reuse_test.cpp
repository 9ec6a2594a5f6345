// A network's database read over HTTP, served by the application inside this test binary, which
// keeps its connections to the file and the replies made from the file between requests:
// every reply reflects the file as it is at the request, whatever happened to it since the last one
// (a row written by another process, its schema changed in place, the file replaced by a rename
// over it or overwritten in place by a copy, the network deleted and made again, or renamed away
// with another network renamed to its name through the service), with the folder watch vouching
// (the replies before each change are kept ones) and switched off (every reply is read through).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resources/in_process_service.h"
#include "resources/rest/api.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

class KeptNetworkConnections : public InProcessSuite {
 protected:
  static void SetUpTestSuite() {
    ResourceSuite::SetUpTestSuite();
    start({{"TESTING", "1"}});
  }

  // The name of role 3 as GET of the network's roles answers it now, or the reply's status.
  std::string third_role(const std::string& network) const {
    const Answer list = send("GET", "/trelnets/" + network + "/roles");
    if (list.status != 200) return "status " + std::to_string(list.status);
    for (const Json& r : list.body["roles"]) {
      if (r["id"] == 3) return r["name"].get<std::string>();
    }
    return "no role 3";
  }
  // Serves the network's roles a few times, so that the service keeps connections to its file.
  void warm(const std::string& network) const {
    for (int i = 0; i < 4; ++i) third_role(network);
  }
  // Names role 3 of the database file, as another process writing to it would.
  static void name_third_role(const std::string& file, const std::string& name) {
    exec_sql(file, "UPDATE roles SET name = '" + name + "' WHERE id = 3");
  }
};

TEST_F(KeptNetworkConnections, EveryReplyReflectsTheFileAsItIsNow) {
  struct Case {
    const char* title;
    // Acts on network `name` (its file `file`, served and marked "BEFORE") and returns the network
    // to read and the name of role 3 that its reply must show.
    std::function<std::pair<std::string, std::string>(const std::string& name, const std::string& file)> act;
  };
  const std::vector<Case> cases = {
      {"a row written by another process",
       [](const std::string& name, const std::string& file) {
         name_third_role(file, "WRITTEN");
         return std::pair{name, std::string("WRITTEN")};
       }},
      {"the file replaced by a rename over it",
       [](const std::string& name, const std::string& file) {
         make_network_db(file + ".new");
         name_third_role(file + ".new", "REPLACED");
         std::filesystem::rename(file + ".new", file);
         return std::pair{name, std::string("REPLACED")};
       }},
      {"its schema changed in place by another process",
       [](const std::string& name, const std::string& file) {
         exec_sql(file, "ALTER TABLE roles ADD COLUMN extra INTEGER");
         name_third_role(file, "SCHEMA");
         return std::pair{name, std::string("SCHEMA")};
       }},
      {"another network's file copied over it in place, with the same header change counter",
       [this](const std::string& name, const std::string& file) {
         const std::string other = dirs->add_network(name + "-source");
         name_third_role(other, "COPIED");
         std::filesystem::copy_file(other, file, std::filesystem::copy_options::overwrite_existing);
         return std::pair{name, std::string("COPIED")};
       }},
      {"the network deleted and made again through the service",
       [this](const std::string& name, const std::string&) {
         EXPECT_EQ(send("DELETE", "/trelnets/" + name).status, 200);
         EXPECT_EQ(send("POST", "/trelnets", Json{{"name", name}}).status, 200);
         return std::pair{name, std::string("DEFAULT TAG")};
       }},
      {"the network renamed away and another renamed to its name through the service",
       [this](const std::string& name, const std::string&) {
         const std::string other = name + "-other";
         warm(other);
         EXPECT_EQ(send("PATCH", "/trelnets/" + name, Json{{"name", name + "-away"}}).status, 200);
         EXPECT_EQ(send("PATCH", "/trelnets/" + other, Json{{"name", name}}).status, 200);
         EXPECT_EQ(third_role(name + "-away"), "BEFORE");
         EXPECT_EQ(third_role(other), "status 404");
         return std::pair{name, std::string("OTHER")};
       }},
  };
  // On both paths: the folder watch vouching for the files, and switched off (every request reads
  // through, on kept connections refreshed at each use).
  for (const char* watch : {"1", "0"}) {
    SCOPED_TRACE(std::string("FOLDER_WATCH=") + watch);
    ScopedEnv env("FOLDER_WATCH", watch);
    const bool vouching = std::string(watch) == "1";
    // Every file first.
    std::vector<std::pair<std::string, std::string>> networks;  // name, file
    for (std::size_t n = 1; n <= cases.size(); ++n) {
      const std::string name = unique_network(std::string("kept") + watch + "-" + std::to_string(n));
      networks.emplace_back(name, dirs->add_network(name));
      name_third_role(networks.back().second, "BEFORE");
      name_third_role(dirs->add_network(name + "-other"), "OTHER");
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.title);
      const auto& [name, file] = networks[i];
      warm(name);
      const auto before = resources::kept_reply_counts();
      ASSERT_EQ(third_role(name), "BEFORE");
      const auto after = resources::kept_reply_counts();
      if (vouching) {
        ASSERT_EQ(after.served_on_loop, before.served_on_loop + 1);  // a kept reply
      } else {
        ASSERT_GT(after.read_through, before.read_through);  // read through, nothing kept
      }
      const auto [network, expected] = c.act(name, file);
      EXPECT_EQ(third_role(network), expected);
      EXPECT_EQ(third_role(network), expected);
    }
  }
}

}  // namespace
}  // namespace trel::test
