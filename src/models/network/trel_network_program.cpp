#include "models/network/trel_network_program.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/log.h"
#include "models/network/internal/trel_network_internals.h"
#include "platform/configs.h"

namespace trel::models {

using namespace detail;

// ---- Supervisor program file and commands ----

namespace {

// The supervisor reads every program file at each "supervisorctl update" and applies what changed,
// so an update names the one program it is for: a plain update would also apply another network's
// change that the supervisor is not meant to read yet (its stop switches autostart off without an
// update while its stop command ends the process), stopping that process behind its stop command
// (which then ends at once, the process still running) or failing on it (the supervisor refuses to
// remove a program that is still stopping) before it reaches the caller's own program. The
// changes and updates of one program run one at a time under its lock in program_update_locks():
// two updates at once would both remove and add the changed program, the later stopping what the
// earlier started, and two changes of one file never interleave their reading and writing. Each
// change is written whole (a temporary file renamed into place). The programs of different
// networks are changed and updated in parallel.

// The text of the program file with each of SUPERVISOR_SETTING_KEYS that it lacks appended: the
// template's last line holding the key.
std::string with_new_supervisor_settings(std::string text) {
  std::vector<std::pair<std::string_view, std::string>> missing;
  for (auto key : SUPERVISOR_SETTING_KEYS) {
    if (text.find(key) == std::string::npos) missing.emplace_back(key, std::string());
  }
  if (missing.empty()) return text;
  for (const auto& line : lines_of(read_whole_file(configs::BASE_SUPERVISOR_CONF_PATH()))) {
    for (auto& [key, line_text] : missing) {
      if (line.find(key) != std::string::npos) line_text = line;
    }
  }
  std::string appended;
  for (auto& [key, line_text] : missing) {
    if (line_text.empty()) continue;
    if (line_text.back() != '\n') line_text.push_back('\n');
    appended += line_text;
  }
  if (appended.empty()) return text;
  // A file without a final line end would otherwise join its last line with the first new one.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  return text + appended;
}

}  // namespace

std::string TrelNetworkProgram::_get_conf_file_path() const {
  return configs::SUPERVISOR_PREFIX() + name + configs::CONF_FILE_EXT();
}

std::string TrelNetworkProgram::_get_conf_file_data() const { return read_whole_file(_get_conf_file_path()); }

void TrelNetworkProgram::supervisor_update() {
  const NameLock lock(program_update_locks(), name);
  try {
    run_command(supervisorctl({"update", std::string(PROGRAM_PREFIX) + name}));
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
  {
    const NameLock lock(program_update_locks(), name);
    if (!create_file_exclusively(path, text)) return;  // made by a concurrent caller meanwhile
  }
  supervisor_update();
}

void TrelNetworkProgram::rewrite_conf_file(const std::function<std::string(std::string)>& change) {
  const NameLock lock(program_update_locks(), name);
  const std::string text = _get_conf_file_data();
  std::string changed = change(text);
  if (changed != text) replace_file(_get_conf_file_path(), {changed});
}

void TrelNetworkProgram::remove_conf_file() {
  const std::string conf = _get_conf_file_path();
  {
    const NameLock lock(program_update_locks(), name);
    if (!exists_at(conf)) return;
    if (::unlink(conf.c_str()) != 0) throw Error("cannot remove " + conf + ": " + errno_text());
  }
  supervisor_update();
}

void TrelNetworkProgram::_handle_new_supervisor_settings() { rewrite_conf_file(with_new_supervisor_settings); }

void TrelNetworkProgram::replace_in_conf_file(std::string_view old_str, std::string_view new_str,
                                              bool update_immediately) {
  rewrite_conf_file([&](std::string text) {
    replace_all(text, old_str, new_str);
    return text;
  });
  if (update_immediately) supervisor_update();
}

void TrelNetworkProgram::enable_program() {
  rewrite_conf_file([](std::string text) {
    text = with_new_supervisor_settings(std::move(text));
    replace_all(text, AUTOSTART_FALSE, AUTOSTART_TRUE);
    return text;
  });
  supervisor_update();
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

std::optional<int> TrelNetworkProgram::get_status_code() {
  _ensure_valid_supervisor_conf();
  auto command = _generate_command("status");
  if (!command) return std::nullopt;
  return run_command(*command);
}

bool TrelNetworkProgram::_truncate_log() {
  const std::string path = configs::TREL_LOG_PATH() + name + ".log";
  if (!is_regular_file(path)) return false;
  return run_command({"truncate", "-s", "0", path}) == 0;
}

ReplyPair TrelNetworkProgram::truncate_log() {
  LifeCycleLock life_cycle(name);
  return _truncate_log() ? SUCCESS_MESSAGE : message_reply(TRUNCATE_FAILED_MESSAGE, 409);
}

}  // namespace trel::models
