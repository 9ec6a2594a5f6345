#include "resources/api.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <typeinfo>

#include <fmt/format.h>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/text_form.h"
#include "configs.h"
#include "db.h"
#include "models/kept_texts.h"
#include "models/network_settings_cache.h"
#include "models/notifications.h"
#include "resources/request_parser.h"
#include "url_maps/trel_name.h"

namespace trel::resources {
namespace {

constexpr int kErrorClassification = models::value(models::NotificationClassification::ERROR);

// Releases whatever unit of work the request left bound on this thread, so that the next request
// served by the thread starts unbound; uncommitted changes are rolled back.
class ReleaseUnitOfWork {
 public:
  ReleaseUnitOfWork() = default;
  ReleaseUnitOfWork(const ReleaseUnitOfWork&) = delete;
  ReleaseUnitOfWork& operator=(const ReleaseUnitOfWork&) = delete;
  ~ReleaseUnitOfWork() {
    try {
      db::close();
    } catch (const std::exception& e) {
      TREL_LOG_ERROR(log::get("rest_api"), "releasing the unit of work failed: {}", e.what());
    }
  }
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Writes what a handler returned as the reply.
void send_reply(Reply reply, web::Response& response) {
  if (!reply.text.empty()) {  // the body's JSON text as the handler wrote it
    response.status = reply.status;
    reply.text.push_back('\n');
    return response.set_content(std::move(reply.text), "application/json");
  }
  web::send_json(response, reply.body, reply.status);
}

// Whether a reply to `request` may be kept or given from the kept ones: the replies are kept by
// the URL's variables, so a request with a query string is always answered by its handler.
bool keepable(const web::Request& request) { return request.target.find('?') == std::string::npos; }

// The key of the kept reply of `resource`'s `verb` for the URL variables `vars`: the reply depends
// on nothing else, so every route of the resource (/bxp-streams and /bxp_streams) shares one text.
std::string kept_key(const BackendResource& resource, Verb verb, const Json& vars) {
  std::string key = typeid(resource).name();
  key.push_back(' ');
  key.append(verb_name(verb));
  key.push_back(' ');
  key.append(vars.dump());
  return key;
}

struct Counters {
  std::atomic<std::uint64_t> on_loop{0}, on_worker{0}, too_large{0}, made{0}, remade{0};
};

Counters& counters() {
  static NoDestructor<Counters> c;  // request threads may still count while the process exits
  return *c;
}

void count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Writes a kept reply (its body text with the line end) as the reply.
void send_kept(const models::kept_texts::Text& text, web::Response& response) {
  response.status = 200;
  response.set_shared_content(text, "application/json");  // written from the kept copy
}

// The database file of network `name`, a valid network name (and so a file name).
std::string network_file(const std::string& name) {
  return db::network_path_in(configs::TREL_NETWORK_DIR(), name, configs::TREL_NETWORK_EXT());
}

// Runs `resource`'s `verb` handler for `call` on network `name` (its file `path`), made after
// `mark` was taken, and keeps its 200 reply for `key`: for a reader when `for_reader`, else as a
// text made again after a change, which no reader has been given. The kept text (shared, kept or
// not) of a 200 reply; otherwise the handler's reply in `reply`.
models::kept_texts::Text make_and_keep(const std::shared_ptr<const BackendResource>& resource, Verb verb,
                                       const Call& call, const std::string& name, const std::string& path,
                                       std::string key, const models::kept_texts::Mark& mark, bool for_reader,
                                       Reply& reply);

// What makes the reply kept for `key` again after a change of network `name`'s file `path`: the
// GET of `resource` with `call`'s URL variables and path, run by the writer that changed the file.
// Holds the resource weakly: an application gone since leaves nothing to run.
models::kept_texts::Remake remake_of(const std::shared_ptr<const BackendResource>& resource, Verb verb,
                                     const Call& call, const std::string& name, const std::string& path,
                                     const std::string& key) {
  return [weak = std::weak_ptr<const BackendResource>(resource), verb, vars = call.vars(), target = call.request().path,
          name, path, key] {
    const auto resource = weak.lock();
    if (!resource) return;
    const auto mark = models::kept_texts::mark(path);
    if (!mark) return;  // not to be kept (the settle margin, where the folder watch cannot see)
    web::Request request;
    request.method = "GET";
    request.target = target;
    request.path = target;
    Call call(request, vars);
    Reply reply;
    if (make_and_keep(resource, verb, call, name, path, key, *mark, false, reply)) count(counters().remade);
  };
}

models::kept_texts::Text make_and_keep(const std::shared_ptr<const BackendResource>& resource, Verb verb,
                                       const Call& call, const std::string& name, const std::string& path,
                                       std::string key, const models::kept_texts::Mark& mark, bool for_reader,
                                       Reply& reply) {
  reply = resource->call_on_network(verb, call, name, path);
  if (reply.status != 200) return nullptr;
  if (reply.text.empty()) {
    reply.text = text::json_dumps(reply.body);
    reply.body = nullptr;
  }
  reply.text.push_back('\n');  // kept as the body is sent
  auto remake = remake_of(resource, verb, call, name, path, key);
  if (for_reader) return models::kept_texts::keep(path, std::move(key), mark, std::move(reply.text), std::move(remake));
  return models::kept_texts::keep_remade(path, std::move(key), mark, std::move(reply.text), std::move(remake));
}

// Answers `call` from the kept reply of `resource`'s `verb` for network `name` (its file `path`),
// or runs the handler and keeps its 200 reply when the database file allows it (see
// models/kept_texts.h). Nullopt when the kept reply answered (written into `response`).
std::optional<Reply> kept_or_made(const std::shared_ptr<const BackendResource>& resource, Verb verb, const Call& call,
                                  const std::string& name, const std::string& path, web::Response& response) {
  std::string key = kept_key(*resource, verb, call.vars());
  if (const auto kept = models::kept_texts::find(path, key)) {
    count(counters().on_worker);
    send_kept(kept, response);
    return std::nullopt;
  }
  const auto mark = models::kept_texts::mark(path);
  if (!mark) return resource->call_on_network(verb, call, name, path);
  Reply reply;
  const auto kept = make_and_keep(resource, verb, call, name, path, std::move(key), *mark, true, reply);
  if (!kept) return reply;
  count(counters().made);
  send_kept(kept, response);
  return std::nullopt;
}

// After a successful change of network `name`'s file `path`, on the worker that made it and once
// its unit of work has ended: makes again the kept replies of the file that the change left stale
// and that readers asked for, so that the next reader of one finds it made (on an event loop,
// which never reads a database). Each is made as a reader's would be, from the file as it is then,
// and kept only while it holds; a failure is left to the next reader.
void remake_kept_replies(const std::string& path) {
  for (const auto& remake : models::kept_texts::remakes_after_change(path)) {
    try {
      remake();
    } catch (const std::exception& e) {
      TREL_LOG_DEBUG(log::get("rest_api"), "a kept reply of {} not made again after a change: {}", path, e.what());
    }
  }
}

// After a successful change of network `name`, on the worker that made it and once its unit of
// work has ended: reads the network's settings again into the settings cache, so that the network
// list asked for next, on an event loop that never reads a database, finds the changed network's
// entry read and is not left to a worker. The cache validates the reading as any other; a failure
// is left to the next reader, and the change's reply stays as it is.
void read_settings_after_change(const std::string& name) {
  try {
    (void)models::network_settings_cache::get(name);
  } catch (const std::exception& e) {
    TREL_LOG_DEBUG(log::get("rest_api"), "settings of {} not read after a change: {}", name, e.what());
  }
}

}  // namespace

void serve(const std::shared_ptr<const BackendResource>& shared, const web::Request& request, const Json& vars,
           web::Response& response) {
  const BackendResource& resource = *shared;
  auto verb = verb_from_name(request.method == "HEAD" ? "GET" : request.method);
  if (!verb || !resource.answers(*verb)) return web::send_json(response, web::WebApp::error_body(405), 405);
  Call call(request, vars);
  Reply reply;
  try {
    ReleaseUnitOfWork release;
    // The one place where the REST layer binds a unit of work: the URL's network, for the handler.
    auto network = vars.find("trel_name");
    if (resource.uses_network_database() && network != vars.end() && network->is_string()) {
      const std::string& name = network->get_ref<const std::string&>();
      if (!url_maps::is_valid_name(name)) throw NotFound(fmt::format(fmt::runtime(TRELNET_NOT_FOUND_MESSAGE), name));
      const std::string path = network_file(name);
      if (resource.keeps_replies(*verb) && keepable(request)) {
        auto made = kept_or_made(shared, *verb, call, name, path, response);
        if (!made) return;
        reply = std::move(*made);
      } else {
        reply = resource.call_on_network(*verb, call, name, path);
        if (*verb != Verb::GET && reply.status < 300) {
          read_settings_after_change(name);
          remake_kept_replies(path);
        }
      }
    } else {
      reply = resource.call(*verb, call);
    }
  } catch (const BodyTooLargeError& e) {
    reply = {envelope(e.what(), kErrorClassification), 413};
  } catch (const BadRequest& e) {
    reply = {envelope(e.what(), kErrorClassification), 400};
  } catch (const NotFound& e) {
    reply = {envelope(e.what(), kErrorClassification), 404};
  } catch (const Conflict& e) {
    reply = {envelope(e.what(), kErrorClassification), 409};
  } catch (const std::exception& e) {
    TREL_LOG_ERROR(log::get("rest_api"), "{} {} failed: {}", request.method, request.path, e.what());
    return web::send_json(response, web::WebApp::error_body(500), 500);
  }
  send_reply(std::move(reply), response);
}

bool serve_ready(const BackendResource& resource, const web::Request& request, const Json& vars,
                 web::Response& response) {
  auto verb = verb_from_name(request.method == "HEAD" ? "GET" : request.method);
  if (!verb) return false;
  if (auto network = vars.find("trel_name"); resource.uses_network_database() && network != vars.end()) {
    // A unit of work is bound only on a worker: here only a reply kept for the file as it is now.
    if (!resource.keeps_replies(*verb) || !network->is_string() || !keepable(request)) return false;
    const std::string& name = network->get_ref<const std::string&>();
    if (!url_maps::is_valid_name(name)) return false;
    const auto kept = models::kept_texts::find(network_file(name), kept_key(resource, *verb, vars));
    if (!kept) return false;
    if (kept->size() > configs::MAX_LOOP_REPLY_BYTES()) {  // a worker writes it
      count(counters().too_large);
      return false;
    }
    count(counters().on_loop);
    send_kept(kept, response);
    return true;
  }
  if (!resource.answers_ready(*verb)) return false;
  std::optional<Reply> reply;
  try {
    reply = resource.call_ready(*verb, Call(request, vars));
  } catch (const std::exception&) {
    return false;  // the handler on a worker answers it, with its own error reply
  }
  if (!reply || reply->text.size() > configs::MAX_LOOP_REPLY_BYTES()) return false;
  send_reply(std::move(*reply), response);
  return true;
}

KeptReplyCounts kept_reply_counts() {
  const Counters& c = counters();
  return {c.on_loop.load(std::memory_order_relaxed), c.on_worker.load(std::memory_order_relaxed),
          c.too_large.load(std::memory_order_relaxed), c.made.load(std::memory_order_relaxed),
          c.remade.load(std::memory_order_relaxed)};
}

Api::Api(web::WebApp& app, Settings settings) : app_(app), settings_(std::move(settings)) {
  app_.add_url_rule(
      settings_.doc_rule, {"GET"},
      [this](const web::Request&, const Json&, web::Response& res) {
        std::call_once(document_once_,
                       [this] { document_ = std::make_shared<const std::string>(text::json_dumps(swagger()) + "\n"); });
        res.status = 200;
        res.set_shared_content(document_, "application/json");
      },
      web::RunsOn::Loop);  // from memory once made
}

void Api::add_resource(std::shared_ptr<const BackendResource> resource, std::vector<std::string> rules,
                       web::RunsOn runs) {
  std::set<std::string> methods;
  bool ready = false;
  for (const auto& op : resource->operations()) {
    methods.insert(std::string(verb_name(op.verb)));
    ready = ready || resource->answers_ready(op.verb) || resource->keeps_replies(op.verb);
  }
  Binding binding{resource, {}};
  for (const auto& rule : rules) {
    web::View view = [resource](const web::Request& req, const Json& vars, web::Response& res) {
      serve(resource, req, vars, res);
    };
    if (ready && runs == web::RunsOn::Worker) {
      app_.add_url_rule(rule, methods, std::move(view),
                        [resource](const web::Request& req, const Json& vars, web::Response& res) {
                          return serve_ready(*resource, req, vars, res);
                        });
    } else {
      app_.add_url_rule(rule, methods, std::move(view), runs);
    }
    binding.rules.push_back(app_.rules().back());
  }
  bindings_.push_back(std::move(binding));
}

void Api::add_model(const std::string& name, Json schema) { definitions_[name] = std::move(schema); }

Json Api::swagger() const {
  Json doc = Json::object();
  doc["swagger"] = "2.0";
  doc["info"] = {{"title", settings_.title}, {"version", settings_.version}, {"description", settings_.description}};
  doc["basePath"] = "/";
  doc["produces"] = settings_.produces;
  doc["consumes"] = {"application/json"};
  Json tags = Json::array();
  for (const auto& tag : settings_.tags) tags.push_back({{"name", tag}});
  doc["tags"] = std::move(tags);
  Json paths = Json::object();
  for (const auto& binding : bindings_) {
    for (const web::Rule* rule : binding.rules) {
      Json item = Json::object();
      // Path-level parameters name every URL variable; an operation's own entry may refine them.
      Json parameters = Json::array();
      for (const auto& v : rule->variables()) {
        std::string type = v.converter ? std::string(v.converter->swagger_type()) : "string";
        parameters.push_back({{"name", v.name}, {"in", "path"}, {"required", true}, {"type", type}});
      }
      if (!parameters.empty()) item["parameters"] = std::move(parameters);
      for (const auto& op : binding.resource->operations()) {
        Json entry = op.entry.is_null() ? Json{{"responses", {{"200", {{"description", "Success"}}}}}} : op.entry;
        if (!op.summary.empty() && entry.is_object() && !entry.contains("summary")) entry["summary"] = op.summary;
        item[lower(verb_name(op.verb))] = std::move(entry);
      }
      paths[rule->swagger_path()] = std::move(item);
    }
  }
  doc["paths"] = std::move(paths);
  if (!definitions_.empty()) doc["definitions"] = definitions_;
  return doc;
}

}  // namespace trel::resources
