// The network configuration registry, the supervisor program files and commands, create, copy,
// rename and delete, and the network description, on scratch folders with real SQLite files and
// stand-ins for the outside commands. Network names here begin with "u" so that no network process
// of another test binary running at the same time is taken for one of them.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "kept/folder_watch.h"
#include "models/network/network_fixtures.h"
#include "models/network/trel_network_description.h"
#include "models/network/trel_network_list.h"
#include "models/network/trel_networks.h"
#include "models/notifications.h"
#include "platform/configs.h"
#include "platform/db.h"
#include "support/eventually.h"
#include "support/network_db.h"
#include "support/scratch.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::ElementsAre;

using Call = std::vector<std::string>;

std::vector<std::string> names_of(const std::vector<std::shared_ptr<TrelNetworkModel>>& models) {
  std::vector<std::string> names;
  for (const auto& m : models) names.push_back(m->name);
  return names;
}

std::set<std::string> sorted_names(const std::vector<std::shared_ptr<TrelNetworkModel>>& models) {
  auto names = names_of(models);
  return {names.begin(), names.end()};
}

// The value of a network-wide settings row of a network file, or "<none>".
std::string setting_of(const std::string& file, const std::string& key) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  SQLite::Statement q(db, "SELECT value FROM settings WHERE key = ?");
  q.bind(1, key);
  return q.executeStep() ? q.getColumn(0).getString() : "<none>";
}

class RegistryTest : public ::testing::Test {
 protected:
  NetworkDirs dirs;
};

TEST_F(RegistryTest, ScanListsTheNetworkFilesAndNothingElse) {
  dirs.add_network("ua");
  dirs.add_network("ub");
  std::ofstream(dirs.network_dir() + "/notes.txt") << "x";
  std::ofstream(dirs.network_dir() + "/uc.TREL") << "x";
  // Stems that are no valid network name never become networks.
  dirs.add_network("u.b");
  std::ofstream(dirs.network_dir() + "/u x.trel") << "x";
  // The template under its own name, in the network folder too.
  fs::copy_file(dirs.template_path(), dirs.network_file(configs::BASE_NETWORK_FILE()));

  EXPECT_EQ(sorted_names(TrelNetworkRegistry::all()), (std::set<std::string>{"ua", "ub"}));
  EXPECT_EQ(TrelNetworkRegistry::find(configs::BASE_NETWORK_FILE()), nullptr);
  EXPECT_EQ(TrelNetworkRegistry::find("u.b"), nullptr);
  EXPECT_EQ(TrelNetworkRegistry::find("u x"), nullptr);
  ASSERT_NE(TrelNetworkRegistry::find("ua"), nullptr);
  EXPECT_EQ(TrelNetworkRegistry::find("ua")->name, "ua");
}

TEST_F(RegistryTest, LeftoverCopiesAreRemovedAndNothingElse) {
  dirs.add_network("ua");
  const std::vector<std::string> leftovers = {"ua.trel.tmp-a1B2c3", "ua.trel.tmp-a1B2c3-journal",
                                              "new_one.trel.tmp-Zz9yY8", "ub.trel.tmp-000000-wal"};
  const std::vector<std::string> kept = {
      "ua.trel",                  // a network
      "ua.trel-journal",          // a network's own journal
      "ua.trel.tmp-a1B2c",        // five characters, not six
      "ua.trel.tmp-a1B2c3x",      // seven
      "ua.trel.tmp-a1B2.3",       // not a letter or digit
      "ua.TREL.tmp-a1B2c3",       // another extension
      "u.b.trel.tmp-a1B2c3",      // no valid network name
      "notes.tmp-a1B2c3",         // beside no network file
      "ua.trel.tmp-a1B2c3-other"  // no journal
  };
  for (const auto& name : leftovers) std::ofstream(dirs.network_dir() + "/" + name) << "x";
  for (const auto& name : kept) {
    if (name != "ua.trel") std::ofstream(dirs.network_dir() + "/" + name) << "x";
  }
  EXPECT_EQ(TrelNetworkRegistry::remove_leftover_copies(), leftovers.size());
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dirs.network_dir())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>(kept.begin(), kept.end())));
  EXPECT_EQ(TrelNetworkRegistry::remove_leftover_copies(), 0u);
}

TEST_F(RegistryTest, AnUnchangedFolderKeepsItsModels) {
  dirs.add_network("ua");
  auto first = TrelNetworkRegistry::find("ua");
  auto second = TrelNetworkRegistry::find("ua");
  EXPECT_EQ(first, second);  // the same object: the second scan constructed nothing
}

TEST_F(RegistryTest, KeepsTheOrderOfRegistration) {
  for (const char* name : {"uc", "ua", "ub"}) {
    dirs.add_network(name);
    TrelNetworkRegistry::all();
  }
  EXPECT_THAT(names_of(TrelNetworkRegistry::all()), ElementsAre("uc", "ua", "ub"));
  // A name that leaves and comes back goes to the end.
  fs::remove(dirs.network_file("uc"));
  EXPECT_THAT(names_of(TrelNetworkRegistry::all()), ElementsAre("ua", "ub"));
  dirs.add_network("uc");
  EXPECT_THAT(names_of(TrelNetworkRegistry::all()), ElementsAre("ua", "ub", "uc"));
}

