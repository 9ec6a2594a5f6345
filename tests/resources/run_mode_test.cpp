// The run-mode resources over HTTP, served by the application inside this test binary with real
// network databases and a real redis-server: the list of offered modes, a change with each of its
// refusals in order, the stored row after a change, the running guard (with a running network
// program), the notifications of each outcome, and the published API description.
#include <SQLiteCpp/Database.h>

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "models/notifications.h"
#include "resources/in_process_service.h"
#include "support/network_db.h"

namespace trel::test {
namespace {

using Json = nlohmann::ordered_json;
using models::NotificationsModel;

constexpr int kError = 1, kInformation = 3, kDebug = 4;

// Reduces each notification to classification, message and read flag, so tests can compare a whole
// list at once. The model is asked directly, which works because the service runs in this process.
Json notes(const std::string& network) {
  Json out = Json::array();
  for (const Json& n : NotificationsModel::get_notifications(network)) {
    out.push_back({n["classification"], n["message"], n["read"]});
  }
  return out;
}

// The complete reply to a successful change. Its message is also the text of the notification, so
// tests take it from here for both.
Json changed(const std::string& mode) {
  return {{"run_mode", mode},
          {"message", "Successfully updated operational mode to " + mode + ". The page will now refresh."},
          {"classification", kInformation}};
}

// The counter gives each test its own network name, modes-1, modes-2 and so on. Notifications are
// looked up by that name, so those of one test do not show up in another.
class RunModes : public InProcessSuite {
 protected:
  void SetUp() override {
    static int counter = 0;
    name = "modes-" + std::to_string(++counter);
    file = dirs->add_network(name);
    url = "/trelnets/" + name + "/run_mode";
  }

  // The stored run mode rows' values (the network-wide rows of key "run_mode"), read from the file.
  std::vector<std::string> stored_modes() const {
    // A separate read-only connection sees only what the service has committed. The values come
    // back as a list, so a second row for the same key shows up as a second element.
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    SQLite::Statement query(db, "SELECT value FROM settings WHERE key = 'run_mode'");
    std::vector<std::string> out;
    while (query.executeStep()) out.push_back(query.getColumn(0).getString());
    return out;
  }

