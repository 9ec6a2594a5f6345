// The BXP stream resources over HTTP, served by the application inside this test binary with real
// network databases and a real redis-server: listing, creating, reading, changing, removing and
// resetting streams, the command-port rule, the running guard (with a running network program),
// the notifications of each outcome, concurrent creations, and the published API description.
#include <SQLiteCpp/Database.h>

#include <atomic>
#include <thread>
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

// The command stream as a new network holds it. The null interface_port is part of the
// expectation, and so is the order of the keys, since ordered_json compares objects member by
// member in sequence.
Json command_stream() {
  return {{"id", 1},
          {"name", "command"},
          {"destination_ip", "239.255.76.67"},
          {"destination_port", 7672},
          {"interface", "0.0.0.0/0"},
          {"interface_port", nullptr},
          {"time_to_live", 0}};
}
// Differs from the command stream in id, name and destination port only. Port 7673 is the one that
// the tests use as a port already taken by an ordinary stream.
Json data_stream() {
  return {{"id", 2},
          {"name", "data"},
          {"destination_ip", "239.255.76.67"},
          {"destination_port", 7673},
          {"interface", "0.0.0.0/0"},
          {"interface_port", nullptr},
          {"time_to_live", 0}};
}

// A complete body for a creation. It has no id, because the store assigns that, and it spells out
// the null interface_port, because a body without that key is refused with 400.
Json stream_body(const std::string& name, long long port) {
  return {{"destination_ip", "10.0.0.9"}, {"destination_port", port}, {"interface_port", nullptr},
          {"interface", "0.0.0.0/0"},     {"time_to_live", 1},        {"name", name}};
}

// The notifications recorded for a network as (classification, message, read) triples.
Json notes(const std::string& network) {
  // Starting from an array rather than a default value keeps a network without notifications equal
  // to Json::array(); a default Json would be null and compare unequal.
  Json out = Json::array();
  for (const Json& n : NotificationsModel::get_notifications(network)) {
    // Three values with a number in front form an array, for example [3, "Created BXP Stream
    // (second-data)", true]. Successes are expected with read set to true, errors with false.
    out.push_back({n["classification"], n["message"], n["read"]});
  }
  return out;
}

// Gives each test a stored network of its own, reached in two ways: over HTTP through url, and
// directly through file where a test needs a state that the service would not produce.
class BxpStreams : public InProcessSuite {
 protected:
  void SetUp() override {
    // The counter is static because a new fixture object is made for each test. The names run
    // streams-1, streams-2 and so on, so streams and notifications of one test do not show up in
    // another.
    static int counter = 0;
    name = "streams-" + std::to_string(++counter);
    file = dirs->add_network(name);
    url = "/trelnets/" + name;
  }

  // The row is removed with SQL because a DELETE request on a default stream resets it and leaves
  // it in place. The connection closes on return, before the test sends its next request.
  void drop_command_stream() const {
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("DELETE FROM bxp_streams WHERE name = 'command'");
  }

  // Makes every write of `event` ("INSERT" or "UPDATE") to the streams table fail with `text`.
  void refuse_writes(const std::string& event, const std::string& text) const {
    // The trigger is stored in the database file, so it also acts on the connections of the
    // service. ABORT undoes the failing statement and reports the text. The event is part of the
    // trigger's name, which lets one network refuse both kinds of write. The text goes into a
    // quoted SQL literal and must hold no single quote.
    SQLite::Database db(file, SQLite::OPEN_READWRITE);
    db.exec("CREATE TRIGGER refuse_" + event + " BEFORE " + event + " ON bxp_streams BEGIN SELECT RAISE(ABORT, '" +
            text + "'); END");
  }

  std::string name, file, url;
};

TEST_F(BxpStreams, ListsTheStreamsUnderBothSpellingsAndRecordsNothing) {
  const Answer expected{200,
                        {{"bxp_streams", {command_stream(), data_stream()}},
                         {"message", "Fetched BXP Streams"},
                         {"classification", kDebug}}};
  EXPECT_EQ(send("GET", url + "/bxp-streams"), expected);
  EXPECT_EQ(send("GET", url + "/bxp_streams"), expected);
  // Successful reads leave no notification, in contrast to creations, changes and failed lookups.
  EXPECT_EQ(notes(name), Json::array());
}

