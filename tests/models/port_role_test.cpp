// The role model on a real network database (its key-value writes are in models_redis_test).
#include "models/port_role.h"

#include "common/text_form.h"
#include "model_fixture.h"
#include "outside/models/settings.h"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

class PortRoleTest : public test::ModelTest {
 protected:
  // Each entry is a JSON object whose name is converted to a string on the way in, so a null name
  // would throw here. The order is the one fetch_all() gives, which the tests compare as well.
  static std::vector<std::string> role_names() {
    std::vector<std::string> names;
    for (const auto& role : PortRoleModel::fetch_all()) names.push_back(role["name"]);
    return names;
  }
};

// Each test starts from these three rows with ids 1, 2 and 3 in this order. Later tests rely on it
// when they use id 3 for DEFAULT TAG or expect the next role to get id 4.
TEST_F(PortRoleTest, TheTemplateHoldsTheDefaultRoles) {
  EXPECT_EQ(role_names(), (std::vector<std::string>{"ANCHOR", "SEEDER", "DEFAULT TAG"}));
  EXPECT_EQ(PortRoleModel::find("SEEDER")->network_period, 97500);
  EXPECT_EQ(PortRoleModel::find("ANCHOR")->id, 1);
}

// The type of the key picks the column, and text is never read as a number: find("2") looks for a
// role named "2" and finds none. Once a role named "3" exists, find("3") and find(3) return two
// different roles.
TEST_F(PortRoleTest, TextKeysMatchNamesAndIntegerKeysMatchIds) {
  EXPECT_EQ(PortRoleModel::find("SEEDER")->id, 2);
  EXPECT_EQ(PortRoleModel::find(2)->name, "SEEDER");
  EXPECT_FALSE(PortRoleModel::find("2"));
  PortRoleModel named_3("3", 10);
  named_3.save();
  EXPECT_EQ(PortRoleModel::find("3")->id, named_3.id);
  EXPECT_EQ(PortRoleModel::find(3)->name, "DEFAULT TAG");
  EXPECT_FALSE(PortRoleModel::find(99));
  EXPECT_FALSE(PortRoleModel::find("nobody"));
}

// A null argument counts as not given, so the name falls back to "DEFAULT TAG", the numbers to 0
// and the brightness to empty. A role of that name is already stored, yet the new one has no id
// and the table still holds three rows.
TEST_F(PortRoleTest, CreateNewRoleWithNullsGivesTheDefaultsUnsaved) {
  Json args = {{"name", nullptr}, {"network_period", nullptr}, {"led_brightness", nullptr}, {"settings", nullptr}};
  PortRoleModel role = PortRoleModel::create_new_role(args);
  EXPECT_EQ(role.name, "DEFAULT TAG");
  for (const auto* field :
       {&role.network_period, &role.window_duration, &role.device_count, &role.accelerometer_period,
        &role.quaternion_period, &role.gyroscope_period, &role.magnetometer_period, &role.pressure_period,
        &role.temperature_period, &role.payload_overhead_size, &role.user_data_period, &role.user_data_size}) {
    EXPECT_EQ(*field, 0);
  }
  EXPECT_FALSE(role.led_brightness);
  EXPECT_FALSE(role.id);
  EXPECT_EQ(PortRoleModel::fetch_all().size(), 3u);
}

// A JSON null means "leave this alone", so network_period stays 97500. To empty a field the caller
// sends the text "null", which takes led_brightness from "Bright" to no value, and the save writes
// that to the row.
TEST_F(PortRoleTest, ANullNeverChangesAFieldWhileTheTextNullClearsIt) {
  PortRoleModel role = *PortRoleModel::find("SEEDER");
  role.led_brightness = "Dim";
  role.update(Json{{"network_period", nullptr}, {"led_brightness", "Bright"}, {"settings", "{'a': 1}"}});
  EXPECT_EQ(role.network_period, 97500);
  EXPECT_EQ(role.led_brightness, "Bright");
  role.update(Json{{"led_brightness", "null"}, {"window_duration", 40}});
  EXPECT_FALSE(role.led_brightness);
  EXPECT_EQ(role.window_duration, 40);
  role.save();
  auto stored = PortRoleModel::find(2);
  EXPECT_FALSE(stored->led_brightness);
  EXPECT_EQ(stored->window_duration, 40);
  EXPECT_TRUE(stored->extra_fields().empty());  // "settings" is no column
}

