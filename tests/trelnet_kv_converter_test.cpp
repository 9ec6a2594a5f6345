// The network-to-store converter against a real redis-server and real network files.
#include <filesystem>
#include <map>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "kv_handler.h"
#include "support/network_db.h"
#include "support/servers.h"
#include "trelnet_kv_converter.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using Store = std::map<std::string, RedisValue>;

// Gathers what lies under a prefix into an ordered map, so that whole stores can be compared with
// ==.
Store store_under(const std::string& prefix) {
  Store out;
  for (auto& [key, value] : KvHandler::get_redis_key_values(prefix)) out.emplace(key, value);
  return out;
}

// The keys that the five record models write for the network (their tables, their business).
bool model_key(const std::string& key) {
  // The match at position 0 and the colon after the table name keep similar names apart:
  // cv:settings: does not match cv:uwb_settings:1:channel, which the uwb_settings entry catches.
  for (const char* table : {"bxp_streams", "devices", "interfaces", "zone_bounds", "uwb_settings", "settings"}) {
    if (key.rfind("cv:" + std::string(table) + ":", 0) == 0) return true;
  }
  return false;
}

// The store under "cv:" without the models' keys.
Store own_keys() {
  Store out;
  for (auto& [key, value] : store_under("cv:")) {
    if (!model_key(key)) out.emplace(key, value);
  }
  return out;
}

// These two give the values in the expected maps their RedisValue form, a string or a set.
RedisValue text(const std::string& v) { return v; }
RedisValue set_of(std::set<std::string> members) { return members; }

// The redis server outlives the single test, so it is emptied before each one, while NetworkDirs
// brings new folders and environment settings. That is why the tests can all reuse the network
// name cv.
class ConverterTest : public ::testing::Test {
 protected:
  ConverterTest() { shared_redis().flush_all(); }
  NetworkDirs dirs;

  // A network with the template's rows replaced by the fixture's.
  std::string fixture_network(const std::string& name) {
    const std::string file = dirs.add_network(name);
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM port_pairs; DELETE FROM test_mode_devices; DELETE FROM fleet_images;");
    // Pair 7 has a NULL second interface and a 0 as its first, which tells a missing value from a
    // zero.
    db.exec("INSERT INTO port_pairs VALUES (7, 'AB12', 0, 'CD34', NULL, 'twr')");
    db.exec("INSERT INTO port_pairs VALUES (8, 'EF56', 2.5, 'AB12', 1, 'tdoa')");
    // Role 3 becomes the SEEDER with a period that the test can recognise; role 2 gets another
    // name so that it cannot supply one.
    db.exec("UPDATE roles SET name = 'SEEDER', network_period = 97500 WHERE id = 3");
    db.exec("UPDATE roles SET name = 'OTHER' WHERE id = 2");
    db.exec("INSERT INTO test_mode_devices VALUES (2, 'EF56')");
    db.exec("INSERT INTO fleet_images VALUES (1, '/images/')");
    return file;
  }
  // A network whose converted tables are all empty.
  void empty_network(const std::string& name) {
    SQLite::Database db(dirs.add_network(name), SQLite::OPEN_READWRITE);
    // roles is emptied as well, so that no network_period is written.
    db.exec("DELETE FROM port_pairs; DELETE FROM test_mode_devices; DELETE FROM fleet_images; DELETE FROM roles;");
  }
};

TEST_F(ConverterTest, WritesTheNetworksTables) {
  fixture_network("cv");
  TrelnetKvConverter converter("cv");
  converter.convert_trelnet();
  // The pair's type becomes part of the key, with a separate ids set for each type: pair 7 goes
  // under twr and pair 8 under tdoa. The NULL leaves pair 7 without an interface_identifier2 key,
  // while its 0 is kept as text. The whole map is compared, so one key too many fails as well as
  // one missing.
  const Store expected = {
      {"cv:port_pairs:twr:ids", set_of({"7"})},
      {"cv:port_pairs:twr:7:id", text("7")},
      {"cv:port_pairs:twr:7:serial_number1", text("AB12")},
      {"cv:port_pairs:twr:7:interface_identifier1", text("0")},
      {"cv:port_pairs:twr:7:serial_number2", text("CD34")},
      {"cv:port_pairs:tdoa:ids", set_of({"8"})},
      {"cv:port_pairs:tdoa:8:id", text("8")},
      {"cv:port_pairs:tdoa:8:serial_number1", text("EF56")},
      {"cv:port_pairs:tdoa:8:interface_identifier1", text("2.5")},
      {"cv:port_pairs:tdoa:8:serial_number2", text("AB12")},
      {"cv:port_pairs:tdoa:8:interface_identifier2", text("1")},
      {"cv:network_period", text("97500")},
      {"cv:test_devices:ids", set_of({"2"})},
      {"cv:test_devices:2:serial_number", text("EF56")},
      {"cv:fleet_images:ids", set_of({"1"})},
      {"cv:fleet_images:1:path", text("/images/")},
  };
  EXPECT_EQ(own_keys(), expected);
  // The models wrote their tables too (the template's streams, zone box and radio settings).
  const Store all = store_under("cv:");
  EXPECT_EQ(all.at("cv:bxp_streams:ids"), set_of({"1", "2"}));
  EXPECT_EQ(all.at("cv:zone_bounds:ids"), set_of({"1"}));
  EXPECT_EQ(all.at("cv:uwb_settings:ids"), set_of({"1"}));
  EXPECT_EQ(all.at("cv:uwb_settings:1:channel"), text("5"));
}

