// The tag-capacity resources over HTTP, served by the application inside this test binary, with
// the lumend stand-in as the network program: the argument list it receives, the answer taken
// from its output in each of its output forms, the refusals in order with their notifications,
// the scratch network of a parameterised request as the program reads it, the time limit killing
// the program with its child, the output limit, and that no scratch file is left behind on any
// path (the service's temporary directory is a folder of this test, with a blank in its name).
#include <SQLiteCpp/Database.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/notifications.h"
#include "resources/in_process_service.h"
#include "support/eventually.h"
#include "support/network_db.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using models::NotificationsModel;

// Literal numbers, compared with both the JSON answers and the stored notifications, so a
// renumbering in the service shows up as a failure here.
constexpr int kError = 1, kInformation = 3;

// Keeps the order in which the notifications are returned and reduces each to a [classification,
// message] pair, so the comparisons do not depend on its other fields. No notifications give an
// empty array.
Json notes(const std::string& network) {
  Json out = Json::array();
  for (const Json& n : NotificationsModel::get_notifications(network))
    out.push_back({n["classification"], n["message"]});
  return out;
}

// Returns the rows as an array of arrays, [] when nothing matches. The database is opened
// read-only and is never created, so a missing file throws and fails the test instead of looking
// like an empty result.
Json query(const std::string& file, const std::string& sql) {
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  SQLite::Statement statement(db, sql);
  Json rows = Json::array();
  while (statement.executeStep()) {
    Json row = Json::array();
    for (int i = 0; i < statement.getColumnCount(); ++i) {
      const SQLite::Column column = statement.getColumn(i);
      // SQLite gives a type to each value, not to the column, so every cell is asked for its own.
      // A setting stored as the text 5 therefore comes back as "5" and not as the number 5.
      if (column.isNull()) row.push_back(nullptr);
      else if (column.isInteger()) row.push_back(column.getInt64());
      else if (column.isFloat()) row.push_back(column.getDouble());
      else row.push_back(column.getString());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// One application serves the whole suite, while each test gets a network of its own. Since that
// application runs in this process, a ScopedEnv in a test can change the environment the service
// sees.
class TagCapacityOverHttp : public InProcessSuite {
 protected:
  static void SetUpTestSuite() {
    scratch = new ScratchDir();
    ResourceSuite::SetUpTestSuite();
    tmp = scratch->path() + "/service tmp";
    // Has to exist before the service is started with it as TMPDIR; the emptiness checks would
    // also throw on a missing folder.
    fs::create_directories(tmp);
    start({{"TMPDIR", tmp},
           {"TREL_CMD", built_program("lumend")},
           {"TAG_CAPACITY_TIME_LIMIT_SECONDS", "2"},
           {"LUMEND_ARGS_FILE", (scratch->path() + "/args")},
           {"LUMEND_DB_COPY", (scratch->path() + "/copy.trel")}});
  }

  // Also called directly, once per case, by the test of the refusals, so it must stay repeatable:
  // the counter gives every call a new network name, such as capacity-1 and then capacity-2.
  void SetUp() override {
    static int counter = 0;
    name = "capacity-" + std::to_string(++counter);
    file = dirs->add_network(name);
    url = "/trelnets/" + name + "/tag_capacity";
    // program_ran() judges by the existence of this file, so one left by an earlier test would
    // count as a run. Removing a file that does not exist is no error.
    fs::remove((scratch->path() + "/args"));
    fs::remove((scratch->path() + "/copy.trel"));
  }

  // Runs after each test; the tests that loop over cases check the same inside the loop, where the
  // trace names the case at fault.
  void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp)) << "a scratch file was left behind"; }

  // A device with an enabled flag and one port with a role id (or NULL).
  void add_port(int device_id, bool enabled, const std::string& role_id, const std::string& db_file = "") const {
    // Without db_file the rows go to the test's own network. The role id is pasted in as text,
    // which lets "NULL" become an SQL NULL. Device ids are single digits, so that 1 gives the
    // serial number AB:00:00:01.
    exec_sql(db_file.empty() ? file : db_file,
             "INSERT INTO devices (id, serial_number, is_enabled) VALUES (" + std::to_string(device_id) +
                 ", 'AB:00:00:0" + std::to_string(device_id) + "', " + (enabled ? "1" : "0") + ");" +
                 "INSERT INTO interfaces (device_id, role_id, x, y, z, identifier) VALUES (" +
                 std::to_string(device_id) + ", " + role_id + ", 0, 0, 0, 0);");
  }

  // Speaks for the time since the last SetUp, which removes the file.
  static bool program_ran() { return fs::exists((scratch->path() + "/args")); }

  // Each argument ends with a NUL byte, so blanks and line breaks inside one survive: a path
  // through "service tmp" stays a single element. The first element is the program itself.
  static std::vector<std::string> recorded_args() {
    std::ifstream in((scratch->path() + "/args"), std::ios::binary);
    std::vector<std::string> out;
    for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
    return out;
  }

  // A complete parameterised request without settings. The nine optional figures carry the values
  // 1 to 9, so two of them swapped on the way to the database would be noticed. Removing these
  // nine leaves out all ten optional entries, as settings is not there to begin with.
  static Json full_body() {
    return {{"number_of_seeders", 3}, {"seeder_period", 97500},      {"tag_period", 9750},
            {"run_mode", "mt"},       {"maximum_tag_period", 19500}, {"accelerometer_period", 1},
            {"gyroscope_period", 2},  {"magnetometer_period", 3},    {"quaternion_period", 4},
            {"pressure_period", 5},   {"temperature_period", 6},     {"payload_overhead_size", 7},
            {"user_data_period", 8},  {"user_data_size", 9}};
  }

  // Static because SetUpTestSuite fills them before any fixture object exists; the members below
  // are set anew for every test.
  static inline ScratchDir* scratch = nullptr;
  static inline std::string tmp;
  std::string name, file, url;
};

