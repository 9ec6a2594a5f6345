/*
 * Keeps a resource's handlers in one list, at most one per verb, and runs them by verb. The plain
 * handler must be added first; a ready form and the kept flag are then attached to its entry and
 * fail without it. call_on_network() wraps call() with a database binding and turns failures that
 * coincide with a vanished network file into NotFound.
 */
#include "resources/rest/backend_resource.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kept/file_state.h"
#include "platform/db.h"

namespace trel::resources {

std::string_view verb_name(Verb verb) {
  switch (verb) {
    case Verb::GET: return "GET";
    case Verb::POST: return "POST";
    case Verb::PUT: return "PUT";
    case Verb::PATCH: return "PATCH";
    case Verb::DELETE: return "DELETE";
  }
  return "";
}

std::optional<Verb> verb_from_name(std::string_view method) {
  // A verb added to the enum must be listed here too, or its name is not recognised. The match is
  // case-sensitive: "get" gives nullopt.
  for (Verb v : {Verb::GET, Verb::POST, Verb::PUT, Verb::PATCH, Verb::DELETE}) {
    if (verb_name(v) == method) return v;
  }
  return std::nullopt;
}
std::vector<BackendResource::Operation> BackendResource::operations() const {
  std::vector<Operation> out;
  for (const auto& h : handlers_) out.push_back({h.verb, h.entry, h.summary});
  return out;
}

const BackendResource::Handler* BackendResource::handler_of(Verb verb) const {
  for (const auto& h : handlers_) {
    if (h.verb == verb) return &h;
  }
  return nullptr;
}

// The reference points into handlers_, so a later add_handler() may invalidate it.
BackendResource::Handler& BackendResource::registered(Verb verb, std::string_view what) {
  for (auto& h : handlers_) {
    if (h.verb == verb) return h;
  }
  throw Error(std::string(what) + " without a handler for " + std::string(verb_name(verb)));
}

bool BackendResource::answers(Verb verb) const { return handler_of(verb) != nullptr; }

Reply BackendResource::call(Verb verb, const Call& c) const {
  if (const Handler* h = handler_of(verb)) return h->fn(c);
  throw Error("no handler for " + std::string(verb_name(verb)));
}

bool BackendResource::answers_ready(Verb verb) const {
  const Handler* h = handler_of(verb);
  return h != nullptr && static_cast<bool>(h->ready);
}

bool BackendResource::keeps_replies(Verb verb) const {
  const Handler* h = handler_of(verb);
  return h != nullptr && h->kept;
}

void BackendResource::keep_replies(Verb verb) { registered(verb, "kept replies").kept = true; }

std::optional<Reply> BackendResource::call_ready(Verb verb, const Call& c) const {
  if (const Handler* h = handler_of(verb); h != nullptr && h->ready) return h->ready(c);
  throw Error("no ready handler for " + std::string(verb_name(verb)));
}

Reply BackendResource::call_on_network(Verb verb, const Call& c, const std::string& network,
                                       const std::string& file) const {
  const auto not_found = [&network] { return NotFound(fmt::format(fmt::runtime(TRELNET_NOT_FOUND_MESSAGE), network)); };
  // Declared outside the try block so that the binding lasts until the function ends, past the
  // vanished() checks.
  std::optional<db::ScopedSession> session;
  try {
    session.emplace(db::ScopedSession::for_network_file(file));
  } catch (const NotFound&) {
    throw not_found();
  }
  // The file that this call bound, kept apart from the session: a handler may rebind meanwhile.
  const std::string path = db::session().path();
  // Identity of the file as opened, which vanished() compares with whatever is at the path later.
  // A different file under the same name therefore counts as vanished too.
  const file_state::FileStatus opened = db::session().opened_file();
  const auto vanished = [&] {
    auto now = file_state::FileStatus::of_regular_file(path);
    return !now || !now->same_file(opened);
  };
  Reply reply;
  try {
    reply = call(verb, c);
  } catch (const BadRequest&) {
    // Caught before std::exception so that these answers stand even if the file is gone.
    throw;
  } catch (const Conflict&) {
    throw;
  } catch (const std::exception&) {
    if (vanished()) throw not_found();
    throw;
  }
  // A handler may report its failure as a 500 reply instead of throwing. Other statuses are
  // returned without looking at the file.
  if (reply.status == 500 && vanished()) throw not_found();
  return reply;
}

void BackendResource::add_handler(Verb verb, std::function<Reply(const Call&)> fn, Json entry, std::string summary) {
  // Refused because handler_of() stops at the first match, so a second entry would never run.
  if (answers(verb)) throw Error("a second handler for " + std::string(verb_name(verb)));
  handlers_.push_back({verb, std::move(fn), std::move(entry), std::move(summary)});
}

void BackendResource::add_ready_handler(Verb verb, std::function<std::optional<Reply>(const Call&)> fn) {
  Handler& h = registered(verb, "a ready handler");
  if (h.ready) throw Error("a second ready handler for " + std::string(verb_name(verb)));
  h.ready = std::move(fn);
}

}  // namespace trel::resources
