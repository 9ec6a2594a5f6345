#include "models/network/trel_networks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/no_destructor.h"
#include "models/network/internal/trel_network_internals.h"
#include "models/network/trel_network_list.h"
#include "models/network/trel_network_registry.h"
#include "models/notifications.h"
#include "platform/configs.h"
#include "platform/db.h"

namespace fs = std::filesystem;

namespace trel::models {

using namespace detail;

namespace {
const NoDestructor<ReplyPair> success_reply(nlohmann::ordered_json{{"status", "success"}}, 200);
const NoDestructor<ReplyPair> invalid_name_reply(
    nlohmann::ordered_json{{"message", TrelNetworkConstants::INVALID_NAME_MESSAGE},
                           {"classification", value(NotificationClassification::ERROR)}},
    409);
}  // namespace

const ReplyPair& TrelNetworkConstants::SUCCESS_MESSAGE = success_reply;
const ReplyPair& TrelNetworkConstants::INVALID_NAME_ERROR = invalid_name_reply;

std::string running_trelnet_message(std::string_view verb_phrase) {
  return fmt::format(fmt::runtime(TrelNetworkConstants::RUNNING_TRELNET_MESSAGE), verb_phrase);
}

// ---- Create, copy, rename, delete ----

bool TrelNetworkModel::is_reserved_name(std::string_view name) { return name == configs::BASE_NETWORK_FILE(); }

bool TrelNetworkModel::create(const std::string& name, const std::optional<std::string>& run_mode,
                              const std::string& instance) {
  if (is_reserved_name(name)) return false;
  if (!is_valid_name(name)) throw BadRequest(std::string(INVALID_NAME_MESSAGE));
  const std::string base = db::base_network_path();
  // A rename or delete of the same name waits until the new network holds its settings rows.
  LifeCycleLock life_cycle(name);
  const std::string mode = run_mode && !run_mode->empty() ? *run_mode : std::string(DEFAULT_RUN_MODE);
  const auto add_settings = [&](const std::string& copy) {
    db::ScopedSession session = db::ScopedSession::for_file(copy);
    add_setting(RUN_MODE_KEY, mode);
    add_setting(INSTANCE_KEY, instance);
    db::commit();
  };
  if (!copy_database(base, TrelNetworkRegistry::path_for(name), add_settings))
    throw Conflict(std::string(DESTINATION_EXISTS_MESSAGE));
  db::create_session(name);
  return true;
}

ReplyPair TrelNetworkModel::copy(const std::string& name) {
  if (!is_valid_name(name)) return INVALID_NAME_ERROR;
  if (TrelNetworkRegistry::find(name)) return message_reply(DESTINATION_EXISTS_MESSAGE, 409);
  if (is_reserved_name(name)) return message_reply(DESTINATION_RESERVED_MESSAGE, 409);
  if (name == this->name) return message_reply(SAME_NAME_MESSAGE, 409);
  LifeCycleLock life_cycle(this->name, name);
  const InvalidatesReadings invalidates;
  const std::string source = TrelNetworkRegistry::path_for(this->name);
  // The source may have been renamed or deleted while this copy waited for its lock.
  if (!is_regular_file(source)) throw NotFound("no database file at " + source);
  const std::string destination = TrelNetworkRegistry::path_for(name);
  if (!copy_database(source, destination)) {
    std::error_code ec;
    if (fs::equivalent(source, destination, ec)) return message_reply(SAME_NAME_MESSAGE, 409);
    return message_reply(DESTINATION_EXISTS_MESSAGE, 409);
  }
  TrelNetworkRegistry::make(name);
  return SUCCESS_MESSAGE;
}

std::shared_ptr<TrelNetworkModel> TrelNetworkModel::rename(const std::string& name, const std::string& new_name) {
  if (!is_valid_name(new_name)) throw BadRequest(std::string(INVALID_NAME_MESSAGE));
  // The template's name would make the network vanish from the list at the next scan.
  if (is_reserved_name(new_name)) throw Conflict(std::string(DESTINATION_RESERVED_MESSAGE));
  LifeCycleLock life_cycle(name, new_name);
  const InvalidatesReadings invalidates;
  auto model = TrelNetworkRegistry::find(name);
  if (!model) return nullptr;
  if (model->is_running()) return nullptr;
  const std::string from = TrelNetworkRegistry::path_for(name);
  const std::string to = TrelNetworkRegistry::path_for(new_name);
  // Never replaces a database of the new name: a no-replace rename fails instead. A file that is
  // gone meanwhile was moved or deleted by someone else: this rename did not happen.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw Conflict(std::string(DESTINATION_EXISTS_MESSAGE));
    if (errno == ENOENT) {
      TrelNetworkRegistry::networks().erase(name);
      return nullptr;
    }
    throw Error("cannot move " + from + " to " + to + ": " + errno_text());
  }
  model->remove_conf_file();
  forget_name(name);
  forget_network_list();  // its handle of the old file goes
  return TrelNetworkRegistry::make(new_name);
}

bool TrelNetworkModel::delete_network(const std::string& name) {
  LifeCycleLock life_cycle(name);
  const InvalidatesReadings invalidates;
  auto model = TrelNetworkRegistry::find(name);
  if (!model) return true;
  if (model->is_running()) return false;
  TrelNetworkRegistry::networks().erase(name);
  const std::string file = TrelNetworkRegistry::path_for(name);
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw Error("cannot remove " + file + ": " + errno_text());
  model->remove_conf_file();
  forget_name(name);
  forget_network_list();  // its handle of the removed file goes, so its space is given back
  return true;
}

}  // namespace trel::models