// The ASSERT ends only this helper, not the test that calls it, so a caller carries on after a
// wrong status.
void expect_success(const Answer& answer, const std::string& message) {
  ASSERT_EQ(answer.status, 200) << answer.body.dump();
  Json keys = Json::array();
  for (const auto& [key, _] : answer.body.items()) keys.push_back(key);
  // Json keeps the order of insertion, so this checks the order of the keys as well as their
  // presence, and that there is no fourth.
  EXPECT_EQ(keys, (Json{"maximum_tags_calculation", "message", "classification"}));
  const Json& calculation = answer.body["maximum_tags_calculation"];
  EXPECT_EQ(calculation["status"], "success");
  EXPECT_EQ(calculation.size(), 2u);
  // Checks the shape only. The fraction is either absent or has exactly six digits: 12:30:05 and
  // 12:30:05.000120 fit, 12:30:05.12 does not.
  EXPECT_TRUE(std::regex_match(calculation["calculation_identifier"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?)")))
      << calculation.dump();
  EXPECT_EQ(answer.body["message"], message);
  EXPECT_EQ(answer.body["classification"], kInformation);
}

TEST_F(TagCapacityOverHttp, AStoredNetworkIsCalculatedOnAPrivateCopyWithTheExactArguments) {
  add_port(1, true, "2");  // an enabled SEEDER
  // The doubled and the trailing blank check that the command is split into words without empty
  // ones in between or at the end.
  ScopedEnv fixed("TREL_CMD", built_program("lumend") + "  --fixed  word ");
  // The network comes from the URL; the trel_name in the body must have no effect, which the
  // notification and the copied device confirm.
  Answer answer = send("POST", url, {{"role_id", 3}, {"trel_name", "ignored"}});
  expect_success(answer, "Maximum tags: 42");
  // A braced pair that begins with a number becomes an array, so this is a list holding one [3,
  // message] pair. A pair that begins with a string would turn the outer braces into an object.
  EXPECT_EQ(notes(name), (Json{{kInformation, "Maximum tags: 42"}}));

  const std::vector<std::string> args = recorded_args();
  // Three words from TREL_CMD, then -c, the scratch file, --calculate-schedule-role and the role
  // id.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{built_program("lumend"), "--fixed", "word"}));
  EXPECT_EQ(args[3], "-c");
  EXPECT_EQ(args[5], "--calculate-schedule-role");
  EXPECT_EQ(args[6], "3");
  // The scratch file lies in a private folder of the temporary directory (whose name holds a
  // blank, passed on as one argument) and is not named after the network.
  EXPECT_EQ(fs::path(args[4]).parent_path().parent_path(), fs::path(tmp));
  EXPECT_TRUE(args[4].ends_with(".trel")) << args[4];
  EXPECT_EQ(args[4].find(name), std::string::npos) << args[4];
  // What the program read is the stored network.
  EXPECT_EQ(query((scratch->path() + "/copy.trel"), "SELECT id, serial_number FROM devices"),
            (Json{{1, "AB:00:00:01"}}));
}

TEST_F(TagCapacityOverHttp, RefusalsComeInOrderAndAreRecorded) {
  struct Case {
    const char* what;
    Json body;
    std::vector<std::string> ports;  // "<device id>:<enabled 0/1>:<role id or NULL>"
    int status;
    std::string message;
  };
  const std::string period = "Cannot run a maximum tags calculation with a tag period of 0.";
  const std::string no_seeder = "Cannot run a maximum tags calculation without an enabled seeder.";
  // The rows fix the order of the checks: role_id, then the role's existence, its period, and last
  // the seeder. Role 1 without any port would fail both of the last two, and the answer names the
  // period. Of the roles added below, 4 ('seeder') does not count as a seeder because of its
  // letter case, while 5 ('INITIAL SEEDER') does.
  const std::vector<Case> cases = {
      {"empty body", Json::object(), {"1:1:2"}, 400, "tag_capacity: role_id is required."},
      {"no body", nullptr, {"1:1:2"}, 400, "tag_capacity: role_id is required."},
      {"letters", {{"role_id", "abc"}}, {"1:1:2"}, 400, "tag_capacity: role_id is required."},
      {"no such role", {{"role_id", 99}}, {"1:1:2"}, 404, "Role with specified ID not found."},
      {"period 0 before the seeder search", {{"role_id", 1}}, {}, 409, period},
      {"no ports", {{"role_id", 3}}, {}, 409, no_seeder},
      {"seeder on a disabled device", {{"role_id", 3}}, {"1:0:2"}, 409, no_seeder},
      {"tag role on an enabled device, port without role, role id of no role",
       {{"role_id", 3}},
       {"1:1:3", "2:1:NULL", "3:1:77"},
       409,
       no_seeder},
      {"another letter case", {{"role_id", 3}}, {"1:1:4"}, 409, no_seeder},
      {"initial seeder among others", {{"role_id", 3}}, {"1:0:2", "2:1:5", "3:1:3"}, 200, "Maximum tags: 42"},
      {"a seeder role is calculated like a tag", {{"role_id", 2}}, {"1:1:2"}, 200, "Maximum tags: 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives every case a new network and clears the recorded arguments, so that the notifications
    // and program_ran() tell about this case alone.
    SetUp();
    exec_sql(file,
             "INSERT INTO roles (id, name, network_period) VALUES (4, 'seeder', 97500), (5, 'INITIAL SEEDER', 97500)");
    // Read by position, so device id and flag must be one character each: "3:1:77" is device 3,
    // enabled, with role 77, an id no role has.
    for (const std::string& port : c.ports) {
      add_port(std::stoi(port.substr(0, 1)), port[2] == '1', port.substr(4));
    }
    Answer answer = send("POST", url, c.body);
    if (c.status == 200) {
      expect_success(answer, c.message);
      EXPECT_EQ(notes(name), (Json{{kInformation, c.message}}));
    } else {
      EXPECT_EQ(answer, (Answer{c.status, envelope(c.message, kError)}));
      // A 400 leaves no notification, whereas a 404 or 409 is recorded under the network with the
      // text of the answer.
      EXPECT_EQ(notes(name), c.status == 400 ? Json::array() : (Json{{kError, c.message}}));
      EXPECT_FALSE(program_ran());
    }
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

TEST_F(TagCapacityOverHttp, TheAnswerIsTheLastTerminatedLineOfEitherStream) {
  struct Case {
    std::map<std::string, std::string> env;
    int status;
    std::string message;  // for 500: the start of the message after "Exception: "
  };
  // For a 200 the text must match exactly: the double blank, the tab and the carriage return of a
  // CRLF ending belong to the answer, so only the line feed ends a line. Exit code 3 does not
  // spoil an answer. The flood row lowers the output limit to 65536 bytes, the number its message
  // then has to name.
  const std::vector<Case> cases = {
      {{{"LUMEND_SCHEDULE_MODE", "answer"}}, 200, "Maximum tags: 42"},
      {{{"LUMEND_ANSWER", "Maximum  tags: 7 of\t9 "}}, 200, "Maximum  tags: 7 of\t9 "},
      {{{"LUMEND_SCHEDULE_MODE", "unterminated"}}, 200, "Maximum tags: 42"},
      {{{"LUMEND_SCHEDULE_MODE", "crlf"}}, 200, "Maximum tags: 42\r"},
      {{{"LUMEND_SCHEDULE_MODE", "stderr"}}, 200, "Maximum tags: 42"},
      {{{"LUMEND_SCHEDULE_MODE", "empty"}}, 200, ""},
      {{{"LUMEND_ANSWER", ""}}, 200, ""},
      {{{"LUMEND_EXIT_CODE", "3"}}, 200, "Maximum tags: 42"},
      {{{"LUMEND_SCHEDULE_MODE", "remove"}}, 500, "the scratch database file could not be removed"},
      {{{"LUMEND_SCHEDULE_MODE", "invalid-utf8"}}, 500, "the output of the network program is not valid UTF-8"},
      {{{"LUMEND_SCHEDULE_MODE", "flood"}, {"TAG_CAPACITY_MAX_OUTPUT_BYTES", "65536"}},
       500,
       "the network program wrote more than 65536 bytes"},
      {{{"TREL_CMD", "/nonexistent/lumend"}}, 500, "the network program could not be started"},
  };
  add_port(1, true, "2");
  for (const Case& c : cases) {
    // The map is sorted by key, so the flood row is named after LUMEND_SCHEDULE_MODE and not after
    // its byte limit.
    SCOPED_TRACE(c.env.begin()->first + "=" + c.env.begin()->second);
    // All rows use the same network; without this the notifications of earlier rows would add up
    // and the comparison with a single one would fail.
    NotificationsModel::remove_trelnet(name);
    // Declared inside the loop so that the variables of one row end with it. They are set after
    // the application has started, so the rows hold only if the service takes them into account
    // for each request.
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    Answer answer = send("POST", url, {{"role_id", 3}});
    if (c.status == 200) {
      expect_success(answer, c.message);
      EXPECT_EQ(notes(name), (Json{{kInformation, c.message}}));
    } else {
      ASSERT_EQ(answer.status, 500) << answer.body.dump();
      // A missing message becomes an empty text, which fails the check of the beginning below
      // instead of throwing.
      const std::string message = answer.body.value("message", "");
      EXPECT_TRUE(message.starts_with("Exception: " + c.message)) << message;
      EXPECT_EQ(answer.body, envelope(message, kError));
      EXPECT_EQ(notes(name), (Json{{kError, message}}));
    }
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

// Signal 0 sends nothing and only asks whether the process exists. A killed process that has not
// been reaped still exists, so its state is read too, and Z (zombie) counts as gone.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain blanks or parentheses, so the
  // last closing one is searched; the state letter follows after one blank, as in "(name) Z". If
  // the file could not be read, the answer is false and the caller asks again.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(TagCapacityOverHttp, AProgramThatKeepsRunningIsKilledWithItsChildAtTheLimit) {
  add_port(1, true, "2");
  ScopedEnv env("LUMEND_SCHEDULE_MODE", "sleep");
  env.set("LUMEND_PID_FILE", (scratch->path() + "/child.pid"));
  Answer answer;
  // The request blocks until the limit is reached, hence a thread of its own. Until the join
  // below, only EXPECT may be used: an ASSERT would leave the function with the thread still
  // joinable, which terminates the whole binary.
  std::thread request([&] { answer = send("POST", url, {{"role_id", 3}}); });
  // While the calculation runs, its program does not make the network count as running (asked
  // once the program runs, however long its start takes).
  EXPECT_TRUE(eventually([&] { return fs::exists(scratch->path() + "/child.pid"); }));
  EXPECT_EQ(send("GET", "/trelnets/" + name).body["trelnet"]["running"], false);
  // answer is written by the other thread and may be read only after this.
  request.join();
  const std::string message = "Exception: the network program did not end within 2 seconds.";
  EXPECT_EQ(answer, (Answer{500, envelope(message, kError)}));
  EXPECT_EQ(notes(name), (Json{{kError, message}}));
  pid_t child = 0;
  std::ifstream((scratch->path() + "/child.pid")) >> child;
  // If the file is missing or holds no number, child stays 0, and kill with pid 0 would address
  // this process's own group instead of the child.
  ASSERT_GT(child, 0);
  // The end of a killed process may become visible only a little after the answer, so it is waited
  // for.
  EXPECT_TRUE(eventually([&] { return process_gone(child); })) << "the program's child " << child << " still runs";
}

TEST_F(TagCapacityOverHttp, AParameterisedRequestBuildsItsScratchNetworkFromTheTemplate) {
  Json body = full_body();
  // run_mode is given twice, as mt in the body and as camr in the settings, to show below that the
  // settings win.
  body["settings"] = {{"setting_1", "value_1"}, {"run_mode", "camr"}, {"count", 5}};
  expect_success(send("POST", "/tag_capacity", body), "Maximum tags: 42");
  const std::string copy = (scratch->path() + "/copy.trel");
  // The id is looked up in the copy and then compared with the argument, so the test does not
  // depend on the number the new role receives.
  const Json tmp_tag = query(copy, "SELECT id FROM roles WHERE name = 'TMP TAG'");
  ASSERT_EQ(tmp_tag.size(), 1u);
  const std::vector<std::string> args = recorded_args();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[4], std::to_string(tmp_tag[0][0].get<long long>()));
  // The columns list quaternion_period before gyroscope_period, which is why the first six figures
  // of TMP TAG read 1, 4, 2, 3, 5, 6.
  EXPECT_EQ(query(copy,
                  "SELECT name, network_period, window_duration, device_count, accelerometer_period, "
                  "quaternion_period, gyroscope_period, magnetometer_period, pressure_period, "
                  "temperature_period, led_brightness, payload_overhead_size, user_data_period, "
                  "user_data_size FROM roles ORDER BY id"),
            (Json{{"ANCHOR", 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0},
                  {"SEEDER", 97500, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0},
                  {"DEFAULT TAG", 97500, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0},
                  {"TMP TAG", 9750, 0, 0, 1, 4, 2, 3, 5, 6, nullptr, 7, 8, 9}}));
  // The overridden run_mode keeps its place before the added settings, and the number 5 is stored
  // as text. Parsed from a string because braced pairs of two strings would build an object
  // instead of a list of rows.
  EXPECT_EQ(
      query(copy, "SELECT key, value FROM settings WHERE setting_class = 'system' ORDER BY id"),
      Json::parse(R"([["max_tag_period", "19500"], ["run_mode", "camr"], ["setting_1", "value_1"], ["count", "5"]])"));
  // Ids count from 0 but serial numbers from 1, so device 0 carries 00:00:00:01.
  EXPECT_EQ(query(copy, "SELECT id, serial_number, is_enabled FROM devices ORDER BY id"),
            (Json{{0, "00:00:00:01", 1}, {1, "00:00:00:02", 1}, {2, "00:00:00:03", 1}}));
  // Each of the three seeders has one port with role 2, placed at (i+1, i+2, i+3): seeder 0 at 1,
  // 2, 3 and seeder 2 at 3, 4, 5.
  EXPECT_EQ(query(copy, "SELECT id, device_id, role_id, x, y, z, identifier FROM interfaces ORDER BY id"),
            (Json{{0, 0, 2, 1.0, 2.0, 3.0, 0}, {1, 1, 2, 2.0, 3.0, 4.0, 0}, {2, 2, 2, 3.0, 4.0, 5.0, 0}}));
}

TEST_F(TagCapacityOverHttp, AParameterisedRequestTakesOnlyTheRequiredFiguresAndLiteralSettings) {
  // Figures at the edge of what is accepted: a negative tag period passes, as only 0 is refused,
  // and a negative number of seeders gives a network without devices. The settings come as the
  // text of a literal, with the key 'a' twice.
  Json body = {{"number_of_seeders", -2}, {"seeder_period", 0},   {"tag_period", -5},
               {"maximum_tag_period", 0}, {"run_mode", "srr_mr"}, {"settings", "{'a': 1, 'b': [1, 'x'], 'a': 2}"}};
  expect_success(send("POST", "/tag_capacity", body), "Maximum tags: 42");
  const std::string copy = (scratch->path() + "/copy.trel");
  // Figures left out of the request are stored as 0, not as NULL.
  EXPECT_EQ(query(copy,
                  "SELECT network_period, accelerometer_period, user_data_size FROM roles WHERE name = 'TMP TAG'"),
            (Json{{-5, 0, 0}}));
  // Of the doubled key the last value counts, in the place of the first: a is 2 and still precedes
  // b. The list is stored as literal text with single quotes, not as JSON.
  EXPECT_EQ(query(copy, "SELECT key, value FROM settings WHERE setting_class = 'system' ORDER BY id"),
            Json::parse(R"([["max_tag_period", "0"], ["run_mode", "srr_mr"], ["a", "2"], ["b", "[1, 'x']"]])"));
  EXPECT_EQ(query(copy, "SELECT count(*) FROM devices"), (Json{{0}}));
}

TEST_F(TagCapacityOverHttp, AParameterisedRequestIsRefusedBeforeAnythingIsBuilt) {
  auto without = [](std::initializer_list<const char*> names) {
    Json body = full_body();
    for (const char* n : names) body.erase(n);
    return body;
  };
  // Replaces an entry of the full body, or adds it when it is not there, as with settings.
  auto with = [](const char* key, Json value) {
    Json body = full_body();
    body[key] = std::move(value);
    return body;
  };
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;
  };
  // Where a body has two faults, the row fixes which is named: number_of_seeders before run_mode,
  // and a missing run_mode before a tag period of 0. A value of the wrong type is answered like a
  // missing one, and 10001 is the first number of seeders above the limit.
  const std::vector<Case> cases = {
      {"no run mode", without({"run_mode"}), 400, "tag_capacity: run_mode is required."},
      {"neither seeders nor run mode", without({"number_of_seeders", "run_mode"}), 400,
       "tag_capacity: number_of_seeders is required."},
      {"tag period 0 without run mode",
       [&] {
         Json b = without({"run_mode"});
         b["tag_period"] = 0;
         return b;
       }(),
       400, "tag_capacity: run_mode is required."},
      {"a period that is no integer", with("seeder_period", "fast"), 400, "tag_capacity: seeder_period is required."},
      {"tag period 0", with("tag_period", 0), 409, "Cannot run a maximum tags calculation with a tag period of 0."},
      {"too many seeders", with("number_of_seeders", 10001), 400,
       "tag_capacity: number_of_seeders must be at most 10000."},
      {"settings that are no literal", with("settings", "{'a': open('x')}"), 400, ""},
      {"settings that are no map", with("settings", "[1, 2]"), 400,
       "tag_capacity: settings must be a map of settings."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer answer = send("POST", "/tag_capacity", c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    // An empty message in the table means that only the status is checked, the wording being left
    // open.
    if (!c.message.empty()) {
      EXPECT_EQ(answer.body, envelope(c.message, kError));
    }
    // There is no SetUp between these cases, so if one of them ran the program, the later ones
    // would fail here too; the first failure is the one that counts.
    EXPECT_FALSE(program_ran());
    EXPECT_TRUE(fs::is_empty(tmp));
  }
  // Only the ten optional figures may be left out.
  expect_success(send("POST", "/tag_capacity",
                      without({"accelerometer_period", "gyroscope_period", "magnetometer_period", "quaternion_period",
                               "pressure_period", "temperature_period", "payload_overhead_size", "user_data_period",
                               "user_data_size"})),
                 "Maximum tags: 42");
  // A parameterised request belongs to no stored network, so neither the refusals nor the success
  // leave a notification under this test's network.
  EXPECT_EQ(NotificationsModel::get_notifications(name), Json::array());
}

TEST_F(TagCapacityOverHttp, AFailedSaveIsA500AndTheProgramDoesNotRun) {
  // Scratch networks are built from the template, so the trigger comes with them and refuses the
  // first device. The body must ask for at least one seeder, three here, or no device would be
  // inserted.
  exec_sql(dirs->template_path(),
           "CREATE TRIGGER refuse BEFORE INSERT ON devices BEGIN SELECT RAISE(ABORT, 'devices are frozen'); END");
  Answer answer = send("POST", "/tag_capacity", full_body());
  // Dropped before the first ASSERT: the template is shared by the suite, and leaving the test
  // early would make later parameterised requests fail.
  exec_sql(dirs->template_path(), "DROP TRIGGER refuse");
  ASSERT_EQ(answer.status, 500) << answer.body.dump();
  const std::string message = answer.body.value("message", "");
  EXPECT_TRUE(message.starts_with("An error occurred while saving trelnet changes: ") &&
              message.find("devices are frozen") != std::string::npos)
      << message;
  EXPECT_EQ(answer.body, envelope(message, kError));
  EXPECT_FALSE(program_ran());
}

TEST_F(TagCapacityOverHttp, ConcurrentCalculationsEachUseTheirOwnScratchFile) {
  add_port(1, true, "2");
  // Unset because otherwise all twelve programs would write their copy to the same file at once.
  ScopedEnv env("LUMEND_DB_COPY", std::nullopt);
  constexpr int kClients = 12;
  // Sized before the threads start, so each one writes an element of its own and the vector never
  // moves.
  std::vector<Answer> answers(kClients);
  {
    // A jthread joins when it is destroyed, so all answers are complete at the end of this block,
    // before they are read below.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        Json body = full_body();
        body["number_of_seeders"] = i;
        // Odd numbers go to the stored network and even ones to the parameterised resource, with 0
        // to 10 seeders.
        answers[i] = i % 2 ? send("POST", url, {{"role_id", 3}}) : send("POST", "/tag_capacity", body);
      });
    }
  }
  for (const Answer& a : answers) expect_success(a, "Maximum tags: 42");
  // Only the six odd clients name this network, so six notifications and not twelve are expected.
  EXPECT_EQ(notes(name).size(), static_cast<size_t>(kClients / 2));
}

TEST_F(TagCapacityOverHttp, TheApiDescriptionCarriesBothOperations) {
  Json doc = send("GET", "/swagger.json").body;
  const Json& stored = doc["paths"]["/trelnets/{trel_name}/tag_capacity"]["post"];
  const Json& parameterized = doc["paths"]["/tag_capacity"]["post"];
  for (const Json* op : {&stored, &parameterized}) {
    EXPECT_EQ((*op)["tags"], (Json{"Tag Capacity"}));
    Json codes = Json::array();
    for (const auto& [code, response] : (*op)["responses"].items()) {
      codes.push_back(code);
      // The 200 is described differently by the two operations and is checked separately below;
      // the refusals share one form.
      if (code != "200") {
        EXPECT_EQ(response["schema"]["properties"],
                  (Json{{"message", {{"type", "string"}}}, {"classification", {{"type", "integer"}}}}));
      }
    }
    EXPECT_EQ(codes, (Json{"200", "400", "404", "409", "500"}));
  }
  ASSERT_EQ(stored["parameters"].size(), 2u);
  EXPECT_EQ(stored["parameters"][0]["name"], "trel_name");
  EXPECT_EQ(stored["parameters"][1]["name"], "tag_capacity_body");
  EXPECT_EQ(stored["parameters"][1]["schema"]["example"], (Json{{"role_id", 5}}));
  EXPECT_EQ(stored["responses"]["200"]["schema"]["properties"].size(), 3u);
  ASSERT_EQ(parameterized["parameters"].size(), 1u);
  const Json& body = parameterized["parameters"][0];
  EXPECT_EQ(body["name"], "tag_capacity_parameterized_body");
  EXPECT_EQ(body["schema"]["example"].size(), 15u);
  // One less than the example, which also shows run_mode: the 14 entries of full_body() and
  // settings make 15, and run_mode is the one without a described property.
  EXPECT_EQ(body["schema"]["properties"].size(), 14u);
  EXPECT_FALSE(body["schema"]["properties"].contains("run_mode"));
  EXPECT_EQ(body["schema"]["properties"]["settings"]["type"], "string");
  EXPECT_EQ(parameterized["responses"]["200"]["schema"]["properties"],
            (Json{{"maximum_tags_calculation", {{"type", "string"}}}}));
}

}  // namespace
}  // namespace trel::test
