/*
 * Keeps a network's supervisor program file in step with a base template and builds the commands
 * that act on that program. The file is made from the template on first need, later topped up with
 * settings it lacks, or edited by text replacement. Supervisor learns of a change only through
 * supervisor_update, which creation runs itself, replacement runs on request and topping up leaves
 * to a later call. Status queries make sure of the file first, then run the command chosen for the
 * host's kernel.
 */
#include "models/trel_network_program.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/log.h"
#include "configs.h"
#include "models/trel_network_internals.h"

namespace trel::models {

using namespace detail;

// ---- Supervisor program file and commands ----

std::string TrelNetworkProgram::_get_conf_file_path() const {
  return configs::SUPERVISOR_PREFIX() + name + configs::CONF_FILE_EXT();
}

std::string TrelNetworkProgram::_get_conf_file_data() const { return read_whole_file(_get_conf_file_path()); }

void TrelNetworkProgram::supervisor_update() {
  try {
    run_command(supervisorctl({"update"}));
  } catch (const ProcessError& e) {
    // Its outcome is never looked at; a supervisor tool that cannot be run shows only here.
    TREL_LOG_WARN(logger(), "supervisorctl update could not run: {}", e.what());
  }
}

void TrelNetworkProgram::_ensure_valid_supervisor_conf() {
  const std::string path = _get_conf_file_path();
  if (exists_at(path)) return;
  std::string text = read_whole_file(configs::BASE_SUPERVISOR_CONF_PATH());
  replace_all(text, TEMPLATE_NAME_MARK, name);
  // Only the caller whose creation succeeded goes on to the update, so concurrent first uses lead
  // to one update.
  if (!create_file_exclusively(path, text)) return;  // made by a concurrent caller meanwhile
  supervisor_update();
}

void TrelNetworkProgram::_handle_new_supervisor_settings() {
  const std::string path = _get_conf_file_path();
  std::string text = _get_conf_file_data();
  std::vector<std::pair<std::string_view, std::string>> missing;
  for (auto key : SUPERVISOR_SETTING_KEYS) {
    // A key counts as present wherever its text occurs in the file, so existing values are never
    // overwritten.
    if (text.find(key) == std::string::npos) missing.emplace_back(key, std::string());
  }
  if (missing.empty()) return;
  for (const auto& line : lines_of(read_whole_file(configs::BASE_SUPERVISOR_CONF_PATH()))) {
    for (auto& [key, line_text] : missing) {
      // When several template lines contain the key, the last one wins.
      if (line.find(key) != std::string::npos) line_text = line;
    }
  }
  std::string appended;
  for (auto& [key, line_text] : missing) {
    // The template has no line for this key either, so nothing is added for it.
    if (line_text.empty()) continue;
    if (line_text.back() != '\n') line_text.push_back('\n');
    appended += line_text;
  }
  if (appended.empty()) return;
  // A file without a final line end would otherwise join its last line with the first new one.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  replace_file(path, {text + appended});
}

void TrelNetworkProgram::replace_in_conf_file(std::string_view old_str, std::string_view new_str,
                                              bool update_immediately) {
  // The file is rewritten even when nothing matched. Passing false for update_immediately lets
  // several replacements share one later update.
  std::string text = _get_conf_file_data();
  replace_all(text, old_str, new_str);
  replace_file(_get_conf_file_path(), {text});
  if (update_immediately) supervisor_update();
}

std::optional<std::vector<std::string>> TrelNetworkProgram::_generate_command(std::string_view action) const {
  if (name.find(' ') != std::string::npos || !is_valid_trel_name(name)) {
    fmt::print("{}\n", fmt::format(fmt::runtime(INVALID_FILE_NAME_MESSAGE), network_file_path(name)));
    std::fflush(stdout);
    return std::nullopt;
  }
  if (contains_ubuntu(kernel_version_text())) {
    return supervisorctl({std::string(action), std::string(PROGRAM_PREFIX) + name});
  }
  return std::vector<std::string>{"sudo", configs::LUMEND_MANAGER_SCRIPT(), std::string(action), name};
}

// Nullopt means the name was refused and no command ran; otherwise the result is the command's
// exit code. Unlike in supervisor_update, a ProcessError reaches the caller.
std::optional<int> TrelNetworkProgram::get_status_code() {
  _ensure_valid_supervisor_conf();
  auto command = _generate_command("status");
  if (!command) return std::nullopt;
  return run_command(*command);
}

bool TrelNetworkProgram::_truncate_log() {
  const std::string path = configs::TREL_LOG_PATH() + name + ".log";
  // Without this test, truncate would create a missing log and report success.
  if (!is_regular_file(path)) return false;
  return run_command({"truncate", "-s", "0", path}) == 0;
}

ReplyPair TrelNetworkProgram::truncate_log() {
  // Held until the reply is chosen, since _truncate_log takes no lock itself.
  LifeCycleLock life_cycle(name);
  return _truncate_log() ? SUCCESS_MESSAGE : message_reply(TRUNCATE_FAILED_MESSAGE, 409);
}

}  // namespace trel::models
