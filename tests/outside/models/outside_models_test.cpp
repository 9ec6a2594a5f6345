// The outside models that the resources use, on a real network database: devices and ports,
// streams, zone bounds, the fleet image and the baseline settings of the template.
#include "models/model_fixture.h"
#include "outside/models/baseline_setting.h"
#include "outside/models/bxp_stream.h"
#include "outside/models/device.h"
#include "outside/models/fleet_image.h"
#include "outside/models/interface.h"
#include "outside/models/zone_bounds.h"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

// Runs the device, port, stream, zone bounds, fleet image and baseline setting models against the
// network database. Cases usually build or find a row, change it in memory, save it and read it
// back, either through the model or through committed_int, which sees committed data only. Stream
// and zone bounds rows are visible there straight after save or remove, with no db::commit in
// between. Baseline settings differ in that they are read from the template, not from the network
// under test, so the last cases also check which database session is left bound.
class OutsideModelsTest : public test::ModelTest {};

TEST_F(OutsideModelsTest, DevicesAreFoundByIdOrSerialNumber) {
  DeviceModel device("01:01:0001");
  // Zero is a real id, set before the save so that the row is stored under it. Code that took 0
  // for "no id" would fail the find(0) calls below.
  device.id = 0;  // the scratch network numbers devices from 0
  device.save();
  DeviceModel disabled("01:01:0002", false);
  disabled.save();
  EXPECT_EQ(DeviceModel::find(0)->serial_number, "01:01:0001");
  // find takes either a number, matched against the id, or a text, matched against the serial
  // number.
  EXPECT_EQ(DeviceModel::find("01:01:0002")->id, disabled.id);
  EXPECT_FALSE(DeviceModel::find("01:01:0003"));
  EXPECT_FALSE(DeviceModel::find(7));
  EXPECT_TRUE(DeviceModel::find(0)->is_enabled);
  Json all = DeviceModel::fetch_all();
  ASSERT_EQ(all.size(), 2u);
  // The JSON form carries the enabled state twice, "disabled" being the opposite of "is_enabled".
  EXPECT_EQ(all[0], (Json{{"id", 0}, {"serial_number", "01:01:0001"}, {"is_enabled", true}, {"disabled", false}}));
  EXPECT_EQ(all[1]["disabled"], true);
  EXPECT_EQ(DeviceModel::format_serial_number_helper("01:01:0001"), "01:01:0001");
}

TEST_F(OutsideModelsTest, PortsAndTheRolesTheyUse) {
  EXPECT_FALSE(InterfaceModel::interface_with_role_id_exists(2));
  // The arguments are device id, role id, x, y, z and identifier, as the JSON check further down
  // shows.
  InterfaceModel port(0, 2, 1, 2, 3, 0);
  port.id = 0;
  port.save();
  // A port may lack a role and a position. It still counts in all() and for_device(0), but makes
  // no role used.
  InterfaceModel other(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1);
  other.save();
  EXPECT_TRUE(InterfaceModel::interface_with_role_id_exists(2));
  EXPECT_FALSE(InterfaceModel::interface_with_role_id_exists(3));
  EXPECT_EQ(InterfaceModel::all().size(), 2u);
  EXPECT_EQ(InterfaceModel::for_device(0).size(), 2u);
  auto found = InterfaceModel::find(0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->json(),
            (Json{{"id", 0}, {"device_id", 0}, {"role_id", 2}, {"x", 1.0}, {"y", 2.0}, {"z", 3.0}, {"identifier", 0}}));
  EXPECT_FALSE(InterfaceModel::find(5));
}

