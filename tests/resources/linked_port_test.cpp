// The linked port resources over HTTP against the real service: pairs listed and read per device,
// batches created in full (201), in part (206) and not at all (417), refused for a missing key, an
// invalid element or a stored pair before anything is stored, deleted in batches; concurrent
// batches of one pair; the API description of the four operations.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "resource_fixture.h"
#include "support/network_db.h"

namespace trel::test {
namespace {

// Seeds a network's SQLite file with rows or triggers, sends batches to the service over HTTP, and
// checks both the reply and the rows left in the file. Each test works on a network of its own,
// which the fixture adds before it starts the service, so ids and row counts can be stated
// exactly. Where a test runs a table of cases, they share that one network and build on each
// other, so their order matters.
Json pair_of(const std::string& a, const std::string& b, const std::string& type) {
  Json p = Json::object();
  p["serial_number_1"] = a;
  p["serial_number_2"] = b;
  p["type"] = type;
  return p;
}

// Elements are taken as they are, including strings and incomplete objects, so a test can send
// malformed batches. Pushing them one at a time keeps a single element an array of one, where
// braces around a single JSON value may yield that value itself.
Json batch(std::initializer_list<Json> pairs) {
  Json list = Json::array();
  for (const Json& p : pairs) list.push_back(p);
  return Json{{"pairs", std::move(list)}};
}

class LinkedPorts : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The unique name keeps the rows of one test out of the others, and the file is in place
    // before the service starts.
    network = unique_network("pairs");
    file = dirs->add_network(network);
    start({{"TESTING", "1"}});
  }

  std::string pairs() const { return "/trelnets/" + network + "/device_pairs"; }
  Answer call(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    return send(method, path, body);
  }
  // Goes through the service, unlike rows(), which reads the file past it; the ids and port
  // identifiers are visible only there.
  Json stored() const { return call("GET", pairs()).body["pairs"]; }
  // The stored rows: id, serial numbers, port identifiers and type.
  std::vector<std::string> rows() const {
    // A fresh read-only connection for each call sees what the service has committed by then.
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT id, serial_number1, interface_identifier1, serial_number2, interface_identifier2, "
                        "type FROM port_pairs ORDER BY id");
    std::vector<std::string> out;
    while (q.executeStep()) {
      // A row becomes one string, such as "7 01:01:0201 0 01:01:0202 0 twr", so that a whole table
      // compares as a list.
      out.push_back(q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " + q.getColumn(2).getString() +
                    " " + q.getColumn(3).getString() + " " + q.getColumn(4).getString() + " " +
                    q.getColumn(5).getString());
    }
    return out;
  }

  std::string network;
  std::string file;
};