TEST_F(RegistryTest, ARemovedFileLeavesTheRegistry) {
  dirs.add_network("ua");
  ASSERT_NE(TrelNetworkRegistry::find("ua"), nullptr);
  fs::remove(dirs.network_file("ua"));
  EXPECT_EQ(TrelNetworkRegistry::find("ua"), nullptr);
  EXPECT_FALSE(TrelNetworkRegistry::networks().contains("ua"));
}

TEST_F(RegistryTest, AFolderThatCannotBeListedIsAnError) {
  ScopedEnv env("TREL_NETWORK_DIR", dirs.network_dir() + "/missing");
  EXPECT_THROW(TrelNetworkRegistry::all(), Error);
  EXPECT_THROW(TrelNetworkRegistry::find("ua"), Error);
}

TEST_F(RegistryTest, PathForJoinsFolderNameAndExtension) {
  ScopedEnv env;
  env.set("TREL_NETWORK_DIR", "/srv/nets");
  env.set("TREL_NETWORK_EXT", ".db");
  EXPECT_EQ(TrelNetworkRegistry::path_for("lab"), "/srv/nets/lab.db");
}

TEST(NetworkName, Validity) {
  struct Case {
    std::optional<std::string> name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {"a", true},
      {std::string(100, 'x'), true},
      {std::string(101, 'x'), false},
      {"Lab_2-east", true},
      {"lab net", false},
      {"lab/net", false},
      {"lab.net", false},
      {"lab\nnet", false},
      {"..", false},
      {"lab*", false},
      {"läb", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> arg;
    if (c.name) arg = *c.name;
    EXPECT_EQ(TrelNetworkModel::is_valid_name(arg), c.valid) << (c.name ? *c.name : "<null>");
  }
  EXPECT_EQ(TrelNetworkModel::allowed_name_characters.size(), 64u);
}

TEST(NetworkName, ModelsExistOnlyForValidNames) {
  EXPECT_THROW(TrelNetworkRegistry::make("a b"), BadRequest);
  EXPECT_THROW(TrelNetworkRegistry::make("../x"), BadRequest);
  EXPECT_THROW(TrelNetworkRegistry::make(""), BadRequest);
}

TEST(Replies, ConstantsHaveTheirFixedForms) {
  EXPECT_EQ(TrelNetworkModel::SUCCESS_MESSAGE.body.dump(), R"({"status":"success"})");
  EXPECT_EQ(TrelNetworkModel::SUCCESS_MESSAGE.status, 200);
  EXPECT_EQ(TrelNetworkModel::INVALID_NAME_ERROR.body.dump(),
            R"({"message":"The provided TRELNet name must be between 1 and 100 characters.","classification":1})");
  EXPECT_EQ(TrelNetworkModel::INVALID_NAME_ERROR.status, 409);
  EXPECT_EQ(models::running_trelnet_message("patch role"), "Can not execute patch role request on a running TRELNet.");
  std::vector<std::string_view> keys;
  for (const auto& c : TrelNetworkRuns::THREAD_CLASSES()) keys.push_back(c.key);
  EXPECT_THAT(keys, ElementsAre("device_connectivity_thread", "device_health_thread", "firmware_update_thread",
                                "firmware_version_thread", "instance_id_thread", "last_known_positions_thread",
                                "log_thread", "tx_tx_lock_thread", "calibration_status_thread",
                                "calibration_verification_status_thread", "persistent_properties_thread"));
}

// ---- Supervisor program files and commands ----

const char* const TEMPLATE =
    "[program:lumend-CONFIG_NAME]\n"
    "command=lumend -c /nets/CONFIG_NAME.trel --log CONFIG_NAME-CONFIG_NAME\n"
    "autostart=false\n"
    "stopwaitsecs=10\n"
    "startsecs=1\n"
    "; exitcodes=2 (an older value)\n"
    "exitcodes=0\n";

class ProgramFileTest : public ::testing::Test {
 protected:
  NetworkDirs dirs;
  ScratchDir conf;
  ProgramDirs program{conf.path(), TEMPLATE, "Linux version 6.1 (Ubuntu 22.04)"};
  FakeCommands fake{{"supervisorctl", "sudo", "truncate"}};
  ScopedEnv no_config{"SUPERVISORCTL_CONFIG", std::nullopt};

  std::shared_ptr<TrelNetworkModel> network(const std::string& name) {
    dirs.add_network(name);
    return TrelNetworkRegistry::find(name);
  }
  std::string conf_text(const std::string& name) { return read_file(program.conf_path(name)); }
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(conf.path())) {
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }
};

