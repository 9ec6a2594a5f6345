#include "resources/rest/api.h"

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
#include "kept/kept_files.h"
#include "models/notifications.h"
#include "platform/configs.h"
#include "platform/db.h"
#include "resources/rest/request_parser.h"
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
  if (reply.shared_text) {
    response.status = reply.status;
    return response.set_shared_content(std::move(reply.shared_text), "application/json");
  }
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

// A kept reply: its body text with the line end, shared by every request that it answers.
using Text = std::shared_ptr<const std::string>;

// Writes a kept reply as the reply.
void send_kept(const Text& text, web::Response& response) {
  response.status = 200;
  response.set_shared_content(text, "application/json");  // written from the kept copy
}

// The database file of network `name`, a valid network name (and so a file name).
std::string network_file(const std::string& name) {
  return db::network_path_in(configs::TREL_NETWORK_DIR(), name, configs::TREL_NETWORK_EXT());
}

// A handler's reply other than 200, passed through the store's build (and so to the readers that
// waited for it) instead of a value to keep.
struct Unkept {
  Reply reply;
};

Text made(const std::shared_ptr<const BackendResource>& resource, Verb verb, const Call& call, const std::string& name,
          const std::string& path, const std::string& key, bool for_reader);

// What makes the reply kept for `key` again after a change of network `name`'s file `path`: the
// GET of `resource` with `call`'s URL variables and path, run by the writer that changed the file.
// Holds the resource weakly: an application gone since leaves nothing to run.
models::kept_files::Remake remake_of(const std::shared_ptr<const BackendResource>& resource, Verb verb,
                                     const Call& call, const std::string& name, const std::string& path,
                                     const std::string& key) {
  return [weak = std::weak_ptr<const BackendResource>(resource), verb, vars = call.vars(), target = call.request().path,
          name, path, key] {
    const auto resource = weak.lock();
    if (!resource) return;
    web::Request request;
    request.method = "GET";
    request.target = target;
    request.path = target;
    try {
      (void)made(resource, verb, Call(request, vars), name, path, key, false);
    } catch (const Unkept&) {
      // Not a 200 reply: nothing kept, the next reader asks the handler.
    }
  };
}

// The 200 reply of `resource`'s `verb` handler for `call` on network `name` (its file `path`),
// kept for `key` in the store of the file's state (kept/kept_files.h): the kept one, the one a
// build running for the same state makes, or made here. `for_reader`: false for a remake. Throws
// Unkept with any other reply, and what the handler throws.
Text made(const std::shared_ptr<const BackendResource>& resource, Verb verb, const Call& call, const std::string& name,
          const std::string& path, const std::string& key, bool for_reader) {
  const auto build = [&] {
    Reply reply = resource->call_on_network(verb, call, name, path);
    if (reply.status != 200) throw Unkept{std::move(reply)};
    if (reply.shared_text) {  // the whole body already, with its line end
      count(for_reader ? counters().made : counters().remade);
      const std::size_t bytes = reply.shared_text->size();
      return models::kept_files::Built{std::move(reply.shared_text), bytes};
    }
    if (reply.text.empty()) {
      reply.text = text::json_dumps(reply.body);
      reply.body = nullptr;
    }
    reply.text.push_back('\n');  // kept as the body is sent
    count(for_reader ? counters().made : counters().remade);
    auto text = std::make_shared<const std::string>(std::move(reply.text));
    const std::size_t bytes = text->size();
    return models::kept_files::Built{std::move(text), bytes};
  };
  return models::kept_files::get_as<std::string>(path, key, build, remake_of(resource, verb, call, name, path, key),
                                                 for_reader);
}

// Answers `call` from the kept reply of `resource`'s `verb` for network `name` (its file `path`),
// or from the reply made for the file's state now. Nullopt when a kept or made 200 reply answered
// (written into `response`); the handler's other reply otherwise.
std::optional<Reply> kept_or_made(const std::shared_ptr<const BackendResource>& resource, Verb verb, const Call& call,
                                  const std::string& name, const std::string& path, web::Response& response) {
  const std::string key = kept_key(*resource, verb, call.vars());
  if (const auto kept = models::kept_files::find_as<std::string>(path, key)) {
    count(counters().on_worker);
    send_kept(kept, response);
    return std::nullopt;
  }
  try {
    send_kept(made(resource, verb, call, name, path, key, true), response);
  } catch (const Unkept& unkept) {
    return unkept.reply;  // shared with the readers that waited for the same build: copied
  }
  return std::nullopt;
}

// After a successful change of network `name`'s file `path`, on the worker that made it and once
// its unit of work has ended: makes again what the store kept of the file that the change left
// stale and that readers asked for (the kept replies, the settings reading of the list), so that
// the next reader of one finds it made (on an event loop, which never reads a database). Each is
// made as a reader's would be, from the file as it is then; a failure is left to the next reader.
void remake_kept_values(const std::string& path) {
  for (const auto& remake : models::kept_files::remakes_after_change(path)) {
    try {
      remake();
    } catch (const std::exception& e) {
      TREL_LOG_DEBUG(log::get("rest_api"), "a kept value of {} not made again after a change: {}", path, e.what());
    }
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
        if (*verb != Verb::GET && reply.status < 300) remake_kept_values(path);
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
    const auto kept = models::kept_files::find_as<std::string>(network_file(name), kept_key(resource, *verb, vars));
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
  if (!reply || std::max(reply->text.size(), reply->shared_text ? reply->shared_text->size() : 0) >
                    configs::MAX_LOOP_REPLY_BYTES()) {
    return false;
  }
  send_reply(std::move(*reply), response);
  return true;
}

KeptReplyCounts kept_reply_counts() {
  const Counters& c = counters();
  return {c.on_loop.load(std::memory_order_relaxed),   c.on_worker.load(std::memory_order_relaxed),
          c.too_large.load(std::memory_order_relaxed), c.made.load(std::memory_order_relaxed),
          c.remade.load(std::memory_order_relaxed),    models::kept_files::read_throughs()};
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