TEST_F(BxpStreams, DefaultsAreTheBuiltInStreamsWithoutInterfacePortAndTimeToLive) {
  // No network called x is created here; the defaults are answered without one.
  Answer defaults = send("GET", "/default-bxp-streams?trel_name=x");
  EXPECT_EQ(defaults, (Answer{200,
                              {{"defaults", {command_stream(), data_stream()}},
                               {"message", "Retreived BXP Stream defaults successfully."},
                               {"classification", kDebug}}}));
}

TEST_F(BxpStreams, TheExampleBodyCreatesAStreamOnceThenTheNameIsTaken) {
  Json doc = send("GET", "/swagger.json").body;
  const Json& post = doc["paths"]["/trelnets/{trel_name}/bxp-streams"]["post"];
  // Parameter 0 is the network name from the path and parameter 1 the body. The size is asserted
  // first because indexing a const array past its end is undefined.
  ASSERT_EQ(post["parameters"].size(), 2u) << post.dump();
  const Json example = post["parameters"][1]["schema"]["example"];

  Answer created = send("POST", url + "/bxp-streams", example);
  // The id is 3 because the two built-in streams hold 1 and 2. Port 7673 is already used by the
  // data stream, which an ordinary stream may share.
  EXPECT_EQ(created, (Answer{201,
                             {{"bxp_stream",
                               {{"id", 3},
                                {"name", "new_bxp_stream"},
                                {"destination_ip", "127.0.0.1"},
                                {"destination_port", 7673},
                                {"interface", "0.0.0.0./0"},
                                {"interface_port", nullptr},
                                {"time_to_live", 0}}},
                              {"message", "Created BXP Stream (new_bxp_stream)"},
                              {"classification", kInformation}}}));
  // The repeat goes to the other spelling of the path, so it also shows that both spellings work
  // on the same streams.
  EXPECT_EQ(send("POST", url + "/bxp_streams", example),
            (Answer{409, envelope("A BXP stream with that name already exists.", kError)}));
  EXPECT_EQ(send("GET", url + "/bxp-streams/3").body["bxp_stream"], created.body["bxp_stream"]);
  // Exactly two notes, in the order of the requests: the read in between added none.
  EXPECT_EQ(notes(name), (Json{{kInformation, "Created BXP Stream (new_bxp_stream)", true},
                               {kError, "A BXP stream with that name already exists.", false}}));
}

TEST_F(BxpStreams, CreationRulesAnswerInOrder) {
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;  // empty: the parser's refusal, which records nothing
  };
  Json no_name = stream_body("x", 9000);
  no_name.erase("name");
  Json no_interface_port = stream_body("y", 9000);
  no_interface_port.erase("interface_port");
  // The port given to stream_body is only a filler here; the next line replaces it with text that
  // is not a number.
  Json letters = stream_body("z", 0);
  letters["destination_port"] = "seventy";
  // The cases run against one network, and only the last one stores a stream. The first breaks two
  // rules at once, a taken name and the data stream's port for a command stream, and its message
  // shows that the name is tested first. "Command" counts as a different name from "command", so
  // the second case gets past the name test and fails on port 7672.
  const std::vector<Case> cases = {
      {"name taken, even with the command port", stream_body("command", 7673), 409,
       "A BXP stream with that name already exists."},
      {"the command port, other letter case", stream_body("Command", 7672), 409,
       "The port value 7672 matches the command stream port, which is not allowed."},
      {"no name", no_name, 400, ""},
      {"no interface port", no_interface_port, 400, ""},
      {"a port of letters", letters, 400, ""},
      {"an empty body", nullptr, 400, ""},
      {"an ordinary stream may share the data port", stream_body("second-data", 7673), 201,
       "Created BXP Stream (second-data)"},
  };
  for (const Case& c : cases) {
    // Empties the network's notifications so that each case can expect exactly its own; the
    // streams stay as they are.
    NotificationsModel::remove_trelnet(name);
    Answer answer = send("POST", url + "/bxp-streams", c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body.dump();
    // For a refusal by the parser only the status and the absence of notifications are checked,
    // not the wording.
    if (c.message.empty()) {
      EXPECT_EQ(notes(name), Json::array()) << c.what;
      continue;
    }
    EXPECT_EQ(answer.body["message"], c.message) << c.what;
    const int classification = c.status == 201 ? kInformation : kError;
    EXPECT_EQ(answer.body["classification"], classification) << c.what;
    EXPECT_EQ(notes(name), (Json{{classification, c.message, c.status == 201}})) << c.what;
  }
}

