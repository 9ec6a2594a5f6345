// The web application under the service: URL rules with typed variables ("<int:role_id>",
// "<path:path>", "<trel_name:trel_name>", "<device_key:device_key>-<int:interface_identifier>"),
// the converters that read those variables, matching of a request path to its best rule, dispatch to
// the rule's view, the after-request hook that every reply passes, and the framework's own error
// replies (404, 405, 500 and the transport's 4xx), each with a JSON body.
//
// Thread-safety: all add_* and set_* calls happen on the loading thread before install(); after
// that the object is only read, and dispatch() may run on any number of request threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http_message.h"
#include "server/http_server.h"

namespace trel::web {

using Json = nlohmann::ordered_json;

// The longest piece of a URL that a converter reads by default: a longer path segment matches no
// variable of a rule (the framework's 404), so no piece costs more than this to match.
inline constexpr std::size_t MAX_URL_PIECE_BYTES = 1024;

// Reads one piece of a URL (never holding "/") as a variable's value. Immutable once made.
class Converter {
 public:
  virtual ~Converter() = default;
  // The value a view receives for `piece`, or nullopt when the piece is not of this kind.
  virtual std::optional<Json> convert(std::string_view piece) const = 0;
  // The Swagger 2.0 type of such a variable ("string" or "integer").
  virtual std::string_view swagger_type() const { return "string"; }
  // Order among variables met at the same place of two rules: lower weight is tried first.
  virtual int weight() const { return 100; }
  // The longest piece that convert() may accept: a longer one is no match without being read.
  virtual std::size_t max_length() const { return MAX_URL_PIECE_BYTES; }
};

// "string": one non-empty path segment, as text.
class StringConverter : public Converter {
 public:
  std::optional<Json> convert(std::string_view piece) const override;
};

// "int": decimal digits (no sign), as an integer; a value beyond 64 bits is no match.
class IntegerConverter : public Converter {
 public:
  std::optional<Json> convert(std::string_view piece) const override;
  std::string_view swagger_type() const override { return "integer"; }
  int weight() const override { return 50; }
};

// One URL rule, parsed. "path" is a kind of its own: it takes the rest of the path, "/" included,
// and stands only as the whole last segment of a rule.
class Rule {
 public:
  struct Variable {
    std::string name;
    std::string kind;                            // the converter key ("string", "int", "path", "trel_name", ...)
    std::shared_ptr<const Converter> converter;  // null for "path"
  };

  // Parses `text`; throws trel::Error for a malformed rule or an unknown converter key.
  Rule(std::string text, const std::map<std::string, std::shared_ptr<const Converter>>& converters);

  const std::string& text() const { return text_; }
  // The URL variables in the order they stand in the rule.
  std::vector<Variable> variables() const;
  // The Swagger 2.0 path template ("/trelnets/{trel_name}/roles/{role_id}").
  std::string swagger_path() const;
  // True when the rule's first segment is a "path" variable: it serves only what nothing else does.
  bool is_catch_all() const { return ends_with_path_ && segments_.size() == 1; }

  // The variables' values when `segments` (the request path split at "/") match, else nullopt. In
  // time linear in the path: each variable's piece is at most its converter's max_length().
  std::optional<Json> match(const std::vector<std::string_view>& segments) const;
  // Ranking key: a fixed segment sorts before a variable one at the same place.
  const std::vector<int>& rank() const { return rank_; }

 private:
  struct Part {
    std::string literal;  // fixed text, when variable is empty
    std::optional<Variable> variable;
  };
  using Segment = std::vector<Part>;

  bool match_segment(const Segment& segment, size_t part, std::string_view text, Json& values) const;

