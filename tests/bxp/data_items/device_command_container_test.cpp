// The device-command container ExecuteDeviceCommandV2: a run of long-form network commands decoded
// with the container's own registry (placeholder classes for unknown codes), encoded from the
// commands' current fields, and shown as a header line and one line per command.
#include <gtest/gtest.h>

#include "bxp/data_items/internal_data_item_codecs.h"
#include "byte_builders.h"

namespace trel::bxp::data_items {
namespace {

using namespace trel::bxp::testing;

// Lays out one command as 4 destination bytes, 1 code byte, 2 length bytes and the payload, so the
// header takes 7 bytes. The length is written as passed and not taken from the payload, which lets
// a test declare 500 and supply 3 bytes.
Bytes command_bytes(std::uint32_t destination, std::uint8_t code, std::uint16_t length, const Bytes& payload) {
  return cat({le(destination), B({code}), le(length), payload});
}

TEST(ExecuteDeviceCommandV2, AnEmptyPayloadDecodesToNoCommands) {
  BXPDataItem item = decode_as(*ExecuteDeviceCommandV2, {});
  EXPECT_TRUE(ExecuteDeviceCommandV2View(item).commands().empty());
  // di_data holds the bytes still to be read, so no value here means the decoder used up the
  // payload.
  EXPECT_FALSE(item.di_data.has_value());
}

TEST(ExecuteDeviceCommandV2, ACommandOfLengthZeroHasAnEmptyPayload) {
  // The 7 header bytes are a whole command when the length is 0, so the end of input right after
  // them is not an error.
  BXPDataItem item = decode_as(*ExecuteDeviceCommandV2, command_bytes(3, 0x21, 0, {}));
  ExecuteDeviceCommandV2View v(item);
  ASSERT_EQ(v.commands().size(), 1u);
  EXPECT_EQ(v.command(0).cmd_data(), Bytes());
  EXPECT_EQ(v.command(0).get_bytes("data"), Bytes());
  EXPECT_EQ(v.command(0).header_destination_group.as_int(), 3u);
}

class TrailingBytes : public ::testing::TestWithParam<int> {};

// 1 to 6 bytes where a command header should begin: an error, with the whole commands before it
// kept by the decoder and the rest left unread.
TEST_P(TrailingBytes, AfterTheLastCommandAreADecodeError) {
  // The whole commands take 7 + 2 and 7 + 0 bytes, so the broken header starts at offset 16.
  Bytes whole = cat({command_bytes(1, 0x22, 2, B({0xAA, 0xBB})), command_bytes(2, 0x22, 0, {})});
  Bytes rest = filled(static_cast<std::size_t>(GetParam()), 0x7E);
  Bytes payload = cat({whole, rest});
  EXPECT_THROW(decode_as(*ExecuteDeviceCommandV2, payload), DecodeError);
  // The throw above leaves no item to look at, so the codec is called directly on an item that the
  // test holds and can inspect afterwards.
  BXPDataItem item = pending(*ExecuteDeviceCommandV2, payload);
  EXPECT_THROW(codecs::decode_execute_device_command_v2(item), DecodeError);
  EXPECT_EQ(ExecuteDeviceCommandV2View(item).commands().size(), 2u);
  // The unread bytes start after the second command, which shows that the decoder moves past a
  // command once it has been read whole.
  EXPECT_EQ(item.di_data, rest);
}

// Range leaves out its end, so the sizes are 1 to 6. Seven bytes would form a full header, and the
// rule for a short last payload would apply instead of this error.
INSTANTIATE_TEST_SUITE_P(OneToSix, TrailingBytes, ::testing::Range(1, 7));

TEST(ExecuteDeviceCommandV2, ALastCommandLongerThanTheBytesTakesWhatThereIs) {
  // A short payload is tolerated where a short header is not. The declared 500 stays in length,
  // while cmd_size counts the 3 bytes that were there.
  BXPDataItem item = decode_as(*ExecuteDeviceCommandV2, command_bytes(9, 0x23, 500, B({1, 2, 3})));
  ExecuteDeviceCommandV2View v(item);
  ASSERT_EQ(v.commands().size(), 1u);
  EXPECT_EQ(v.command(0).length, 500);
  EXPECT_EQ(v.command(0).cmd_size, 3u);
  EXPECT_EQ(v.command(0).get_bytes("data"), B({1, 2, 3}));
  EXPECT_FALSE(item.di_data.has_value());
}

TEST(ExecuteDeviceCommandV2, AnEmptyContainerEncodesAsFourBytes) {
  BXPDataItem item(*ExecuteDeviceCommandV2);
  // The frame header is the type 0x8029, low byte first, followed by a 16-bit size of 0.
  EXPECT_EQ(item._encode(), B({0x29, 0x80, 0x00, 0x00}));
  EXPECT_EQ(item.di_size, 0u);
  EXPECT_EQ(item.text(), "0x8029, 0:");
}

TEST(ExecuteDeviceCommandV2, TwoCommandsOfOneUnknownCodeRoundTripIn17Bytes) {
  // The sizes are 7 + 3 = 10 and 7 + 0 = 7, together 17. The second destination has its 32 bits
  // all set, to show that it is kept and printed unsigned.
  Bytes payload = cat({command_bytes(1, 0x24, 3, B({0xAA, 0xBB, 0xCC})), command_bytes(0xFFFFFFFF, 0x24, 0, {})});
  ASSERT_EQ(payload.size(), 17u);
  BXPDataItem item = decode_as(*ExecuteDeviceCommandV2, payload);
  ExecuteDeviceCommandV2View v(item);
  ASSERT_EQ(v.commands().size(), 2u);
  EXPECT_EQ(v.command(0).cmd_name(), "Unknown0x24");
  // Addresses are compared because the registry must hold one class per code, not make a new one
  // for each command.
  EXPECT_EQ(&v.command(0).command_class(), &v.command(1).command_class());
  EXPECT_EQ(execute_device_command_v2_cmd_classes().find(0x24), &v.command(0).command_class());
  // An empty payload still leaves the comma and blank before it, so the last line ends in a blank.
  EXPECT_EQ(item.text(),
            "0x8029, 17:\n"
            "  00:00:00:01, 0x24, aabbcc\n"
            "  FF:FF:FF:FF, 0x24, ");
  EXPECT_EQ(item._encode(), cat({B({0x29, 0x80, 17, 0}), payload}));
  // A later item meets the same class.
  BXPDataItem again = decode_as(*ExecuteDeviceCommandV2, command_bytes(5, 0x24, 0, {}));
  EXPECT_EQ(&ExecuteDeviceCommandV2View(again).command(0).command_class(), &v.command(0).command_class());
}

TEST(ExecuteDeviceCommandV2, AddingAnUnknownCodeMakesAPlaceholderThatLaterUsesShare) {
  // The registry outlives a single test, so this code must not be used by a test that runs earlier
  // in the same process. Pick a fresh code when adding tests here.
  ASSERT_EQ(execute_device_command_v2_cmd_classes().find(0x25), nullptr);
  BXPDataItem item(*ExecuteDeviceCommandV2);
  ExecuteDeviceCommandV2View v(item);
  v.add_uwb_network_command(7, 0x25, 2, B({0x10, 0x20}));
  const CommandClass* made = execute_device_command_v2_cmd_classes().find(0x25);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->name(), "Unknown0x25");
  v.add_uwb_network_command(8, 0x25);
  EXPECT_EQ(&v.command(1).command_class(), made);
  BXPDataItem decoded = decode_as(*ExecuteDeviceCommandV2, command_bytes(1, 0x25, 0, {}));
  // Adding and decoding go through the same registry, so a placeholder made by one is found by the
  // other.
  EXPECT_EQ(&ExecuteDeviceCommandV2View(decoded).command(0).command_class(), made);
}

TEST(ExecuteDeviceCommandV2, EncodingWritesTheSizeOfTheCurrentPayloadNotTheDeclaredLength) {
  BXPDataItem item(*ExecuteDeviceCommandV2);
  ExecuteDeviceCommandV2View v(item);
  v.add_uwb_network_command(0x01020304, 0x26, 99, B({0xAB}));
  v.add_uwb_network_command(1, 0x26);  // no payload given: an empty one
  // The declared 99 is ignored and the payload's own size, 1, is written. The container size is (7
  // + 1) + (7 + 0) = 15.
  EXPECT_EQ(item._encode(), cat({B({0x29, 0x80, 15, 0}), command_bytes(0x01020304, 0x26, 1, B({0xAB})),
                                 command_bytes(1, 0x26, 0, {})}));
  // Encoding does not write the real size back into the command's length field.
  EXPECT_EQ(v.command(0).length, 99);
}

TEST(ExecuteDeviceCommandV2, APayloadBeyond65535BytesFailsToEncodeAndKeepsItsSize) {
  BXPDataItem item(*ExecuteDeviceCommandV2);
  ExecuteDeviceCommandV2View v(item);
  // Each payload fits its own 16-bit length. The sum, 2 * 40007 = 80014, is what exceeds the
  // container's 16-bit size.
  v.add_uwb_network_command(1, 0x27, 0, Bytes(40000, 1));
  v.add_uwb_network_command(2, 0x27, 0, Bytes(40000, 2));
  EXPECT_THROW(item._encode(), EncodeError);
  // di_size is updated before the header is written, so it holds the oversized total even though
  // encoding threw.
  EXPECT_EQ(item.di_size, 2u * (7u + 40000u));
}

TEST(ExecuteDeviceCommandV2, ACodeBeyondEightBitsIsRefusedAndNothingIsAppended) {
  BXPDataItem item(*ExecuteDeviceCommandV2);
  ExecuteDeviceCommandV2View v(item);
  // The two refusals differ in type: a code above 255 is an invalid argument, while a destination
  // above 32 bits is an encode error. Both come before the append, so the list stays empty.
  EXPECT_THROW(v.add_uwb_network_command(1, 300), std::invalid_argument);
  EXPECT_THROW(v.add_uwb_network_command(std::int64_t{1} << 40, 0x28), EncodeError);
  EXPECT_TRUE(v.commands().empty());
}

// The container's registry is its own: a class that the command queue knows is not used here.
TEST(ExecuteDeviceCommandV2, TheCommandQueueRegistryIsNotConsulted) {
  // The code matches the one decoded below. If the lookup reached this registry, the command would
  // be named QueueOnly and its byte would land in "value".
  static const CommandClassDecl QueueOnly{"QueueOnly", 0x29, {DIUInt8Attr("value")}};
  cmd_classes().register_cmd_item(QueueOnly);
  BXPDataItem item = decode_as(*ExecuteDeviceCommandV2, command_bytes(1, 0x29, 1, B({5})));
  EXPECT_EQ(ExecuteDeviceCommandV2View(item).command(0).cmd_name(), "Unknown0x29");
}

TEST(ExecuteDeviceCommandV2, TheContainerTravelsInsideADatagram) {
  // A datagram identifies its items by type code, so the item classes are registered before
  // BXP::decode has to turn 0x8029 back into a class.
  register_internal_data_items();
  BXP packet(BrixanaSerialNumber(0x11223344u));
  BXPDataItem item(*ExecuteDeviceCommandV2);
  ExecuteDeviceCommandV2View(item).add_uwb_network_command(4, 0x2A, 0, B({1, 2}));
  packet.add_data_item(std::move(item));
  Bytes datagram = packet.encode();
  BXP back = BXP::decode(datagram);
  ASSERT_EQ(back.data_items().size(), 1u);
  const BXPDataItem& got = back.data_items()[0];
  EXPECT_EQ(ExecuteDeviceCommandV2View(got).command(0).get_bytes("data"), B({1, 2}));
  // The command was added with length 0 and comes back with length 2. The bytes still match
  // because encoding takes the size from the payload.
  EXPECT_EQ(back.encode(), datagram);
}

}  // namespace
}  // namespace trel::bxp::data_items
