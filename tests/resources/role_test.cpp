// The role resources over HTTP against the real service: roles listed, read, created, patched
// (columns, parameters as a JSON object and as literal text), refused while the network runs,
// deleted and gone after a restart; storing failures that leave nothing behind; concurrent creates
// of one name and concurrent patches on two networks; the API description of the five operations.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resource_fixture.h"
#include "support/eventually.h"
#include "support/network_db.h"

namespace trel::test {
namespace {

// Each test gets a network of its own and a newly started service. Ids 1 to 3 are the roles a new
// network file already holds; several tests rely on 2 being SEEDER and 3 being DEFAULT TAG.
class Roles : public ServiceTest {
 protected:
  // The network file is added before the service starts, so it is there from the first request.
  // Tests that need another environment call start again on the same file, and `file` lets them
  // change or read the database behind the service's back.
  void SetUp() override {
    ServiceTest::SetUp();
    network = unique_network("roles");
    file = dirs->add_network(network);
    start({{"TESTING", "1"}});
  }

  std::string roles() const { return "/trelnets/" + network + "/roles"; }
  std::string role(long long id) const { return roles() + "/" + std::to_string(id); }
  Answer call(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    return send(method, path, body);
  }
  // The stored role named `name` as GET of the list shows it, or null.
  Json listed(const std::string& name) const {
    // The answer is kept in a named variable because the loop walks a reference into its body;
    // looping over the call's result directly would leave that reference pointing into a destroyed
    // temporary.
    const Answer list = call("GET", roles());
    for (const Json& r : list.body["roles"]) {
      if (r["name"] == name) return r;
    }
    // Becomes a JSON null, so a test can compare with nullptr to say that no such role is stored.
    // The name comparison above is exact, letter case included.
    return nullptr;
  }

