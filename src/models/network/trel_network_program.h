// TrelNetworkProgram: the part of a network model that keeps the network's supervisor program
// file and forms and runs its supervisor commands (trel_network_program.cpp). The base of
// TrelNetworkRuns and so of TrelNetworkModel, which is what other code uses; it holds the network's
// name.
//
// Thread-safety: every member may be called from any thread. Each change of the program file is
// written whole in its final state (a temporary file renamed into place), and the changes and
// supervisor updates of one network's program run one at a time; those of different networks run
// in parallel. An update applies this network's program only, so it never acts on another
// network's change that the supervisor is not meant to read yet. truncate_log runs under the
// network's life-cycle lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/network/trel_network_constants.h"

namespace trel::models {

class TrelNetworkProgram : public TrelNetworkConstants {
 public:
  // The network's name, never changed.
  const std::string name;

  // Creates the program file (SUPERVISOR_PREFIX + name + CONF_FILE_EXT) from the template
  // ("CONFIG_NAME" replaced by the name) when nothing exists at its path, then runs
  // supervisor_update. An existing file is never touched.
  void _ensure_valid_supervisor_conf();
  // Appends the template's last line for each of SUPERVISOR_SETTING_KEYS that the file lacks.
  void _handle_new_supervisor_settings();
  // Replaces every old_str by new_str in the program file (rewritten atomically), then runs
  // supervisor_update when update_immediately is true.
  void replace_in_conf_file(std::string_view old_str, std::string_view new_str, bool update_immediately);
  // The argument list of a supervisor action: the supervisor form on hosts whose kernel version
  // text holds "UBUNTU" (any case), else the manager-script form through sudo. Null (with a message
  // on standard output) for a name with a blank.
  std::optional<std::vector<std::string>> _generate_command(std::string_view action) const;
  // Exit status of the supervisor "status" command (0: running); null when no command can be
  // formed. Creates a missing program file first.
  std::optional<int> get_status_code();
  // SUCCESS_MESSAGE when the network log was emptied, else the 409 TRUNCATE_FAILED_MESSAGE reply.
  ReplyPair truncate_log();

 protected:
  explicit TrelNetworkProgram(std::string network_name) : name(std::move(network_name)) {}
  // Runs "supervisorctl update lumend-<name>" (with -c SUPERVISORCTL_CONFIG when set), ignoring
  // its exit status: the supervisor applies the change of this network's program file (added,
  // changed or removed) and of no other.
  void supervisor_update();
  // The start's change of the program file, in one write: the missing settings appended (as
  // _handle_new_supervisor_settings) and "autostart=false" turned into "autostart=true"; then
  // supervisor_update.
  void enable_program();
  // Removes the program file, if there is one, then runs supervisor_update. Throws Error when it
  // cannot be removed.
  void remove_conf_file();
  // SUPERVISOR_PREFIX + name + CONF_FILE_EXT.
  std::string _get_conf_file_path() const;
  // The program file's whole text; throws trel::Error when it cannot be read.
  std::string _get_conf_file_data() const;
  bool _truncate_log();
  // Replaces the program file's text by change(text), in one write, unless it is unchanged; under
  // the program's lock. Throws trel::Error when the file cannot be read or written.
  void rewrite_conf_file(const std::function<std::string(std::string)>& change);
};

}  // namespace trel::models