TEST_F(ProgramFileTest, IsMadeFromTheTemplateWithEveryMarkReplaced) {
  auto net = network("ulab");
  net->_ensure_valid_supervisor_conf();
  EXPECT_EQ(conf_text("ulab"),
            "[program:lumend-ulab]\n"
            "command=lumend -c /nets/ulab.trel --log ulab-ulab\n"
            "autostart=false\n"
            "stopwaitsecs=10\n"
            "startsecs=1\n"
            "; exitcodes=2 (an older value)\n"
            "exitcodes=0\n");
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"supervisorctl", "update", "lumend-ulab"}));
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ProgramFileTest, AnExistingFileIsLeftUntouched) {
  auto net = network("ulab");
  std::ofstream(program.conf_path("ulab")) << "whatever";
  net->_ensure_valid_supervisor_conf();
  EXPECT_EQ(conf_text("ulab"), "whatever");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(ProgramFileTest, AMissingTemplateLeavesNoProgramFile) {
  auto net = network("ulab");
  fs::remove(program.template_path());
  EXPECT_THROW(net->_ensure_valid_supervisor_conf(), Error);
  EXPECT_FALSE(fs::exists(program.conf_path("ulab")));
}

TEST_F(ProgramFileTest, MissingSettingsGetTheTemplatesLastLine) {
  struct Case {
    std::string file;
    std::string template_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // exitcodes missing: the last template line that holds it wins (not the comment above it).
      {"a\nstopwaitsecs=5\nstartsecs=2\n", TEMPLATE, "a\nstopwaitsecs=5\nstartsecs=2\nexitcodes=0\n"},
      // All three missing: in the order stopwaitsecs, startsecs, exitcodes.
      {"a\n", TEMPLATE, "a\nstopwaitsecs=10\nstartsecs=1\nexitcodes=0\n"},
      // A setting that no template line holds is not added.
      {"a\nstopwaitsecs=5\n", "startsecs=3\n", "a\nstopwaitsecs=5\nstartsecs=3\n"},
      // A name in a comment counts as present.
      {"a\n; stopwaitsecs startsecs exitcodes\n", TEMPLATE, "a\n; stopwaitsecs startsecs exitcodes\n"},
      // A file without a final line end: the appended line stays a line of its own.
      {"a\nstopwaitsecs=5\nstartsecs=2", TEMPLATE, "a\nstopwaitsecs=5\nstartsecs=2\nexitcodes=0\n"},
      // A template whose last line has no line end.
      {"a\n", "stopwaitsecs=1\nstartsecs=1\nexitcodes=0", "a\nstopwaitsecs=1\nstartsecs=1\nexitcodes=0\n"},
      // One template line may serve several settings.
      {"a\n", "stopwaitsecs=1 startsecs=1\n", "a\nstopwaitsecs=1 startsecs=1\nstopwaitsecs=1 startsecs=1\n"},
  };
  auto net = network("ulab");
  for (const auto& c : cases) {
    program.set_template(c.template_text);
    std::ofstream(program.conf_path("ulab"), std::ios::trunc) << c.file;
    net->_handle_new_supervisor_settings();
    EXPECT_EQ(conf_text("ulab"), c.expected) << c.file;
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ProgramFileTest, ReplacementRewritesTheFileAndUpdatesOnRequest) {
  auto net = network("ulab");
  std::ofstream(program.conf_path("ulab")) << "autostart=false\nx autostart=false\n";
  net->replace_in_conf_file("autostart=false", "autostart=true", true);
  EXPECT_EQ(conf_text("ulab"), "autostart=true\nx autostart=true\n");
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"supervisorctl", "update", "lumend-ulab"}));

  fake.clear();
  net->replace_in_conf_file("absent", "x", true);  // nothing to replace: still rewritten and updated
  EXPECT_EQ(conf_text("ulab"), "autostart=true\nx autostart=true\n");
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"supervisorctl", "update", "lumend-ulab"}));

  fake.clear();
  net->replace_in_conf_file("autostart=true", "autostart=false", false);
  EXPECT_EQ(conf_text("ulab"), "autostart=false\nx autostart=false\n");
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ProgramFileTest, AMissingProgramFileCannotBeEdited) {
  auto net = network("ulab");
  EXPECT_THROW(net->replace_in_conf_file("a", "b", true), Error);
  EXPECT_THROW(net->_handle_new_supervisor_settings(), Error);
  EXPECT_FALSE(fs::exists(program.conf_path("ulab")));
}

TEST_F(ProgramFileTest, TheKernelTextChoosesTheCommandForm) {
  ScopedEnv script("LUMEND_MANAGER_SCRIPT", "/opt/trel/lumend-manager");
  const Call supervisor_form{"supervisorctl", "stop", "lumend-ulab"};
  const Call manager_form{"sudo", "/opt/trel/lumend-manager", "stop", "ulab"};
  struct Case {
    std::optional<std::string> kernel;  // nullopt: no readable kernel text
    Call expected;
  };
  const std::vector<Case> cases = {
      {"Linux version 5.15.0-91-generic (buildd@lcy02) #101-Ubuntu SMP", supervisor_form},
      {"Linux version 6.1 xUbUnTuish", supervisor_form},
      {"Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org)", manager_form},
      {"", manager_form},
      {std::nullopt, manager_form},
  };
  auto net = network("ulab");
  for (const auto& c : cases) {
    ScopedEnv kernel;
    if (c.kernel) program.set_kernel(*c.kernel);
    else kernel.set("KERNEL_VERSION_PATH", conf.path() + "/no-such-file");
    EXPECT_EQ(net->_generate_command("stop"), c.expected) << c.kernel.value_or("<unreadable>");
  }
}