TEST_F(LinkedPorts, BatchCreateAnswersEachCase) {
  // Gives the conflict case a pair to run into and makes 8 the next free id.
  exec_sql(file, "INSERT INTO port_pairs VALUES (7, '01:01:0201', 0, '01:01:0202', 0, 'twr')");
  // A pair may also arrive as a string holding a literal in single quotes; in the case that
  // succeeds it is stored like an object and becomes row 9.
  const std::string literal = "{'serial_number_1': '01:01:0301', 'serial_number_2': '01:01:0302', 'type': 'blacklist'}";
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;
  };
  // Elements are checked in order and the first bad one decides the reply: in the reverse-order
  // case the stored pair gives 409 before "not read" is looked at, and the valid pair ahead of it
  // is not stored. An object without a key is a missing parameter, but a string that does not
  // parse to a usable literal reads as three None values and is invalid. Serials appear
  // upper-cased in the text, "ab:" as "AB:".
  const std::vector<Case> cases = {
      {"no pairs", Json::object(), 400, "port_pairs: pairs is required."},
      {"a key missing",
       batch({pair_of("01:01:0101", "01:01:0103", "twr"),
              {{"serial_number_1", "01:01:0101"}, {"serial_number_2", "01:01:0103"}}}),
       400, "Missing parameter from request body"},
      {"type in capitals", batch({pair_of("01:01:0101", "01:01:0103", "TWR")}), 400,
       "Pair 01:01:0101 - 01:01:0103, TWR is invalid"},
      {"colon missing", batch({pair_of("01-01:0101", "01:01:0103", "twr")}), 400,
       "Pair 01-01:0101 - 01:01:0103, twr is invalid"},
      {"three characters ending in a colon", batch({pair_of("ab:", "01:01:0103", "twr")}), 400,
       "Pair AB: - 01:01:0103, twr is invalid"},
      {"five characters", batch({pair_of("01:01", "01:01:0103", "twr")}), 400,
       "Pair 01:01 - 01:01:0103, twr is invalid"},
      {"second too short after a failed first", batch({pair_of("0101", "0", "twr")}), 400,
       "Pair 0101 - 0, twr is invalid"},
      {"a number as serial", batch({{{"serial_number_1", 5}, {"serial_number_2", "01:01:0103"}, {"type", "twr"}}}), 400,
       "Pair 5 - 01:01:0103, twr is invalid"},
      {"JSON words in a literal", Json{{"pairs", Json::array({"{'serial_number_1': true}"})}}, 400,
       "Pair None - None, None is invalid"},
      {"a list literal", Json{{"pairs", Json::array({"['01:01:0101', '01:01:0103', 'twr']"})}}, 400,
       "Pair None - None, None is invalid"},
      {"stored in reverse order",
       batch({pair_of("01:01:0101", "01:01:0103", "twr"), pair_of("01:01:0202", "01:01:0201", "twr"), "not read"}), 409,
       "A twr pair between 01:01:0202 and 01:01:0201 already exisits."},
      {"created",
       Json{{"pairs", Json::array({pair_of("01:0a:01b1", "01:01:0103", "blacklist"), literal,
                                   pair_of("01:01:0201", "01:01:0202", "blacklist"),
                                   pair_of("01:0A:01B1", "01:01:0103", "blacklist"),
                                   pair_of("01:01:0103", "01:0a:01b1", "blacklist"),
                                   pair_of("01:01:0401", "01:01:0401", "twr")})}},
       201, "Successfully created pairs."},
      {"already stored", batch({pair_of("01:01:0302", "01:01:0301", "blacklist")}), 409,
       "A blacklist pair between 01:01:0302 and 01:01:0301 already exisits."},
  };
  // The successful case sends six elements and stores four. The fourth repeats the first in
  // capitals and the fifth repeats it reversed, so both are dropped without a word in the reply.
  // The third has the serials of row 7 but another type, which makes it a different pair, and a
  // device may be paired with itself. The last case then relies on these rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call("POST", pairs(), c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.body, envelope(c.message, c.status == 201 ? 3 : 1));
    // The reply to a body without "pairs" is the one left out of this check; the other 400 replies
    // are expected to be recorded like the rest.
    if (c.status != 400 || c.message != "port_pairs: pairs is required.") expect_recorded(*service, network, a);
  }
  // The refused batches stored nothing; the created one stored each pair once, upper-cased, with
  // consecutive ids from the next free one and port identifiers 0.
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"7 01:01:0201 0 01:01:0202 0 twr", "8 01:0A:01B1 0 01:01:0103 0 blacklist",
                                      "9 01:01:0301 0 01:01:0302 0 blacklist", "10 01:01:0201 0 01:01:0202 0 blacklist",
                                      "11 01:01:0401 0 01:01:0401 0 twr"}));
}

