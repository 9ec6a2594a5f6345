#include "common/log.h"

#include <atomic>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>

#include "common/errors.h"

namespace trel::log {
namespace {

constexpr const char* kPattern = "\r%Y-%m-%d %H:%M:%S,%e %30n::%-25! - %v";

std::atomic<spdlog::level::level_enum>& current_level() {
  static std::atomic<spdlog::level::level_enum> level{spdlog::level::info};
  return level;
}

std::shared_ptr<spdlog::sinks::stdout_sink_mt> shared_sink() {
  static auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, shared_sink());
  logger->set_pattern(kPattern);
  logger->set_level(current_level().load());
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

void set_level(std::string_view level) {
  std::string name(level);
  if (name == "warning") name = "warn";
  if (name == "error") name = "err";
  auto parsed = spdlog::level::from_str(name);
  if (parsed == spdlog::level::off && name != "off") {
    throw BadRequest("unknown log level: " + std::string(level));
  }
  current_level().store(parsed);
  spdlog::set_level(parsed);
}

}  // namespace trel::log
