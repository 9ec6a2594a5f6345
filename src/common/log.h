// Logging in the service's one format: "\r<time> <logger, right-aligned in 30>::<function, left-
// aligned in 25> - <message>" on standard output. Loggers are shared by name; all calls are
// thread-safe. The level is process-wide and set once by the server's --log-level.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace trel::log {

// The logger of that name, created with the service's sink and pattern on first use.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sets the level of every logger, present and future. Accepts spdlog level names
// ("trace", "debug", "info", "warning"/"warn", "error", "critical", "off"); throws BadRequest else.
void set_level(std::string_view level);

}  // namespace trel::log

// Logging macros that record the calling function's name for the format's function column.
#define TREL_LOG_DEBUG(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::debug, __VA_ARGS__)
#define TREL_LOG_INFO(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::info, __VA_ARGS__)
#define TREL_LOG_WARN(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::warn, __VA_ARGS__)
#define TREL_LOG_ERROR(logger, ...) SPDLOG_LOGGER_CALL(logger, spdlog::level::err, __VA_ARGS__)
