// The command queue in a process whose command module was never loaded: every code decodes
// through a generated class, and code 132 still switches the destination group.
#include <gtest/gtest.h>

#include "bxp/internal_network_commands.h"

namespace trel::bxp {
namespace {

TEST(QueueWithoutModule, RegistryStartsEmpty) {
  for (int code : {1, 25, 114, 255}) EXPECT_EQ(cmd_classes().find(code), nullptr);
}

TEST(QueueWithoutModule, Code132StillChangesTheDestinationGroup) {
  Bytes p(8, 0);
  for (int b : {0, 0x44, 0x33, 0x22, 0x11, 0, 0x84, 4, 5, 0, 0, 0, 0x19, 1, 0xAA}) {
    p.push_back(static_cast<std::uint8_t>(b));
  }
  UWBNetworkCommandItem q(QueueCommandsV2, BrixanaSerialNumber(1), 0, p);
  const List& commands = q.get_list("commands");
  ASSERT_EQ(commands.size(), 2u);
  const auto& change = commands[0].as<UWBNetworkCommandItem>();
  EXPECT_EQ(change.cmd_name(), "Unknown0x84");
  EXPECT_EQ(change.header_destination_group.as_int(), 0xFFFFFFFFu);
  EXPECT_EQ(change.get_bytes("data"), (Bytes{5, 0, 0, 0}));
  const auto& next = commands[1].as<UWBNetworkCommandItem>();
  EXPECT_EQ(next.cmd_name(), "Unknown0x19");
  EXPECT_EQ(next.header_destination_group.as_int(), 5u);
  EXPECT_EQ(cmd_classes().find(0x84)->name(), "Unknown0x84");
}

}  // namespace
}  // namespace trel::bxp