TEST_F(PortRoleTest, AnIdInTheUpdateNeverRewritesAnotherRole) {
  PortRoleModel role = *PortRoleModel::find("SEEDER");
  // The id in the data is skipped while window_duration is applied. Otherwise the save would put
  // SEEDER's values into row 1 and destroy ANCHOR.
  role.update(Json{{"id", 1}, {"window_duration", 41}});
  EXPECT_EQ(role.id, 2);
  role.save();
  EXPECT_EQ(PortRoleModel::find(1)->name, "ANCHOR");
  EXPECT_NE(PortRoleModel::find(1)->window_duration, 41);
  EXPECT_EQ(PortRoleModel::find(2)->window_duration, 41);
}

TEST_F(PortRoleTest, JsonHasSixteenKeysInOrderWithMergedSettings) {
  PortRoleModel role = *PortRoleModel::find(3);
  // The parameters are read when json() is called, not when the role is loaded: this same object
  // shows none here and the merged ones below, after the rows have been saved.
  EXPECT_EQ(role.json()["settings"], Json::object());
  SettingsModel("alpha", "1", "role", 3).save();
  SettingsModel("beta", "x", "role", 3).save();
  SettingsModel("alpha", "2", "role", 3).save();           // later row wins
  SettingsModel("gamma", "other", "interface", 3).save();  // another class
  SettingsModel("delta", "other role", "role", 2).save();
  Json json = role.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "network_period", "window_duration", "device_count",
                                      "accelerometer_period", "gyroscope_period", "magnetometer_period",
                                      "quaternion_period", "pressure_period", "temperature_period", "led_brightness",
                                      "payload_overhead_size", "user_data_period", "user_data_size", "settings"}));
  // Only rows with class "role" and owner 3 count, which leaves out gamma and delta. The two alpha
  // rows merge into one key that holds the later value, "2".
  EXPECT_EQ(json["settings"], (Json{{"alpha", "2"}, {"beta", "x"}}));
  EXPECT_TRUE(json["led_brightness"].is_null());
  EXPECT_EQ(json["id"], 3);
}

// The list reads every role's parameters at once; each role is still as its own json() gives it.
TEST_F(PortRoleTest, FetchAllGivesEachRoleAsItsJson) {
  PortRoleModel extra("EXTRA", 5);
  extra.save();
  SettingsModel("alpha", "1", "role", 3).save();
  SettingsModel("beta", "b", "role", *extra.id).save();
  SettingsModel("alpha", "2", "role", 3).save();               // later row wins, first place kept
  SettingsModel("gamma", "other", "interface", 3).save();      // another class
  SettingsModel("delta", "of no role", "role", 99).save();     // an owner that is no role
  // A parameter with a null value still appears as a key with null; it is not left out as if it
  // had no row.
  SettingsModel("eps", std::nullopt, "role", 1).save();        // a null value
  SettingsModel("zeta", "none", "role", std::nullopt).save();  // no owner
  // This owner is text and not a number. Such a row must belong to no role and must not make the
  // whole list fail.
  db::session().insert("settings", Json{{"setting_class", "role"}, {"setting_id", "x"}, {"key", "k"}, {"value", "v"}});
  Json expected = Json::array();
  // The expected list is built one role at a time, so fetch_all() has to match the result of
  // reading each role's parameters separately. EXTRA has id 4 and is therefore entry 3.
  for (const PortRoleModel& role : PortRoleModel::rows()) expected.push_back(role.json());
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(expected[2]["settings"], (Json{{"alpha", "2"}}));
  EXPECT_EQ(expected[0]["settings"], (Json{{"eps", nullptr}}));
  EXPECT_EQ(expected[3]["settings"], (Json{{"beta", "b"}}));
  // Comparing the written text also covers key order and the form of numbers, where 1 and 1.0
  // would be equal as JSON values.
  EXPECT_EQ(text::json_dumps(PortRoleModel::fetch_all()), text::json_dumps(expected));
}

