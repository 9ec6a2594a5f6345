// The network configurations over REST against the real server binary, with a real redis-server,
// a real supervisord running the lumend stand-in, and real network databases: the life cycle
// (create, start, running, stop, delete), the start-up instance-id pass, and a failure that leaves
// a handler (500 with a JSON body and the four headers).
#include <SQLiteCpp/Database.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app.h"
#include "models/network/network_fixtures.h"
#include "slot_tools.h"
#include "support/answers.h"
#include "support/network_db.h"
#include "support/paths.h"
#include "support/servers.h"

namespace trel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Env = std::map<std::string, std::string>;

// Asks until the network's "running" is `running` (each answer is a fresh description).
bool wait_running(const ServiceProcess& service, const std::string& name, bool running) {
  // Up to 300 tries with a pause of 100 ms after each give the state about 30 seconds to settle,
  // plus the time of the requests themselves.
  for (int i = 0; i < 300; ++i) {
    Answer r = send(service, "GET", "/trelnets/" + name);
    // The status is tested first, so an error reply, which has no network to look into, counts as
    // "not yet" and the loop goes on.
    if (r.status == 200 && r.body["trelnet"]["running"] == running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(TrelnetsOverRest, CreateStartRunStopDelete) {
  // The Redis server is shared, so it is emptied before anything here stores or reads state in it.
  shared_redis().flush_all();
  NetworkDirs dirs;
  Supervisord supervisor;
  ProgramDirs program(supervisor.include_dir(), "", "Linux version 6.1 (Ubuntu 22.04)");
  program.set_template(project_template(built_program("lumend"), dirs.network_dir(), program.log_prefix()));
  FakeCommands fake({"systemctl"});
  // The service is declared last: the folders, the supervisord, the program template and the
  // replaced command are in place before it starts, and as locals go in reverse order it is
  // destroyed before them.
  ServiceProcess service(Env{{"REDIS_HOST", "127.0.0.1"}, {"TESTING", "0"}});
  const std::string name = "life-" + std::to_string(::getpid());

  Answer created = send(service, "POST", "/trelnets", Json{{"name", name}});
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, (Json{{"status", "success"}}));
  EXPECT_TRUE(fs::exists(dirs.network_file(name)));
  // The name was stored by the create just above, so the second create conflicts.
  EXPECT_EQ(send(service, "POST", "/trelnets", Json{{"name", name}}).status, 409);
  // "no/good" has 7 characters, so its length is fine and the slash is what gets it refused; the
  // reply is still the one that speaks of 1 to 100 characters.
  EXPECT_EQ(send(service, "POST", "/trelnets", Json{{"name", "no/good"}}).body,
            (Json{{"message", "The provided TRELNet name must be between 1 and 100 characters."},
                  {"classification", 1}}));
  EXPECT_EQ(send(service, "POST", "/trelnets", Json::object()).body,
            (Json{{"message", "trelnet: name is required."}, {"classification", 1}}));

  // The create named no run mode, so the description shows the defaults of a new network: not
  // running, and mode "mt".
  Answer described = send(service, "GET", "/trelnets/" + name);
  ASSERT_EQ(described.status, 200);
  EXPECT_EQ(described.body["trelnet"]["name"], name);
  EXPECT_EQ(described.body["trelnet"]["running"], false);
  EXPECT_EQ(described.body["trelnet"]["run_mode"], "mt");
  EXPECT_TRUE(described.body["trelnet"].contains("instance"));
  Answer listed = send(service, "GET", "/trelnets");
  ASSERT_EQ(listed.status, 200);
  // This has to be an ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(listed.body["trelnets"].size(), 1u);
  EXPECT_EQ(listed.body["trelnets"][0]["name"], name);

  Answer started = send(service, "POST", "/trelnets/" + name, Json{{"action", "start"}});
  EXPECT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body, (Json{{"status", "success"}}));
  // A successful start reply does not yet prove that the network runs, so the test polls. The
  // second start, the delete and the rename below are refused only because it is running, hence
  // the ASSERT.
  ASSERT_TRUE(wait_running(service, name, true));
  EXPECT_EQ(send(service, "POST", "/trelnets/" + name, Json{{"action", "start"}}).status, 409);
  EXPECT_EQ(send(service, "DELETE", "/trelnets/" + name).body,
            (Json{{"message", "Can not execute delete TRELNet request on a running TRELNet."}}));
  EXPECT_EQ(send(service, "PATCH", "/trelnets/" + name, Json{{"name", "other"}}).status, 409);

  Answer stopped = send(service, "POST", "/trelnets/" + name, Json{{"action", "stop"}});
  EXPECT_EQ(stopped.status, 200) << stopped.body.dump();
  // The delete that follows is refused on a running network, so the test must first see the stop
  // take effect.
  ASSERT_TRUE(wait_running(service, name, false));

  EXPECT_EQ(send(service, "DELETE", "/trelnets/" + name).status, 200);
  EXPECT_FALSE(fs::exists(dirs.network_file(name)));
  Answer gone = send(service, "GET", "/trelnets/" + name);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, (Json{{"message", "No TRELNet named " + name + " is stored."}, {"classification", 1}}));
}