  std::string network;
  std::string file;
};

// An array, so comparing it with keys_of checks the order of the keys as well as their presence. A
// field added to the role reply has to be entered here at its place.
const Json kRoleKeys = Json::array({"id", "name", "network_period", "window_duration", "device_count",
                                    "accelerometer_period", "gyroscope_period", "magnetometer_period",
                                    "quaternion_period", "pressure_period", "temperature_period", "led_brightness",
                                    "payload_overhead_size", "user_data_period", "user_data_size", "settings"});

TEST_F(Roles, ListAndReadAnswerTheStoredRolesWithTheirParameters) {
  // Two traps are planted beside a plain parameter: the key mode is stored twice for role 2, and
  // an interface has the same id 2. The expected settings are gain 7 and mode b, so the later
  // duplicate wins and rows of another setting class stay out.
  exec_sql(file,
           "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('role', 2, 'gain', '7'),"
           " ('role', 2, 'mode', 'a'), ('role', 2, 'mode', 'b'), ('interface', 2, 'other', 'x')");
  Answer list = call("GET", roles());
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(keys_of(list.body), Json::array({"roles", "message", "classification"}));
  EXPECT_EQ(list.body["message"], "Retrieved roles");
  EXPECT_EQ(list.body["classification"], 4);
  ASSERT_EQ(list.body["roles"].size(), 3u);
  EXPECT_EQ(keys_of(list.body["roles"][0]), kRoleKeys);
  EXPECT_EQ(list.body["roles"][1]["settings"], (Json{{"gain", "7"}, {"mode", "b"}}));

  Answer found = call("GET", role(2));
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(keys_of(found.body), Json::array({"role", "message", "classification"}));
  // The single read must give exactly what the list shows, parameters included. Index 1 of the
  // list is the role with id 2.
  EXPECT_EQ(found.body["role"], list.body["roles"][1]);
  EXPECT_EQ(found.body["message"], "Found Role");
  EXPECT_EQ(found.body["classification"], 4);

  // A well-formed id without a role reaches the handler, so its 404 carries the usual envelope and
  // is recorded. The malformed id below is only checked for its status.
  Answer missing = call("GET", role(99));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, envelope("Role not found.", 1));
  expect_recorded(*service, network, missing);
  EXPECT_EQ(call("GET", roles() + "/abc").status, 404);  // the route's integer converter refuses it
}

TEST_F(Roles, CreateAnswersEachCase) {
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;  // prefix for the storing errors
  };
  // The cases run in order on one network and build on each other: "name taken" gets its 409 only
  // because "created" has stored TMP before it. The three BAD cases share a name, which works
  // because none of them may store it.
  const std::vector<Case> cases = {
      {"name missing", {{"network_period", 1}}, 400, "role: name is required."},
      {"period missing", {{"name", "A"}}, 400, "role: network_period is required."},
      {"period not an integer", {{"name", "A"}, {"network_period", "fast"}}, 400, "role: network_period is required."},
      {"brightness in small letters", {{"name", "A"}, {"network_period", 1}, {"led_brightness", "dim"}}, 400, ""},
      {"created",
       {{"name", "TMP"},
        {"network_period", "97500"},
        {"led_brightness", "null"},
        {"id", 77},
        {"settings", {{"gain", 5}, {"label", "x y"}, {"on", true}, {"none", nullptr}}}},
       201,
       "New role TMP created"},
      {"name taken", {{"name", "TMP"}, {"network_period", 1}}, 409, "A role with name \"TMP\" already exists."},
      {"digits of an id",
       {{"name", "1"}, {"network_period", -5}, {"led_brightness", "Very Dim"}},
       201,
       "New role 1 created"},
      {"settings as literal text",
       {{"name", "LIT"}, {"network_period", 1}, {"settings", "{'gain': 5, \"t\": (1, 2)}"}},
       201,
       "New role LIT created"},
      {"settings null", {{"name", "BARE"}, {"network_period", 1}, {"settings", nullptr}}, 201, "New role BARE created"},
      {"settings malformed",
       {{"name", "BAD"}, {"network_period", 1}, {"settings", "{'a': true}"}},
       400,
       "An error occurred while creating the role: malformed literal"},
      {"settings empty",
       {{"name", "BAD"}, {"network_period", 1}, {"settings", ""}},
       400,
       "An error occurred while creating the role: malformed literal"},
      {"settings not a map",
       {{"name", "BAD"}, {"network_period", 1}, {"settings", "[1, 2]"}},
       400,
       "An error occurred while creating the role: the settings text is not a map literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call("POST", roles(), c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    // rfind with position 0 finds the text only at the very start, so this is a prefix test. An
    // empty expected message matches everything and leaves the wording open.
    EXPECT_EQ(a.body["message"].get<std::string>().rfind(c.message, 0), 0u) << a.body.dump();
    if (c.status == 201) {
      EXPECT_EQ(keys_of(a.body), Json::array({"role", "message", "classification"}));
      EXPECT_EQ(a.body["classification"], 3);
      // The role in the reply is compared with a fresh read of the list, so the reply has to show
      // the stored values and the assigned id, not an echo of the request.
      EXPECT_EQ(a.body["role"], listed(c.body["name"]));
    } else {
      EXPECT_EQ(keys_of(a.body), Json::array({"message", "classification"}));
      EXPECT_EQ(a.body["classification"], 1);
    }
    // The parser's refusals are answered before the handler runs, so nothing is recorded for them.
    const bool refused_by_parser = c.status == 400 && (c.message.empty() || c.message.rfind("role: ", 0) == 0);
    // The two kinds of 400 are told apart by their opening. "role: name is required." starts with
    // "role: " and is skipped, while "An error occurred while creating the role: malformed
    // literal" does not and must be recorded.
    if (!refused_by_parser) expect_recorded(*service, network, a);
  }
  Json tmp = listed("TMP");
  // The period was sent as the text "97500" and comes back as a number. The text "null" clears the
  // brightness, the window duration that was not given becomes 0, and the id 77 in the body is
  // ignored.
  EXPECT_EQ(tmp["network_period"], 97500);
  EXPECT_EQ(tmp["led_brightness"], nullptr);
  EXPECT_EQ(tmp["window_duration"], 0);
  EXPECT_NE(tmp["id"], 77);
  // Parameter values are kept as text: 5 becomes "5" and true becomes "True" with a capital
  // letter. Only null stays null instead of turning into a word.
  EXPECT_EQ(tmp["settings"], (Json{{"gain", "5"}, {"label", "x y"}, {"on", "True"}, {"none", nullptr}}));
  EXPECT_EQ(listed("1")["led_brightness"], "Very Dim");
  // Literal text may mix both kinds of quotes. The tuple (1, 2) is stored as the text "[1, 2]",
  // not as a nested JSON array.
  EXPECT_EQ(listed("LIT")["settings"], (Json{{"gain", "5"}, {"t", "[1, 2]"}}));
  EXPECT_EQ(listed("BARE")["settings"], Json::object());
  EXPECT_EQ(listed("BAD"), nullptr);  // the failed creates left nothing behind
}

TEST_F(Roles, AFailingStoreLeavesNothingBehind) {
  // Each trigger aborts only the insert it names, so other roles and parameters can still be
  // written. That is what lets a request fail halfway instead of at its first row.
  exec_sql(file,
           "CREATE TRIGGER refuse_role BEFORE INSERT ON roles WHEN NEW.name = 'BROKEN' "
           "BEGIN SELECT RAISE(ABORT, 'roles refused by the test'); END;"
           "CREATE TRIGGER refuse_param BEFORE INSERT ON settings WHEN NEW.key = 'boom' "
           "BEGIN SELECT RAISE(ABORT, 'parameter refused by the test'); END;");
  Answer broken = call("POST", roles(), {{"name", "BROKEN"}, {"network_period", 1}});
  EXPECT_EQ(broken.status, 500);
  // The reply is the handler's fixed opening followed by the database's own error text. Only the
  // start is compared, so the storage library may append something.
  EXPECT_EQ(broken.body["message"].get<std::string>().rfind(
                "An error occurred while creating the role: roles refused by the test", 0),
            0u)
      << broken.body.dump();
  EXPECT_EQ(broken.body["classification"], 1);
  expect_recorded(*service, network, broken);

  // The role is saved, its first parameter too, then the second parameter fails: nothing stays.
  Answer half = call("POST", roles(), {{"name", "HALF"}, {"network_period", 1}, {"settings", "{'ok': 1, 'boom': 2}"}});
  EXPECT_EQ(half.status, 500);
  EXPECT_EQ(half.body["message"].get<std::string>().rfind("An error occurred while creating the role: parameter", 0),
            0u);
  EXPECT_EQ(listed("HALF"), nullptr);
  // This patch holds a valid column change and a valid parameter next to the failing one.
  // Whichever is written first, all of it has to be undone.
  Answer patched = call("PATCH", role(3), {{"network_period", 5}, {"settings", "{'ok': 1, 'boom': 2}"}});
  EXPECT_EQ(patched.status, 500);
  EXPECT_EQ(patched.body["message"].get<std::string>().rfind("An error occurred while updating the role: parameter", 0),
            0u);
  // The period is still 97500 and not 5, and the parameter ok is missing, so columns and
  // parameters are stored in one transaction.
  EXPECT_EQ(listed("DEFAULT TAG")["network_period"], 97500);
  EXPECT_EQ(listed("DEFAULT TAG")["settings"], Json::object());
}

TEST_F(Roles, PatchAnswersEachCase) {
  // Two parameters exist beforehand to show that a patch merges: keep is never mentioned by a
  // request and must survive, gain is overwritten.
  exec_sql(file,
           "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('role', 3, 'keep', 'k'),"
           " ('role', 3, 'gain', '1')");
  struct Case {
    const char* what;
    long long id;
    Json body;
    int status;
    std::string message;
  };
  // The order matters, since every successful patch is the starting point of the next. The first
  // case has both an unknown id and an invalid body and expects 404, so the role is looked up
  // before the body is judged. A role may be given its own name again, and an empty body is a
  // success that changes nothing.
  const std::vector<Case> cases = {
      {"no such role", 12, {{"network_period", "x"}}, 404, "A role with id 12 does not exist."},
      {"invalid body", 3, {{"network_period", "x"}}, 400, ""},
      {"name of another role", 3, {{"name", "SEEDER"}}, 409, "A role with name \"SEEDER\" already exists."},
      {"own name", 3, {{"name", "DEFAULT TAG"}}, 200, "Role DEFAULT TAG updated"},
      {"empty body", 3, Json::object(), 200, "Role DEFAULT TAG updated"},
      {"anchor", 1, {{"window_duration", 9}}, 200, "Role QUIET ANCHOR updated"},
      {"settings as object", 3, {{"settings", {{"gain", 2}, {"new", "n"}}}}, 200, "Role DEFAULT TAG updated"},
      {"settings as literal text", 3, {{"settings", "{'gain': 3.5, 'new': None}"}}, 200, "Role DEFAULT TAG updated"},
      {"settings malformed",
       3,
       {{"settings", "{'gain': 4"}, {"device_count", 8}},
       400,
       "An error occurred while updating the role: malformed literal"},
      {"renamed",
       2,
       {{"name", "anchor"}, {"led_brightness", "Dim"}, {"pressure_period", 78000}},
       200,
       "Role anchor updated"},
      {"brightness cleared", 2, {{"led_brightness", "null"}}, 200, "Role anchor updated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call("PATCH", role(c.id), c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.body["message"].get<std::string>().rfind(c.message, 0), 0u) << a.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(keys_of(a.body), Json::array({"role", "message", "classification"}));
      EXPECT_EQ(a.body["classification"], 3);
      // A separate GET by id follows each success, because the name may just have changed and
      // could not be used to find the role.
      EXPECT_EQ(a.body["role"], call("GET", role(c.id)).body["role"]);
    } else {
      EXPECT_EQ(keys_of(a.body), Json::array({"message", "classification"}));
    }
    // In this table an empty message marks only the body the parser refuses, which leaves no
    // notification. The malformed settings text is also a 400 but comes from the handler, so it is
    // recorded.
    if (!c.message.empty()) expect_recorded(*service, network, a);
  }
  EXPECT_EQ(listed("ANCHOR")["window_duration"], 9);
  // gain goes from "1" to "2" and then to "3.5", new goes from "n" to null, and keep is untouched.
  // The malformed patch would have set gain to 4 and device_count to 8; neither arrives.
  Json tag = listed("DEFAULT TAG");
  EXPECT_EQ(tag["settings"], (Json{{"keep", "k"}, {"gain", "3.5"}, {"new", nullptr}}));
  EXPECT_EQ(tag["device_count"], 0);  // the malformed patch changed nothing
  Json renamed = call("GET", role(2)).body["role"];
  EXPECT_EQ(renamed["name"], "anchor");
  // The brightness was set to Dim together with the new name and then cleared by the text "null"
  // in the last case.
  EXPECT_EQ(renamed["led_brightness"], nullptr);
  EXPECT_EQ(renamed["pressure_period"], 78000);
  EXPECT_EQ(renamed["network_period"], 97500);  // not given, not changed
}

TEST_F(Roles, DeleteRemovesAnUnusedRoleLastingly) {
  // The interface row is what makes role 2 count as used by a device. Role 3 has no interface but
  // owns a parameter, so its deletion has something to take along.
  exec_sql(file,
           "INSERT INTO interfaces (device_id, role_id, identifier) VALUES (1, 2, 0);"
           "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('role', 3, 'gain', '1')");
  Answer used = call("DELETE", role(2));
  EXPECT_EQ(used.status, 409);
  EXPECT_EQ(used.body, envelope("This role cannot be deleted because a device is using it.", 1));
  expect_recorded(*service, network, used);

  // Role 3 exists and 99 does not, yet both get the same success. A client can repeat a delete
  // without telling the two cases apart.
  for (long long id : {3LL, 99LL}) {
    Answer deleted = call("DELETE", role(id));
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.body, envelope("Role successfully deleted.", 3));
    expect_recorded(*service, network, deleted);
  }
  // The restart rules out a deletion that took place only in the service's memory. Role 2 must
  // still be there after its refused delete.
  start({{"TESTING", "1"}});
  EXPECT_EQ(call("GET", role(3)).status, 404);
  EXPECT_EQ(call("GET", role(2)).status, 200);
  // The file is read directly because the service no longer shows anything of role 3, so parameter
  // rows left over would go unnoticed over HTTP.
  SQLite::Database db(file, SQLite::OPEN_READONLY);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM settings WHERE setting_class = 'role' AND setting_id = 3").getInt(), 0);
}