TEST_F(BxpStreams, TheCommandStreamCannotBeCreatedOnAPortInUse) {
  // With the built-in command stream still present, the request would be refused for its name and
  // never reach the port rule. Port 7673 belongs to the data stream, while 9100 is free, so the
  // same name succeeds there.
  drop_command_stream();
  EXPECT_EQ(send("POST", url + "/bxp-streams", stream_body("command", 7673)),
            (Answer{409, envelope("Attempted to make the command stream use port 7673, but that port is being used by "
                                  "at least one other stream.",
                                  kError)}));
  EXPECT_EQ(send("POST", url + "/bxp-streams", stream_body("command", 9100)).status, 201);
}

TEST_F(BxpStreams, ReadsOneStream) {
  EXPECT_EQ(
      send("GET", url + "/bxp-streams/2"),
      (Answer{200,
              {{"bxp_stream", data_stream()}, {"message", "Found BXP Stream (data)"}, {"classification", kDebug}}}));
  EXPECT_EQ(notes(name), Json::array());
  // A failed lookup is recorded as an unread error even though the request was only a read.
  EXPECT_EQ(send("GET", url + "/bxp_streams/99"), (Answer{404, envelope("BXP stream not found", kError)}));
  EXPECT_EQ(notes(name), (Json{{kError, "BXP stream not found", false}}));
}

TEST_F(BxpStreams, ChangeRulesAnswerInOrder) {
  struct Case {
    const char* what;
    int id;
    Json body;
    int status;
    std::string message;  // empty: the parser's refusal
  };
  // The order of the cases matters, because accepted changes add up in the same network. Id 99
  // with a port of letters gives 400 and not 404, so the body is parsed before the stream is
  // looked up. 70000 is above 65535, the largest port, yet it passes the parser and is refused
  // with 409. The command stream may send 7672 since that is its own port.
  const std::vector<Case> cases = {
      {"a port of letters, before the lookup", 99, {{"destination_port", "x"}}, 400, ""},
      {"no such stream", 99, {{"time_to_live", 2}}, 404, "The BXP stream you are looking for does not exist."},
      {"the command port for another stream",
       2,
       {{"destination_port", 7672}},
       409,
       "The port value 7672 matches the command stream port, which is not allowed."},
      {"the command stream on another stream's port",
       1,
       {{"destination_port", 7673}},
       409,
       "Attempted to modify the command stream to use port 7673, but that port is being used by at least one "
       "other stream."},
      {"a port that does not fit",
       2,
       {{"destination_port", 70000}},
       409,
       "The specified BXP stream (data) cannot be modified."},
      {"the command stream keeps its own port", 1, {{"destination_port", 7672}}, 200, "BXP Stream (command) updated"},
      {"only the destination port is tested", 2, {{"interface_port", 7672}}, 200, "BXP Stream (data) updated"},
      {"a change",
       2,
       {{"destination_ip", "10.1.2.3"}, {"destination_port", 9000}, {"time_to_live", 4}},
       200,
       "BXP Stream (data) updated"},
  };
  for (const Case& c : cases) {
    NotificationsModel::remove_trelnet(name);
    Answer answer = send("PATCH", url + "/bxp-streams/" + std::to_string(c.id), c.body);
    EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body.dump();
    if (c.message.empty()) {
      EXPECT_EQ(notes(name), Json::array()) << c.what;
      continue;
    }
    const int classification = c.status == 200 ? kInformation : kError;
    // A successful reply also carries the changed stream, so its body is not a bare envelope; the
    // full form is checked once after the loop.
    if (c.status != 200) {
      EXPECT_EQ(answer.body, envelope(c.message, classification)) << c.what;
    }
    EXPECT_EQ(notes(name), (Json{{classification, c.message, c.status == 200}})) << c.what;
  }
  Json changed = data_stream();
  // What the accepted cases leave in stream 2: interface_port 7672 from one, the address, port
  // 9000 and time to live 4 from the other. The update overwrites values in place, so the keys
  // keep their order for the comparison.
  changed.update(
      {{"destination_ip", "10.1.2.3"}, {"destination_port", 9000}, {"interface_port", 7672}, {"time_to_live", 4}});
  EXPECT_EQ(
      send("PATCH", url + "/bxp_streams/2", Json::object()),
      (Answer{200,
              {{"bxp_stream", changed}, {"message", "BXP Stream (data) updated"}, {"classification", kInformation}}}));
  EXPECT_EQ(send("GET", url + "/bxp-streams/2").body["bxp_stream"], changed);
}

