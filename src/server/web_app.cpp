/*
 * Routes requests to views by URL rule and turns failures into JSON replies. A Rule is parsed once
 * into segments of literals and variables; adding it also refreshes the index of paths without
 * variables. A request's path is looked up in that index, then in a memory of the calling thread,
 * and only then compared with the rules one by one; the matches come back in rank order and the
 * method picks among them. install() connects this to the HTTP server, whose router answers at
 * once or hands back a handler that carries the match already made. Both lookups keep pointers to
 * the entries, so an entry has to stay where it is once added.
 */
#include "server/web_app.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>

#include "common/errors.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/sharded_counters.h"
#include "common/text_form.h"

namespace trel::web {
namespace {

// One rank per segment of a rule, the smaller tried first: plain text, then text mixed with
// variables, then a lone variable, then a path variable. A converter's weight has to stay below
// 9900, or its variable would no longer rank ahead of a path variable (100 + 9900 = 10000).
constexpr int kLiteralRank = 0;
constexpr int kMixedRank = 1;
constexpr int kVariableRank = 100;  // plus the converter's weight
constexpr int kPathRank = 10000;
const std::string kGet = "GET";
// What each thread remembers of the paths with variables that it matched: at most this many paths
// of at most this many bytes each, so that a client sending ever new paths costs a bounded memory.
constexpr std::size_t kRecentPaths = 256;
// With 256 paths of 256 bytes, the remembered path texts of a thread come to 65536 bytes at most.
constexpr std::size_t kRecentPathBytes = 256;
// Tells applications apart in the per-thread memory, where an address would not do: a new
// application may be built at the address of a destroyed one.
std::atomic<std::uint64_t> next_app_serial{0};

// "/a/b" -> {"a", "b"}; "/" -> {""}. The text must start with "/".
std::vector<std::string_view> split_path(std::string_view path) {
  // The pieces are views into the caller's text, which must outlive them. Empty pieces are kept,
  // so "/a/" gives {"a", ""} and does not match the rule "/a".
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The set sorts the names and drops duplicates: {"POST", "GET"} gives "GET, HEAD, OPTIONS, POST".
// HEAD comes with GET because match() serves it from the GET rule, and OPTIONS because match()
// answers it for any path that is found.
std::string allow_header(const std::set<std::string>& methods) {
  std::set<std::string> all = methods;
  if (all.count("GET")) all.insert("HEAD");
  all.insert("OPTIONS");
  std::string out;
  for (const auto& m : all) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

// The route counts, per thread: every event loop counts each request.
enum Route : std::size_t { ON_LOOP, READY_ANSWERED, READY_DECLINED, ON_WORKER, ROUTES };

ShardedCounters<ROUTES>& counters() {
  static NoDestructor<ShardedCounters<ROUTES>> c;  // loops may still count while the process exits
  return *c;
}

void count(Route route) { counters().add(route); }

}  // namespace

// The braces fill RouteCounts by position, so the order here must follow its fields. The sums are
// taken one after another; while requests run, they need not belong to one instant.
RouteCounts route_counts() {
  const auto& c = counters();
  return {c.sum(ON_LOOP), c.sum(READY_ANSWERED), c.sum(READY_DECLINED), c.sum(ON_WORKER)};
}

std::optional<Json> StringConverter::convert(std::string_view piece) const {
  if (piece.empty()) return std::nullopt;
  return Json(std::string(piece));
}

std::optional<Json> IntegerConverter::convert(std::string_view piece) const {
  // The digit test comes first because from_chars would accept a minus sign for a signed type.
  // Leading zeros pass, so "007" gives 7.
  if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  long long value = 0;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A number too large for long long makes the rule not match, instead of giving the view a wrong
  // value.
  if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
  return Json(value);
}

// Parses the text segment by segment: "/net/<int:id>.json" becomes the literal "net" and a segment
// of the variable id followed by the literal ".json". A faulty rule throws here, when it is added,
// so matching can rely on the shape checked below.
Rule::Rule(std::string text, const std::map<std::string, std::shared_ptr<const Converter>>& converters)
    : text_(std::move(text)) {
  if (text_.empty() || text_[0] != '/') throw Error("a URL rule must start with '/': " + text_);
  // Splits the member, not the parameter, whose text has been moved away.
  auto raw_segments = split_path(text_);
  for (size_t i = 0; i < raw_segments.size(); ++i) {
    std::string_view raw = raw_segments[i];
    Segment segment;
    size_t pos = 0;
    while (pos < raw.size()) {
      size_t open = raw.find('<', pos);
      if (open == std::string_view::npos) {
        segment.push_back({std::string(raw.substr(pos)), std::nullopt});
        break;
      }
      if (open > pos) segment.push_back({std::string(raw.substr(pos, open - pos)), std::nullopt});
      size_t close = raw.find('>', open);
      if (close == std::string_view::npos) throw Error("unclosed variable in URL rule " + text_);
      std::string_view inside = raw.substr(open + 1, close - open - 1);
      size_t colon = inside.find(':');
      Variable variable;
      // Without a colon the variable is of the kind "string"; with several, the first one divides,
      // so the name may hold the others.
      variable.kind = colon == std::string_view::npos ? "string" : std::string(inside.substr(0, colon));
      variable.name = std::string(colon == std::string_view::npos ? inside : inside.substr(colon + 1));
      if (variable.name.empty()) throw Error("unnamed variable in URL rule " + text_);
      // match_segment() finds the end of a variable by the literal after it, so two variables side
      // by side would leave it nothing to search for.
      if (!segment.empty() && segment.back().variable) {
        throw Error("two variables without text between them in URL rule " + text_);
      }
      if (variable.kind == "path") {
        // A path variable takes all the remaining segments, so nothing may follow it, and no text
        // may share its segment. It gets no converter; the null pointer is what later gives it
        // kPathRank.
        if (i + 1 != raw_segments.size() || open != 0 || close + 1 != raw.size()) {
          throw Error("a path variable must be the whole last segment of URL rule " + text_);
        }
        ends_with_path_ = true;
      } else {
        auto found = converters.find(variable.kind);
        if (found == converters.end()) throw Error("unknown converter '" + variable.kind + "' in URL rule " + text_);
        variable.converter = found->second;
      }
      segment.push_back({"", std::move(variable)});
      pos = close + 1;
    }
    // The empty literal keeps the segment in the count and makes it rank and compare like any
    // other literal.
    if (segment.empty()) segment.push_back({"", std::nullopt});  // an empty segment ("/" or "a//b")
    segments_.push_back(std::move(segment));
  }
  for (const auto& segment : segments_) {
    if (segment.size() == 1 && !segment[0].variable) {
      rank_.push_back(kLiteralRank);
    } else if (segment.size() == 1) {
      const auto& v = *segment[0].variable;
      rank_.push_back(v.converter ? kVariableRank + v.converter->weight() : kPathRank);
    } else {
      rank_.push_back(kMixedRank);
    }
  }
}

std::vector<Rule::Variable> Rule::variables() const {
  std::vector<Variable> out;
  for (const auto& segment : segments_) {
    for (const auto& part : segment) {
      if (part.variable) out.push_back(*part.variable);
    }
  }
  return out;
}

// Keeps only the names of the variables: "/net/<int:id>.json" gives "/net/{id}.json".
std::string Rule::swagger_path() const {
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    for (const auto& part : segment) out += part.variable ? "{" + part.variable->name + "}" : part.literal;
  }
  return out;
}

// Matches the parts from `part` on against `text` by recursion, and succeeds only when both are
// used up together. On failure a value stored on the way is taken out again, so the next attempt
// starts without it.
bool Rule::match_segment(const Segment& segment, size_t part, std::string_view text, Json& values) const {
  if (part == segment.size()) return text.empty();
  const Part& p = segment[part];
  if (!p.variable) {
    if (!text.starts_with(p.literal)) return false;
    return match_segment(segment, part + 1, text.substr(p.literal.size()), values);
  }
  const Converter& converter = *p.variable->converter;
  // Tries the first `end` characters as the variable's value, then the rest of the text against
  // the remaining parts. The value is stored before the rest is known to fit, hence the erase.
  const auto take = [&](std::size_t end) {
    auto value = converter.convert(text.substr(0, end));
    if (!value) return false;
    values[p.variable->name] = std::move(*value);
    if (match_segment(segment, part + 1, text.substr(end), values)) return true;
    values.erase(p.variable->name);
    return false;
  };
  if (part + 1 == segment.size()) return !text.empty() && text.size() <= converter.max_length() && take(text.size());
  // A variable takes the longest piece that its converter accepts and that lets the rest match. The
  // literal that follows it (two variables never stand side by side) begins right after the piece,
  // so only the places where it stands are tried, none beyond the converter's longest piece: the
  // work is bounded by that length, whatever the length of the text.
  const std::string& next = segment[part + 1].literal;
  // The literal's length is added so that a piece of full length still has its literal in view:
  // with a longest piece of 3 and ".js", the window is 6 characters and the literal may start at
  // 3.
  const std::string_view window = text.substr(0, std::min(text.size(), converter.max_length() + next.size()));
  // Goes from the last place to the first: for "<name>.<ext>" and "a.b.c", the dot at 3 is tried
  // first and gives name "a.b" and ext "c". Stopping below 1 rules out an empty piece and keeps
  // end - 1 from wrapping.
  for (std::size_t end = window.rfind(next); end != std::string_view::npos && end >= 1;
       end = window.rfind(next, end - 1)) {
    if (take(end)) return true;
  }
  return false;
}

std::optional<Json> Rule::match(const std::vector<std::string_view>& segments) const {
  // A rule ending in a path variable needs at least as many segments as it has itself; any other
  // rule needs exactly as many.
  if (ends_with_path_ ? segments.size() < segments_.size() : segments.size() != segments_.size()) return std::nullopt;
  size_t fixed = ends_with_path_ ? segments_.size() - 1 : segments_.size();
  // The fixed segments first: most rules differ from a path in one of them, and comparing them
  // costs no allocation, where the variables' values are made in a JSON object.
  for (size_t i = 0; i < fixed; ++i) {
    const Segment& segment = segments_[i];
    if (segment.size() == 1 && !segment[0].variable && segments[i] != segment[0].literal) return std::nullopt;
  }
  Json values = Json::object();
  for (size_t i = 0; i < fixed; ++i) {
    const Segment& segment = segments_[i];
    if (segment.size() == 1 && !segment[0].variable) continue;  // compared above
    if (!match_segment(segment, 0, segments[i], values)) return std::nullopt;
  }
  if (ends_with_path_) {
    if (segments[fixed].empty()) return std::nullopt;  // the rest may not be empty nor start with "/"
    // Puts the slashes back that the split removed: "/files/<path:p>" has one fixed segment, so
    // "/files/a/b" gives p = "a/b". Empty segments further on survive, as in "a//b".
    std::string rest(segments[fixed]);
    for (size_t i = fixed + 1; i < segments.size(); ++i) {
      rest += '/';
      rest += segments[i];
    }
    values[segments_.back()[0].variable->name] = std::move(rest);
  }
  return values;
}

// Serials start at 1, so a thread's fresh memory, marked with 0, belongs to no application.
WebApp::WebApp() : serial_(next_app_serial.fetch_add(1, std::memory_order_relaxed) + 1) {
  converters_["string"] = std::make_shared<StringConverter>();
  converters_["default"] = converters_["string"];
  converters_["int"] = std::make_shared<IntegerConverter>();
}

// A rule takes its converters when it is built, so a converter must be added before the rules that
// name it; replacing one later leaves the existing rules as they are.
void WebApp::add_converter(const std::string& key, std::shared_ptr<const Converter> converter) {
  converters_[key] = std::move(converter);
}

void WebApp::add_url_rule(const std::string& rule, std::set<std::string> methods, View view, RunsOn runs) {
  add(Entry{Rule(rule, converters_), std::move(methods), std::move(view), runs, nullptr});
}

// The view still belongs to a worker; `ready` is a first attempt that the router makes itself and
// that may decline.
void WebApp::add_url_rule(const std::string& rule, std::set<std::string> methods, View view, ReadyView ready) {
  add(Entry{Rule(rule, converters_), std::move(methods), std::move(view), RunsOn::Worker, std::move(ready)});
}

// Each entry has its own allocation, so the pointers held by matches stay valid while the list
// grows. It is stored before the indexing because matching() reads the list. No lock is taken, so
// the rules have to be in place before other threads match requests.
void WebApp::add(Entry entry) {
  entries_.push_back(std::make_unique<Entry>(std::move(entry)));
  index_exact_paths(*entries_.back());
}

void WebApp::set_after_request(std::function<void(Response&)> hook) { after_request_ = std::move(hook); }

std::vector<const Rule*> WebApp::rules() const {
  std::vector<const Rule*> out;
  for (const auto& e : entries_) out.push_back(&e->rule);
  return out;
}

Json WebApp::error_body(int status) {
  std::string_view message;
  switch (status) {
    case 400: message = "The browser (or proxy) sent a request that this server could not understand."; break;
    case 404:
      message =
          "The requested URL was not found on the server. If you entered the URL manually please check "
          "your spelling and try again.";
      break;
    case 405: message = "The method is not allowed for the requested URL."; break;
    case 413: message = "The data value transmitted exceeds the capacity limit."; break;
    case 414: message = "The length of the requested URL exceeds the capacity limit for this server."; break;
    case 431: message = "One or more header fields exceeds the maximum size."; break;
    case 500: message = "Internal Server Error"; break;
    case 503:
      message =
          "The server is temporarily unable to service your request due to maintenance downtime or capacity "
          "problems. Please try again later.";
      break;
    case 505: message = "The server does not support the HTTP protocol version used in the request."; break;
    default: message = "The request could not be served."; break;
  }
  Json body = Json::object();
  body["message"] = message;
  return body;
}

void send_json(Response& response, const Json& body, int status) {
  response.status = status;
  response.set_content(text::json_dumps(body) + "\n", "application/json");
}

// Returns the entry to run with its variables. An empty Match means that the response is already
// complete: 404, 405 or the answer to OPTIONS.
WebApp::Match WebApp::match(const Request& request, Response& response) const {
  const std::string& path = request.path;
  if (path.empty() || path[0] != '/') {
    send_json(response, error_body(404), 404);
    return {};
  }
  const auto exact = exact_.find(path);
  // A reference, to avoid copying the matches. The one from recent_matching() holds only until
  // this thread's next call of it, so the chosen match is returned by value.
  const std::vector<Match>& found = exact != exact_.end() ? exact->second : recent_matching(path);
  if (found.empty()) {
    send_json(response, error_body(404), 404);
    return {};
  }

  // Joins the methods of all the matching rules, not just the best one, since any of them may
  // serve the path.
  auto allowed = [&found] {
    std::set<std::string> out;
    for (const auto& f : found) out.insert(f.entry->methods.begin(), f.entry->methods.end());
    return allow_header(out);
  };
  // Answered before any rule is chosen, so a view registered for OPTIONS is not reached.
  if (request.method == "OPTIONS") {
    response.status = 200;
    response.add_header("Allow", allowed());
    return {};
  }
  const std::string& method = request.method == "HEAD" ? kGet : request.method;
  // The best rule that also allows the method wins. With GET on "/a/b" and POST on "/a/<x>", a
  // POST to "/a/b" goes to the second rule; 405 is left for a method that none of them has.
  for (const auto& f : found) {
    if (f.entry->methods.count(method)) return f;
  }
  response.add_header("Allow", allowed());
  send_json(response, error_body(405), 405);
  return {};
}

std::vector<WebApp::Match> WebApp::matching(const std::string& path) const {
  const auto segments = split_path(path);
  std::vector<Match> found;
  // Catch-all rules are looked at only when no other rule matches the path. An ordinary rule thus
  // hides them even when it lacks the method, and the reply is then 405.
  for (bool catch_all : {false, true}) {
    for (const auto& e : entries_) {
      if (e->rule.is_catch_all() != catch_all) continue;
      if (auto vars = e->rule.match(segments)) found.push_back({e.get(), std::move(*vars)});
    }
    if (!found.empty()) break;
  }
  // Stable, so that rules of equal rank keep the order in which they were added.
  std::stable_sort(found.begin(), found.end(),
                   [](const Match& a, const Match& b) { return a.entry->rule.rank() < b.entry->rule.rank(); });
  return found;
}

const std::vector<WebApp::Match>& WebApp::recent_matching(const std::string& path) const {
  // The rules are only ever added, so the application's serial and its number of rules tell
  // whether what this thread remembers was worked out for the rules as they are.
  struct Recent {
    std::uint64_t app = 0;
    std::size_t rules = 0;
    std::unordered_map<std::string, std::vector<Match>> by_path;
    std::vector<Match> last;  // for a path too long to be remembered
  };
  thread_local Recent recent;
  // One memory per thread serves all applications, so a thread that alternates between two of them
  // clears it at each change. `last` needs no clearing, as it is written anew before each use.
  if (recent.app != serial_ || recent.rules != entries_.size()) {
    recent.by_path.clear();
    recent.app = serial_;
    recent.rules = entries_.size();
  }
  if (path.size() > kRecentPathBytes) return recent.last = matching(path);
  if (const auto it = recent.by_path.find(path); it != recent.by_path.end()) return it->second;
  // Cleared before the insertion, so the reference returned below stays good; a later rehash does
  // not move the map's elements either. Paths without a match are remembered too, as empty lists.
  if (recent.by_path.size() >= kRecentPaths) recent.by_path.clear();  // many distinct paths: start over
  return recent.by_path.emplace(path, matching(path)).first->second;
}

void WebApp::index_exact_paths(const Entry& added) {
  // A new rule may also match paths indexed earlier: once "/a/<x>" is added, the entry of "/a/b"
  // must list it too, because match() looks no further when the index has the path.
  for (auto& [path, found] : exact_) {
    if (added.rule.match(split_path(path))) found = matching(path);
  }
  const std::string& path = added.rule.text();
  // Only a rule without variables stands for a single path, which is then its own text.
  if (added.rule.variables().empty() && !added.rule.is_catch_all() && !path.empty() && path[0] == '/') {
    exact_[path] = matching(path);
  }
}

void WebApp::run(const Entry& entry, const Request& request, const Json& vars, Response& response) {
  try {
    entry.view(request, vars, response);
  } catch (const std::exception& e) {
    TREL_LOG_ERROR(log::get("web_app"), "{} {} failed: {}", request.method, request.path, e.what());
    // Starts from an empty response, so that nothing the view had set before it threw goes out
    // with the error.
    response = Response();
    send_json(response, error_body(500), 500);
  } catch (...) {
    TREL_LOG_ERROR(log::get("web_app"), "{} {} failed with an unknown error", request.method, request.path);
    response = Response();
    send_json(response, error_body(500), 500);
  }
}

// True means that the ready view has answered. An exception counts as declining and resets the
// response, while a plain false leaves it as the ready view left it.
bool WebApp::run_ready(const Entry& entry, const Request& request, const Json& vars, Response& response) {
  if (!entry.ready) return false;
  try {
    return entry.ready(request, vars, response);
  } catch (const std::exception& e) {
    // The view on a worker answers the request, with its own error reply if it fails too.
    TREL_LOG_DEBUG(log::get("web_app"), "{} {} goes to a worker: {}", request.method, request.path, e.what());
  } catch (...) {
  }
  response = Response();
  return false;
}

// Runs the view on the calling thread whatever its RunsOn says, without trying the ready view,
// calling the hook or counting the route.
void WebApp::dispatch(const Request& request, Response& response) const {
  Match found = match(request, response);
  if (found.entry) run(*found.entry, request, found.vars, response);
}

// The functions given to the server capture this application and pointers to its entries, so it
// must outlive their use.
void WebApp::install(HttpServer& server) const {
  // The view (none for the framework's own replies, already made by match()), then the hook.
  const auto answer = [this](const Entry* entry, const Request& request, const Json& vars, Response& response) {
    if (response.park && after_request_) {
      // A reply that comes later, parked, passes the hook as it comes.
      response.park = [this, park = std::move(response.park)] {
        return Response::Resume([this, resume = park()](Response&& reply) {
          after_request_(reply);
          resume(std::move(reply));
        });
      };
    }
    if (entry) run(*entry, request, vars, response);
    if (after_request_) after_request_(response);
  };
  server.set_router([this, answer](const Request& request, Response& response) -> HttpServer::Handler {
    Match found = match(request, response);
    // Without an entry, match() has already made the reply. Such a request counts as answered on
    // the loop, and the null handler tells the server that nothing is left to run.
    if (!found.entry || found.entry->runs == RunsOn::Loop) {
      count(ON_LOOP);
      answer(found.entry, request, found.vars, response);
      return nullptr;
    }
    if (run_ready(*found.entry, request, found.vars, response)) {
      count(READY_ANSWERED);
      // This branch does not pass through answer(), so it has to call the hook itself.
      if (after_request_) after_request_(response);
      return nullptr;
    }
    // Each routed request is counted once: one that its ready view declined counts as
    // READY_DECLINED and not also as ON_WORKER, although a worker runs it.
    count(found.entry->ready ? READY_DECLINED : ON_WORKER);
    // The match moves into the handler, so the worker does not repeat the lookup and does not
    // depend on the loop thread's memory.
    return [answer, entry = found.entry, vars = std::move(found.vars)](const Request& request, Response& response) {
      answer(entry, request, vars, response);
    };
  });
  // Replies made here for a bare status have the same JSON form as those of match() and also pass
  // the hook, but they are not counted as routes.
  server.set_error_handler([this](int status, Response& response) {
    send_json(response, error_body(status), status);
    if (after_request_) after_request_(response);
  });
}

}  // namespace trel::web
