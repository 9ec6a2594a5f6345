// The families of the network command catalogue compiled into internal_network_commands: one
// function a family file of this folder, each returning that file's command classes (derived
// element records included). The module registers them when it is loaded.
#include "bxp/internal_network_commands.h"

namespace trel::bxp {

std::vector<const CommandClass*> time_beacon_schedule_commands();
std::vector<const CommandClass*> transmission_ranging_radio_test_commands();
std::vector<const CommandClass*> membership_lease_search_commands();
std::vector<const CommandClass*> position_traffic_passthrough_commands();
std::vector<const CommandClass*> firmware_bootload_property_power_commands();
std::vector<const CommandClass*> led_pin_indicator_port_commands();
std::vector<const CommandClass*> sensor_calibration_motion_debug_commands();

std::vector<CommandFamily> command_families() {
  return {&time_beacon_schedule_commands,
          &transmission_ranging_radio_test_commands,
          &membership_lease_search_commands,
          &position_traffic_passthrough_commands,
          &firmware_bootload_property_power_commands,
          &led_pin_indicator_port_commands,
          &sensor_calibration_motion_debug_commands};
}

}  // namespace trel::bxp
