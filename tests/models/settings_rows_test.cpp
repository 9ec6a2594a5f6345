// The key/value rows of roles and ports (role parameters, port settings) and of the network
// (SettingsModel) on a real network database. The role and port models differ only in class and
// id name, so their shared behaviour runs as one table of cases.
#include "model_fixture.h"
#include "models/port_role.h"
#include "models/port_settings.h"
#include "models/role_params.h"
#include "outside/models/device.h"
#include "outside/models/interface.h"
#include "outside/models/settings.h"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

// Exercises settings stored as key/value text rows that share the settings table and are told
// apart by class and owner id. One templated check runs over the role and port models, planting
// rows of other classes to prove that lookups stay within their own. The remaining cases follow a
// value from update to stored text and back, and the point at which a save or remove becomes
// visible outside the session. These models leave the commit to the caller, so db::commit appears
// wherever committed data matters.
class SettingsRowsTest : public test::ModelTest {};

// The same checks over both models of owned settings rows.
template <class Model>
void check_owned_rows(const std::string& id_key, const std::string& other_class) {
  // Both instantiations fail on the same source lines, so the id key in the trace tells which
  // model was being checked.
  SCOPED_TRACE(id_key);
  EXPECT_EQ(Model::fetch_all(), Json::array());

  Model empty;
  EXPECT_EQ(empty.setting_class, std::string(Model::SETTING_CLASS));
  EXPECT_FALSE(empty.setting_id);
  EXPECT_EQ(empty.key, "");
  EXPECT_EQ(empty.value, "");

  // Saving a newly built object inserts a row even if its id and key exist already, so (5, "k")
  // now has two rows.
  Model(5, "k", "first").save();
  Model(5, "k", "second").save();
  Model(5, "other", "o").save();
  Model(7, "k", "seven").save();
  // From here on come rows that must stay out of the results: one without an owner id, and three
  // with key "k" under another class or the network-wide one, two of them reusing the ids 5 and 7.
  Model(std::nullopt, "orphan", "x").save();
  SettingsModel("k", "foreign", other_class, 5).save();
  SettingsModel("k", "system").save();
  SettingsModel("k", "system", std::string(SYSTEM_CLASS), 7).save();

  EXPECT_EQ(Model::find(5, "k")->value, "first");  // the first row of the query
  EXPECT_EQ(Model::find(7, "k")->value, "seven");
  EXPECT_FALSE(Model::find(5, "missing"));
  EXPECT_FALSE(Model::find(9, "k"));

  // Rows are grouped by owner id and a later duplicate overwrites an earlier one. Id 5 therefore
  // shows "second" here, although find(5, "k") above answered "first".
  Json expected = Json::array({{{id_key, 5}, {"settings", {{"k", "second"}, {"other", "o"}}}},
                               {{id_key, 7}, {"settings", {{"k", "seven"}}}}});
  EXPECT_EQ(Model::fetch_all(), expected);

  Model row(3, "name", "v");
  EXPECT_EQ(row.json(), (Json{{"name", "v"}}));
  EXPECT_EQ(row.json(true), (Json{{"name", "v"}, {id_key, 3}}));
  // The id is put in after the setting's own member, so a setting whose key equals the id key
  // loses its value: "v" is replaced by 3 and one member remains.
  Model named_like_id(3, id_key, "v");
  EXPECT_EQ(named_like_id.json(true), (Json{{id_key, 3}}));
}

TEST_F(SettingsRowsTest, RoleParameters) { check_owned_rows<RoleParamsModel>("role_id", "interface"); }

TEST_F(SettingsRowsTest, PortSettings) { check_owned_rows<PortSettingsModel>("interface_id", "role"); }

TEST_F(SettingsRowsTest, ARowFoundAndUpdatedIsWrittenByItsSave) {
  RoleParamsModel row(2, "gain");
  row.update(12);
  row.save();
  auto found = RoleParamsModel::find(2, "gain");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->value, "12");
  found->update("high");
  // A row that came from find is updated in place; the count below would be 2 if this save
  // inserted again.
  found->save();
  EXPECT_EQ(RoleParamsModel::find(2, "gain")->value, "high");
  EXPECT_EQ(db::Query("settings").filter_by("key", "gain").all().size(), 1u);
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM settings"), 0);  // the caller commits
}

