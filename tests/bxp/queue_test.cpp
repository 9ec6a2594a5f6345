// The command queue QueueCommandsV2 over the loaded registry: destination-group switching, the
// short-payload line, "Command Length Error", generated classes, both wire forms and the text form.
#include <gtest/gtest.h>

#include "support/bxp_bytes.h"

#include "bxp/internal_network_commands.h"

namespace trel::bxp {

namespace {

using namespace trel::test;

// A command with one bytes field, registered under 25 for these tests.
const CommandClassDecl UserData{"DeliverUserData", 25, {DIVariableLengthBytesAttr("user_data")}};

// Fixture that puts the module's command classes and UserData in the registry and builds queue
// items straight from payload bytes.
class Queue : public testing::Test {
 protected:
  // Runs before each test, so the same classes are registered repeatedly within one process. The
  // pointer comparisons below rely on the registry still handing out these very objects.
  void SetUp() override {
    register_internal_network_commands();
    cmd_classes().register_cmd_item(UserData);
  }

  // delivery_time 1000, interface_id 2, destination group G, bitfield_length 1, bitfield 80, then
  // DeliverUserData(AA BB), ChangeDestinationGroup(5), DeliverUserData() — 27 bytes.
  static Bytes payload() {
    // The fixed part takes 8 + 1 + 4 + 2 = 15 bytes and the three commands 4 + 6 + 2 = 12. A
    // command inside the queue is a type byte, a length byte and its payload, with no serial
    // number of its own.
    return cat({B({0xE8, 3, 0, 0, 0, 0, 0, 0}), B({2}), G, B({1, 0x80}), B({0x19, 2, 0xAA, 0xBB}),
                B({0x84, 4, 5, 0, 0, 0}), B({0x19, 0})});
  }
  // Takes the payload alone, so bytes from an encoded command must lose their type and length
  // bytes before they come here.
  static UWBNetworkCommandItem queue(Bytes p, int indent = 1) {
    return UWBNetworkCommandItem(QueueCommandsV2, BrixanaSerialNumber(0x01020304u), 0, std::move(p), indent);
  }
  // Little-endian form of 0x11223344, which the text form prints as 11:22:33:44.
  static inline const Bytes G = B({0x44, 0x33, 0x22, 0x11});
};

TEST_F(Queue, LoadedRegistryHoldsTheModuleClasses) {
  EXPECT_EQ(cmd_classes().find(114), &*QueueCommandsV2);
  EXPECT_EQ(cmd_classes().find(132), &*ChangeDestinationGroup);
  EXPECT_EQ(cmd_classes().find(255), &UWBNetworkCommandItem::base_class());
}

TEST_F(Queue, DecodesFieldsBitfieldAndCommandsWithDestinationSwitching) {
  UWBNetworkCommandItem q = queue(payload());
  EXPECT_EQ(payload().size(), 27u);
  // Construction only stores the payload. The first get() below triggers the decoding that fills
  // the fields.
  EXPECT_FALSE(q.holds("commands"));
  EXPECT_EQ(q.get("delivery_time").as_u64(), 1000u);
  EXPECT_EQ(q.get("interface_id").as_u64(), 2u);
  EXPECT_EQ(q.get_serial("destination_group").as_int(), 0x11223344u);
  EXPECT_EQ(q.get_bytes("bitfield"), B({0x80}));
  const List& commands = q.get_list("commands");
  ASSERT_EQ(commands.size(), 3u);

  const auto& first = commands[0].as<UWBNetworkCommandItem>();
  EXPECT_EQ(&first.command_class(), &*UserData);
  EXPECT_EQ(first.header_destination_group.as_int(), 0x11223344u);
  EXPECT_EQ(first.length, 2);
  EXPECT_EQ(first.indent_depth, 2);
  EXPECT_TRUE(first.cmd_data());  // items stay undecoded until read
  EXPECT_EQ(first.get_bytes("user_data"), B({0xAA, 0xBB}));

  const auto& change = commands[1].as<UWBNetworkCommandItem>();
  EXPECT_EQ(&change.command_class(), &*ChangeDestinationGroup);
  // A group change is itself addressed to 0xFFFFFFFF, not to the group in force. Its payload
  // becomes the header group of the commands after it, here 5 for the last one.
  EXPECT_EQ(change.header_destination_group.as_int(), 0xFFFFFFFFu);
  EXPECT_EQ(change.length, 4);
  EXPECT_EQ(change.get_serial("destination_group").as_int(), 5u);

  const auto& last = commands[2].as<UWBNetworkCommandItem>();
  EXPECT_EQ(last.header_destination_group.as_int(), 5u);
  EXPECT_EQ(last.length, 0);
  EXPECT_EQ(last.get_bytes("user_data"), Bytes());
  // The last field itself is never set by decoding.
  EXPECT_EQ(q.get_bytes("bitfield_and_commands"), Bytes());
}

TEST_F(Queue, EncodesItsOwnDecodingInBothForms) {
  UWBNetworkCommandItem q = queue(payload());
  // The short form has a type byte and one length byte. The long form puts the little-endian
  // serial number in front and widens the length to two bytes, 7 header bytes in total.
  EXPECT_EQ(*q._encode(1), cat({B({0x72, 27}), payload()}));
  EXPECT_EQ(*q._encode(2), cat({B({4, 3, 2, 1, 0x72, 27, 0}), payload()}));
  EXPECT_EQ(q.cmd_size, 27u);
  // A queue whose last command has an empty payload decodes back from its own encoding.
  Bytes wire = *q._encode(1);
  UWBNetworkCommandItem again = queue(Bytes(wire.begin() + 2, wire.end()));
  EXPECT_EQ(again.get_list("commands").size(), 3u);
  EXPECT_EQ(*again._encode(1), wire);
}

TEST_F(Queue, TextFormShowsTheQueueLineThenOneLinePerCommand) {
  UWBNetworkCommandItem q = queue(payload());
  // An indent level is two spaces and a command sits one level below its queue, so level 1 gives
  // two spaces and level 2 gives four. The empty user_data leaves the last line ending in a comma
  // and a space.
  EXPECT_EQ(q.text(),
            "  11:22:33:44, 0x72, 1000, 2, 1, 80:\n"
            "    11:22:33:44, 0x19, aabb\n"
            "    FF:FF:FF:FF, 0x84, 00:00:00:05\n"
            "    00:00:00:05, 0x19, ");
}

TEST_F(Queue, OneByteAfterTheLastCommandIsACommandLengthError) {
  Bytes p = payload();
  // A lone type byte has no length byte after it, so it cannot start another command.
  p.push_back(0x19);
  UWBNetworkCommandItem q = queue(p);
  // The second attempt shows that a failed decode keeps no partial fields and leaves the 28 raw
  // bytes in place, so reading again fails the same way.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      q.get("commands");
      FAIL() << "no error";
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()), COMMAND_LENGTH_ERROR);
    }
    EXPECT_FALSE(q.holds("commands"));
    EXPECT_FALSE(q.holds("delivery_time"));
    EXPECT_EQ(q.cmd_data()->size(), 28u);
  }
}