TEST_F(LinkedPorts, FailedSavesGivePartOrNoSuccess) {
  // ABORT undoes the failing insert alone, so the other pairs of the batch can still be stored. It
  // fires for a first serial that starts with "FA:".
  exec_sql(file,
           "CREATE TRIGGER refuse_pair BEFORE INSERT ON port_pairs WHEN NEW.serial_number1 LIKE 'FA:%' "
           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // The second and fourth pairs fail, one sent in lower case and one in capitals; the first and
  // third are stored, hence 206.
  Answer partly = call("POST", pairs(),
                       batch({pair_of("01:01:0001", "01:01:0002", "twr"), pair_of("fa:01:0001", "01:01:0002", "twr"),
                              pair_of("01:01:0003", "01:01:0002", "blacklist"),
                              pair_of("FA:01:0002", "01:01:0002", "blacklist")}));
  EXPECT_EQ(partly.status, 206);
  // The failed pairs are listed in batch order with upper-cased serials, and each ends with a
  // newline, the last one too.
  EXPECT_EQ(partly.body, envelope("Partial Success. Created all pairs but the following:\n"
                                  "FA:01:0001 - 01:01:0002, twr\nFA:01:0002 - 01:01:0002, blacklist\n",
                                  2));
  expect_recorded(*service, network, partly);
  // The failed saves kept their ids: the third pair has the first id + 2.
  EXPECT_EQ(rows(),
            (std::vector<std::string>{"1 01:01:0001 0 01:01:0002 0 twr", "3 01:01:0003 0 01:01:0002 0 blacklist"}));

  // With its only pair refused by the trigger, the batch has created nothing, which is 417 and no
  // longer a partial success.
  Answer none = call("POST", pairs(), batch({pair_of("fa:01:0003", "01:01:0002", "twr")}));
  EXPECT_EQ(none.status, 417);
  EXPECT_EQ(none.body, envelope("Failed to create pairs.", 1));
  // A literal is checked against the stored pairs like an object: this one names row 1, so it
  // conflicts and the count stays at two.
  Answer empty = call("POST", pairs(),
                      Json{{"pairs", Json::array({"{'serial_number_1': '01:01:0001', "
                                                  "'serial_number_2': '01:01:0002', 'type': 'twr'}"})}});
  EXPECT_EQ(empty.status, 409);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(LinkedPorts, ReadsListEveryPairAndThePairsOfOneDevice) {
  // A network without pairs answers 200 with an empty list, not 404.
  Answer none = call("GET", pairs());
  EXPECT_EQ(none.status, 200);
  // Checks the key order by itself, so a wrong order shows up apart from wrong values.
  EXPECT_EQ(keys_of(none.body), Json::array({"pairs", "message", "classification"}));
  EXPECT_EQ(none.body, (Json{{"pairs", Json::array()}, {"message", "Retrieved pairs"}, {"classification", 4}}));
  // Device 000A stands first in some pairs, second in others and on both sides of row 5; row 6 has
  // a type that is neither "twr" nor "blacklist".
  exec_sql(file,
           "INSERT INTO port_pairs VALUES (1, '01:01:0002', 0, '01:01:000A', 0, 'twr'),"
           " (2, '01:01:000A', 0, '01:01:0003', 0, 'blacklist'), (3, '01:01:000A', 0, '01:01:0004', 0, 'twr'),"
           " (4, '01:01:0005', 0, '01:01:000A', 0, 'blacklist'), (5, '01:01:000A', 0, '01:01:000A', 0, 'twr'),"
           " (6, '01:01:000A', 0, '01:01:0006', 0, 'other')");
  Answer all = call("GET", pairs());
  ASSERT_EQ(all.body["pairs"].size(), 6u);
  EXPECT_EQ(keys_of(all.body["pairs"][0]), Json::array({"serial_number_1", "serial_number_2", "type"}));

  // The serial is matched without regard to case, while the message repeats it as it was sent.
  Answer device = call("GET", pairs() + "/01:01:000a");
  EXPECT_EQ(device.status, 200);
  EXPECT_EQ(device.body["message"], "Retrieved pairs of device 01:01:000a.");
  EXPECT_EQ(device.body["classification"], 4);
  // Blacklist pairs come before twr pairs, and within a type those with the device first come
  // before those with it second: rows 2, 4, then 3, 5, 1, 5. Row 5 matches on both sides and is
  // listed twice. Row 6 is left out here, though the full list above includes it.
  EXPECT_EQ(device.body["pairs"],
            Json::array({pair_of("01:01:000A", "01:01:0003", "blacklist"),
                         pair_of("01:01:0005", "01:01:000A", "blacklist"), pair_of("01:01:000A", "01:01:0004", "twr"),
                         pair_of("01:01:000A", "01:01:000A", "twr"), pair_of("01:01:0002", "01:01:000A", "twr"),
                         pair_of("01:01:000A", "01:01:000A", "twr")}));
  // A serial that no pair has, even one of an impossible form, gives an empty list and not an
  // error.
  Answer nobody = call("GET", pairs() + "/x");
  EXPECT_EQ(nobody.body,
            (Json{{"pairs", Json::array()}, {"message", "Retrieved pairs of device x."}, {"classification", 4}}));
}

TEST_F(LinkedPorts, BatchDeleteAnswersEachCase) {
  // Rows 1 and 2 are the same pair in both orders, and the trigger makes row 4 impossible to
  // delete.
  exec_sql(file,
           "INSERT INTO port_pairs VALUES (1, '01:01:0001', 0, '01:01:0002', 0, 'twr'),"
           " (2, '01:01:0002', 0, '01:01:0001', 0, 'twr'), (3, '01:01:0003', 0, '01:01:0004', 0, 'blacklist'),"
           " (4, 'FA:01:0001', 0, '01:01:0004', 0, 'blacklist'), (5, '01:01:0005', 0, '01:01:0006', 0, 'twr');"
           "CREATE TRIGGER refuse_removal BEFORE DELETE ON port_pairs WHEN OLD.serial_number1 LIKE 'FA:%' "
           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string message;
    int classification;
    std::size_t left;  // stored pairs afterwards
  };
  // The first two-element batches name row 5 before their faulty element, and it survives: a batch
  // is checked in full before anything is deleted. One element then removes both rows 1 and 2,
  // taking the count from 5 to 3, and the unknown pair beside it does not spoil the 200. Next, row
  // 3 goes by its reversed serials while row 4 is refused, giving 206 and 2 left. A batch that
  // deletes nothing is 417, whether nothing matched or every removal failed.
  const std::vector<Case> cases = {
      {"no pairs", Json::object(), 400, "port_pairs: pairs is required.", 1, 5},
      {"a later key missing", batch({pair_of("01:01:0005", "01:01:0006", "twr"), {{"serial_number_1", "01:01:0001"}}}),
       400, "Missing parameter from request body", 1, 5},
      {"a later element invalid",
       batch({pair_of("01:01:0005", "01:01:0006", "twr"), pair_of("01:01:0005", "01:01:0006", "TWR")}), 400,
       "Pair 01:01:0005 - 01:01:0006, TWR is invalid", 1, 5},
      {"nothing matches", batch({pair_of("01:01:0009", "01:01:0008", "twr")}), 417, "Failed to delete pair(s).", 1, 5},
      {"stored in both orders, lower case",
       batch({pair_of("01:01:0002", "01:01:0001", "twr"), pair_of("01:01:0009", "01:01:0008", "twr")}), 200,
       "Successfully deleted pair(s).", 3, 3},
      {"one removal fails",
       batch({pair_of("01:01:0004", "01:01:0003", "blacklist"), pair_of("fa:01:0001", "01:01:0004", "blacklist")}), 206,
       "Partial Success. Deleted all pairs but the following:\nFA:01:0001 - 01:01:0004, blacklist\n", 2, 2},
      {"every removal fails", batch({pair_of("fa:01:0001", "01:01:0004", "blacklist")}), 417,
       "Failed to delete pair(s).", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = call("DELETE", pairs(), c.body);
    EXPECT_EQ(a.status, c.status) << a.body.dump();
    EXPECT_EQ(a.body, envelope(c.message, c.classification));
    // Counted in the file after each case, so a refused batch that deleted something would show at
    // once.
    EXPECT_EQ(rows().size(), c.left);
    if (c.message != "port_pairs: pairs is required.") expect_recorded(*service, network, a);
  }
}

TEST_F(LinkedPorts, ConcurrentBatchesOfOnePairStoreItOnce) {
  // ThreadSanitizer takes its options from the environment of the process, so they have to be
  // there when the service starts.
  start({{"TESTING", "1"}, {"TSAN_OPTIONS", tsan_options()}});
  constexpr int kClients = 12;
  // Sized in advance so that each thread writes to its own slot and no lock is needed; the slots
  // are read after the joins.
  std::vector<Answer> answers(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Every batch holds the shared pair and one of its own, with serials 01:01:1100 to
      // 01:01:1111. The own pair shows whether a batch that lost the race left part of itself
      // behind.
      answers[i] = call("POST", pairs(),
                        batch({pair_of("01:01:0001", "01:01:0002", "twr"),
                               pair_of("01:01:1" + std::to_string(100 + i), "01:01:0009", "twr")}));
    });
  }
  for (auto& t : clients) t.join();
  int created = 0;
  for (const Answer& a : answers) {
    if (a.status == 201) ++created;
    else EXPECT_EQ(a.body, envelope("A twr pair between 01:01:0001 and 01:01:0002 already exisits.", 1));
  }
  EXPECT_EQ(created, 1);
  // The shared pair and the winner's own one; a third row would mean that a refused batch had
  // stored something.
  EXPECT_EQ(rows().size(), 2u);

  // The removers name the pair in reverse order. One of them finds the row and the others find
  // nothing to delete, so each of those gets 417's text, and the winner's own pair from the first
  // round remains.
  std::vector<std::thread> removers;
  for (int i = 0; i < kClients; ++i) {
    removers.emplace_back([&, i] {
      answers[i] = call("DELETE", pairs(), batch({pair_of("01:01:0002", "01:01:0001", "twr")}));
    });
  }
  for (auto& t : removers) t.join();
  int deleted = 0;
  for (const Answer& a : answers) {
    if (a.status == 200) ++deleted;
    else EXPECT_EQ(a.body, envelope("Failed to delete pair(s).", 1));
  }
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(LinkedPorts, TenThousandPairsAreCreatedAndReadBackInOneRequestEach) {
  constexpr int kPairs = 10000;
  Json list = Json::array();
  for (int i = 0; i < kPairs; ++i) {
    char a[16], b[16];
    // The index is split into its high part and its low 16 bits, so every serial is distinct;
    // below 65536 the middle stays 00. The last one, 9999, is 0x270f and gives "01:00:270f". With
    // ten characters and the terminator it fits the buffer of 16.
    std::snprintf(a, sizeof a, "01:%02x:%04x", i >> 16, i & 0xFFFF);
    std::snprintf(b, sizeof b, "02:%02x:%04x", i >> 16, i & 0xFFFF);
    list.push_back(pair_of(a, b, i % 2 == 0 ? "twr" : "blacklist"));
  }
  Answer created = call("POST", pairs(), Json{{"pairs", list}});
  EXPECT_EQ(created.body, envelope("Successfully created pairs.", 3));
  Json read = stored();
  ASSERT_EQ(read.size(), static_cast<std::size_t>(kPairs));
  // The last pair sent is also the last one read, in upper case; its index is odd, so it is a
  // blacklist pair.
  EXPECT_EQ(read[kPairs - 1], pair_of("01:00:270F", "02:00:270F", "blacklist"));
}

// A network stored before the pair lookup index was part of the schema gets it with its first
// batch, and the batch still finds the pairs stored before.
TEST_F(LinkedPorts, ABatchIntoAStoredFileWithoutTheLookupIndexMakesIt) {
  exec_sql(file, "DROP INDEX port_pairs_serials_type");
  exec_sql(file, "INSERT INTO port_pairs VALUES (7, '01:01:0201', 0, '01:01:0202', 0, 'twr')");
  auto index_count = [this] {
    // Opened anew on each call, so the count reflects what the service has done to the file since.
    SQLite::Database db(file, SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'port_pairs_serials_type'").getInt();
  };
  // Without this, the count of 1 further down could be the index the file had from the start.
  ASSERT_EQ(index_count(), 0);
  // The index appears even though this batch is refused, and the conflict is found with the
  // serials reversed.
  Answer refused = call("POST", pairs(), batch({pair_of("01:01:0202", "01:01:0201", "twr")}));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(index_count(), 1);
  // Sharing one serial with row 7 does not make it the same pair; it is stored under the next id,
  // 8.
  Answer created = call("POST", pairs(), batch({pair_of("01:01:0202", "01:01:0203", "twr")}));
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(rows(), (std::vector<std::string>{"7 01:01:0201 0 01:01:0202 0 twr", "8 01:01:0202 0 01:01:0203 0 twr"}));
}

TEST_F(LinkedPorts, TheApiDescriptionShowsTheFourOperations) {
  Answer doc = call("GET", "/swagger.json");
  ASSERT_EQ(doc.status, 200);
  const Json& item = doc.body["paths"]["/trelnets/{trel_name}/device_pairs/{serial_number}"];
  const Json& list = doc.body["paths"]["/trelnets/{trel_name}/device_pairs"];
  // Looking up a missing path in a non-const document adds a null instead of failing, so both
  // entries are checked here before the lookups through const references, which need their keys to
  // exist.
  ASSERT_TRUE(item.is_object() && list.is_object()) << doc.body["paths"].dump();
  // Keeps the order of the parameters, which the comparisons below depend on, as do the lookups by
  // position further down.
  auto names = [](const Json& op) {
    Json out = Json::array();
    for (const Json& p : op["parameters"]) out.push_back(p["name"]);
    return out;
  };
  EXPECT_EQ(names(item["get"]), Json::array({"trel_name", "serial_number"}));
  EXPECT_EQ(names(list["get"]), Json::array({"trel_name"}));
  EXPECT_EQ(names(list["post"]), Json::array({"trel_name", "device_pairs_body"}));
  EXPECT_EQ(names(list["delete"]), Json::array({"trel_name", "device_pairs_body"}));
  EXPECT_EQ(list["post"]["tags"], Json::array({"Device Pairs"}));
  // Creating and deleting differ in their success code, 201 against 200, and otherwise describe
  // the same set.
  EXPECT_EQ(keys_of(list["post"]["responses"]), Json::array({"201", "206", "400", "409", "417", "500"}));
  EXPECT_EQ(keys_of(list["delete"]["responses"]), Json::array({"200", "206", "400", "409", "417", "500"}));
  // The two partial-success replies are described differently: the one for creating has the
  // message alone, the one for deleting the classification as well.
  EXPECT_EQ(keys_of(list["post"]["responses"]["206"]["schema"]["properties"]), Json::array({"message"}));
  EXPECT_EQ(keys_of(list["delete"]["responses"]["206"]["schema"]["properties"]),
            Json::array({"message", "classification"}));
  EXPECT_EQ(list["post"]["responses"]["417"]["description"], "Expectation Failed.");
  // Position 1 is the body, after the network's name; its schema is compared whole, example
  // included.
  const Json& body = list["post"]["parameters"][1];
  EXPECT_EQ(body["schema"],
            (Json{{"example", {{"pairs", Json::array({pair_of("01:01:0101", "01:01:0103", "blacklist")})}}},
                  {"type", "object"},
                  {"properties", {{"pairs", {{"type", "string"}}}}}}));
  EXPECT_EQ(item["get"]["parameters"][1]["description"], "A Brixana Serial Number");
}

}  // namespace
}  // namespace trel::test