TEST_F(BxpStreams, AChangeWithoutAPortPassesWhenThereIsNoCommandStream) {
  // Now neither the request nor the network supplies a port for the command-port rule, and two
  // absent values must not count as a match.
  drop_command_stream();
  Answer answer = send("PATCH", url + "/bxp-streams/2", {{"time_to_live", 3}});
  EXPECT_EQ(answer.status, 200) << answer.body.dump();
  EXPECT_EQ(answer.body["bxp_stream"]["time_to_live"], 3);
}

TEST_F(BxpStreams, DeletingADefaultStreamResetsItEachTimeAndAnOrdinaryOneGoes) {
  // Moves two fields away from their defaults so that the reset has something to undo: the port
  // goes from 9000 back to 7673 and interface_port from 5 back to null.
  ASSERT_EQ(send("PATCH", url + "/bxp-streams/2", {{"destination_port", 9000}, {"interface_port", 5}}).status, 200);
  // The second round deletes a stream that already has its default values; it is answered and
  // recorded just like the first, and the stream keeps id 2.
  for (int i = 0; i < 2; ++i) {
    NotificationsModel::remove_trelnet(name);
    EXPECT_EQ(send("DELETE", url + "/bxp-streams/2"),
              (Answer{200, envelope("BXP stream (data) successfully reset.", kInformation)}));
    EXPECT_EQ(notes(name), (Json{{kInformation, "BXP stream (data) successfully reset.", true}}));
    EXPECT_EQ(send("GET", url + "/bxp-streams/2").body["bxp_stream"], data_stream());
  }
  // The new stream takes id 3, the id used in the two deletions below. The first removes it, so
  // the second finds nothing and answers 404.
  ASSERT_EQ(send("POST", url + "/bxp-streams", stream_body("extra", 9001)).status, 201);
  EXPECT_EQ(send("DELETE", url + "/bxp_streams/3"),
            (Answer{200, envelope("BXP stream (extra) successfully deleted.", kInformation)}));
  EXPECT_EQ(send("DELETE", url + "/bxp-streams/3"),
            (Answer{404, envelope("The BXP stream you are looking for does not exist.", kError)}));
  EXPECT_EQ(send("GET", url + "/bxp-streams").body["bxp_streams"], (Json{command_stream(), data_stream()}));
}