TEST_F(OutsideModelsTest, TheTemplateHoldsTheDefaultStreams) {
  const Json& defaults = BXPStreamModel::DEFAULT_STREAM_SETTINGS();
  Json streams = BXPStreamModel::fetch_all();
  ASSERT_EQ(streams.size(), defaults.size());
  std::size_t i = 0;
  for (const auto& [name, entry] : defaults.items()) {
    // Streams are matched to the defaults by position, so fetch_all must return them in the order
    // of the default map. The two sides name their members differently: "ip" against
    // "destination_ip", "ifc" against "interface".
    const Json& stream = streams[i++];
    EXPECT_EQ(stream["name"], name);
    EXPECT_EQ(stream["id"], entry["id"]);
    EXPECT_EQ(stream["destination_ip"], entry["ip"]);
    EXPECT_EQ(stream["destination_port"], entry["port"]);
    EXPECT_EQ(stream["interface"], entry["ifc"]);
    EXPECT_TRUE(stream["interface_port"].is_null());
    EXPECT_EQ(stream["time_to_live"], 0);
    EXPECT_TRUE(BXPStreamModel::find(name)->is_default());
  }
  EXPECT_EQ(BXPStreamModel::find(2)->name, "data");  // the data stream
  EXPECT_EQ(BXPStreamModel::get_command_port(), defaults["command"]["port"].get<std::int64_t>());
}

TEST_F(OutsideModelsTest, AStreamIsCreatedSavedAndDeletedForLaterReaders) {
  Json args = {{"destination_ip", "127.0.0.1"}, {"destination_port", 7680}, {"interface_port", nullptr},
               {"interface", "0.0.0.0./0"},     {"time_to_live", 0},        {"name", "new_bxp_stream"}};
  // The new stream exists only in memory until its save.
  BXPStreamModel stream = BXPStreamModel::create_new_bxp_stream(args);
  EXPECT_FALSE(stream.is_default());
  EXPECT_EQ(stream.alias(), "new_bxp_stream");
  stream.save();
  EXPECT_EQ(committed_int("SELECT port FROM bxp_streams WHERE name = 'new_bxp_stream'"), 7680);
  Json json = stream.json();
  EXPECT_EQ(json["destination_ip"], "127.0.0.1");
  json["id"] = 99;  // the JSON form takes a replaced id
  EXPECT_EQ(json["id"], 99);
  // 7673 belongs to the default data stream and 7680 to the new one; the command stream's port is
  // left out.
  EXPECT_EQ(BXPStreamModel::get_all_non_command_ports(), (std::vector<std::int64_t>{7673, 7680}));

  stream.remove();
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM bxp_streams WHERE name = 'new_bxp_stream'"), 0);
  EXPECT_FALSE(BXPStreamModel::find("new_bxp_stream"));
  // Ports are 16-bit numbers, so 70000 is over the limit of 65535 and creation throws before there
  // is anything to save.
  args["destination_port"] = 70000;
  EXPECT_THROW(BXPStreamModel::create_new_bxp_stream(args), BadRequest);
}

TEST_F(OutsideModelsTest, StreamUpdateKeepsNullMembersAndRefusesValuesThatDoNotFit) {
  BXPStreamModel data = *BXPStreamModel::find(2);
  // A null member means "leave as is": the address and time to live keep their values, only the
  // port changes, and the call still reports success.
  EXPECT_TRUE(data.update(Json{{"destination_ip", nullptr}, {"destination_port", 7700}, {"time_to_live", nullptr}}));
  EXPECT_EQ(data.ip_address, "239.255.76.67");
  EXPECT_EQ(data.port, 7700);
  EXPECT_TRUE(data.update(Json{{"interface_port", 9000}}));
  EXPECT_EQ(data.interface_port, 9000);
  // The update is all or nothing. Port 1 would fit, but a time to live of 300 does not, so the
  // port stays 7700 and the result is false rather than an exception.
  EXPECT_FALSE(data.update(Json{{"destination_port", 1}, {"time_to_live", 300}}));
  EXPECT_EQ(data.port, 7700);  // nothing changed
  EXPECT_FALSE(data.update(Json{{"destination_port", "many"}}));

  // Reset puts back the default port and clears the interface port of 9000, in memory only; the
  // save below is what stores it.
  data.reset();
  EXPECT_EQ(data.port, 7673);
  EXPECT_FALSE(data.interface_port);
  EXPECT_EQ(data.ttl, 0);
  data.save();
  EXPECT_EQ(committed_int("SELECT port FROM bxp_streams WHERE id = 2"), 7673);
}

