// The port pair model on a real network database.
#include "models/port_pair.h"

#include "model_fixture.h"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

class PortPairTest : public test::ModelTest {
 protected:
  // Saves in the open unit of work without committing, so a test that reads the file through
  // another connection must call db::commit() first. The id can be read directly because save()
  // fills it in.
  static std::int64_t store(const std::string& s1, const std::string& s2, const std::string& type) {
    PortPairModel pair(s1, 0, s2, 0, type);
    pair.save();
    return *pair.id;
  }
  static std::vector<std::int64_t> ids(const std::vector<PortPairModel>& pairs) {
    std::vector<std::int64_t> out;
    for (const auto& p : pairs) out.push_back(*p.id);
    return out;
  }
};

// The call only builds the record, and having an id does not mean that a row exists: find(7) stays
// empty until save(). The insert then uses the supplied 7 instead of the next free id.
TEST_F(PortPairTest, CreateNewLinkedPortGivesTheSuppliedIdAndPortZero) {
  PortPairModel pair = PortPairModel::create_new_linked_port("01:01:0101", "01:01:0103", "twr", 7);
  EXPECT_EQ(pair.id, 7);
  EXPECT_EQ(pair.interface_identifier1, 0);
  EXPECT_EQ(pair.interface_identifier2, 0);
  EXPECT_EQ(pair.json(), (Json{{"serial_number_1", "01:01:0101"}, {"serial_number_2", "01:01:0103"}, {"type", "twr"}}));
  EXPECT_FALSE(PortPairModel::find(7));  // not saved
  pair.save();
  db::commit();
  EXPECT_EQ(committed_int("SELECT id FROM port_pairs WHERE serial_number1 = '01:01:0101'"), 7);
}

TEST_F(PortPairTest, ARecordWithoutArgumentsIsEmpty) {
  PortPairModel pair;
  EXPECT_EQ(pair.serial_number1, "");
  EXPECT_EQ(pair.serial_number2, "");
  EXPECT_EQ(pair.interface_identifier1, 0);
  EXPECT_EQ(pair.interface_identifier2, 0);
  EXPECT_EQ(pair.type, "");
  EXPECT_FALSE(pair.id);
}

// The pairs stored in the order asked for come first, then the swapped ones, whatever their ids:
// forward was stored second yet is listed first. The type is compared literally, so "All" is no
// wildcard and finds nothing.
TEST_F(PortPairTest, APairStoredInReverseOrderIsFound) {
  std::int64_t reverse = store("01:01:0103", "01:01:0101", "twr");
  std::int64_t forward = store("01:01:0101", "01:01:0103", "twr");
  store("01:01:0101", "01:01:0103", "blacklist");  // other type
  store("01:01:0101", "01:01:0109", "twr");        // only one of the two devices
  EXPECT_EQ(ids(PortPairModel::get_pairs_for_interfaces("01:01:0101", "01:01:0103", "twr")),
            (std::vector<std::int64_t>{forward, reverse}));
  EXPECT_TRUE(PortPairModel::get_pairs_for_interfaces("01:01:0101", "01:01:0103", "All").empty());
}

// Matches for the first and the second position are joined without removing duplicates. A pair of
// X with X fits both, so one row gives two entries, and a caller that counts entries must allow
// for that.
TEST_F(PortPairTest, ADevicePairedWithItselfIsListedTwice) {
  std::int64_t self = store("X", "X", "twr");
  EXPECT_EQ(ids(PortPairModel::get_pairs_for_interface("X", "twr")), (std::vector<std::int64_t>{self, self}));
  EXPECT_EQ(ids(PortPairModel::get_pairs_for_interfaces("X", "X", "twr")), (std::vector<std::int64_t>{self, self}));
  EXPECT_EQ(PortPairModel::get_linked_ports("X", "twr").size(), 2u);
}

// Position outranks id here: the pair A-C has the higher id but comes first because A is its first
// device. "All" is looked up as an ordinary serial number, so it matches no pair.
TEST_F(PortPairTest, LinkedPortsListTheDeviceFirstPairsBeforeTheOthers) {
  store("B", "A", "twr");  // lower id, A second
  store("A", "C", "twr");  // A first
  Json linked = PortPairModel::get_linked_ports("A", "twr");
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0]["serial_number_2"], "C");
  EXPECT_EQ(linked[1]["serial_number_1"], "B");
  EXPECT_TRUE(PortPairModel::get_linked_ports("All", "twr").empty());
  EXPECT_TRUE(PortPairModel::get_linked_ports("A", "blacklist").empty());
}

// An empty table gives an empty array, not null. With one row stored under id 1, the next table id
// is 2.
TEST_F(PortPairTest, FetchAllAndFind) {
  EXPECT_EQ(PortPairModel::fetch_all(), Json::array());
  store("A", "B", "blacklist");
  EXPECT_EQ(PortPairModel::fetch_all(),
            (Json::array({{{"serial_number_1", "A"}, {"serial_number_2", "B"}, {"type", "blacklist"}}})));
  EXPECT_FALSE(PortPairModel::find(99));
  EXPECT_EQ(PortPairModel::get_next_table_id(), 2);
}

TEST_F(PortPairTest, TheLoaderSeesTheFixedColumns) {
  PortPairModel("A", 0, "B", std::nullopt, "twr", 7).save();
  // The raw connection below sees only committed rows, so without this commit executeStep() would
  // find none.
  db::commit();
  SQLite::Database raw(file_, SQLite::OPEN_READONLY);
  SQLite::Statement st(raw, "SELECT * FROM port_pairs");
  std::vector<std::string> names;
  for (int i = 0; i < st.getColumnCount(); ++i) names.push_back(st.getColumnName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"id", "serial_number1", "interface_identifier1", "serial_number2",
                                             "interface_identifier2", "type"}));
  ASSERT_TRUE(st.executeStep());
  // A missing interface identifier is stored as SQL NULL and not as 0, so a reader of the file can
  // tell the two apart.
  EXPECT_TRUE(st.getColumn("interface_identifier2").isNull());
}