  std::string name, file, url;
};

TEST_F(RunModes, TheListOffersTheClientModesAndRecordsNothing) {
  // Only two modes are offered here, although a change accepts more, as the next test shows with
  // smr and ca_mr.
  EXPECT_EQ(send("GET", "/run_modes"), (Answer{200,
                                               {{"run_modes", {"mt", "camr"}},
                                                {"message", "Retrieved all operational modes"},
                                                {"classification", kDebug}}}));
  EXPECT_EQ(notes(name), Json::array());
}

TEST_F(RunModes, EveryRecognisedModeIsStoredAndCommitted) {
  EXPECT_TRUE(stored_modes().empty());
  // The new network has no run mode row, so the first change has to insert one and the later ones
  // replace its value. ca_mr comes twice to cover a change to the mode already set.
  for (const char* mode : {"mt", "camr", "smr", "ca_mr", "ca_mr"}) {
    // Earlier notifications are removed so that the comparison below can demand exactly one entry.
    // A success is recorded as already read, whereas the refusals in the next test are recorded as
    // unread.
    NotificationsModel::remove_trelnet(name);
    EXPECT_EQ(send("PATCH", url, {{"run_mode", mode}}), (Answer{200, changed(mode)})) << mode;
    EXPECT_EQ(stored_modes(), std::vector<std::string>{mode}) << mode;
    EXPECT_EQ(notes(name), (Json{{kInformation, changed(mode)["message"], true}})) << mode;
  }
  EXPECT_EQ(send("GET", "/trelnets/" + name).body["trelnet"]["run_mode"], "ca_mr");
}

TEST_F(RunModes, RefusalsAnswerInOrder) {
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;  // empty: the parser's refusal, which records nothing
  };
  // The order carries the test. The first four cases run with no mode stored; then srr_mr is set,
  // and everything after it starts from a mode that cannot be left. There bogus is still called
  // unrecognized, so the name is checked before the current mode, and even srr_mr to itself is
  // refused.
  const std::vector<Case> cases = {
      {"no run mode", Json::object(), 400, ""},
      {"no body", nullptr, 400, ""},
      {"another letter case", {{"run_mode", "MT"}}, 409, "Operational mode MT is unrecognized."},
      {"a blank", {{"run_mode", "mt "}}, 409, "Operational mode mt  is unrecognized."},
      {"to the mode that cannot be left", {{"run_mode", "srr_mr"}}, 200, ""},
      {"unrecognised comes first", {{"run_mode", "bogus"}}, 409, "Operational mode bogus is unrecognized."},
      {"away from it", {{"run_mode", "mt"}}, 409, "Cannot switch from operational mode: srr_mr."},
      {"to itself", {{"run_mode", "srr_mr"}}, 409, "Cannot switch from operational mode: srr_mr."},
  };
  for (const Case& c : cases) {
    NotificationsModel::remove_trelnet(name);
    Answer answer = send("PATCH", url, c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body.dump();
    // The 200 case enters neither branch; only its status is checked here, and its effect shows in
    // the stored mode after the loop.
    if (c.status == 400) {
      EXPECT_EQ(answer.body, envelope("The run mode for the trelnet.", kError)) << c.what;
      EXPECT_EQ(notes(name), Json::array()) << c.what;
    } else if (c.status == 409) {
      EXPECT_EQ(answer.body, envelope(c.message, kError)) << c.what;
      EXPECT_EQ(notes(name), (Json{{kError, c.message, false}})) << c.what;
    }
  }
  EXPECT_EQ(stored_modes(), std::vector<std::string>{"srr_mr"});
}

TEST_F(RunModes, ARunningNetworkRefusesAChangeBeforeReadingTheBody) {
  RunningNetwork running(name, file);
  const std::string message = "Can not execute patch operational mode request on a running TRELNet.";
  // An empty body would get a 400 on a stopped network. The 409 shows that the running guard comes
  // before the body is parsed.
  EXPECT_EQ(send("PATCH", url, Json::object()), (Answer{409, envelope(message, kError)}));
  EXPECT_EQ(notes(name), (Json{{kError, message, false}}));
  EXPECT_TRUE(stored_modes().empty());
}

TEST_F(RunModes, AFailedStoreIsA500WithTheErrorText) {
  {
    // The connection lives in a block of its own, so it is closed before the request. The trigger
    // refuses every insert into settings, and a network without a run mode row needs one.
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'settings are frozen'); END");
  }
  Answer answer = send("PATCH", url, {{"run_mode", "camr"}});
  EXPECT_EQ(answer.status, 500) << answer.body.dump();
  const std::string message = answer.body.value("message", "");
  // The fixed opening and the trigger's text are looked for separately, which leaves open what the
  // storage library puts around its error.
  EXPECT_TRUE(message.starts_with("An error occurred while updating the operational mode: ") &&
              message.find("settings are frozen") != std::string::npos)
      << message;
  EXPECT_EQ(answer.body, envelope(message, kError));
  EXPECT_EQ(notes(name), (Json{{kError, message, false}}));
  EXPECT_TRUE(stored_modes().empty());
}

TEST_F(RunModes, ConcurrentChangesEachSucceedAndOneModeIsStored) {
  constexpr int kClients = 12;
  std::vector<Answer> answers(kClients);
  {
    // The jthreads join when this block ends, so all answers are complete before they are read.
    // Even clients ask for camr and odd ones for mt, each writing only its own slot.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { answers[i] = send("PATCH", url, {{"run_mode", i % 2 ? "mt" : "camr"}}); });
    }
  }
  for (const Answer& a : answers) EXPECT_EQ(a.status, 200) << a.body.dump();
  const std::vector<std::string> stored = stored_modes();
  // Two first changes that both found no row and both inserted one would leave two rows here.
  // Which mode wins is open, since the requests have no fixed order.
  ASSERT_EQ(stored.size(), 1u);
  for (const std::string& mode : stored) EXPECT_TRUE(mode == "mt" || mode == "camr") << mode;
}

TEST_F(RunModes, TheApiDescriptionCarriesBothOperations) {
  Json doc = send("GET", "/swagger.json").body;
  const Json& patch = doc["paths"]["/trelnets/{trel_name}/run_mode"]["patch"];
  // If the path or the method were missing, patch would be null and contain nothing, so the test
  // stops here with a readable message.
  ASSERT_TRUE(patch.contains("parameters")) << patch.dump();
  EXPECT_EQ(patch["tags"], (Json{"Operating Modes"}));
  EXPECT_EQ(patch["parameters"][0]["name"], "trel_name");
  EXPECT_EQ(patch["parameters"][1]["name"], "operating_mode_patch_body");
  EXPECT_EQ(patch["parameters"][1]["schema"]["example"], (Json{{"run_mode", "camr"}}));
  // Collects the status codes in the order they are published, so the comparison checks order too.
  // The 400 for a body without a run mode is not among them.
  Json statuses = Json::array();
  for (const auto& [code, _] : patch["responses"].items()) statuses.push_back(code);
  EXPECT_EQ(statuses, (Json{"200", "404", "409", "500"}));
  const Json& list = doc["paths"]["/run_modes"]["get"];
  EXPECT_FALSE(list.contains("parameters"));
  EXPECT_EQ(list["responses"]["200"]["description"], "Operating Mode List");
}

}  // namespace
}  // namespace trel::test
