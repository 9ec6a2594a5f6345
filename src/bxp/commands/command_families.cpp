// The families of the network command catalogue compiled into internal_network_commands: one
// function a family file of this folder, each returning that file's command classes (derived
// element records included). The module registers them when it is loaded.
#include "bxp/internal_network_commands.h"

namespace trel::bxp {

std::vector<CommandFamily> command_families() {
  return {};
}

}  // namespace trel::bxp