TEST_F(Roles, ARunningNetworkRefusesWhatItCannotTake) {
  // The redis server is shared between tests, so it is emptied before the service starts and no
  // earlier state can reach this test.
  shared_redis().flush_all();
  start({{"TESTING", "0"}, {"REDIS_HOST", "127.0.0.1"}});
  // Role 2 becomes a used role and the run mode is mt. Both facts decide cases below: parameters
  // of a used role are refused, and so is a create in this mode.
  exec_sql(file,
           "INSERT INTO interfaces (device_id, role_id, identifier) VALUES (1, 2, 0);"
           "INSERT INTO settings (setting_class, setting_id, key, value) VALUES ('system', 0, 'run_mode', 'mt')");
  RunningNetwork running(file);
  const std::string post_refused = "Can not execute post role request on a running TRELNet.";
  const std::string patch_refused = "Can not execute patch role request on a running TRELNet.";
  // Until the service sees the process, the answers are those of a stopped network.
  Answer first;
  // Deleting the absent role 99 is a harmless probe: while the network counts as stopped it
  // answers 200 and changes nothing, so it can be repeated every 100 ms for up to 60 seconds. If
  // the 409 never comes, the comparison of the body below fails.
  eventually([&] { return (first = call("DELETE", role(99))).status == 409; }, std::chrono::seconds(60),
             std::chrono::milliseconds(100));
  EXPECT_EQ(first.body, envelope("Can not execute delete role request on a running TRELNet.", 1));

  struct Case {
    const char* what;
    std::string method;
    long long id;  // 0: the list
    Json body;
    int status;
    std::string message;
  };
  // The table fixes which check comes first. A taken name is reported before the running network,
  // and a missing role before the refusal to patch. Any column, even an unchanged name, is
  // refused; parameters alone pass for the unused role 3 but not for the used role 2, and an empty
  // patch passes even there.
  const std::vector<Case> cases = {
      {"delete of a used role", "DELETE", 2, nullptr, 409, "Can not execute delete role request on a running TRELNet."},
      {"create in run mode mt", "POST", 0, {{"name", "NEW"}, {"network_period", 1}}, 409, post_refused},
      {"name test first",
       "POST",
       0,
       {{"name", "SEEDER"}, {"network_period", 1}},
       409,
       "A role with name \"SEEDER\" already exists."},
      {"patch of a field", "PATCH", 3, {{"network_period", 1}}, 409, patch_refused},
      {"patch of the own name", "PATCH", 3, {{"name", "DEFAULT TAG"}}, 409, patch_refused},
      {"patch of brightness null", "PATCH", 3, {{"led_brightness", "null"}}, 409, patch_refused},
      {"parameters of a used role", "PATCH", 2, {{"settings", {{"gain", 1}}}}, 409, patch_refused},
      {"parameters of an unused role", "PATCH", 3, {{"settings", {{"gain", 1}}}}, 200, "Role DEFAULT TAG updated"},
      {"empty patch", "PATCH", 2, Json::object(), 200, "Role SEEDER updated"},
      {"missing role first", "PATCH", 12, {{"network_period", 1}}, 404, "A role with id 12 does not exist."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call(c.method, c.id == 0 ? roles() : role(c.id), c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.body["message"], c.message);
    expect_recorded(*service, network, a);
  }
  EXPECT_EQ(listed("NEW"), nullptr);
  EXPECT_EQ(listed("DEFAULT TAG")["settings"], (Json{{"gain", "1"}}));

  // The mode is changed in the file while the service and the network keep running. The create
  // refused above now succeeds, so the refusal depends on the run mode, and the service notices
  // the new one without a restart.
  exec_sql(file, "UPDATE settings SET value = 'camr' WHERE key = 'run_mode'");
  Answer created = call("POST", roles(), {{"name", "NEW"}, {"network_period", 1}});
  EXPECT_EQ(created.status, 201) << created.body.dump();
  EXPECT_EQ(created.body["message"], "New role NEW created");
}

TEST_F(Roles, ConcurrentCreatesOfOneNameStoreOneRole) {
  start({{"TESTING", "1"}, {"TSAN_OPTIONS", tsan_options()}});
  constexpr int kClients = 16;
  std::vector<Answer> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is captured by value because the loop moves on while the thread runs. Each thread writes
    // only its own slot of a vector that is already at full size, so the answers need no lock.
    clients.emplace_back([&, i] { answers[i] = call("POST", roles(), {{"name", "TWIN"}, {"network_period", i}}); });
  }
  for (auto& t : clients) t.join();
  int created = 0;
  // One of the 16 requests may win. Each of the others must get the ordinary 409 for a taken name,
  // not a storage error from the collision.
  for (const Answer& a : answers) {
    if (a.status == 201) {
      ++created;
    } else {
      EXPECT_EQ(a.status, 409) << a.body.dump();
      EXPECT_EQ(a.body, envelope("A role with name \"TWIN\" already exists.", 1));
    }
  }
  EXPECT_EQ(created, 1);
  // The stored rows are counted separately, since the replies alone could not show a second TWIN
  // in the database.
  int stored = 0;
  const Answer list = call("GET", roles());
  for (const Json& r : list.body["roles"]) stored += r["name"] == "TWIN" ? 1 : 0;
  EXPECT_EQ(stored, 1);
}