TEST_F(ProgramFileTest, TheHostsKernelTextIsUnamesVersionField) {
  ScopedEnv script("LUMEND_MANAGER_SCRIPT", "/opt/trel/lumend-manager");
  ScopedEnv kernel("KERNEL_VERSION_PATH", std::nullopt);
  struct utsname host {};
  ASSERT_EQ(::uname(&host), 0);
  std::string version = host.version;
  std::transform(version.begin(), version.end(), version.begin(), [](unsigned char c) { return std::toupper(c); });
  auto net = network("ulab");
  const Call expected = version.find("UBUNTU") != std::string::npos
                            ? Call{"supervisorctl", "stop", "lumend-ulab"}
                            : Call{"sudo", "/opt/trel/lumend-manager", "stop", "ulab"};
  EXPECT_EQ(net->_generate_command("stop"), expected) << host.version;
}

TEST_F(ProgramFileTest, SupervisorCommandsNameTheConfigurationWhenSet) {
  ScopedEnv config("SUPERVISORCTL_CONFIG", "/run/sv.conf");
  auto net = network("ulab");
  EXPECT_EQ(net->_generate_command("status"), (Call{"supervisorctl", "-c", "/run/sv.conf", "status", "lumend-ulab"}));
  TrelNetworkRunAccess::supervisor_update(*net);
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"supervisorctl", "-c", "/run/sv.conf", "update", "lumend-ulab"}));
}

TEST_F(ProgramFileTest, StatusQueryMakesAMissingFileFirstAndAnswersTheExitStatus) {
  ScopedEnv exit_code("FAKE_SUPERVISORCTL_EXIT", "3");
  auto net = network("ulab");
  EXPECT_EQ(net->get_status_code(), 3);
  EXPECT_TRUE(fs::exists(program.conf_path("ulab")));
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"supervisorctl", "update", "lumend-ulab"},
                                        Call{"supervisorctl", "status", "lumend-ulab"}));
}

TEST_F(ProgramFileTest, ManagerFormRunsThroughSudo) {
  program.set_kernel("Linux version 6.1.0-18-amd64");
  ScopedEnv script("LUMEND_MANAGER_SCRIPT", "/opt/trel/lumend-manager");
  auto net = network("ulab");
  std::ofstream(program.conf_path("ulab")) << TEMPLATE;
  EXPECT_EQ(net->get_status_code(), 0);
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"sudo", "/opt/trel/lumend-manager", "status", "ulab"}));
}

TEST_F(ProgramFileTest, TruncatingTheLog) {
  auto net = network("ulab");
  EXPECT_EQ(net->truncate_log(), message("Could not truncate the log for this TRELNet.", 409));
  EXPECT_TRUE(fake.calls().empty());  // no log: no command

  std::ofstream(program.log_path("ulab")) << "old lines\n";
  EXPECT_EQ(net->truncate_log(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"truncate", "-s", "0", program.log_path("ulab")}));

  ScopedEnv exit_code("FAKE_TRUNCATE_EXIT", "1");
  EXPECT_EQ(net->truncate_log(), message("Could not truncate the log for this TRELNet.", 409));
}

