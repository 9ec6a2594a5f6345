/*
 * Gives a handler typed access to its URL variables and body, and opens the write transaction for
 * handlers that change records. A missing variable or a non-integer read as one throws Error,
 * while a StorageError on starting to write becomes a recorded 500 reply.
 */
#include "resources/rest/call.h"

#include <string>

#include "common/errors.h"
#include "models/notifications.h"
#include "platform/db.h"

namespace trel::resources {

std::optional<Reply> begin_change(const std::string& trel_name, std::string_view failure_opening) {
  try {
    db::begin_write();
    return std::nullopt;
  } catch (const StorageError& e) {
    return recorded_reply(trel_name, models::value(models::NotificationClassification::ERROR),
                          std::string(failure_opening) + e.what(), 500);
  }
}

Call::Call(const web::Request& request, Json vars) : request_(request), vars_(std::move(vars)) {}

const Json& Call::var(std::string_view name) const {
  auto found = vars_.find(name);
  if (found == vars_.end()) throw Error("the route has no URL variable " + std::string(name));
  return *found;
}

std::string Call::text(std::string_view name) const {
  const Json& value = var(name);
  // dump() would put quotes around a string, so only other values go through it: the integer 7
  // gives "7".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

long long Call::integer(std::string_view name) const {
  const Json& value = var(name);
  if (!value.is_number_integer()) throw Error("the URL variable " + std::string(name) + " is not an integer");
  return value.get<long long>();
}

const BodyJson& Call::json_body() const {
  // If reading throws, body_ stays empty and the next call reads again.
  if (!body_) body_ = read_json_body(request_);
  return *body_;
}

}  // namespace trel::resources
