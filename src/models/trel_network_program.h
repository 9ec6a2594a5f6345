// TrelNetworkProgram: the part of a network model that keeps the network's supervisor program
// file and forms and runs its supervisor commands (trel_network_program.cpp). The base of
// TrelNetworkModel, which is what other code uses; it holds the network's name.
//
// Thread-safety: every member may be called from any thread; a program file is always replaced
// whole (readers see the old or the new file), and truncate_log runs under the network's
// life-cycle lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/trel_network_constants.h"
#include "trelnet_watch_thread.h"

namespace trel::models {

class TrelNetworkProgram : public WatchedTrelnet, public TrelNetworkConstants {
 public:
  // The network's name, never changed.
  const std::string name;
  const std::string& network_name() const override { return name; }

  // Creates the program file (SUPERVISOR_PREFIX + name + CONF_FILE_EXT) from the template
  // ("CONFIG_NAME" replaced by the name) when nothing exists at its path, then runs "supervisorctl
  // update". An existing file is never touched.
  void _ensure_valid_supervisor_conf();
  // Appends the template's last line for each of SUPERVISOR_SETTING_KEYS that the file lacks.
  void _handle_new_supervisor_settings();
  // Replaces every old_str by new_str in the program file (rewritten atomically), then runs
  // "supervisorctl update" when update_immediately is true.
  void replace_in_conf_file(std::string_view old_str, std::string_view new_str, bool update_immediately) override;
  void replace_in_conf_file(std::string_view old_str, std::string_view new_str) {
    replace_in_conf_file(old_str, new_str, true);
  }
  // The argument list of a supervisor action: the supervisor form on hosts whose kernel version
  // text holds "UBUNTU" (any case), else the manager-script form through sudo. Null (with a message
  // on standard output) for a name with a blank.
  std::optional<std::vector<std::string>> _generate_command(std::string_view action) const;
  // Exit status of the supervisor "status" command (0: running); null when no command can be
  // formed. Creates a missing program file first.
  std::optional<int> get_status_code() override;
  // SUCCESS_MESSAGE when the network log was emptied, else the 409 TRUNCATE_FAILED_MESSAGE reply.
  ReplyPair truncate_log();
  // Runs "supervisorctl update" (with -c SUPERVISORCTL_CONFIG when set), ignoring its exit status.
  static void supervisor_update();

 protected:
  explicit TrelNetworkProgram(std::string network_name) : name(std::move(network_name)) {}
  // SUPERVISOR_PREFIX + name + CONF_FILE_EXT.
  std::string _get_conf_file_path() const;
  // The program file's whole text; throws trel::Error when it cannot be read.
  std::string _get_conf_file_data() const;
  bool _truncate_log();
};

}  // namespace trel::models