TEST_F(Queue, ShortPayloadWritesALineAndKeepsTheAnnouncedLength) {
  Bytes p = payload();
  // Replaces the final empty DeliverUserData by one that announces 5 bytes but carries 2.
  p.resize(p.size() - 2);
  Bytes tail = B({0x19, 5, 0xAA, 0xBB});
  p.insert(p.end(), tail.begin(), tail.end());
  UWBNetworkCommandItem q = queue(p);
  // Capturing must begin before the list is read, because decoding is what prints the line.
  testing::internal::CaptureStdout();
  const List& commands = q.get_list("commands");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Type: 0x19, Expected data size: 5, Actual data size: 2\n");
  const auto& last = commands.back().as<UWBNetworkCommandItem>();
  // length keeps the announced value, while cmd_size counts the bytes that were there.
  EXPECT_EQ(last.length, 5);
  EXPECT_EQ(last.cmd_size, 2u);
  EXPECT_EQ(last.get_bytes("user_data"), B({0xAA, 0xBB}));
}

TEST_F(Queue, UnknownCodeGetsOneGeneratedClassThatIsReused) {
  // 14 bytes with bitfield_length 0, so the commands start right after them.
  Bytes head = cat({Bytes(8, 0), B({0}), G, B({0})});
  UWBNetworkCommandItem q = queue(cat({head, B({0xF0, 1, 0x55})}));
  const auto& item = q.get_list("commands")[0].as<UWBNetworkCommandItem>();
  EXPECT_EQ(item.cmd_name(), "Unknown0xF0");
  EXPECT_EQ(item.type(), 240);
  EXPECT_EQ(item.get_bytes("data"), B({0x55}));
  const CommandClass* generated = cmd_classes().find(240);
  ASSERT_NE(generated, nullptr);
  UWBNetworkCommandItem q2 = queue(cat({head, B({0xF0, 0})}));
  // Comparing addresses proves that the second queue found the class made for the first instead of
  // generating another.
  EXPECT_EQ(&q2.get_list("commands")[0].as<UWBNetworkCommandItem>().command_class(), generated);
  EXPECT_NE(cmd_classes().known_cmd_types().find("0xF0"), std::string::npos);
}

