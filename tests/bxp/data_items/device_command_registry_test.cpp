// The command registry of ExecuteDeviceCommandV2 from an empty start (a binary of its own, since
// the registry lives as long as the process): placeholder classes for unknown codes, registered
// classes replacing them, and the listing of known codes on standard output.
#include <gtest/gtest.h>

#include "bxp/data_items/internal_data_item_codecs.h"
#include "byte_builders.h"

namespace trel::bxp::data_items {
namespace {

using namespace trel::bxp::testing;

std::string known_types_line() {
  ::testing::internal::CaptureStdout();
  ExecuteDeviceCommandV2View<BXPDataItem>::get_known_cmd_types();
  return ::testing::internal::GetCapturedStdout();
}

const CommandClassDecl Blink{"Blink", 0x0A, {DIUInt8Attr("times"), DIUInt16Attr("period")}};
const CommandClassDecl Reboot{"Reboot", 0x05, {DIUInt32Attr("delay")}};

TEST(ExecuteDeviceCommandV2Registry, FromEmptyThroughPlaceholdersToRegisteredClasses) {
  EXPECT_EQ(known_types_line(), "\n");

  // An unknown code gets a placeholder class holding the payload whole.
  BXPDataItem first = decode_as(*ExecuteDeviceCommandV2,
                                B({0x07, 0x00, 0x00, 0x00, 0x05, 0x03, 0x00, 0xAA, 0xBB, 0xCC}));
  ExecuteDeviceCommandV2View v(first);
  ASSERT_EQ(v.commands().size(), 1u);
  const UWBNetworkCommandItem& command = v.command(0);
  EXPECT_EQ(command.cmd_name(), "Unknown0x05");
  EXPECT_EQ(command.type(), 0x05);
  EXPECT_EQ(command.header_destination_group.as_int(), 7u);
  EXPECT_EQ(command.length, 3);
  EXPECT_EQ(command.get_bytes("data"), B({0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(known_types_line(), "0x05\n");

  // Registering classes replaces the placeholder; later decodes use the registered class.
  ExecuteDeviceCommandV2View<BXPDataItem>::register_cmd_item(Reboot);
  ExecuteDeviceCommandV2View<BXPDataItem>::register_cmd_item(Blink);
  EXPECT_EQ(known_types_line(), "0x05, 0x0A\n");
  BXPDataItem second = decode_as(*ExecuteDeviceCommandV2, cat({le<std::uint32_t>(1), B({0x0A}), le<std::uint16_t>(3),
                                                               B({4}), le<std::uint16_t>(500)}));
  const UWBNetworkCommandItem& blink = ExecuteDeviceCommandV2View(second).command(0);
  EXPECT_EQ(blink.cmd_name(), "Blink");
  EXPECT_EQ(blink.get_u64("times"), 4u);
  EXPECT_EQ(blink.get_u64("period"), 500u);
  EXPECT_EQ(second.text(), "0x8029, 10:\n  00:00:00:01, 0x0A, 4, 500");
  // The command decoded before keeps its placeholder class.
  EXPECT_EQ(v.command(0).cmd_name(), "Unknown0x05");
}

}  // namespace
}  // namespace trel::bxp::data_items
