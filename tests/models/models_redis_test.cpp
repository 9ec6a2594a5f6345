// What the models write into the key-value store, against a real redis-server.
#include <gtest/gtest.h>

#include <set>

#include "kv_handler.h"
#include "model_fixture.h"
#include "models/port_role.h"
#include "models/port_settings.h"
#include "models/radio_settings.h"
#include "outside/models/bxp_stream.h"
#include "outside/models/device.h"
#include "outside/models/interface.h"
#include "outside/models/settings.h"
#include "outside/models/zone_bounds.h"
#include "support/servers.h"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

// Reads are made through KvHandler and compared with whole sets of keys, so a key too many fails a
// test just as a missing one does.
class ModelsRedisTest : public test::ModelTest {
 protected:
  // The server is shared, so keys left by an earlier test would upset the exact comparisons; hence
  // the flush. This override hides the base SetUp, which has to be called by name to make net1 and
  // bind the session.
  void SetUp() override {
    test::shared_redis().flush_all();
    ModelTest::SetUp();
  }
  static std::optional<std::string> get(const std::string& key) { return KvHandler::kv_handler().get(key); }
  static std::set<std::string> members(const std::string& key) {
    auto value = KvHandler::get_redis_value_from_key(key, "set");
    return std::get<std::set<std::string>>(value);
  }
  // A set makes the comparisons independent of the order in which the keys are listed.
  static std::set<std::string> keys(const std::string& prefix) {
    auto list = KvHandler::get_redis_key_strings(prefix);
    return {list.begin(), list.end()};
  }
};

TEST_F(ModelsRedisTest, ATableIsWrittenAsIdSetAndFieldKeys) {
  RadioSettingsModel::add_all_to_redis("net1");
  EXPECT_EQ(members("net1:uwb_settings:ids"), (std::set<std::string>{"1"}));
  EXPECT_EQ(keys("net1:uwb_settings:1:"),
            (std::set<std::string>{"net1:uwb_settings:1:channel", "net1:uwb_settings:1:prf",
                                   "net1:uwb_settings:1:preamble_code", "net1:uwb_settings:1:preamble_length",
                                   "net1:uwb_settings:1:bit_rate"}));
  EXPECT_EQ(get("net1:uwb_settings:1:channel"), "5");
  EXPECT_EQ(get("net1:uwb_settings:1:bit_rate"), "6.8Mbps");
  EXPECT_EQ(RadioSettingsModel::find()->entry_key("net1"), "net1:uwb_settings:1");
}