TEST_F(ProgramFileTest, TruncationReallyEmptiesTheLog) {
  ScopedEnv path("PATH", "/usr/bin:/bin");  // the host's truncate
  auto net = network("ulab");
  std::ofstream(program.log_path("ulab")) << "old lines\n";
  EXPECT_EQ(net->truncate_log(), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_EQ(fs::file_size(program.log_path("ulab")), 0u);
}

// ---- Create, copy, rename, delete and the description ----

class NetworkFilesTest : public ProgramFileTest {};

TEST_F(NetworkFilesTest, CreateCopiesTheTemplateWithRunModeAndInstance) {
  EXPECT_TRUE(TrelNetworkModel::create("ua", std::nullopt, "4261412870"));
  EXPECT_TRUE(TrelNetworkModel::create("ub", "", "1"));
  EXPECT_TRUE(TrelNetworkModel::create("uc", "st", "2"));
  db::close();
  EXPECT_EQ(setting_of(dirs.network_file("ua"), "run_mode"), "mt");
  EXPECT_EQ(setting_of(dirs.network_file("ub"), "run_mode"), "mt");
  EXPECT_EQ(setting_of(dirs.network_file("uc"), "run_mode"), "st");
  EXPECT_EQ(setting_of(dirs.network_file("ua"), "static_server_id"), "4261412870");
  // The template's own tables came along.
  SQLite::Database db(dirs.network_file("uc"), SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT count(*) FROM roles").getInt(), 3);
  // No program file yet; the network is registered at the next scan.
  EXPECT_FALSE(fs::exists(program.conf_path("ua")));
  EXPECT_EQ(sorted_names(TrelNetworkRegistry::all()), (std::set<std::string>{"ua", "ub", "uc"}));
}

TEST_F(NetworkFilesTest, CreateRefusesTheTemplatesNameAndNeverReplacesAFile) {
  EXPECT_FALSE(TrelNetworkModel::create(configs::BASE_NETWORK_FILE(), "mt", "1"));
  EXPECT_FALSE(fs::exists(dirs.network_file(configs::BASE_NETWORK_FILE())));
  std::ofstream(dirs.network_file("ua")) << "not a database";
  EXPECT_THROW(TrelNetworkModel::create("ua", "mt", "1"), Conflict);
  EXPECT_EQ(read_file(dirs.network_file("ua")), "not a database");
  EXPECT_THROW(TrelNetworkModel::create("u/a", "mt", "1"), BadRequest);
  EXPECT_THROW(TrelNetworkModel::create("../ua", "mt", "1"), BadRequest);
}

TEST_F(NetworkFilesTest, CreateWithoutTemplateIsAnError) {
  fs::remove(dirs.template_path());
  EXPECT_ANY_THROW(TrelNetworkModel::create("ua", "mt", "1"));
  EXPECT_FALSE(fs::exists(dirs.network_file("ua")));
}

TEST_F(NetworkFilesTest, CopyRefusals) {
  ASSERT_TRUE(TrelNetworkModel::create("ua", "mt", "1"));
  ASSERT_TRUE(TrelNetworkModel::create("ub", "mt", "2"));
  db::close();
  auto source = TrelNetworkRegistry::find("ua");
  EXPECT_EQ(source->copy("ub"), message("The destination TRELNet already exists.", 409));
  EXPECT_EQ(source->copy("ua"), message("The destination TRELNet already exists.", 409));
  EXPECT_EQ(source->copy(configs::BASE_NETWORK_FILE()),
            message("Requested name for the destination TRELNet is reserved.", 409));
  EXPECT_EQ(source->copy("u c"), TrelNetworkModel::INVALID_NAME_ERROR);
  EXPECT_EQ(source->copy(""), TrelNetworkModel::INVALID_NAME_ERROR);
  EXPECT_EQ(setting_of(dirs.network_file("ub"), "static_server_id"), "2");
}

TEST_F(NetworkFilesTest, CopyDuplicatesAndRegisters) {
  ASSERT_TRUE(TrelNetworkModel::create("ua", "st", "7"));
  db::close();
  auto source = TrelNetworkRegistry::find("ua");
  EXPECT_EQ(source->copy("ub"), TrelNetworkModel::SUCCESS_MESSAGE);
  EXPECT_TRUE(TrelNetworkRegistry::networks().contains("ub"));
  EXPECT_EQ(setting_of(dirs.network_file("ub"), "run_mode"), "st");
  EXPECT_EQ(setting_of(dirs.network_file("ub"), "static_server_id"), "7");
  EXPECT_FALSE(fs::exists(program.conf_path("ub")));
}

TEST_F(NetworkFilesTest, CopyTakesAConsistentSnapshotOfASourceBeingWritten) {
  ASSERT_TRUE(TrelNetworkModel::create("ua", "mt", "7"));
  db::close();
  // Another connection is in the middle of a write transaction on the source.
  SQLite::Database writer(dirs.network_file("ua"), SQLite::OPEN_READWRITE);
  writer.exec("BEGIN IMMEDIATE");
  writer.exec("INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'half', 'x')");
  writer.exec("UPDATE roles SET name = 'HALF'");
  EXPECT_EQ(TrelNetworkRegistry::find("ua")->copy("ub"), TrelNetworkModel::SUCCESS_MESSAGE);
  writer.exec("COMMIT");
  SQLite::Database copy(dirs.network_file("ub"), SQLite::OPEN_READONLY);
  EXPECT_EQ(copy.execAndGet("PRAGMA integrity_check").getString(), "ok");
  EXPECT_EQ(setting_of(dirs.network_file("ub"), "half"), "<none>");
  EXPECT_EQ(copy.execAndGet("SELECT count(*) FROM roles WHERE name = 'HALF'").getInt(), 0);
  for (auto& e : fs::directory_iterator(dirs.network_dir())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(NetworkFilesTest, RenameMovesTheNetwork) {
  ASSERT_TRUE(TrelNetworkModel::create("ua", "mt", "7"));
  db::close();
  std::ofstream(program.conf_path("ua")) << TEMPLATE;
  auto renamed = TrelNetworkModel::rename("ua", "ub");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->name, "ub");
  EXPECT_EQ(TrelNetworkRegistry::find("ub"), renamed);
  EXPECT_EQ(TrelNetworkRegistry::find("ua"), nullptr);
  EXPECT_EQ(setting_of(dirs.network_file("ub"), "static_server_id"), "7");
  EXPECT_FALSE(fs::exists(dirs.network_file("ua")));
  EXPECT_FALSE(fs::exists(program.conf_path("ua")));
  EXPECT_FALSE(fs::exists(program.conf_path("ub")));
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"supervisorctl", "update", "lumend-ua"}));
}