TEST_F(BxpStreams, ARunningNetworkRefusesChangesBeforeReadingTheBody) {
  // The network program has to run during all requests below, so the object lives until the end of
  // the test.
  RunningNetwork running(name, file);
  struct Case {
    const char* method;
    std::string path;
    Json body;
    std::string phrase;
  };
  // Each request would fail for another reason if the guard came later: the null body and the port
  // of letters with 400, the unknown id 99 with 404. The 409 shows that the guard answers first.
  const std::vector<Case> cases = {
      {"POST", url + "/bxp-streams", nullptr, "post BXP stream"},
      {"PATCH", url + "/bxp-streams/99", {{"destination_port", "x"}}, "patch BXP stream"},
      {"DELETE", url + "/bxp_streams/99", nullptr, "delete BXP stream"},
  };
  for (const Case& c : cases) {
    NotificationsModel::remove_trelnet(name);
    const std::string message = "Can not execute " + c.phrase + " request on a running TRELNet.";
    EXPECT_EQ(send(c.method, c.path, c.body), (Answer{409, envelope(message, kError)})) << c.method;
    EXPECT_EQ(notes(name), (Json{{kError, message, false}})) << c.method;
  }
  // Only changes are guarded; reading the streams of a running network stays possible.
  EXPECT_EQ(send("GET", url + "/bxp-streams").status, 200);
  EXPECT_EQ(send("GET", url + "/bxp-streams/1").status, 200);
}

TEST_F(BxpStreams, AFailedStoreIsA500WithTheErrorText) {
  // Both triggers are needed: creating inserts a row, while changing a stream and resetting a
  // default one are updates. That is why the DELETE case below expects the text of the UPDATE
  // trigger.
  refuse_writes("INSERT", "no new streams today");
  refuse_writes("UPDATE", "no changes today");
  struct Case {
    const char* method;
    std::string path;
    Json body;
    std::string opening;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"POST", url + "/bxp-streams", stream_body("late", 9400),
       "An error occurred while creating the BXP stream: ", "no new streams today"},
      {"PATCH",
       url + "/bxp-streams/2",
       {{"time_to_live", 9}},
       "An error occurred while updating the BXP stream: ",
       "no changes today"},
      {"DELETE", url + "/bxp-streams/2", nullptr,
       "An error occurred while resetting the data stream: ", "no changes today"},
  };
  for (const Case& c : cases) {
    NotificationsModel::remove_trelnet(name);
    Answer answer = send(c.method, c.path, c.body);
    EXPECT_EQ(answer.status, 500) << c.method << ": " << answer.body.dump();
    // The default makes a body without a message fail the checks below instead of throwing here.
    const std::string message = answer.body.value("message", "");
    // Only the opening and the trigger's text are fixed, which leaves room for whatever the
    // database layer puts between them.
    EXPECT_TRUE(message.starts_with(c.opening) && message.find(c.error) != std::string::npos) << message;
    EXPECT_EQ(answer.body, envelope(message, kError));
    EXPECT_EQ(notes(name), (Json{{kError, message, false}})) << c.method;
  }
  // None of the failed requests left a partial change behind.
  EXPECT_EQ(send("GET", url + "/bxp-streams").body["bxp_streams"], (Json{command_stream(), data_stream()}));
}

TEST_F(BxpStreams, ANetworkThatIsNotStoredIsNotFound) {
  // Reads and writes under both spellings share this answer. Nothing is recorded for the name, as
  // the last check shows.
  const Answer not_found{404, envelope("No TRELNet named gone is stored.", kError)};
  EXPECT_EQ(send("POST", "/trelnets/gone/bxp-streams", stream_body("x", 9000)), not_found);
  EXPECT_EQ(send("PATCH", "/trelnets/gone/bxp-streams/2", {{"time_to_live", 1}}), not_found);
  EXPECT_EQ(send("DELETE", "/trelnets/gone/bxp_streams/2"), not_found);
  EXPECT_EQ(send("GET", "/trelnets/gone/bxp-streams"), not_found);
  EXPECT_EQ(notes("gone"), Json::array());
}

