/*
 * Hands out named loggers that share one sink, and moves them all to a new level together. The
 * registry is reached through loggers() and guarded by its mutex, while the level lives in an
 * atomic of its own: set_level passes it to the existing loggers and get gives it to new ones.
 */
#include "common/log.h"

#include <atomic>
#include <map>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

#include "common/errors.h"
#include "common/no_destructor.h"

namespace trel::log {
namespace {

constexpr const char* kPattern = "\r%Y-%m-%d %H:%M:%S,%e %30n::%-25! - %v";

std::atomic<spdlog::level::level_enum>& current_level() {
  static std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  return level;
}

// The loggers and their sink. Never destroyed: detached threads may still log while the process
// exits and static objects are being destroyed.
struct Loggers {
  std::mutex mutex;  // guards by_name
  std::map<std::string, std::shared_ptr<spdlog::logger>> by_name;
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
};

Loggers& loggers() {
  static NoDestructor<Loggers> instance;
  return *instance;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  Loggers& all = loggers();
  std::lock_guard lock(all.mutex);
  if (auto it = all.by_name.find(name); it != all.by_name.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, all.sink);
  logger->set_pattern(kPattern);
  logger->set_level(current_level().load());
  logger->flush_on(spdlog::level::warn);
  all.by_name.emplace(name, logger);
  return logger;
}

void set_level(std::string_view level) {
  std::string name(level);
  if (name == "warning") name = "warn";
  if (name == "error") name = "err";
  auto parsed = spdlog::level::from_str(name);
  // from_str answers off for a name it does not know, so off counts only when it was asked for.
  if (parsed == spdlog::level::off && name != "off") {
    throw BadRequest("unknown log level: " + std::string(level));
  }
  // Stored before the lock is taken: a logger that get registers first is updated by the loop, and
  // one registered later reads the new level.
  current_level().store(parsed);
  Loggers& all = loggers();
  std::lock_guard lock(all.mutex);
  for (auto& [logger_name, logger] : all.by_name) logger->set_level(parsed);
}

}  // namespace trel::log