TEST_F(OutsideModelsTest, WithoutACommandStreamNoPortIsTheCommandPort) {
  // Even a default stream can be removed. Afterwards the command port is empty rather than 0, and
  // the list of other ports still holds just the data stream's 7673.
  BXPStreamModel::find("command")->remove();
  EXPECT_FALSE(BXPStreamModel::get_command_port());
  EXPECT_EQ(BXPStreamModel::get_all_non_command_ports(), (std::vector<std::int64_t>{7673}));
}

TEST_F(OutsideModelsTest, ZoneBoundsCreateUpdateResetAndDelete) {
  auto box1 = ZoneBoundsModel::find(1);
  ASSERT_TRUE(box1);
  EXPECT_EQ(box1->json(), (Json{{"id", 1},
                                {"min_x", -1000000},
                                {"max_x", 1000000},
                                {"min_y", -1000000},
                                {"max_y", 1000000},
                                {"min_z", -1000000},
                                {"max_z", 1000000}}));
  // The bounds follow the id as min and max pairs for x, y and z, and any of them may be absent.
  ZoneBoundsModel box(5, 1, 2, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  box.save();
  EXPECT_EQ(committed_int("SELECT max_x FROM zone_bounds WHERE id = 5"), 2);
  EXPECT_EQ(ZoneBoundsModel::fetch_all().size(), 2u);

  // The id in the map is ignored. Each bound is taken by itself, so a min_x of 5 is accepted and
  // saved beside a max_x of 2.
  box.update(Json{{"min_x", 5}, {"max_z", nullptr}, {"min_y", -3}, {"id", 9}});
  EXPECT_EQ(box.id, 5);
  EXPECT_EQ(box.min_x, 5);
  EXPECT_EQ(box.min_y, -3);
  // All values are checked before one is assigned: max_x comes first and is valid, yet it stays 2
  // because "wide" is refused. Unlike a stream update, the refusal is an exception.
  EXPECT_THROW(box.update(Json{{"max_x", 3}, {"min_x", "wide"}}), BadRequest);
  EXPECT_EQ(box.max_x, 2);  // nothing changed by the refused map
  box.save();
  EXPECT_EQ(committed_int("SELECT min_x FROM zone_bounds WHERE id = 5"), 5);

  box.remove();
  // The one row left is the template's box 1.
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM zone_bounds"), 1);
  EXPECT_FALSE(ZoneBoundsModel::find(5));
}

TEST_F(OutsideModelsTest, TheFleetImagePathIsReadAndChanged) {
  auto image = FleetImageModel::find();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->json(), (Json{{"id", 1}, {"path", "/usr/lib/device-images/"}}));
  image->update("/srv/images/");
  image->save();
  EXPECT_EQ(FleetImageModel::find()->path, "/srv/images/");
  // With the table emptied, find answers with no value instead of a default path.
  clear("fleet_images");
  EXPECT_FALSE(FleetImageModel::find());
}

TEST_F(OutsideModelsTest, BaselineSettingsComeFromTheTemplate) {
  EXPECT_EQ(BaselineSettingModel::find("run_mode"), (Json{{"key", "run_mode"}, {"value", "mt"}}));
  // Keys are matched with their case, and a missing one gives a JSON null rather than an empty
  // optional.
  EXPECT_TRUE(BaselineSettingModel::find("RUN_MODE").is_null());
  Json all = BaselineSettingModel::fetch_all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["key"], "run_mode");
  // The thread's own binding is given back.
  EXPECT_EQ(db::session().path(), file_);
}

// A plain TEST without the model fixture, so no network is bound. The base directory is an empty
// scratch directory, which leaves no template to open.
TEST(BaselineSettingsWithoutTemplate, IsAStorageError) {
  test::ScratchDir dir;
  test::ScopedEnv env("BASE_NETWORK_DIR", dir.path());
  EXPECT_THROW(BaselineSettingModel::fetch_all(), StorageError);
  // The failed read must not leave a session bound to this thread.
  EXPECT_FALSE(db::has_session());
}

}  // namespace
}  // namespace trel::models