TEST_F(BxpStreams, ConcurrentCreationsCannotBothPassTheRules) {
  // The vectors are sized in advance and each thread writes only its own element, so no lock is
  // needed.
  constexpr int kClients = 12;
  // One name from many clients: one creation, every other client refused.
  std::vector<int> statuses(kClients);
  {
    // A jthread joins when it is destroyed, so leaving this block waits for all clients; the
    // results may be read only after it.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        statuses[i] = send("POST", url + "/bxp-streams", stream_body("twin", 9200)).status;
      });
    }
  }
  // Checking the name and storing the stream must act as one step. If two clients could both pass
  // the check first, more than one would be answered 201.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kClients - 1);

  // The command stream and ordinary streams asking for one port at once: never both stored.
  drop_command_stream();
  std::vector<Answer> answers(kClients);
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      // Client 6 of 12 asks for the command stream, roughly in the middle of the others. The names
      // all differ, so only the port rule can refuse a request.
      const std::string stream = i == kClients / 2 ? "command" : "other-" + std::to_string(i);
      // The index and the name are captured by value, because both change or end with the loop
      // iteration while the thread may still be running.
      clients.emplace_back([&, i, stream] {
        answers[i] = send("POST", url + "/bxp-streams", stream_body(stream, 9300));
      });
    }
  }
  int created = 0;
  for (const Answer& a : answers) {
    EXPECT_TRUE(a.status == 201 || a.status == 409) << a.body.dump();
    created += a.status == 201;
  }
  const bool command_created = answers[kClients / 2].status == 201;
  // Two results are valid. If the command stream came first, port 9300 is its own and the 11
  // others are refused, which makes 1 creation. If an ordinary stream came first, the command
  // stream is refused and the others share the port, which makes 11.
  EXPECT_TRUE(command_created ? created == 1 : created == kClients - 1) << created;
}

TEST_F(BxpStreams, TheApiDescriptionCarriesTheOperations) {
  // Kept in a variable because the references taken below point into it.
  Json doc = send("GET", "/swagger.json").body;
  const Json& paths = doc["paths"];
  // Lists parameter names in published order. The operation must have a "parameters" key, since a
  // const JSON object cannot add a missing one on access.
  auto names = [](const Json& op) {
    Json out = Json::array();
    for (const Json& p : op["parameters"]) out.push_back(p["name"]);
    return out;
  };
  for (const char* spelling : {"bxp-streams", "bxp_streams"}) {
    const std::string base = std::string("/trelnets/{trel_name}/") + spelling;
    ASSERT_TRUE(paths.contains(base + "/{id}")) << base;
    const Json& item = paths[base + "/{id}"];
    EXPECT_EQ(names(item["get"]), (Json{"trel_name", "id"}));
    EXPECT_EQ(names(item["patch"]), (Json{"trel_name", "id", "bxp_stream_body"}));
    EXPECT_EQ(names(item["delete"]), (Json{"trel_name", "id"}));
    // Index 2 is the body, which follows the two path parameters checked above.
    EXPECT_EQ(item["patch"]["parameters"][2]["schema"]["example"], (Json{{"destination_port", 7673}}));
    // The codes are collected in the order of the document, so the comparison also fixes their
    // ascending order.
    Json statuses = Json::array();
    for (const auto& [code, _] : item["patch"]["responses"].items()) statuses.push_back(code);
    EXPECT_EQ(statuses, (Json{"200", "400", "404", "409", "500"}));
    const Json& list = paths[base];
    EXPECT_EQ(names(list["get"]), (Json{"trel_name"}));
    EXPECT_EQ(names(list["post"]), (Json{"trel_name", "bxp_stream_body"}));
    EXPECT_EQ(list["post"]["responses"]["201"]["schema"]["properties"].begin().key(), "bxp-stream");
    EXPECT_EQ(list["post"]["tags"], (Json{"BXP Streams"}));
  }
  const Json& defaults = paths["/default-bxp-streams"]["get"];
  // The operation declares no parameters, although a request with a trel_name query is answered as
  // well.
  EXPECT_FALSE(defaults.contains("parameters"));
  EXPECT_EQ(defaults["responses"]["200"]["description"], "BXP Streams' Defaults List");
}

}  // namespace
}  // namespace trel::test
