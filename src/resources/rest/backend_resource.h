// The resource side of the REST layer: the base of every REST resource class (`BackendResource`),
// the HTTP verbs it answers, and how the REST layer runs a handler. What a handler receives (`Call`)
// is in resources/rest/call.h, what it returns (`Reply`) and the reply envelope in resources/rest/reply.h,
// the request parser (`RequestParser`) and the body reader in resources/rest/request_parser.h.
//
// A resource class registers its handlers in its constructor, one per HTTP verb, each with its API
// description entry (a Swagger 2.0 operation object):
//
//   class RoleList : public BackendResource {
//    public:
//     RoleList() {
//       handle(Verb::GET, &RoleList::get, get_doc(), "The GET method for a list of all roles.");
//       handle(Verb::POST, &RoleList::post, post_doc());
//     }
//     Reply get(const Call& call) const;   // call.text("trel_name")
//     Reply post(const Call& call) const;  // parser().parse_args(call)
//   };
//
// One object of each class serves every request thread at once: handlers are const and keep nothing
// between requests; a class's parser is built once (a function-local static) and only read after.
// Before a handler of a route with the variable `trel_name` runs, the REST layer binds the calling
// thread's unit of work to that network's database, and after it closes it, rolling back whatever
// the handler did not commit (see uses_network_database() and call_on_network()); a network that is
// not stored gets 404, and so does a request whose network was deleted or renamed while it ran and
// failed for it. Whatever unit of work a handler leaves bound is released when its request ends.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/rest/call.h"
#include "resources/rest/reply.h"

namespace trel::resources {

enum class Verb { GET, POST, PUT, PATCH, DELETE };

// The reply to a request on a network that is not stored (404).
inline constexpr std::string_view TRELNET_NOT_FOUND_MESSAGE = "No TRELNet named {} is stored.";

// "GET", "POST", ...
std::string_view verb_name(Verb verb);
// The verb of an HTTP method name; nullopt for HEAD, OPTIONS and anything else.
std::optional<Verb> verb_from_name(std::string_view method);

class BackendResource {
 public:
  BackendResource() = default;
  virtual ~BackendResource() = default;
  BackendResource(const BackendResource&) = delete;
  BackendResource& operator=(const BackendResource&) = delete;

  struct Operation {
    Verb verb;
    Json entry;           // the Swagger 2.0 operation object, published as given; null for none
    std::string summary;  // the handler's documentation line; empty for none
  };

  // The verbs that the class answers with their API description entries, in registration order.
  std::vector<Operation> operations() const;
  // True when the class has a handler for `verb`.
  bool answers(Verb verb) const;
  // Runs the handler of `verb`. Precondition: answers(verb).
  Reply call(Verb verb, const Call& call) const;
  // True when `verb` has a ready handler too (see handle_ready).
  bool answers_ready(Verb verb) const;
  // True when the replies of `verb`'s handler may be kept per state of the network's file (see
  // keep_replies).
  bool keeps_replies(Verb verb) const;
  // Runs the ready handler of `verb`: the reply when it could answer without blocking, else nullopt.
  // Precondition: answers_ready(verb).
  std::optional<Reply> call_ready(Verb verb, const Call& call) const;
  // Runs the handler of `verb` with the calling thread's unit of work bound to the database of
  // network `network`, its file `path` as db::network_path gives it (restoring the earlier binding
  // after). A network without a database file throws NotFound with TRELNET_NOT_FOUND_MESSAGE. When
  // the network's file was removed, moved or replaced while the handler ran and the handler failed
  // (a 500 reply, or an error other than a BadRequest or Conflict), the network vanished under the
  // request: NotFound with TRELNET_NOT_FOUND_MESSAGE as well. Every other reply and error passes
  // unchanged.
  Reply call_on_network(Verb verb, const Call& call, const std::string& network, const std::string& path) const;

  // Whether the REST layer binds the unit of work of the URL's network (`trel_name`) around each
  // handler. Resources that never touch the network's database (the cache and notification views,
  // the network life cycle, which binds for itself) return false.
  virtual bool uses_network_database() const { return true; }

 protected:
  // Registers `handler` for `verb` with its API description entry (a Swagger 2.0 operation object)
  // and its documentation line, which the description shows as the operation's summary when the
  // entry has none of its own.
  template <typename R>
  void handle(Verb verb, Reply (R::*handler)(const Call&) const, Json entry = nullptr, std::string_view summary = {}) {
    const R* self = static_cast<const R*>(this);
    add_handler(
        verb, [self, handler](const Call& c) { return (self->*handler)(c); }, std::move(entry), std::string(summary));
  }
  // Gives the handler of `verb` (registered before) a ready form, which the REST layer tries first on
  // the connection's event loop: it must never block (no database, no waiting on a lock that is held
  // long, no child process, no other server) and answers nullopt whenever it cannot reply so; the
  // handler then runs on a worker. Both must give the same reply for the same state. Only for
  // resources whose routes bind no network database.
  template <typename R>
  void handle_ready(Verb verb, std::optional<Reply> (R::*handler)(const Call&) const) {
    const R* self = static_cast<const R*>(this);
    add_ready_handler(verb, [self, handler](const Call& c) { return (self->*handler)(c); });
  }
  // Lets the REST layer keep the replies of `verb`'s handler (registered before) per URL variables
  // and state of the network's database file (models/kept_texts.h), and answer from them on the
  // event loop (a worker for a long one) while the file is unchanged. Only for a handler whose reply
  // depends on nothing but its URL variables and the database file of the URL's network, and which
  // records nothing (a GET of a list replying with a DEBUG envelope): a kept reply skips the handler.
  void keep_replies(Verb verb);

 private:
  void add_handler(Verb verb, std::function<Reply(const Call&)> fn, Json entry, std::string summary);
  void add_ready_handler(Verb verb, std::function<std::optional<Reply>(const Call&)> fn);

  struct Handler {
    Verb verb;
    std::function<Reply(const Call&)> fn;
    Json entry;
    std::string summary;
    std::function<std::optional<Reply>(const Call&)> ready{};  // empty for none
    bool kept = false;                                         // see keep_replies
  };
  // The handler of `verb`, or null.
  const Handler* handler_of(Verb verb) const;
  // The handler of `verb`; throws trel::Error naming `what` when there is none.
  Handler& registered(Verb verb, std::string_view what);
  std::vector<Handler> handlers_;
};

}  // namespace trel::resources