// The id decides, not the name or the values. A role without an id cannot be judged, so the call
// throws instead of answering false.
TEST_F(PortRoleTest, IsDefaultForTheFirstThreeIds) {
  for (std::int64_t id : {1, 2, 3}) EXPECT_TRUE(PortRoleModel::find(id)->is_default()) << id;
  PortRoleModel fourth("fourth", 1);
  fourth.save();
  EXPECT_EQ(fourth.id, 4);
  EXPECT_FALSE(fourth.is_default());
  EXPECT_THROW(PortRoleModel().is_default(), StorageError);
}

TEST_F(PortRoleTest, CreateDefaultRolesStoresOnlyTheMissingOnes) {
  // With the table empty all three roles are created, and ids start again at 1. ANCHOR gets a
  // network period of 0, the other two get 97500.
  clear("roles");
  PortRoleModel::create_default_roles();
  auto roles = PortRoleModel::fetch_all();
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0]["name"], "ANCHOR");
  EXPECT_EQ(roles[0]["network_period"], 0);
  EXPECT_EQ(roles[1]["name"], "SEEDER");
  EXPECT_EQ(roles[1]["network_period"], 97500);
  EXPECT_EQ(roles[2]["name"], "DEFAULT TAG");
  EXPECT_EQ(roles[2]["network_period"], 97500);
  EXPECT_EQ(roles[0]["id"], 1);

  clear("roles");
  // A role counts as present by its name alone, so this SEEDER keeps its period of 5. The missing
  // two are added after it, which changes the order, and a further call adds nothing.
  PortRoleModel("SEEDER", 5).save();
  PortRoleModel::create_default_roles();
  EXPECT_EQ(role_names(), (std::vector<std::string>{"SEEDER", "ANCHOR", "DEFAULT TAG"}));
  EXPECT_EQ(PortRoleModel::find("SEEDER")->network_period, 5);
  PortRoleModel::create_default_roles();
  EXPECT_EQ(PortRoleModel::fetch_all().size(), 3u);
}

// Both the class and the owner must match for a parameter to go with its role. Of the five rows, a
// and b are deleted; c belongs to role 2, d to an interface and run_mode to no owner, which leaves
// the three counted at the end.
TEST_F(PortRoleTest, DeleteRemovesTheRoleWithItsParametersOnly) {
  SettingsModel("a", "1", "role", 3).save();
  SettingsModel("b", "2", "role", 3).save();
  SettingsModel("c", "3", "role", 2).save();
  SettingsModel("d", "4", "interface", 3).save();
  SettingsModel("run_mode", "mt").save();
  PortRoleModel role = *PortRoleModel::find(3);
  role.remove();
  EXPECT_FALSE(PortRoleModel::find(3));
  EXPECT_FALSE(SettingsModel::find("a", "role", 3));
  EXPECT_FALSE(SettingsModel::find("b", "role", 3));
  EXPECT_TRUE(SettingsModel::find("c", "role", 2));
  EXPECT_TRUE(SettingsModel::find("d", "interface", 3));
  EXPECT_TRUE(SettingsModel::find("run_mode"));
  db::commit();
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM roles"), 2);
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM settings"), 3);
}

TEST_F(PortRoleTest, KeywordConstructionAndTableKey) {
  // Designated initializers must follow the order in which the fields are declared. Those left out
  // keep their defaults, 0 for window_duration and no value for led_brightness.
  PortRoleModel tag({.name = "TMP TAG", .network_period = 12, .quaternion_period = 4});
  EXPECT_EQ(tag.name, "TMP TAG");
  EXPECT_EQ(tag.quaternion_period, 4);
  EXPECT_EQ(tag.window_duration, 0);
  EXPECT_FALSE(tag.led_brightness);
  tag.save();
  EXPECT_EQ(tag.id, 4);  // known at once, before any commit
  // The role key has an extra "*" part between the network name and the table, unlike
  // "net1:port_pairs", so the two key forms are not interchangeable.
  EXPECT_EQ(PortRoleModel::table_key("net1"), "net1:*:roles");
}

}  // namespace
}  // namespace trel::models