// Also the ThreadSanitizer check of the role patch: run in the tsan preset, the service stops at
// the first race it reports and every later request fails.
TEST_F(Roles, ConcurrentPatchesOnTwoNetworksAllLand) {
  const std::string other = unique_network("roles-b");
  dirs->add_network(other);
  start({{"TESTING", "1"}, {"TSAN_OPTIONS", tsan_options()}});
  constexpr int kClients = 8;
  constexpr int kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Even clients use the first network and odd ones the second, and i / 2 spreads them over
      // the roles. Clients 0 and 6 both get role 1 of the first network, 2 gets role 2 and 4 gets
      // role 3; clients 1, 7, 3 and 5 do the same on the other.
      const std::string net = i % 2 == 0 ? network : other;
      const long long id = 1 + (i / 2) % 3;
      for (int round = 0; round < kRounds; ++round) {
        // All clients of a role overwrite the same device_count, but each writes a parameter key
        // of its own. A patch that stored an outdated copy of the settings would therefore lose a
        // key that can be counted later.
        Json body = {{"device_count", round},
                     {"settings", "{'client_" + std::to_string(i) + "': " + std::to_string(round) + "}"}};
        Answer a = send("PATCH", "/trelnets/" + net + "/roles/" + std::to_string(id), body);
        if (a.status != 200) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& net : {network, other}) {
    Answer list = send("GET", "/trelnets/" + net + "/roles");
    ASSERT_EQ(list.status, 200);
    int parameters = 0;
    for (const Json& r : list.body["roles"]) parameters += static_cast<int>(r["settings"].size());
    // Four clients worked on each network with one key each, so four parameters must remain,
    // however many rounds were sent.
    EXPECT_EQ(parameters, kClients / 2);
    // The first role is the one with two competing clients. Each client sends its rounds one after
    // another, so the last value of its key is "9".
    for (const auto& [key, value] : list.body["roles"][0]["settings"].items()) {
      EXPECT_EQ(value, std::to_string(kRounds - 1)) << key;
    }
  }
}