TEST(TrelnetsOverRest, CopyRenameTruncateAndBadRequests) {
  NetworkDirs dirs;
  ScratchDir conf;
  // No supervisord runs in this test: a scratch folder takes the place of its include folder, and
  // the commands named below are replaced by fakes.
  ProgramDirs program(conf.path(), "", "Linux version 6.1 (Ubuntu 22.04)");
  FakeCommands fake({"systemctl", "supervisorctl", "truncate"});
  dirs.add_network("alpha");
  // The stream is a temporary that is destroyed at the end of this statement, so the log is
  // written and closed before the service starts.
  std::ofstream(program.log_path("alpha")) << "old lines\n";
  ServiceProcess service(Env{{"TESTING", "1"}});

  EXPECT_EQ(send(service, "POST", "/trelnets/alpha", Json{{"action", "copy"}, {"name", "beta"}}).status, 200);
  EXPECT_TRUE(fs::exists(dirs.network_file("beta")));
  EXPECT_EQ(send(service, "POST", "/trelnets/alpha", Json{{"action", "copy"}, {"name", "beta"}}).body,
            (Json{{"message", "The destination TRELNet already exists."}}));
  EXPECT_EQ(send(service, "POST", "/trelnets/alpha", Json{{"action", "copy"}}).status, 400);
  // From here the folder holds "alpha" and "gamma". The next rename to "alpha" therefore meets an
  // existing network, while "../escape" is refused with the same 409 as a name that could leave
  // the folder.
  EXPECT_EQ(send(service, "PATCH", "/trelnets/beta", Json{{"name", "gamma"}}).status, 200);
  EXPECT_TRUE(fs::exists(dirs.network_file("gamma")));
  EXPECT_FALSE(fs::exists(dirs.network_file("beta")));
  EXPECT_EQ(send(service, "PATCH", "/trelnets/gamma", Json{{"name", "alpha"}}).status, 409);
  EXPECT_EQ(send(service, "PATCH", "/trelnets/gamma", Json{{"name", "../escape"}}).status, 409);
  EXPECT_EQ(send(service, "POST", "/trelnets/alpha", Json{{"action", "truncate_log"}}).body,
            (Json{{"status", "success"}}));
  EXPECT_EQ(send(service, "POST", "/trelnets/alpha", Json{{"action", "explode"}}).body,
            (Json{{"message", "trelnet: action must be one of start, stop, copy, truncate_log."},
                  {"classification", 1}}));
  // A name from the plain "string" segment is checked before it reaches a file or a command.
  for (const std::string bad : {"a.b", "..", "a%20b"}) {
    // "a%20b" is the URL form of "a b", so the three names try a dot, the parent folder and a
    // space. Each is answered like a network that does not exist.
    EXPECT_EQ(send(service, "GET", "/trelnets/" + bad).status, 404) << bad;
    EXPECT_EQ(send(service, "POST", "/trelnets/" + bad, Json{{"action", "truncate_log"}}).status, 404) << bad;
    EXPECT_EQ(send(service, "DELETE", "/trelnets/" + bad).status, 404) << bad;
  }
  // The list must hold exactly one call, the one for "alpha". The loop above sent the same action
  // for three bad names, so a further entry would mean that one of them had reached the command.
  EXPECT_EQ(fake.calls_of("truncate"), (std::vector<std::vector<std::string>>{{"-s", "0", program.log_path("alpha")}}));
  // "ghost" is a well-formed name, so this 404 comes from the missing network and not from the
  // check of the name.
  EXPECT_EQ(send(service, "POST", "/trelnets/ghost", Json{{"action", "start"}}).status, 404);
}