TEST_F(ConverterTest, TheClearSparesOnlyTheLockKeys) {
  // With these tables empty, the conversion adds no rows from them, so what own_keys() finds
  // afterwards shows what the clear spared.
  empty_network("cv");
  KvHandler::lock_redis("cv");
  KvHandler::unlock_redis("cv");
  // Leftovers for the clear to remove: the id of a pair that the file does not hold, and a key
  // that belongs to no table.
  KvHandler::add_to_ids("cv:port_pairs:twr", 7);
  KvHandler::add_key_helper("cv", "anything", "x");
  KvHandler::add_key_helper("cvx", "anything", "x");  // another network
  KvHandler::kv_handler().set("cv", "x");             // no "cv:" prefix
  TrelnetKvConverter("cv").convert_trelnet();
  EXPECT_EQ(own_keys(), (Store{{"cv:redis_mutex", RedisValue{}}, {"cv:redis_mutex_start", text("1")}}));
  // The prefix to clear is cv: with its colon, so cvx:anything stays, and so does the bare key cv
  // checked next.
  EXPECT_EQ(store_under("cvx:").size(), 1u);
  EXPECT_TRUE(KvHandler::kv_handler().get("cv").has_value());
}

TEST_F(ConverterTest, TheTemplatesSeederGivesTheNetworkPeriod) {
  // The temporary connection closes at the end of this statement, before the converter reads the
  // file.
  SQLite::Database(dirs.add_network("cv"), SQLite::OPEN_READWRITE)
      .exec("UPDATE roles SET network_period = 1234 WHERE name = 'SEEDER'");
  TrelnetKvConverter("cv").convert_trelnet();
  EXPECT_EQ(KvHandler::kv_handler().get("cv:network_period"), "1234");
}

TEST_F(ConverterTest, NoSeederLeavesTheNetworkPeriodOut) {
  const std::string file = fixture_network("cv");
  // The first case keeps the SEEDER row but takes away its period; the second, below, deletes the
  // row itself.
  SQLite::Database(file, SQLite::OPEN_READWRITE).exec("UPDATE roles SET network_period = NULL WHERE id = 3");
  TrelnetKvConverter("cv").convert_trelnet();
  EXPECT_FALSE(KvHandler::kv_handler().get("cv:network_period").has_value());
  SQLite::Database(file, SQLite::OPEN_READWRITE).exec("DELETE FROM roles WHERE name = 'SEEDER'");
  TrelnetKvConverter("cv").convert_trelnet();
  EXPECT_FALSE(KvHandler::kv_handler().get("cv:network_period").has_value());
}

TEST_F(ConverterTest, AMissingFileIsAnErrorAndIsNotCreated) {
  // The constructor itself has to throw, before any conversion. The check after it matters because
  // SQLite makes a missing file when it is opened with the create flag.
  EXPECT_ANY_THROW(TrelnetKvConverter("cvnone"));
  EXPECT_FALSE(fs::exists(dirs.network_file("cvnone")));
}

TEST_F(ConverterTest, BrokenTablesAreErrors) {
  const std::string file = fixture_network("cv");
  // The type is a part of each pair's key, so a pair with a NULL type has no place in the store.
  SQLite::Database(file, SQLite::OPEN_READWRITE).exec("INSERT INTO port_pairs VALUES (9, 'A', 0, 'B', 0, NULL)");
  EXPECT_ANY_THROW(TrelnetKvConverter("cv").convert_trelnet());  // a pair without a type
  SQLite::Database(file, SQLite::OPEN_READWRITE).exec("DROP TABLE fleet_images");
  // Calls get_table directly: pair 9 is still in the file, so convert_trelnet would throw anyway
  // and tell nothing about the dropped table.
  EXPECT_ANY_THROW(TrelnetKvConverter("cv").get_table("fleet_images", "cv:fleet_images"));
}

TEST(ConverterIndex, FirstPositionOfAName) {
  // The name stands at positions 0 and 2, and the first one counts.
  EXPECT_EQ(TrelnetKvConverter::get_index_of_name({"id", "type", "id"}, "id"), 0u);
  EXPECT_EQ(TrelnetKvConverter::get_index_of_name({"a", "type"}, "type"), 1u);
  // An absent name gives nullopt and not the list's size; the empty list below does the same.
  EXPECT_EQ(TrelnetKvConverter::get_index_of_name({"a", "b"}, "id"), std::nullopt);
  EXPECT_EQ(TrelnetKvConverter::get_index_of_name({}, "id"), std::nullopt);
}

}  // namespace
}  // namespace trel::test