TEST_F(Roles, TheApiDescriptionShowsTheFiveOperations) {
  Answer doc = call("GET", "/swagger.json");
  ASSERT_EQ(doc.status, 200);
  const Json& item = doc.body["paths"]["/trelnets/{trel_name}/roles/{role_id}"];
  const Json& list = doc.body["paths"]["/trelnets/{trel_name}/roles"];
  // Looking up a missing key in a non-const JSON object yields null instead of failing. This check
  // stops the test with the list of known paths before the details are compared.
  ASSERT_TRUE(item.is_object()) << doc.body["paths"].dump();
  EXPECT_EQ(keys_of(item["patch"]), Json::array({"tags", "parameters", "responses", "summary"}));
  EXPECT_EQ(item["patch"]["tags"], Json::array({"Roles"}));
  // The published texts are compared to the letter, the leading blank included, so tidying one up
  // in the service fails here.
  EXPECT_EQ(item["patch"]["summary"], " The PATCH method for a single role.");
  Json names = Json::array();
  for (const Json& p : item["patch"]["parameters"]) names.push_back(p["name"]);
  EXPECT_EQ(names, Json::array({"trel_name", "role_id", "role_body"}));
  // These are the statuses the description publishes, not all that the handler can give: the patch
  // cases above also get a 409.
  EXPECT_EQ(keys_of(item["patch"]["responses"]), Json::array({"200", "400", "404", "500"}));
  EXPECT_EQ(keys_of(item["delete"]["responses"]), Json::array({"200", "409"}));
  EXPECT_EQ(item["delete"]["responses"]["409"]["description"], "Conflict");
  EXPECT_EQ(item["get"]["responses"]["200"], (Json{{"description", "Device Role"},
                                                   {"schema",
                                                    {{"type", "object"},
                                                     {"properties",
                                                      {{"role", {{"type", "string"}}},
                                                       {"message", {{"type", "string"}}},
                                                       {"classification", {{"type", "integer"}}}}}}}}));
  EXPECT_EQ(list["post"]["responses"]["500"]["description"], "Internal errror.");
  EXPECT_EQ(list["post"]["responses"]["409"]["description"], "Conflict.");
  EXPECT_EQ(list["get"]["responses"]["200"]["description"], "Device Roles");
  // Index 2 is the body parameter role_body, as the comparison of the names above has established.
  // Its example shows neither the id nor the settings.
  const Json& body = item["patch"]["parameters"][2];
  EXPECT_EQ(keys_of(body["schema"]), Json::array({"example", "type", "properties"}));
  EXPECT_EQ(keys_of(body["schema"]["example"]),
            Json::array({"name", "network_period", "window_duration", "device_count", "accelerometer_period",
                         "gyroscope_period", "quaternion_period", "magnetometer_period", "pressure_period",
                         "temperature_period", "led_brightness"}));
  EXPECT_EQ(body["schema"]["example"]["magnetometer_period"], 121875);
}

}  // namespace
}  // namespace trel::test
