// The record base: convert_null, update_object, table_key, the intermediate request, and save and
// delete in the unit of work, through the port pair records.
#include "models/plain_record.h"

#include "model_fixture.h"
#include "models/port_pair.h"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

// The match is exact and case-sensitive, so "NULL" and " null" come back as they are. The flag
// adds just one more case: "" stays "" when it is false and becomes null when it is true. Values
// that are not text, such as 5, false or an empty array, pass through unchanged.
TEST(ConvertNull, ReadsOnlyTheExactTextNullAsNull) {
  struct Case {
    Json value;
    bool convert_empty;
    Json expected;
  };
  const Case cases[] = {
      {"null", false, nullptr},  {"NULL", false, "NULL"}, {" null", false, " null"},
      {"null ", false, "null "}, {5, false, 5},           {nullptr, false, nullptr},
      {"", false, ""},           {"", true, nullptr},     {"null", true, nullptr},
      {"x", true, "x"},          {false, false, false},   {Json::array(), false, Json::array()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlainRecordModel::convert_null(c.value, c.convert_empty), c.expected) << c.value.dump();
  }
}

// The network name goes in as it stands, even with a colon in it. "a:b" gives "a:b:port_pairs", so
// a key cannot be split at its first colon to get the name back.
TEST(TableKey, IsTheNetworkNameColonTable) {
  EXPECT_EQ(PortPairModel::table_key("net1"), "net1:port_pairs");
  EXPECT_EQ(PlainRecordModel::table_key("a:b", "port_pairs"), "a:b:port_pairs");
}

TEST(IntermediateRequest, CarriesTheMapAndNoUnparsedArguments) {
  Json body = {{"name", "x"}, {"n", nullptr}};
  IntermediateRequest request = PlainRecordModel::generate_intermediate_request(body);
  EXPECT_EQ(request.json, body);
  EXPECT_TRUE(request.unparsed_arguments.is_object());
  EXPECT_TRUE(request.unparsed_arguments.empty());
}

TEST(UpdateObject, SetsEveryKeyUnchangedAndKeepsUnknownOnes) {
  PortPairModel pair;
  PortPairModel& same = PlainRecordModel::update_object(pair, Json::object());
  EXPECT_EQ(&same, &pair);
  EXPECT_EQ(pair.json(), (Json{{"serial_number_1", ""}, {"serial_number_2", ""}, {"type", ""}}));

  // The keys are field names such as serial_number1, while json() prints serial_number_1. "colour"
  // matches no field, so its value is kept in extra_fields() instead of being dropped or refused.
  PlainRecordModel::update_object(pair, Json{{"type", "null"}, {"serial_number1", "01:01:0101"}, {"colour", "red"}});
  EXPECT_EQ(pair.type, "null");  // no convert_null here
  EXPECT_EQ(pair.serial_number1, "01:01:0101");
  EXPECT_EQ(pair.extra_fields(), (Json{{"colour", "red"}}));
}

// Keys are applied in the order they were inserted, which ordered_json preserves. Here type is
// set, interface_identifier1 throws and serial_number2 is never reached. Nothing is rolled back,
// so a caller that catches BadRequest holds a partly changed record.
TEST(UpdateObject, StopsAtTheFirstKeyThatCannotBeSetKeepingEarlierOnes) {
  PortPairModel pair;
  Json data = {{"type", "twr"}, {"interface_identifier1", "not a number"}, {"serial_number2", "x"}};
  EXPECT_THROW(PlainRecordModel::update_object(pair, data), BadRequest);
  EXPECT_EQ(pair.type, "twr");
  EXPECT_EQ(pair.serial_number2, "");
}

class RecordWrites : public test::ModelTest {};

// The first save inserts and fills in the id; the second updates that same row because the record
// now counts as stored. find() sees the changes of the open unit of work at once, while
// committed_int sees them only after db::commit(), for the removal as well.
TEST_F(RecordWrites, SaveInsertsThenUpdatesAndDeleteRemovesInTheUnitOfWork) {
  PortPairModel pair("a", 0, "b", 0, "twr");
  EXPECT_FALSE(pair.is_stored());
  pair.save();
  ASSERT_TRUE(pair.id);
  EXPECT_EQ(*pair.id, 1);
  EXPECT_TRUE(pair.is_stored());
  pair.type = "blacklist";
  pair.save();
  EXPECT_EQ(PortPairModel::find(1)->type, "blacklist");
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM port_pairs"), 0);  // nothing committed yet

  db::commit();
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM port_pairs"), 1);
  pair.remove();
  EXPECT_FALSE(PortPairModel::find(1));
  db::commit();
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM port_pairs"), 0);
}

TEST_F(RecordWrites, ARecordNeverStoredDeletesNothing) {
  PortPairModel("a", 0, "b", 0, "twr").save();
  // This record carries the id of a row that exists, but it was built by hand and neither saved
  // nor loaded. Being stored, not having an id, decides whether remove() deletes, so row 1
  // survives.
  PortPairModel stray("a", 0, "b", 0, "twr", 1);
  stray.remove();
  EXPECT_TRUE(PortPairModel::find(1));
}

// The copy still counts as stored, so save() tries an update, finds no row and throws. It does not
// fall back to an insert, and the count of 0 after the last commit shows that the deleted pair has
// not come back.
TEST_F(RecordWrites, ARecordWhoseRowWasDeletedMeanwhileFailsItsSave) {
  PortPairModel("a", 0, "b", 0, "twr").save();
  db::commit();
  PortPairModel stale = *PortPairModel::find(1);
  exec_committed("DELETE FROM port_pairs");  // another request removed it
  stale.type = "blacklist";
  EXPECT_THROW(stale.save(), StorageError);
  db::commit();
  EXPECT_EQ(committed_int("SELECT COUNT(*) FROM port_pairs"), 0);
}

TEST_F(RecordWrites, AStoredRecordKeepsItsIdWhileANewOneTakesASuppliedId) {
  PortPairModel("a", 0, "b", 0, "twr").save();
  PortPairModel("c", 0, "d", 0, "twr").save();
  PortPairModel stored = *PortPairModel::find(2);
  // On a stored record the "id" key is ignored while the other keys still apply. If it were taken
  // over, the save below would write "blacklist" into row 1 and leave row 2 as it was.
  PlainRecordModel::update_object(stored, Json{{"id", 1}, {"type", "blacklist"}});
  EXPECT_EQ(stored.id, 2);
  stored.save();
  EXPECT_EQ(PortPairModel::find(1)->type, "twr");
  EXPECT_EQ(PortPairModel::find(2)->type, "blacklist");

  PortPairModel fresh;
  fresh.set_field("id", 9);
  EXPECT_EQ(fresh.id, 9);
}

TEST_F(RecordWrites, ASuppliedIdThatIsTakenFailsTheSave) {
  PortPairModel("a", 0, "b", 0, "twr", 7).save();
  // A record built with an id is not yet stored, so its save is an insert under id 7. The taken id
  // makes the database refuse it, and the first pair keeps its values instead of being
  // overwritten.
  PortPairModel clash("c", 0, "d", 0, "twr", 7);
  EXPECT_THROW(clash.save(), db::DatabaseError);
  EXPECT_EQ(PortPairModel::find(7)->serial_number1, "a");
}

}  // namespace
}  // namespace trel::models