TEST(StartUp, NetworksThatShareAnIdEndWithDistinctIds) {
  NetworkDirs dirs;
  // The shared id lies inside the automatic range, so the networks that hold it need a new one
  // because of the duplicate and not because of its value.
  const std::string shared = std::to_string(slot_tools::AUTO_ASSIGN_RANGE_START + 7);
  std::vector<std::string> files;
  for (const std::string name : {"n1", "n2", "n3"}) {
    files.push_back(dirs.add_network(name));
    store_instance_id(files.back(), shared);
  }
  const std::string broken = dirs.add_network("n4");
  store_instance_id(broken, "not a number");
  const std::string without = dirs.add_network("n5");
  { ServiceProcess service(Env{{"TESTING", "1"}}); }

  // The service lived only in the block above, so the files are read after it has been destroyed
  // and show what its start-up stored.
  std::set<std::string> ids;
  std::vector<std::string> all = files;
  all.push_back(broken);
  all.push_back(without);
  for (const auto& file : all) {
    auto stored = stored_instance_ids(file);
    // Exactly one id per file is required before the first is used: a file that got none would
    // have nothing to index, and one that kept its old id beside the new one would fail here.
    ASSERT_EQ(stored.size(), 1u) << file;
    ids.insert(stored[0]);
    // std::stoull throws when the text does not start with a number, so a leftover "not a number"
    // fails the test here.
    unsigned long long id = std::stoull(stored[0]);
    EXPECT_GE(id, slot_tools::AUTO_ASSIGN_RANGE_START) << file;
    EXPECT_LE(id, slot_tools::AUTO_ASSIGN_RANGE_END) << file;
  }
  // A set drops duplicates, so five entries for five files mean that no two networks share an id.
  EXPECT_EQ(ids.size(), all.size());
  // One of the three kept the shared id.
  int keepers = 0;
  // Each comparison adds 0 or 1. The set above would also have five entries if all three networks
  // had been given new ids; a sum of 1 shows that just two of them were changed.
  for (const auto& file : files) keepers += stored_instance_ids(file)[0] == shared;
  EXPECT_EQ(keepers, 1);
}

// A service killed while it copied a network leaves the temporary copy and its journal; the next
// start-up removes them and keeps the networks.
TEST(StartUp, TemporaryCopiesOfAKilledServiceAreRemoved) {
  NetworkDirs dirs;
  dirs.add_network("n1");
  // Only the temporary copy of "n2" exists, never "n2" itself, so the final listing also shows
  // that the start-up does not turn a leftover into a network.
  fs::copy_file(dirs.template_path(), dirs.network_file("n2") + ".tmp-Ab12Cd");
  std::ofstream(dirs.network_file("n2") + ".tmp-Ab12Cd-journal") << "x";
  { ServiceProcess service(Env{{"TESTING", "1"}}); }
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dirs.network_dir())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"n1.trel"}));
}

TEST(TrelnetsOverRest, AFailureInAHandlerIsA500WithAJsonBodyAndTheFourHeaders) {
  NetworkDirs dirs;
  // The service must start while the folder is still intact; the folder is replaced only
  // afterwards, so the failure happens in the request and not at start-up.
  ServiceProcess service(Env{{"TESTING", "1"}});
  // The network folder turns into a file: listing it fails inside the handler.
  fs::remove_all(dirs.network_dir());
  std::ofstream(dirs.network_dir()) << "not a folder";
  // A plain HTTP client is used because the headers are checked too, and not just the status and
  // body.
  httplib::Client client(service.host(), service.port());
  auto result = client.Get("/trelnets");
  // The result is empty when no reply arrived at all, and the lines below dereference it.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  EXPECT_EQ(Json::parse(result->body), (Json{{"message", "Internal Server Error"}}));
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
  // The first entry spells out std::pair to fix the element type of the list; the bare braces
  // after it are converted to that type.
  for (auto [header, value] : {std::pair{"Cache-Control", app::CACHE_CONTROL_VALUE},
                               {"Pragma", app::PRAGMA_VALUE},
                               {"Expires", app::EXPIRES_VALUE},
                               {"Access-Control-Allow-Origin", app::ALLOW_ORIGIN_VALUE}}) {
    // The count is checked apart from the value, because reading the value returns just one of
    // them and would hide a header that was sent twice.
    EXPECT_EQ(result->get_header_value_count(header), 1u) << header;
    EXPECT_EQ(result->get_header_value(header), value) << header;
  }
}