TEST_F(Queue, ChangeDestinationGroupWithEmptyPayloadAddressesGroupZero) {
  Bytes head = cat({Bytes(8, 0), B({0}), G, B({0})});
  UWBNetworkCommandItem q = queue(cat({head, B({0x84, 0}), B({0x19, 0})}));
  const List& commands = q.get_list("commands");
  EXPECT_EQ(commands[1].as<UWBNetworkCommandItem>().header_destination_group.as_int(), 0u);
  // A destination payload beyond 32 bits names no group: the queue does not decode.
  UWBNetworkCommandItem wide = queue(cat({head, B({0x84, 5, 1, 0, 0, 0, 1})}));
  // The five little-endian bytes 1, 0, 0, 0, 1 make 2^32 + 1. The limit is on the value and not on
  // the byte count: 1, 0, 0, 0, 0 below is also five bytes but equals 1 and is accepted.
  EXPECT_THROW(wide.get("commands"), DecodeError);
  UWBNetworkCommandItem padded = queue(cat({head, B({0x84, 5, 1, 0, 0, 0, 0}), B({0x19, 0})}));
  EXPECT_EQ(padded.get_list("commands")[1].as<UWBNetworkCommandItem>().header_destination_group,
            BrixanaSerialNumber(1));
}

TEST_F(Queue, BitfieldLengthCases) {
  UWBNetworkCommandItem zero = queue(cat({Bytes(8, 0), B({0}), G, B({0})}));
  EXPECT_EQ(zero.text(), "  11:22:33:44, 0x72, 0, 0, 0, :");
  Bytes twenty(20, 0x19);
  // A length of 200 with 20 bytes left gives the bitfield those 20 and leaves nothing to read as
  // commands.
  UWBNetworkCommandItem over = queue(cat({Bytes(8, 0), B({0}), G, B({200}), twenty}));
  EXPECT_EQ(over.get_bytes("bitfield"), twenty);
  EXPECT_TRUE(over.get_list("commands").empty());
  // bitfield_length is written as held: a 2-byte bitfield with length 1 reads back differently.
  UWBNetworkCommandItem mismatch = queue(cat({Bytes(8, 0), B({0}), G, B({1, 0x80})}));
  EXPECT_TRUE(mismatch.get_list("commands").empty());
  // Setting the bitfield does not touch bitfield_length, which stays 1.
  mismatch.set("bitfield", Value(B({0x80, 0x19})));
  Bytes wire = *mismatch._encode();
  EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), B({1, 0x80, 0x19}));
  UWBNetworkCommandItem back = queue(Bytes(wire.begin() + 2, wire.end()));
  EXPECT_THROW(back.get("commands"), DecodeError);  // 0x19 alone is one byte after the bitfield
}

TEST_F(Queue, QueueMadeForSendingNeedsBitfieldAndCommands) {
  // Built without a payload there is nothing to decode, so reading an unset field throws instead
  // of starting a decode.
  UWBNetworkCommandItem q(QueueCommandsV2, BrixanaSerialNumber(9), 0);
  EXPECT_THROW(q._encode(), NoSuchField);
  EXPECT_THROW(q.get("commands"), NoSuchField);
  q.set("bitfield", Value(Bytes()));
  q.set("commands", Value(List{}));
  q.set("delivery_time", 5);
  // Payload length 14 is 8 + 1 + 4 + 1. The unset interface_id and destination_group go out as
  // zeros; the header serial 9 is not used for the group.
  EXPECT_EQ(*q._encode(), cat({B({0x72, 14, 5, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes(4, 0), B({0})}));
  // Over 255 payload bytes: the short form fails, the long form carries it.
  for (int i = 0; i < 30; ++i) {
    // Each command takes 2 + 8 bytes, so the payload grows to 14 + 300 = 314 bytes, more than one
    // length byte can state.
    q.list("commands").emplace_back(UWBNetworkCommandItem(UserData, BrixanaSerialNumber(1), 0, Bytes(8, 1)));
  }
  EXPECT_THROW(q._encode(1), EncodeError);
  EXPECT_EQ(q._encode(2)->size(), 7u + 14u + 30u * 10u);
  // A command that its own short form cannot hold fails the queue.
  q.list("commands").emplace_back(UWBNetworkCommandItem(UserData, 1, 0, Bytes(300, 1)));
  // Commands inside a queue use the short form even when the queue itself uses the long one, so
  // 300 payload bytes do not fit.
  EXPECT_THROW(q._encode(2), EncodeError);
}

TEST_F(Queue, NestedQueueIndentsItsItemsOneLevelDeeper) {
  Bytes inner = cat({Bytes(8, 0), B({1}), G, B({0}), B({0x19, 1, 0x7F})});
  // The inner queue is 17 bytes long and travels as an ordinary command of type 0x72.
  Bytes outer = cat({Bytes(8, 0), B({0}), G, B({0}), B({0x72, static_cast<int>(inner.size())}), inner});
  UWBNetworkCommandItem q = queue(outer, 0);
  EXPECT_EQ(q.text(),
            "11:22:33:44, 0x72, 0, 0, 0, :\n"
            "  11:22:33:44, 0x72, 0, 1, 0, :\n"
            "    11:22:33:44, 0x19, 7f");
  // The nested queue was decoded by text(), so this also checks that it encodes back to the same
  // bytes.
  Bytes wire = *q._encode();
  EXPECT_EQ(Bytes(wire.begin() + 2, wire.end()), outer);
}

}  // namespace
}  // namespace trel::bxp