TEST_F(SettingsRowsTest, NetworkWideSettingsAreFoundByKeyAloneOrWithTheSystemClassAndId) {
  EXPECT_FALSE(SettingsModel::find("run_mode"));
  SettingsModel row("run_mode");
  row.update("mt");
  row.save();
  db::commit();
  EXPECT_EQ(SettingsModel::find("run_mode")->value_text(), "mt");
  // The lookup by key alone must reach the same row as the one that spells out the system class
  // and id; another class with that id finds nothing.
  EXPECT_EQ(SettingsModel::find("run_mode", SYSTEM_CLASS, SYSTEM_ID)->id, SettingsModel::find("run_mode")->id);
  EXPECT_FALSE(SettingsModel::find("run_mode", "role", SYSTEM_ID));
  EXPECT_EQ(SettingsModel::find("run_mode")->json(), (Json{{"run_mode", "mt"}}));
}

TEST_F(SettingsRowsTest, ValuesAreStoredAsTextAndIdsReadBackAsIntegers) {
  struct Case {
    Json value;
    std::optional<std::string> stored;
  };
  // Values take Python's text forms: true becomes "True", and lists and maps use single quotes.
  // Null is the exception, stored as no value rather than as the text "None".
  const Case cases[] = {{4261412865LL, "4261412865"},
                        {"camr", "camr"},
                        {2.5, "2.5"},
                        {true, "True"},
                        {nullptr, std::nullopt},
                        {Json::array({1, "a"}), "[1, 'a']"},
                        {Json{{"k", "v"}}, "{'k': 'v'}"}};
  for (const Case& c : cases) {
    SettingsModel row("s");
    row.update(c.value);
    EXPECT_EQ(row.value, c.stored) << c.value.dump();
  }
  SettingsModel id("static_server_id");
  // 4261412865 is above 2147483647, the largest signed 32-bit integer, so the id survives only if
  // value_int reads 64 bits.
  id.update(4261412865LL);
  id.save();
  EXPECT_EQ(SettingsModel::find("static_server_id")->value_int(), 4261412865LL);
  // Only decimal text is read back as an id here; the hexadecimal form raises StorageError instead
  // of giving 254.
  SettingsModel bad("static_server_id", "0xFE");
  EXPECT_THROW(bad.value_int(), StorageError);
}

TEST_F(SettingsRowsTest, DeleteRemovesTheRowInTheUnitOfWork) {
  SettingsModel("static_server_id", "1").save();
  db::commit();
  // The removal is pending until the commit: the session no longer finds the row while the
  // committed count is still 1.
  SettingsModel::find("static_server_id")->remove();
  EXPECT_FALSE(SettingsModel::find("static_server_id"));
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM settings"), 1);
  db::commit();
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM settings"), 0);
}

TEST_F(SettingsRowsTest, PatchRequestsAreAllowedForRolesThatNoPortUses) {
  PortRoleModel role = *PortRoleModel::find(2);
  EXPECT_TRUE(RoleParamsModel::patch_request_allowed(role, "{'a': 1}", "net1"));
  // The second argument is the role id, so this port makes role 2 used and the same request as
  // above is now refused.
  InterfaceModel(1, 2, 0.0, 0.0, 0.0, 0).save();
  EXPECT_FALSE(RoleParamsModel::patch_request_allowed(role, "{'a': 1}", "net1"));
}

TEST_F(SettingsRowsTest, PortSettingEntryKeyNamesTheDeviceAndPort) {
  DeviceModel device("01:01:0101");
  device.save();
  InterfaceModel port(*device.id, std::nullopt, 1.0, 2.0, 3.0, 2);
  port.save();
  PortSettingsModel setting(*port.id, "gain", "3");
  // The key is built from the device's serial number and the port's identifier, the last
  // constructor argument (2), not from their row ids.
  EXPECT_EQ(setting.entry_key("net1"), "net1:devices:01:01:0101:interfaces:2:settings:gain");
  // Building the key needs the whole chain from setting to port to device. It is empty both when
  // port 99 does not exist and when a port exists but its device 42 does not.
  EXPECT_FALSE(PortSettingsModel(99, "gain").entry_key("net1"));
  InterfaceModel orphan(42, std::nullopt, 0.0, 0.0, 0.0, 1);
  orphan.save();
  EXPECT_FALSE(PortSettingsModel(*orphan.id, "gain").entry_key("net1"));
}

}  // namespace
}  // namespace trel::models