// The create, copy and rename refuse what they cannot store as given, and store nothing then: an
// unknown run mode (as a change of the run mode refuses it) and a name that is not a JSON string.
TEST(TrelnetsOverRest, RefusedCreatesCopiesAndRenamesStoreNothing) {
  NetworkDirs dirs;
  dirs.add_network("alpha");
  ServiceProcess service(Env{{"TESTING", "1"}});
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dirs.network_dir())) names.insert(entry.path().filename().string());
    return names;
  };
  // The listing is taken after the service has started, so whatever the start-up does to the
  // folder is already part of the baseline.
  const std::set<std::string> before = files();
  const Answer not_a_string{400, envelope("trelnet: name must be a string.", 1)};
  struct Case {
    std::string method, path;
    Json body;
    Answer answer;
  };
  // Nested braces of a string and a value become JSON objects, so a real array has to be written
  // with Json::array. "MT" shows that modes are compared with case, and the number 5 that a mode
  // of another type is quoted in the message. A bad mode answers 409, a name of the wrong type
  // 400.
  const std::vector<Case> cases = {
      {"POST",
       "/trelnets",
       {{"name", "zz1"}, {"run_mode", "bogus"}},
       {409, {{"message", "Operational mode bogus is unrecognized."}}}},
      {"POST",
       "/trelnets",
       {{"name", "zz1"}, {"run_mode", "MT"}},
       {409, {{"message", "Operational mode MT is unrecognized."}}}},
      {"POST",
       "/trelnets",
       {{"name", "zz1"}, {"run_mode", "\u00e9\u4e2d"}},
       {409, {{"message", "Operational mode \u00e9\u4e2d is unrecognized."}}}},
      {"POST",
       "/trelnets",
       {{"name", "zz1"}, {"run_mode", 5}},
       {409, {{"message", "Operational mode 5 is unrecognized."}}}},
      {"POST", "/trelnets", {{"name", 5}}, not_a_string},
      {"POST", "/trelnets", {{"name", false}}, not_a_string},
      {"POST", "/trelnets", {{"name", Json::array({"a"})}}, not_a_string},
      {"POST", "/trelnets", {{"name", {{"a", 1}}}}, not_a_string},
      {"POST", "/trelnets/alpha", {{"action", "copy"}, {"name", 5}}, not_a_string},
      {"POST", "/trelnets/alpha", {{"action", "copy"}, {"name", true}}, not_a_string},
      {"PATCH", "/trelnets/alpha", {{"name", 5}}, not_a_string},
      {"PATCH", "/trelnets/alpha", {{"name", false}}, not_a_string},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(service, c.method, c.path, c.body), c.answer) << c.method << " " << c.path << " " << c.body.dump();
    // Comparing after each case ties a stray file to the very request that left it.
    EXPECT_EQ(files(), before) << c.body.dump();
  }
  // The modes that a change of the run mode takes are taken by a create, and an empty one or
  // null stands for "mt".
  for (const Json& mode : {Json("camr"), Json("smr"), Json("srr_mr"), Json("ca_mr"), Json(""), Json(nullptr)}) {
    // The name comes from the number of files: "alpha" alone gives "m1", and as each create adds a
    // file the next is "m2", so the names do not collide.
    const std::string name = "m" + std::to_string(files().size());
    EXPECT_EQ(send(service, "POST", "/trelnets", {{"name", name}, {"run_mode", mode}}).status, 200) << mode;
    Answer described = send(service, "GET", "/trelnets/" + name);
    // A non-empty string must come back unchanged, as "camr" does; the empty string and null both
    // fall through to "mt".
    EXPECT_EQ(described.body["trelnet"]["run_mode"], mode.is_string() && mode != "" ? mode : Json("mt")) << mode;
  }
  // A stop ignores a name that it does not use (it answers as without one).
  EXPECT_EQ(send(service, "POST", "/trelnets/alpha", {{"action", "stop"}, {"name", 5}}),
            send(service, "POST", "/trelnets/alpha", {{"action", "stop"}}));
}

}  // namespace
}  // namespace trel::test
