// Items whose lists are cut by a count earlier in the payload, and the run of radar position
// records: encoders fill the counts, decoders hand each list only its own bytes, and payloads whose
// counts disagree with their bytes decode as far as the bytes allow or fail cleanly.
#include <gtest/gtest.h>

#include "bxp/data_items/internal_data_item_codecs.h"
#include "byte_builders.h"

namespace trel::bxp::data_items {
namespace {

using namespace trel::bxp::testing;

// Payloads are built byte by byte or taken from an encoded item, and the tests compare both
// directions. A view reads and changes the item it wraps, so lists filled through a view are what
// _encode() writes, and the counts it sets show in that same view. Malformed payloads go through
// decode_as() for the exception, then through pending() and the decoder hook, which leaves an item
// whose decoded fields and unread di_data can be inspected.
BrixanaSerialNumber sn(std::uint32_t v) { return BrixanaSerialNumber(v); }

// Drops the 16-bit type and the 16-bit size, both little-endian: 5B 80 24 00 is type 0x805B with
// 36 bytes to follow. The frame must hold at least these four bytes.
Bytes frame_payload(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

std::vector<std::uint32_t> serials(const List& list) {
  std::vector<std::uint32_t> out;
  for (const Value& v : list) out.push_back(v.as_serial().as_int());
  return out;
}

// --- AcknowledgeListResponse ------------------------------------------------------------------

TEST(AcknowledgeListResponse, EmptyListsEncodeZeroCountsIn36BytesAndDecodeBack) {
  // Two 2-byte counts and the text make 36 bytes: the text takes its full 32 bytes even when
  // empty.
  BXPDataItem item(*AcknowledgeListResponse);
  Bytes frame = item._encode();
  EXPECT_EQ(frame, cat({B({0x5B, 0x80, 36, 0}), B({0, 0, 0, 0}), filled(32, 0)}));
  BXPDataItem back = decode_as(*AcknowledgeListResponse, frame_payload(frame));
  AcknowledgeListResponseView v(back);
  EXPECT_TRUE(v.acknowledged_serials().empty());
  EXPECT_TRUE(v.not_acknowledged_serials().empty());
  // A completed decode leaves no di_data; a value still there marks one that stopped early.
  EXPECT_FALSE(back.di_data.has_value());
}

// The stale counts 9 and 7 disagree with the lists, so the frame shows 3 and 1 only if encoding
// recomputes them. The size is 4 bytes of counts + 4 * 4 of serials + 32 of text = 52. Counts and
// size are also written back to the item.
TEST(AcknowledgeListResponse, EncodingSetsTheCountsFromTheListsWhateverTheyHeld) {
  BXPDataItem item(*AcknowledgeListResponse);
  AcknowledgeListResponseView v(item);
  item.set("num_acknowledged", Value(9u));
  item.set("num_not_acknowledged", Value(7u));
  for (std::uint32_t s : {1u, 2u, 3u}) v.acknowledged_serials().emplace_back(sn(s));
  v.not_acknowledged_serials().emplace_back(sn(4));
  item.set("ack_string", Value("ok"));
  Bytes frame = item._encode();
  EXPECT_EQ(frame,
            cat({B({0x5B, 0x80, 52, 0}), le<std::uint16_t>(3), le<std::uint16_t>(1), le<std::uint32_t>(1),
                 le<std::uint32_t>(2), le<std::uint32_t>(3), le<std::uint32_t>(4), text_bytes("ok"), filled(30, 0)}));
  EXPECT_EQ(v.num_acknowledged(), 3u);
  EXPECT_EQ(v.num_not_acknowledged(), 1u);
  EXPECT_EQ(item.di_size, 52u);
}

// One payload and the fields expected from it. The counts are uint16_t because le() takes its
// width from the argument type; a wider member would shift the body.
struct AckCase {
  const char* name;
  std::uint16_t num_acknowledged;
  std::uint16_t num_not_acknowledged;
  Bytes body;  // after the two counts
  std::vector<std::uint32_t> acknowledged;
  std::vector<std::uint32_t> not_acknowledged;
  std::string ack_string;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of AckCase.
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class AckCounts : public ::testing::TestWithParam<AckCase> {};

// The second list starts where the first stopped, and the 32-byte text follows directly. In
// CountsMatch the body is 12 + 32 bytes: serials 1 and 2, then 3, then the text.
TEST_P(AckCounts, EachListGetsAtMostItsCountOfSerials) {
  const AckCase& c = GetParam();
  BXPDataItem item = decode_as(*AcknowledgeListResponse,
                               cat({le(c.num_acknowledged), le(c.num_not_acknowledged), c.body}));
  AcknowledgeListResponseView v(item);
  EXPECT_EQ(serials(v.acknowledged_serials()), c.acknowledged);
  EXPECT_EQ(serials(v.not_acknowledged_serials()), c.not_acknowledged);
  EXPECT_EQ(v.ack_string(), c.ack_string);
  EXPECT_FALSE(item.di_data.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AckCounts,
    ::testing::Values(AckCase{"CountsMatch",
                              2,
                              1,
                              cat({le<std::uint32_t>(1), le<std::uint32_t>(2), le<std::uint32_t>(3), filled(32, 'A')}),
                              {1, 2},
                              {3},
                              std::string(32, 'A')},
                      // Four serials where the counts announce three: the text starts at the fourth serial and
                      // its last four bytes are dropped.
                      AckCase{"OneSerialMoreThanCounted",
                              2,
                              1,
                              cat({le<std::uint32_t>(1), le<std::uint32_t>(2), le<std::uint32_t>(3), text_bytes("WXYZ"),
                                   filled(32, 'A')}),
                              {1, 2},
                              {3},
                              "WXYZ" + std::string(28, 'A')},
                      AckCase{"BytesAfterTheTextAreIgnored",
                              0,
                              1,
                              cat({le<std::uint32_t>(5), filled(32, 'B'), B({1, 2, 3, 4, 5})}),
                              {},
                              {5},
                              std::string(32, 'B')},
                      AckCase{"NoSerialsAtAll", 0, 0, filled(32, 'C'), {}, {}, std::string(32, 'C')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AcknowledgeListResponse, ACountBeyondTheBytesGivesTheListWhatIsLeftAndTheTextFails) {
  // 100 serials announced, 10 present: the list takes all 40 bytes and nothing is left for the
  // 32-byte text.
  Bytes payload = cat({le<std::uint16_t>(100), le<std::uint16_t>(0), filled(40, 0x11)});
  EXPECT_THROW(decode_as(*AcknowledgeListResponse, payload), DecodeError);
  // decode_as() throws before it can return an item, so the hook runs again on an item held here,
  // which shows what the failed decode leaves behind.
  BXPDataItem item = pending(*AcknowledgeListResponse, payload);
  EXPECT_THROW(codecs::decode_acknowledge_list_response(item), DecodeError);
  AcknowledgeListResponseView v(item);
  EXPECT_EQ(v.acknowledged_serials().size(), 10u);  // fields decoded before the failure stay
  ASSERT_TRUE(item.di_data.has_value());
  EXPECT_TRUE(item.di_data->empty());  // the failing text had nothing left
}

// --- MrTransmissionV1 / MrReceptionV1 ----------------------------------------------------------

Record multi_range_rx(std::uint32_t serial, std::uint64_t dt) {
  // The values stand in the order of the bytes in multi_range_rx_bytes(); the two must change
  // together.
  return MultiRangeRx->construct(
      RecordArgs{{Value(sn(serial)), Value(1u), Value(2u), Value(dt), Value(3u), Value(4u), Value(5u)}, {}});
}

// One record takes 4 + 1 + 1 + 8 + 2 + 1 + 1 = 18 bytes, on which the offsets and payload sizes in
// the tests rest.
Bytes multi_range_rx_bytes(std::uint32_t serial, std::uint64_t dt) {
  return cat({le(serial), B({1, 2}), le(dt), le<std::uint16_t>(3), B({4, 5})});
}

// The count is the byte at offset 16. When it is 0, the 18 bytes after it are not tried as a
// record, although they would form one.
TEST(MrTransmissionV1, NoPacketsLeavesTheListEmptyAndThePayloadFromOffset17) {
  Bytes head = cat({le<std::uint32_t>(0x01020304), B({9}), le<std::uint16_t>(300), B({7}), le<std::uint64_t>(123456789),
                    B({0})});
  ASSERT_EQ(head.size(), 17u);
  BXPDataItem item = decode_as(*MrTransmissionV1, cat({head, multi_range_rx_bytes(1, 2)}));
  MrPacketsView v(item);
  EXPECT_TRUE(v.mr_rx_list().empty());
  EXPECT_EQ(v.payload().size(), 18u);  // the would-be record is payload text
}

// The test sets no count: the encoder writes 2 at offset 16 from the length of the list. The
// records end at 17 + 2 * 18 = 53, and the text runs from there to the end of the payload.
TEST(MrTransmissionV1, TwoRecordsAreCountedAndThePayloadFollowsAtOffset53) {
  BXPDataItem item(*MrTransmissionV1);
  MrPacketsView v(item);
  v.mr_rx_list().emplace_back(multi_range_rx(0xA, 100));
  v.mr_rx_list().emplace_back(multi_range_rx(0xB, 200));
  item.set("payload", Value("tail"));
  Bytes payload = frame_payload(item._encode());
  ASSERT_EQ(payload.size(), 53u + 4u);
  EXPECT_EQ(payload[16], 2);
  // Hand-built bytes pin the layout itself; a round trip alone would also pass if encoder and
  // decoder shared a wrong one.
  EXPECT_EQ(Bytes(payload.begin() + 17, payload.begin() + 53),
            cat({multi_range_rx_bytes(0xA, 100), multi_range_rx_bytes(0xB, 200)}));
  EXPECT_EQ(Bytes(payload.begin() + 53, payload.end()), text_bytes("tail"));
  BXPDataItem back = decode_as(*MrTransmissionV1, payload);
  MrPacketsView bv(back);
  ASSERT_EQ(bv.mr_rx_list().size(), 2u);
  EXPECT_EQ(bv.mr_rx_list()[1].text(), multi_range_rx(0xB, 200).text());
  EXPECT_EQ(bv.payload(), "tail");
}

TEST(MrReceptionV1, TheCountStandsAfterSignalStrengthAndNetworkTime) {
  // signal strength (4) + rx_nt (8) + the 17 bytes of the transmission fields, count 1, then two
  // records' worth of bytes: the second goes to the payload.
  Bytes payload = cat({le<std::uint16_t>(10), le<std::uint16_t>(20), le<std::uint64_t>(5), le<std::uint32_t>(1), B({0}),
                       le<std::uint16_t>(0), B({0}), le<std::uint64_t>(0), B({1}), multi_range_rx_bytes(7, 8),
                       multi_range_rx_bytes(9, 10)});
  // The count stands at offset 12 + 16 = 28 and the first record starts at 29. Offset 16, where
  // the transmission item has its count, belongs to another field here.
  BXPDataItem item = decode_as(*MrReceptionV1, payload);
  MrPacketsView v(item);
  ASSERT_EQ(v.mr_rx_list().size(), 1u);
  EXPECT_EQ(v.mr_rx_list()[0].text(), multi_range_rx(7, 8).text());
  EXPECT_EQ(v.payload().size(), 18u);
  // The count is recomputed as 1, and the payload text keeps the second record's bytes unchanged,
  // zero bytes included.
  EXPECT_EQ(frame_payload(item._encode()), payload);
}

// --- PeriodicSystemOwnershipReport(V2) --------------------------------------------------------

class OwnershipReport : public ::testing::TestWithParam<const ItemClass*> {};

Bytes tag_report(std::uint32_t serial, std::uint32_t heard, std::uint16_t anchors) {
  return cat({le(serial), le(heard), le(anchors)});
}

// The owned count cuts off one serial, and the remaining 20 bytes make 20 / 10 = 2 reports. The
// announced 99 neither limits the list nor raises an error, and decoding keeps it as sent.
TEST_P(OwnershipReport, EveryByteAfterTheOwnedTagsIsReportsWhateverTheUnownedCountSays) {
  const ItemClass& cls = *GetParam();
  Bytes payload = cat({le<std::uint32_t>(1), le<std::uint32_t>(99), le<std::uint32_t>(0xAA), tag_report(1, 17, 3),
                       tag_report(2, 18, 4)});
  BXPDataItem item = decode_as(cls, payload);
  OwnershipReportView v(item);
  EXPECT_EQ(serials(v.owned_tags()), std::vector<std::uint32_t>{0xAA});
  ASSERT_EQ(v.tag_ownership_reports().size(), 2u);
  EXPECT_EQ(v.tag_ownership_reports()[1].text(), "00:00:00:02, 18, 4");
  EXPECT_EQ(v.num_tags_unowned(), 99u);
}

// The size is 8 bytes of counts + 2 * 4 of serials + 10 for the report = 26. Of the expected
// bytes, just the type depends on the class under test.
TEST_P(OwnershipReport, EncodingSetsBothCounts) {
  const ItemClass& cls = *GetParam();
  BXPDataItem item(cls);
  OwnershipReportView v(item);
  v.owned_tags().emplace_back(sn(5));
  v.owned_tags().emplace_back(sn(6));
  v.tag_ownership_reports().emplace_back(TagOwnershipReport->construct(RecordArgs{{Value(7u), Value(8u), Value(9u)},
                                                                                  {}}));
  Bytes frame = item._encode();
  EXPECT_EQ(frame, cat({le(cls.type()), le<std::uint16_t>(26), le<std::uint32_t>(2), le<std::uint32_t>(1),
                        le<std::uint32_t>(5), le<std::uint32_t>(6), tag_report(7, 8, 9)}));
  EXPECT_EQ(v.num_tags_owned(), 2u);
  EXPECT_EQ(v.num_tags_unowned(), 1u);
}

TEST_P(OwnershipReport, AnOwnedCountTooSmallLeavesAPartialReportWhichFails) {
  // Two serials where one is counted: the second serial and a report make 14 bytes of reports.
  Bytes payload = cat({le<std::uint32_t>(1), le<std::uint32_t>(1), le<std::uint32_t>(5), le<std::uint32_t>(6),
                       tag_report(1, 2, 3)});
  // One report could be read from the 14 bytes, but the four left over are too few for a second.
  // They cause an error here, whereas AcknowledgeListResponse ignores bytes after its text.
  EXPECT_THROW(decode_as(*GetParam(), payload), DecodeError);
}

// The announced serials would take 4 * 4294967295 = 17179869180 bytes, more than 32 bits can
// express; the list gets the 8 bytes present. Nothing remains for the reports, which is a valid
// empty list, so the decode succeeds.
TEST_P(OwnershipReport, AnOwnedCountOfFourBillionTakesOnlyTheSerialsPresent) {
  Bytes payload = cat({le<std::uint32_t>(0xFFFFFFFF), le<std::uint32_t>(0xFFFFFFFF), le<std::uint32_t>(5),
                       le<std::uint32_t>(6)});
  BXPDataItem item = decode_as(*GetParam(), payload);
  OwnershipReportView v(item);
  EXPECT_EQ(serials(v.owned_tags()), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_TRUE(v.tag_ownership_reports().empty());
  EXPECT_EQ(v.num_tags_owned(), 0xFFFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Both, OwnershipReport,
                         ::testing::Values(&*PeriodicSystemOwnershipReport, &*PeriodicSystemOwnershipReportV2),
                         [](const auto& info) { return info.param->name(); });

// --- RadarDebugV5 ------------------------------------------------------------------------------

Bytes radar_head(std::uint8_t num_channels) {
  // The fields before the records take 4 + 8 + 1 + 4 + 2 + 1 = 20 bytes. The 400 is the distance
  // that the malformed cases check after a failed decode.
  return cat({le<std::uint32_t>(0x0A0B0C0D), le<std::uint64_t>(1000), B({3}), le<std::uint32_t>(400),
              le<std::uint16_t>(50), B({num_channels})});
}

// One interface entry takes 8 + 4 * 4 + 1 = 25 bytes.
Bytes interface_v4(std::uint64_t rx_dt, float phase, std::uint8_t status) {
  return cat({le(rx_dt), le_f32(phase), le_f32(1.0f), le_f32(2.0f), le_f32(0.25f), B({status})});
}

// The fixed part takes 1 + 3 * 2 + 4 + 3 * 2 + 1 = 18 bytes, and the interfaces follow it. Its
// last byte, at offset 17, is the interface count, derived from the vector so that the record is
// well formed; malformed cases overwrite r[17] afterwards.
Bytes position_record(std::uint8_t channel, std::vector<Bytes> interfaces) {
  Bytes out = cat({B({channel}), le<std::uint16_t>(10), le<std::uint16_t>(20), le<std::uint16_t>(30),
                   le<std::uint32_t>(40), le<std::uint16_t>(50), le<std::uint16_t>(60), le<std::uint16_t>(70),
                   B({static_cast<int>(interfaces.size())})});
  for (const Bytes& i : interfaces) out.insert(out.end(), i.begin(), i.end());
  return out;
}

// Four channels are announced, yet ending at byte 20 is valid and gives no records. One byte more
// is an error, as OneByteLeft shows.
TEST(RadarDebugV5, APayloadEndingAfterTheChannelCountHasNoPositionRecords) {
  Bytes head = radar_head(4);
  ASSERT_EQ(head.size(), 20u);
  BXPDataItem item = decode_as(*RadarDebugV5, head);
  EXPECT_TRUE(RadarDebugV5View(item).position_data().empty());
}

// Seven channels are announced and two records are present. The first ends after its 18 fixed
// bytes because its interface count is 0, the second takes 18 + 2 * 25 = 68, and the run ends with
// the payload.
TEST(RadarDebugV5, RecordsAreSizedByTheirOwnInterfaceCountNotByTheChannelCount) {
  Bytes payload = cat({radar_head(7), position_record(1, {}),
                       position_record(2, {interface_v4(1000, 0.5f, 1), interface_v4(2000, 0.75f, 0)})});
  ASSERT_EQ(payload.size(), 20u + 18u + 68u);
  BXPDataItem item = decode_as(*RadarDebugV5, payload);
  const List& records = RadarDebugV5View(item).position_data();
  ASSERT_EQ(records.size(), 2u);
  RadarPositionDebugDataView first(records[0].as<Record>());
  RadarPositionDebugDataView second(records[1].as<Record>());
  EXPECT_EQ(first.num_interfaces(), 0u);
  EXPECT_EQ(second.num_interfaces(), 2u);
  ASSERT_EQ(second.interface_data().size(), 2u);
  EXPECT_EQ(second.interface_data()[1].text(), "2000, 0.75, 1.0, 2.0, 0.25, 0");
  // Entries are built as the record's constructor builds them: the members outside the layout
  // hold their defaults, so a decoded record equals one made with the same fields.
  EXPECT_EQ(first.distance(), Value(0));
  EXPECT_EQ(first.dist_quality(), Value(0));
  // Eleven values stand against nine in the bytes: the zeros in second and sixth place are the
  // members outside the layout, and the last zero is the interface count.
  EXPECT_EQ(records[0], Value(RadarPositionDebugData->construct(RecordArgs{{Value(1), Value(0), Value(10), Value(20),
                                                                            Value(30), Value(0), Value(40), Value(50),
                                                                            Value(60), Value(70), Value(0)},
                                                                           {}})));
  // Interface entries follow each other without a separator: the first ends with its status 1 and
  // the next begins with 2000, which reads as 12000.
  EXPECT_EQ(records[1].text(),
            "2, 10, 20, 30, 40, 50, 60, 70, 2, 1000, 0.5, 1.0, 2.0, 0.25, 12000, 0.75, 1.0, 2.0, "
            "0.25, 0");
  EXPECT_EQ(frame_payload(item._encode()), payload);  // the generic encoder writes it back
}

struct BadRun {
  const char* name;
  Bytes records;
};

void PrintTo(const BadRun& c, std::ostream* os) { *os << c.name; }

class RadarDebugV5Malformed : public ::testing::TestWithParam<BadRun> {};

// A run that the bytes cannot hold is a decode error, never a short record or a read past the end.
TEST_P(RadarDebugV5Malformed, IsADecodeErrorAndKeepsTheUnreadBytes) {
  Bytes payload = cat({radar_head(1), GetParam().records});
  EXPECT_THROW(decode_as(*RadarDebugV5, payload), DecodeError);
  BXPDataItem item = pending(*RadarDebugV5, payload);
  EXPECT_THROW(codecs::decode_radar_debug_v5(item), DecodeError);
  EXPECT_EQ(item.get_u64("distance"), 400u);  // fields before the run stay decoded
  ASSERT_TRUE(item.di_data.has_value());
  EXPECT_FALSE(item.di_data->empty());
}

// A record needs at least its 18 fixed bytes, so 17 is the longest remainder that fails on length
// alone.
INSTANTIATE_TEST_SUITE_P(Cases, RadarDebugV5Malformed,
                         ::testing::Values(BadRun{"OneByteLeft", B({5})}, BadRun{"SeventeenBytesLeft", filled(17, 0)},
                                           BadRun{"RecordAfterAGoodOneShort",
                                                  [] {
                                                    // The 36 bytes are cut to 28, so the second record
                                                    // has 10 of its 18 bytes. The complete record before
                                                    // it does not save the decode.
                                                    Bytes r = cat({position_record(1, {}), position_record(2, {})});
                                                    r.resize(r.size() - 8);
                                                    return r;
                                                  }()},
                                           // The record announces two interfaces and carries one.
                                           BadRun{"FewerInterfacesThanCounted",
                                                  [] {
                                                    // The count is patched after building, since
                                                    // position_record() derives 1 from the vector. Two
                                                    // interfaces need 50 bytes and 25 are there.
                                                    Bytes r = position_record(3, {interface_v4(1, 0.0f, 0)});
                                                    r[17] = 2;
                                                    return r;
                                                  }()},
                                           // 255 interfaces announced: 6393 bytes that are not there.
                                           BadRun{"HugeInterfaceCount",
                                                  [] {
                                                    // The whole record would be 18 + 255 * 25 = 6393
                                                    // bytes, of which the fixed 18 are present.
                                                    Bytes r = position_record(4, {});
                                                    r[17] = 255;
                                                    return r;
                                                  }()},
                                           BadRun{"PartialInterfaceRecord",
                                                  [] {
                                                    // The count of 1 is right, but 22 of the entry's 25
                                                    // bytes remain, so the cut falls inside an
                                                    // interface.
                                                    Bytes r = position_record(5, {interface_v4(1, 0.0f, 0)});
                                                    r.resize(r.size() - 3);
                                                    return r;
                                                  }()}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trel::bxp::data_items
