// The resource side of the REST layer: the base of every REST resource class (`BackendResource`),
// what a handler receives (`Call`: the request and its URL variables) and returns (`Reply`: a JSON
// body and an HTTP status), the reply envelope, and the request parser (`RequestParser`).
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
//
// A handler that changes stored records takes the network database's write lock before its first
// read (begin_change()), so that no acknowledged change is lost to a concurrent one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "server/http_message.h"

namespace trel::resources {

using Json = nlohmann::ordered_json;
// A request body as read, its keys in the order sent (objects that pass through as text keep it).
using BodyJson = Json;

enum class Verb { GET, POST, PUT, PATCH, DELETE };

// The reply to a request on a network that is not stored (404).
inline constexpr std::string_view TRELNET_NOT_FOUND_MESSAGE = "No TRELNet named {} is stored.";

// The deepest nesting of arrays and objects that a JSON request body may have.
inline constexpr std::size_t MAX_BODY_NESTING = 512;
// The refusals of a body that is not read (400).
inline constexpr std::string_view BODY_NOT_JSON_MESSAGE = "The request body is not valid JSON.";
inline constexpr std::string_view BODY_TOO_DEEP_MESSAGE = "The request body is nested too deeply.";
// The refusal of a body with more keys and items than MAX_REQUEST_BODY_ITEMS (413); {} is the bound.
inline constexpr std::string_view BODY_TOO_MANY_ITEMS_MESSAGE =
    "The request body holds more than {} keys and items (MAX_REQUEST_BODY_ITEMS).";

// A value's truth as a condition: false, null, zero, empty texts and empty lists and maps are
// false, everything else true.
bool truthy(const Json& value);

// "GET", "POST", ...
std::string_view verb_name(Verb verb);
// The verb of an HTTP method name; nullopt for HEAD, OPTIONS and anything else.
std::optional<Verb> verb_from_name(std::string_view method);

// What a handler returns: the reply body, sent as JSON, and the HTTP status. A handler that has
// the body's JSON text at hand (written as text::json_dumps writes `body`) may give it in `text`
// instead, which is then sent as it stands and `body` is not looked at.
struct Reply {
  Json body;
  int status = 200;
  std::string text{};
};

// The reply envelope {"message": message, "classification": classification}.
Json envelope(std::string_view message, int classification);

// The reply envelope with one resource key first: {key: data, "message": ..., "classification": ...}.
Json envelope(std::string_view key, Json data, std::string_view message, int classification);

// The text that text::json_dumps writes for envelope(key, data, message, classification), given
// the JSON text of `data`; `key` is neither "message" nor "classification". Room is left for the
// line end that the REST layer adds, so the body is copied once.
std::string envelope_text(std::string_view key, std::string_view data_text, std::string_view message,
                          int classification);

// Records `message` of class `classification` as a notification of network `trel_name`, then
// answers it in the reply envelope with `status`. The second form puts one resource key first, as
// envelope() does; `data` is read before the notification is recorded.
Reply recorded_reply(const std::string& trel_name, int classification, std::string_view message, int status);
Reply recorded_reply(const std::string& trel_name, std::string_view key, Json data, int classification,
                     std::string_view message, int status);

// Begins the write transaction of the calling thread's unit of work (db::begin_write) before a
// changing handler's first read. Nullopt when it began. When it cannot begin (a read-only file or
// folder, a full disk, a writer that holds the file too long), the handler's own reply of a failed
// storing step: `failure_opening` followed by the error's text, class ERROR, status 500, recorded
// as a notification of network `trel_name` first.
std::optional<Reply> begin_change(const std::string& trel_name, std::string_view failure_opening);

// A request argument that a parser refused. The REST layer answers it with status 400 and
// {"message": text, "classification": 1}; `argument()` names the argument.
class RequestArgumentError : public BadRequest {
 public:
  RequestArgumentError(std::string argument, const std::string& message)
      : BadRequest(message), argument_(std::move(argument)) {}
  const std::string& argument() const { return argument_; }

 private:
  std::string argument_;
};

// A request body too large to read (more keys and items than the bound). The REST layer answers it
// with status 413 and {"message": text, "classification": 1}.
class BodyTooLargeError : public RequestArgumentError {
 public:
  explicit BodyTooLargeError(const std::string& message) : RequestArgumentError("", message) {}
};

// One request as a handler sees it. Lives for one handler call on one thread.
class Call {
 public:
  Call(const web::Request& request, Json vars);

  const web::Request& request() const { return request_; }
  // The URL variables of the route, by name (texts and integers, as the converters gave them).
  const Json& vars() const { return vars_; }
  // The value of one URL variable; throws trel::Error when the route has no such variable.
  const Json& var(std::string_view name) const;
  // A URL variable as text (an integer variable gives its decimal digits).
  std::string text(std::string_view name) const;
  // A URL variable as an integer; throws trel::Error when it is not one.
  long long integer(std::string_view name) const;

  // The request body as JSON, read once in linear time: null when the body is empty or a form;
  // throws RequestArgumentError when it is not JSON or is nested deeper than MAX_BODY_NESTING, and
  // BodyTooLargeError when it holds more than MAX_REQUEST_BODY_ITEMS keys and items.
  const BodyJson& json_body() const;

 private:
  const web::Request& request_;
  Json vars_;
  mutable std::optional<BodyJson> body_;
};

// The request parser: named arguments with a type, and optionally required, choices, a help text,
// repetition and leaving an absent argument out. Built once, then only read (thread-safe).
class RequestParser {
 public:
  enum class Type {
    Text,     // a text stays as sent; any other JSON value becomes its literal text ({'a': 1}, True, None)
    Integer,  // a JSON integer or a text of decimal digits (optional sign and blanks around)
    Boolean,  // truthiness: false, null, 0, "", [] and {} are false, everything else is true
  };

  struct Argument {
    std::string name{};
    Type type = Type::Text;
    bool required = false;
    // The text of a refusal of this argument (missing, not convertible, not a choice).
    std::string help{};
    // When not empty, the converted value must equal one of these.
    std::vector<Json> choices{};
    // Collect every value given (a JSON list, or each repetition in the query string) into a list.
    bool append = false;
    // When false, an argument that the request lacks is left out of the result instead of null.
    bool store_missing = true;
  };

  // Adds an argument; arguments are read in the order they were added.
  RequestParser& add_argument(Argument argument);

  // Reads each argument from the request's JSON body (an object) by name, or, when the body lacks
  // it, from the query string. Keys that no argument declares are ignored. The result holds every
  // argument in declaration order: its converted value, or null when absent. The first argument
  // that fails, in declaration order, throws RequestArgumentError: a required one that is absent (or null,
  // or an empty list), a value that does not convert, a value outside the choices.
  Json parse_args(const Call& call) const;

  const std::vector<Argument>& arguments() const { return arguments_; }

 private:
  std::vector<Argument> arguments_;
};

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
  // network `network` (restoring the earlier binding after). A network without a database file
  // throws NotFound with TRELNET_NOT_FOUND_MESSAGE. When the network's file was removed, moved or
  // replaced while the handler ran and the handler failed (a 500 reply, or an error other than a
  // BadRequest or Conflict), the network vanished under the request: NotFound with
  // TRELNET_NOT_FOUND_MESSAGE as well. Every other reply and error passes unchanged.
  Reply call_on_network(Verb verb, const Call& call, const std::string& network) const;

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