  std::string text_;
  std::vector<Segment> segments_;
  bool ends_with_path_ = false;
  std::vector<int> rank_;
};

// A view answers one request on its rule. `vars` is a JSON object of the URL variables by name.
using View = std::function<void(const Request& request, const Json& vars, Response& response)>;

// Where a rule's view runs once the server is installed: on a worker (the default: anything that may
// wait on a database, a file, a child process or another server), or on the connection's event loop
// (only a view that never blocks, a reply made from memory: it saves the worker's thread wake-ups).
enum class RunsOn { Worker, Loop };

// The ready form of a worker rule's view, tried first on the connection's event loop: it must never
// block, and it either answers (true, the reply in `response`) or declines (false, `response` left
// as it was), and the rule's view then runs on a worker. Both give the same reply for the same state.
using ReadyView = std::function<bool(const Request& request, const Json& vars, Response& response)>;

class WebApp {
 public:
  WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  // Registers `converter` under `key`, for the rules added after it ("<key:name>").
  void add_converter(const std::string& key, std::shared_ptr<const Converter> converter);
  // Adds `rule` with the methods its view answers ("GET", "POST", ...). GET brings HEAD along;
  // OPTIONS is answered by the application for every rule. `runs` tells where the view runs.
  void add_url_rule(const std::string& rule, std::set<std::string> methods, View view, RunsOn runs = RunsOn::Worker);
  // Adds a worker rule whose view has a ready form (see ReadyView).
  void add_url_rule(const std::string& rule, std::set<std::string> methods, View view, ReadyView ready);
  // Sets the hook that every reply passes just before it is sent, error replies included.
  void set_after_request(std::function<void(Response&)> hook);

  // The rules in registration order.
  std::vector<const Rule*> rules() const;

  // Answers `request`: the best matching rule's view, or the framework's 404/405 reply; an
  // exception that leaves a view becomes a 500 reply with a JSON body and is logged.
  void dispatch(const Request& request, Response& response) const;

  // Routes every request of `server` through dispatch() and the after-request hook, and gives the
  // transport's own refusals (400, 413, ...) the JSON body and the hook too. Matching, the
  // framework's own replies (404, 405, OPTIONS), the views of RunsOn::Loop rules and the ready
  // views run on the server's loop; the other views (and those whose ready form declined), with
  // the hook after them, on its workers. The object must outlive the server's serving.
  void install(HttpServer& server) const;

  // The JSON body of the framework's own reply for `status` ({"message": ...}).
  static Json error_body(int status);

 private:
  struct Entry {
    Rule rule;
    std::set<std::string> methods;
    View view;
    RunsOn runs;
    ReadyView ready{};  // empty for none
  };
  // Adds the entry of a rule and brings exact_ up to date.
  void add(Entry entry);
  // The entry whose view answers `request`, with its URL variables; a null entry when the
  // framework has answered it (404, 405, OPTIONS) in `response`.
  struct Match {
    const Entry* entry = nullptr;
    Json vars;
  };
  Match match(const Request& request, Response& response) const;
  // The rules that match `path` (one that starts with "/"), best rank first: the catch-all rules
  // only where no other rule matches.
  std::vector<Match> matching(const std::string& path) const;
  // matching(path), remembered by the calling thread for the last paths it asked for.
  const std::vector<Match>& recent_matching(const std::string& path) const;
  // Brings exact_ up to date after `added` joined entries_: only a path that it matches can change.
  void index_exact_paths(const Entry& added);
  // Runs the entry's view; an exception that leaves it becomes the 500 reply.
  static void run(const Entry& entry, const Request& request, const Json& vars, Response& response);
  // Runs the entry's ready view, if any: true when it answered; an exception counts as declining.
  static bool run_ready(const Entry& entry, const Request& request, const Json& vars, Response& response);

  const std::uint64_t serial_;  // this application among those made in the process, from 1
  std::map<std::string, std::shared_ptr<const Converter>> converters_;
  std::vector<std::unique_ptr<Entry>> entries_;
  // For the path of each rule without variables, what matching() gives for it, worked out when a
  // rule is added: the rules' converters read only the piece they are given, so a request for such
  // a path is answered from here without splitting or matching it.
  std::unordered_map<std::string, std::vector<Match>> exact_;
  std::function<void(Response&)> after_request_;
};

// What the routers of installed applications did with the requests since the process started
// (relaxed counts, for tests and diagnostics; any thread).
struct RouteCounts {
  std::uint64_t on_loop = 0;         // answered on the loop: a RunsOn::Loop view or the framework's reply
  std::uint64_t ready_answered = 0;  // answered on the loop by a ready form
  std::uint64_t ready_declined = 0;  // a ready form declined: its view ran on a worker
  std::uint64_t on_worker = 0;       // of a rule without a ready form, run on a worker
};
RouteCounts route_counts();

// Writes `body` as the JSON reply with `status`.
void send_json(Response& response, const Json& body, int status);

}  // namespace trel::web