// The plan SQLite makes for the pair lookup on the committed file, one detail line a step.
std::string lookup_plan(const std::string& file) {
  SQLite::Database raw(file, SQLite::OPEN_READONLY);
  // The placeholders need no values, since EXPLAIN QUERY PLAN describes the steps without running
  // the query. Index entries with equal keys lie in rowid order, so the ORDER BY needs no separate
  // sort when the index covers all three columns.
  SQLite::Statement st(raw,
                       "EXPLAIN QUERY PLAN SELECT * FROM \"port_pairs\" WHERE \"serial_number1\" = ? AND "
                       "\"serial_number2\" = ? AND \"type\" = ? ORDER BY rowid");
  std::string plan;
  while (st.executeStep()) plan += st.getColumn("detail").getString() + "\n";
  return plan;
}

// Opens its own connection, so it reports the committed schema: an index created in a transaction
// that is still open would not count.
bool has_lookup_index(const std::string& file) {
  SQLite::Database raw(file, SQLite::OPEN_READONLY);
  return raw.execAndGet("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'port_pairs_serials_type'")
             .getInt() == 1;
}

TEST_F(PortPairTest, AFreshFileLooksPairsUpByTheirIndex) {
  EXPECT_TRUE(has_lookup_index(file_));
  EXPECT_NE(lookup_plan(file_).find("USING INDEX port_pairs_serials_type"), std::string::npos) << lookup_plan(file_);
  PortPairModel::ensure_lookup_index();  // nothing to do
  EXPECT_TRUE(has_lookup_index(file_));
}

TEST_F(PortPairTest, AStoredFileWithoutTheIndexGetsItAndKeepsItsPairs) {
  std::int64_t reverse = store("01:01:0103", "01:01:0101", "twr");
  std::int64_t forward = store("01:01:0101", "01:01:0103", "twr");
  db::commit();
  // The pairs are committed before this, both to be in the file when the index goes and to release
  // the write lock their saves took.
  exec_committed("DROP INDEX port_pairs_serials_type");
  ASSERT_FALSE(has_lookup_index(file_));
  // Without the index the plan must name none at all. This makes the later check meaningful: the
  // lookup changes only because ensure_lookup_index() has run.
  ASSERT_EQ(lookup_plan(file_).find("USING INDEX"), std::string::npos);

  PortPairModel::ensure_lookup_index();
  EXPECT_TRUE(has_lookup_index(file_));
  EXPECT_NE(lookup_plan(file_).find("USING INDEX port_pairs_serials_type"), std::string::npos) << lookup_plan(file_);
  // The unit of work that made it goes on reading and writing the file.
  EXPECT_EQ(ids(PortPairModel::get_pairs_for_interfaces("01:01:0101", "01:01:0103", "twr")),
            (std::vector<std::int64_t>{forward, reverse}));
  store("01:01:0105", "01:01:0106", "blacklist");
  db::commit();
  EXPECT_EQ(committed_int("SELECT count(*) FROM port_pairs"), 3);
}

// The index is dropped while no write is open, then a save starts one. The first call therefore
// leaves the file as it is, and the same call after the commit creates the index. A caller must
// not take a normal return as proof that the index exists.
TEST_F(PortPairTest, TheIndexIsNotMadeInsideAWriteStep) {
  exec_committed("DROP INDEX port_pairs_serials_type");
  store("A", "B", "twr");                // begins the write transaction of the unit of work
  PortPairModel::ensure_lookup_index();  // returns at once instead of waiting for its own write lock
  EXPECT_FALSE(has_lookup_index(file_));
  // The lookup gives the right answer without the index too; the index affects only how rows are
  // found.
  EXPECT_TRUE(PortPairModel::has_pairs_for_interfaces("A", "B", "twr"));
  db::commit();
  PortPairModel::ensure_lookup_index();
  EXPECT_TRUE(has_lookup_index(file_));
}

TEST_F(PortPairTest, HasPairsForInterfacesLooksInBothOrders) {
  store("01:01:0103", "01:01:0101", "twr");
  store("X", "X", "blacklist");
  struct Case {
    const char* s1;
    const char* s2;
    const char* type;
    bool found;
  };
  for (const Case& c :
       {Case{"01:01:0101", "01:01:0103", "twr", true}, Case{"01:01:0103", "01:01:0101", "twr", true},
        Case{"01:01:0101", "01:01:0103", "blacklist", false}, Case{"01:01:0101", "01:01:0104", "twr", false},
        Case{"X", "X", "blacklist", true}, Case{"X", "X", "twr", false}}) {
    EXPECT_EQ(PortPairModel::has_pairs_for_interfaces(c.s1, c.s2, c.type), c.found)
        << c.s1 << " " << c.s2 << " " << c.type;
    // The yes-or-no answer must agree with the list in every case, so a change to the matching
    // rule of one method has to be made in the other. X with X as "blacklist" lists its row twice
    // and is still simply true here.
    EXPECT_EQ(PortPairModel::has_pairs_for_interfaces(c.s1, c.s2, c.type),
              !PortPairModel::get_pairs_for_interfaces(c.s1, c.s2, c.type).empty());
  }
}

}  // namespace
}  // namespace trel::models
