// The radio settings model on a real network database.
#include "models/radio_settings.h"

#include "model_fixture.h"

namespace trel::models {
namespace {

using Json = nlohmann::ordered_json;

// Checks the one-row radio settings table through the model, with direct SQL where the model
// itself would refuse a value. The row keeps its bit rate as text ("6.8Mbps") while the
// constructor, update and the JSON form use the number 6800, so several cases follow that mapping
// in both directions. Each case expects to begin with the template's row of id 1.
class RadioSettingsTest : public test::ModelTest {};

TEST_F(RadioSettingsTest, TheTemplateRowReadsBack) {
  // The name passed to find selects nothing: "ignored", "other" and no argument lead to the same
  // row, and the name in its JSON stays empty.
  auto row = RadioSettingsModel::find("ignored");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->json(), (Json{{"name", ""},
                               {"channel", 5},
                               {"prf", 64},
                               {"preamble_code", 11},
                               {"preamble_length", 64},
                               {"bit_rate", 6800}}));
  EXPECT_EQ(RadioSettingsModel::find()->id, RadioSettingsModel::find("other")->id);
}

TEST_F(RadioSettingsTest, BitRateTextsOtherThanTheKnownOneReadAsZero) {
  for (const char* sql : {"UPDATE uwb_settings SET bit_rate = '850kbps'", "UPDATE uwb_settings SET bit_rate = NULL"}) {
    // Written by SQL because update and the constructor refuse a rate such as 850. Reading is
    // lenient: an unmatched text or NULL gives 0 instead of an exception.
    exec_committed(sql);
    EXPECT_EQ(RadioSettingsModel::find()->json()["bit_rate"], 0) << sql;
  }
}

TEST_F(RadioSettingsTest, UpdateSetsKnownKeysAndMapsTheBitRate) {
  RadioSettingsModel row = *RadioSettingsModel::find();
  // Keys that may not be set are skipped without an error, so "colour" has no effect and the id
  // stays 1.
  row.update(Json{{"bit_rate", 6800}, {"colour", "red"}, {"id", 9}});
  EXPECT_EQ(row.bit_rate, "6.8Mbps");
  EXPECT_EQ(row.id, 1);
  row.update(Json{{"name", "radio"}, {"channel", 2}, {"prf", 16}});
  EXPECT_EQ(row.json()["name"], "radio");
  EXPECT_EQ(row.channel, 2);
  row.save();
  EXPECT_EQ(RadioSettingsModel::find()->json()["name"], "");  // name is not stored
  // The name is kept as given, a null or a number included.
  for (const Json& name : {Json(nullptr), Json(7), Json("")}) {
    row.update(Json{{"name", name}});
    EXPECT_EQ(row.json()["name"], name) << name.dump();
  }
  EXPECT_EQ(RadioSettingsModel::find()->channel, 2);
}

TEST_F(RadioSettingsTest, AnUnknownBitRateFailsAfterTheOtherKeys) {
  RadioSettingsModel row = *RadioSettingsModel::find();
  // The other keys are applied before the rate is checked: channel has already gone from 5 to 2
  // when 850 throws, while the rate text keeps its old value.
  EXPECT_THROW(row.update(Json{{"channel", 2}, {"bit_rate", 850}}), BadRequest);
  EXPECT_EQ(row.channel, 2);
  EXPECT_EQ(row.bit_rate, "6.8Mbps");
  EXPECT_THROW(RadioSettingsModel("", 5, 64, 11, 64, 850), BadRequest);
}

TEST_F(RadioSettingsTest, BaselineSettingsAreAddedOnlyToAnEmptyTable) {
  // The template row is still there, so this call adds nothing; only after the clear below does
  // the same call insert a row.
  RadioSettingsModel::create_baseline_settings();
  EXPECT_EQ(RadioSettingsModel::fetch_all().size(), 1u);
  clear("uwb_settings");
  EXPECT_EQ(RadioSettingsModel::fetch_all(), Json::array());
  EXPECT_FALSE(RadioSettingsModel::find());
  RadioSettingsModel::create_baseline_settings();
  auto row = RadioSettingsModel::find();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id, 1);
  EXPECT_EQ(row->json(), (Json{{"name", ""},
                               {"channel", 5},
                               {"prf", 64},
                               {"preamble_code", 11},
                               {"preamble_length", 64},
                               {"bit_rate", 6800}}));
  EXPECT_EQ(row->bit_rate, "6.8Mbps");
}

}  // namespace
}  // namespace trel::models