TEST_F(ModelsRedisTest, NullColumnsGetNoKey) {
  BXPStreamModel::add_all_to_redis("net1");
  EXPECT_EQ(members("net1:bxp_streams:ids"), (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(get("net1:bxp_streams:2:name"), "data");
  EXPECT_EQ(get("net1:bxp_streams:2:port"), "7673");
  EXPECT_FALSE(get("net1:bxp_streams:2:interface_port"));
  // Id 4 with min_x 1 and five null columns: the row is still listed in the id set, but has a
  // single field key.
  ZoneBoundsModel(4, 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt).save();
  ZoneBoundsModel::add_all_to_redis("net1");
  EXPECT_EQ(members("net1:zone_bounds:ids"), (std::set<std::string>{"1", "4"}));
  EXPECT_EQ(keys("net1:zone_bounds:4:"), (std::set<std::string>{"net1:zone_bounds:4:min_x"}));
}

TEST_F(ModelsRedisTest, NetworkWideSettingsAreWrittenByKey) {
  SettingsModel("run_mode", "camr").save();
  SettingsModel("static_server_id", "4261412865").save();
  // This setting belongs to role 2 and the next one has no value, so neither may show up among the
  // network-wide keys.
  SettingsModel("gain", "9", "role", 2).save();
  SettingsModel("empty").save();
  SettingsModel::add_all_to_redis("net1");
  // The prefix covers the whole network, which also shows that settings, unlike the tables above,
  // get no id set.
  EXPECT_EQ(keys("net1:"), (std::set<std::string>{"net1:settings:run_mode", "net1:settings:static_server_id"}));
  EXPECT_EQ(get("net1:settings:run_mode"), "camr");
}

TEST_F(ModelsRedisTest, DevicesAreWrittenWithTheirPortsSettingsAndRoles) {
  // Rows are saved parent first, because the port is built with the device's id and the setting
  // with the port's.
  DeviceModel device("01:01:0101");
  device.save();
  InterfaceModel port(*device.id, 2, 1.5, 2, 3, 0);
  port.save();
  PortSettingsModel setting(*port.id, "gain", "3");
  setting.save();
  DeviceModel::add_all_to_redis("net1");

  const std::string d = "net1:devices:01:01:0101";
  const std::string p = d + ":interfaces:0";
  EXPECT_EQ(members("net1:devices:ids"), (std::set<std::string>{"01:01:0101"}));
  EXPECT_EQ(get(d + ":is_enabled"), "1");
  EXPECT_EQ(members(d + ":interfaces:ids"), (std::set<std::string>{"0"}));
  EXPECT_EQ(get(p + ":role_id"), "2");
  EXPECT_EQ(get(p + ":x"), "1.5");
  // The y given as the whole number 2 is written with a decimal, as "2.0".
  EXPECT_EQ(get(p + ":y"), "2.0");
  EXPECT_EQ(get(*setting.entry_key("net1")), "3");
  EXPECT_EQ(get(p + ":roles:2:name"), "SEEDER");
  EXPECT_EQ(get(p + ":roles:2:network_period"), "97500");
  // A role's null is written as the text None, where a null column of bxp_streams gets no key at
  // all. The id gets no key of its own, as it is already part of the path.
  EXPECT_EQ(get(p + ":roles:2:led_brightness"), "None");
  EXPECT_FALSE(get(p + ":roles:2:id"));
}

TEST_F(ModelsRedisTest, SpecifiedRolesAreWrittenUnderTheCallersKey) {
  Json role = {{"id", 4}, {"name", "X"}, {"led_brightness", nullptr}};
  PortRoleModel::add_all_specified_to_redis("k", Json::array({role}));
  EXPECT_EQ(get("k:roles:4:name"), "X");
  EXPECT_EQ(get("k:roles:4:led_brightness"), "None");
  EXPECT_FALSE(get("k:roles:4:id"));

  Json full = PortRoleModel::find(2)->json();
  full["settings"] = Json{{"a", "1"}, {"n", 2}};
  PortRoleModel::add_all_specified_to_redis("port", Json::array({full}));
  EXPECT_EQ(keys("port:roles:2:").size(), 15u);
  // The nested object becomes one string in Python's dict notation, with single quotes, and not
  // JSON.
  EXPECT_EQ(get("port:roles:2:settings"), "{'a': '1', 'n': 2}");

  Json without_id = {{"name", "Y"}};
  // Role 5 stands before the role without an id, and its key is there after the throw: what was
  // written before the failure is not taken back.
  EXPECT_THROW(PortRoleModel::add_all_specified_to_redis("m", Json::array({{{"id", 5}, {"name", "Z"}}, without_id})),
               BadRequest);
  EXPECT_EQ(get("m:roles:5:name"), "Z");
}

TEST_F(ModelsRedisTest, AddToRedisRewritesOnlyTheRolesExistingKeys) {
  PortRoleModel role = *PortRoleModel::find(2);
  EXPECT_EQ(role.entry_key("net1"), "net1:roles:2");
  role.add_to_redis("net1");
  // The empty prefix lists the whole server, so nothing was created where the role had no keys.
  EXPECT_TRUE(keys("").empty());

  KvHandler::kv_handler().set("net1:roles:2:network_period", "1");
  KvHandler::kv_handler().set("net1:roles:2:settings", "old");
  // Role 20 begins with the same text as role 2; its value must stay "1", so the match has to
  // include the colon after the id.
  KvHandler::kv_handler().set("net1:roles:20:network_period", "1");
  SettingsModel("gain", "9", "role", 2).save();
  // Changed in memory and not saved, so the expected 5 can only come from the object. The gain
  // setting was saved after the role was loaded, so it must be picked up later than that.
  role.network_period = 5;
  role.add_to_redis("net1");
  EXPECT_EQ(get("net1:roles:2:network_period"), "5");
  EXPECT_EQ(get("net1:roles:2:settings"), "{'gain': '9'}");
  EXPECT_EQ(get("net1:roles:20:network_period"), "1");
  EXPECT_EQ(keys("net1:roles:2:").size(), 2u);
}

}  // namespace
}  // namespace trel::models