// A network that leaves its name, deleted or renamed away, leaves no notification history under
// it: a network stored under the name again begins at identifier 0, and under churn of names the
// histories do not grow. The history of a network that stays is kept.
TEST_F(NetworkFilesTest, ANetworkThatLeavesItsNameLeavesNoNotificationHistory) {
  struct Case {
    const char* what;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"delete", [] { EXPECT_TRUE(TrelNetworkModel::delete_network("ua")); }},
      {"rename", [] { EXPECT_NE(TrelNetworkModel::rename("ua", "ub"), nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(TrelNetworkModel::create("ua", "mt", "7"));
    ASSERT_TRUE(TrelNetworkModel::create("uc", "mt", "8"));
    db::close();
    const auto before = TrelNetworkRegistry::table_sizes();
    models::NotificationsModel::append_notification("ua", models::NotificationClassification::ERROR, "one");
    models::NotificationsModel::append_notification("uc", models::NotificationClassification::ERROR, "kept");
    EXPECT_EQ(TrelNetworkRegistry::table_sizes().notification_histories, before.notification_histories + 2);
    c.leave();
    EXPECT_EQ(models::NotificationsModel::get_notifications("ua"), nlohmann::ordered_json::array());
    EXPECT_EQ(models::NotificationsModel::get_number_unread_notifications("ua"), 0);
    EXPECT_EQ(models::NotificationsModel::get_notifications("ub"), nlohmann::ordered_json::array());
    EXPECT_EQ(models::NotificationsModel::get_notifications("uc").size(), 1u);
    EXPECT_EQ(TrelNetworkRegistry::table_sizes().notification_histories, before.notification_histories + 1);
    for (const char* name : {"ub", "uc"}) EXPECT_TRUE(TrelNetworkModel::delete_network(name));
    EXPECT_EQ(TrelNetworkRegistry::table_sizes().notification_histories, before.notification_histories);
  }
}

TEST_F(NetworkFilesTest, RenameRefusals) {
  EXPECT_EQ(TrelNetworkModel::rename("unone", "ub"), nullptr);
  ASSERT_TRUE(TrelNetworkModel::create("ua", "mt", "7"));
  ASSERT_TRUE(TrelNetworkModel::create("ub", "mt", "8"));
  db::close();
  EXPECT_THROW(TrelNetworkModel::rename("ua", "ub"), Conflict);  // never replaces a database
  EXPECT_THROW(TrelNetworkModel::rename("ua", configs::BASE_NETWORK_FILE()), Conflict);
  EXPECT_THROW(TrelNetworkModel::rename("ua", "u/x"), BadRequest);
  EXPECT_EQ(setting_of(dirs.network_file("ua"), "static_server_id"), "7");
  EXPECT_EQ(setting_of(dirs.network_file("ub"), "static_server_id"), "8");
  EXPECT_TRUE(fake.calls().empty());
}

TEST_F(NetworkFilesTest, Delete) {
  EXPECT_TRUE(TrelNetworkModel::delete_network("unone"));
  ASSERT_TRUE(TrelNetworkModel::create("ua", "mt", "7"));
  ASSERT_TRUE(TrelNetworkModel::create("ub", "mt", "8"));
  db::close();
  EXPECT_TRUE(TrelNetworkModel::delete_network("ua"));  // no program file: no supervisor command
  EXPECT_FALSE(fs::exists(dirs.network_file("ua")));
  EXPECT_TRUE(fake.calls().empty());
  std::ofstream(program.conf_path("ub")) << TEMPLATE;
  EXPECT_TRUE(TrelNetworkModel::delete_network("ub"));
  EXPECT_FALSE(fs::exists(program.conf_path("ub")));
  EXPECT_THAT(fake.calls(), ElementsAre(Call{"supervisorctl", "update", "lumend-ub"}));
  EXPECT_TRUE(TrelNetworkRegistry::all().empty());
}

// Names used once keep nothing: after many networks were made, described, renamed and deleted,
// the model's per-name tables hold only the networks that are stored.
TEST_F(NetworkFilesTest, DeletedAndRenamedNetworksLeaveNothingInThePerNameTables) {
  // On a tmpfs of this test's own mount namespace where it may mount one (no disk syncs: the
  // cycles are quick); else on the scratch folder as it is.
  bool mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount("tmpfs", dirs.network_dir().c_str(), "tmpfs", 0, "size=64m") == 0;
  const auto before = TrelNetworkRegistry::table_sizes();
  constexpr int CYCLES = 2000;
  for (int i = 0; i < CYCLES; ++i) {
    const std::string name = "ucycle" + std::to_string(i);
    ASSERT_TRUE(TrelNetworkModel::create(name, std::nullopt, std::to_string(i)));
    db::close();
    auto model = TrelNetworkRegistry::find(name);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(network_description::json(*model)["name"], name);
    if (i % 2 == 1) {
      ASSERT_NE(TrelNetworkModel::rename(name, name + "r"), nullptr);
      ASSERT_TRUE(TrelNetworkModel::delete_network(name + "r"));
    } else {
      ASSERT_TRUE(TrelNetworkModel::delete_network(name));
    }
  }
  const auto after = TrelNetworkRegistry::table_sizes();
  EXPECT_EQ(after.networks, before.networks);
  EXPECT_EQ(after.life_cycle_locks, 0u);
  EXPECT_EQ(after.runs, before.runs);
  EXPECT_EQ(after.pending_stops, before.pending_stops);
  EXPECT_LE(after.settings_cache, before.settings_cache);
  EXPECT_TRUE(TrelNetworkRegistry::all().empty());
  if (mounted) ::umount2(dirs.network_dir().c_str(), MNT_DETACH);
}

TEST_F(NetworkFilesTest, DescriptionKeys) {
  dirs.add_network("ua");  // the template: no settings rows
  auto bare = TrelNetworkRegistry::find("ua");
  EXPECT_EQ(network_description::json(*bare).dump(), R"({"name":"ua","running":false,"shutting_down":false})");
  EXPECT_EQ(bare->get_instance(), "");
  EXPECT_FALSE(db::has_session());  // nothing is left bound

  ASSERT_TRUE(TrelNetworkModel::create("ub", "st", "4261412865"));
  db::close();
  auto full = TrelNetworkRegistry::find("ub");
  // Describing a network leaves the caller's binding and its uncommitted work as they were.
  db::create_session("ua");
  db::session().insert("settings", {{"key", "pending"}, {"value", "1"}});
  auto description = network_description::json(*full);
  EXPECT_EQ(full->get_instance(), "FE:00:00:01");
  ASSERT_TRUE(db::has_session());
  EXPECT_EQ(db::session().path(), db::network_path("ua"));
  EXPECT_TRUE(db::session().exists("settings", {{"key", "pending"}}));
  db::close();
  std::vector<std::string> keys;
  for (auto& [key, value] : description.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("name", "running", "shutting_down", "instance", "run_mode"));
  EXPECT_EQ(description["run_mode"], "st");
  EXPECT_EQ(description["instance"], "FE:00:00:01");  // the serial-number text of 0xFE000001
  EXPECT_EQ(full->get_instance(), "FE:00:00:01");
  db::close();
}

// The run mode of `name` in the network list ("<none>" without one, "<absent>" when not listed).
std::string listed_run_mode(const std::string& name) {
  auto table = TrelNetworkRunAccess::running_processes();
  for (const auto& entry : nlohmann::json::parse(models::network_list_text(table))) {
    if (entry["name"] == name) return entry.value("run_mode", std::string("<none>"));
  }
  return "<absent>";
}

// The same from the list that a caller which must not block gets ("<declined>" when it gets none),
// asked once the process table holds a reading that such a caller may take. That reading comes from
// the table's background reader, which a busy machine may not have let run since the last one fell
// out of the window: the list is asked in the state in which it must answer, and then only once.
std::string ready_run_mode(const std::string& name) {
  auto table = TrelNetworkRunAccess::running_processes();
  EXPECT_TRUE(eventually([&] { return table.ready(); }));
  const auto text = models::ready_network_list_text(table);
  if (!text) return "<declined>";
  for (const auto& entry : nlohmann::json::parse(*text)) {
    if (entry["name"] == name) return entry.value("run_mode", std::string("<none>"));
  }
  return "<absent>";
}

void write_run_mode(const std::string& file, const std::string& value) {
  SQLite::Database db(file, SQLite::OPEN_READWRITE, 10000);
  SQLite::Statement st(db, "UPDATE settings SET value = ? WHERE key = 'run_mode'");
  st.bind(1, value);
  st.exec();
}

// The two paths of the kept list: the folder watch vouching, or unable to (switched off, or its
// queue overflowed after each list).
struct ListPath {
  const char* name;
  const char* folder_watch;  // FOLDER_WATCH
  bool overflow;
};

class KeptListTest : public NetworkFilesTest, public ::testing::WithParamInterface<ListPath> {
 protected:
  ~KeptListTest() override { models::folder_watch::forget_all(); }
  // After a list was made: where the path says so, the watch loses its events.
  void lose() const {
    if (GetParam().overflow) models::folder_watch::overflow_for_tests();
  }
  // What the list for callers that must not block answers right after a list on a worker: declined
  // where no watch runs (nothing is kept); after an overflow the worker's list is kept anew.
  std::string ready_or_declined(const std::string& value) const {
    return std::string(GetParam().folder_watch) == "1" ? value : "<declined>";
  }
  ScopedEnv watch{"FOLDER_WATCH", GetParam().folder_watch};
};

INSTANTIATE_TEST_SUITE_P(BothPaths, KeptListTest,
                         ::testing::Values(ListPath{"watch", "1", false}, ListPath{"no_watch", "0", false},
                                           ListPath{"overflow", "1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every way a kept entry could go stale is seen by the very next list, the same-size write with
// the file's times put back and a second write within the tick of the first included, whether the
// watch vouches for the files or cannot. The list for callers that must not block answers from
// the kept list while the watch vouches, and after a change declines or is as fresh.
TEST_P(KeptListTest, TheKeptListSeesEveryChangeOfItsFilesAtOnce) {
  struct Case {
    std::string label;
    void (*change)(const NetworkDirs& dirs, const std::string& file);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"written with its times put back",
       [](const NetworkDirs&, const std::string& file) {
         keeping_file_times(file, [&] { write_run_mode(file, "v2"); });
       },
       "v2"},
      {"written twice within one tick, the second with the times of the first",
       [](const NetworkDirs&, const std::string& file) {
         write_run_mode(file, "v2");
         EXPECT_EQ(listed_run_mode(fs::path(file).stem().string()), "v2");
         EXPECT_EQ(listed_run_mode(fs::path(file).stem().string()), "v2");
         keeping_file_times(file, [&] { write_run_mode(file, "v3"); });
       },
       "v3"},
      {"replaced by another file with the same times",
       [](const NetworkDirs& dirs, const std::string& file) {
         const std::string other = dirs.add_network("uother");  // the template: no settings rows
         SQLite::Database(other, SQLite::OPEN_READWRITE)
             .exec(
                 "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', 'v2')");
         write_run_mode(other, "v2");
         replace_keeping_file_times(other, file);
       },
       "v2"},
  };
  std::vector<std::string> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(TrelNetworkModel::create("ukept" + std::to_string(i), "v1", "4261412865"));
    db::close();
    files.push_back(db::network_path("ukept" + std::to_string(i)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "ukept" + std::to_string(i);
    EXPECT_EQ(listed_run_mode(name), "v1") << cases[i].label;
    EXPECT_EQ(listed_run_mode(name), "v1") << cases[i].label;  // from the kept list
    if (i == 0) {
      EXPECT_EQ(ready_run_mode(name), ready_or_declined("v1")) << cases[i].label;
    }
    lose();
    cases[i].change(dirs, files[i]);
    EXPECT_THAT(ready_run_mode(name), AnyOf(cases[i].expected, "<declined>")) << cases[i].label;
    EXPECT_EQ(listed_run_mode(name), cases[i].expected) << cases[i].label;
    EXPECT_EQ(listed_run_mode(name), cases[i].expected) << cases[i].label;
  }
  models::forget_network_list();
}

// After a change of one watched file the kept list makes that entry alone again and stays in place:
// the list for callers that must not block answers right after, with no wait for the file to
// settle and no list made afresh. Every change shows in the very next list whichever way it came:
// by another process, with the file's times put back, twice within one tick, and a file replaced
// under its name (a new name event: the folder is scanned again). The other entries stay as they were.
TEST_P(KeptListTest, AChangeOfOneFileRemakesOnlyItsEntryOfTheKeptList) {
  struct Case {
    std::string label;
    std::function<void(const std::string& file)> change;
    std::string expected;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"by another process",
       [](const std::string& file) {
         const pid_t child = ::fork();
         if (child == 0) {
           try {
             write_run_mode(file, "v2");
           } catch (...) {
             ::_exit(1);
           }
           ::_exit(0);
         }
         int status = 0;
         ::waitpid(child, &status, 0);
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
       },
       "v2", true},
      {"with its times put back",
       [](const std::string& file) { keeping_file_times(file, [&] { write_run_mode(file, "v3"); }); }, "v3", true},
      {"twice within one tick",
       [this](const std::string& file) {
         write_run_mode(file, "v4");
         EXPECT_EQ(listed_run_mode("uw1"), "v4");
         EXPECT_EQ(ready_run_mode("uw1"), ready_or_declined("v4"));
         lose();
         keeping_file_times(file, [&] { write_run_mode(file, "v5"); });
       },
       "v5", true},
      {"replaced under its name",
       [&](const std::string& file) {
         const std::string other = dirs.add_network("uother");
         SQLite::Database(other, SQLite::OPEN_READWRITE)
             .exec(
                 "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', 'v6')");
         replace_keeping_file_times(other, file);
       },
       "v6", false},
  };
  for (const char* name : {"uw0", "uw1", "uw2"}) {
    ASSERT_TRUE(TrelNetworkModel::create(name, "v1", "4261412865"));
    db::close();
  }
  const std::string file = db::network_path("uw1");
  EXPECT_EQ(listed_run_mode("uw1"), "v1");
  EXPECT_EQ(ready_run_mode("uw1"), ready_or_declined("v1"));
  for (const Case& c : cases) {
    lose();
    c.change(file);
    EXPECT_EQ(listed_run_mode("uw1"), c.expected) << c.label;
    if (c.in_place) {
      EXPECT_EQ(ready_run_mode("uw1"), ready_or_declined(c.expected)) << c.label;
    } else {
      EXPECT_THAT(ready_run_mode("uw1"), AnyOf(c.expected, "<declined>")) << c.label;
    }
    EXPECT_EQ(listed_run_mode("uw1"), c.expected) << c.label;
    EXPECT_EQ(listed_run_mode("uw0"), "v1") << c.label;
    EXPECT_EQ(listed_run_mode("uw2"), "v1") << c.label;
  }
  models::forget_network_list();
}

TEST_F(NetworkFilesTest, AStoredIdThatIsNoIntegerIsAnError) {
  ASSERT_TRUE(TrelNetworkModel::create("ua", "mt", "twelve"));
  db::close();
  auto net = TrelNetworkRegistry::find("ua");
  EXPECT_THROW(network_description::json(*net), StorageError);
  db::close();
  EXPECT_THROW(net->get_instance(), StorageError);
  db::close();
}

}  // namespace
}  // namespace trel::test
