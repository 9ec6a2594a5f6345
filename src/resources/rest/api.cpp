// The API object's dispatch: binds the resources to the web application's rules and answers each
// request with its resource, from the kept replies (resources/rest/kept_replies.h) where the verb
// keeps them. The description of the API is in api_description.cpp.
#include "resources/rest/api.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/configs.h"
#include "platform/db.h"
#include "resources/rest/reply.h"
#include "resources/rest/request_parser.h"
#include "url_maps/trel_name.h"

namespace trel::resources {
namespace {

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

// The database file of network `name`, a valid network name (and so a file name).
std::string network_file(const std::string& name) {
  return db::network_path_in(configs::TREL_NETWORK_DIR(), name, configs::TREL_NETWORK_EXT());
}

// Answers with what `produce` gives: nothing when it wrote the reply itself, else the handler's
// reply; what it throws is answered as its error class says (500 for any other).
void answer(const std::string& method, const std::string& path, web::Response& response,
            const std::function<std::optional<Reply>()>& produce) {
  Reply reply;
  try {
    auto made = produce();
    if (!made) return;
    reply = std::move(*made);
  } catch (const BodyTooLargeError& e) {
    reply = {envelope(e.what(), kError), 413};
  } catch (const BadRequest& e) {
    reply = {envelope(e.what(), kError), 400};
  } catch (const NotFound& e) {
    reply = {envelope(e.what(), kError), 404};
  } catch (const Conflict& e) {
    reply = {envelope(e.what(), kError), 409};
  } catch (const std::exception& e) {
    TREL_LOG_ERROR(log::get("rest_api"), "{} {} failed: {}", method, path, e.what());
    return web::send_json(response, web::WebApp::error_body(500), 500);
  }
  send_reply(std::move(reply), response);
}

}  // namespace

void serve(const std::shared_ptr<const BackendResource>& shared, const web::Request& request, const Json& vars,
           web::Response& response) {
  const BackendResource& resource = *shared;
  auto verb = verb_from_name(request.method == "HEAD" ? "GET" : request.method);
  if (!verb || !resource.answers(*verb)) return web::send_json(response, web::WebApp::error_body(405), 405);
  Call call(request, vars);
  // A request whose reply another request's build is making waits for it parked, where the
  // transport lets it (its worker goes back to the pool): the build's end answers it.
  kept_replies::Park park;
  if (response.park) {
    park = [&] {
      return
          [resume = response.park(), method = request.method, path = request.path](const kept_replies::Answer& made) {
            web::Response reply;
            answer(method, path, reply, [&] { return made(reply); });
            resume(std::move(reply));
          };
    };
  }
  answer(request.method, request.path, response, [&]() -> std::optional<Reply> {
    ReleaseUnitOfWork release;
    // The one place where the REST layer binds a unit of work: the URL's network, for the handler.
    auto network = vars.find("trel_name");
    if (resource.uses_network_database() && network != vars.end() && network->is_string()) {
      const std::string& name = network->get_ref<const std::string&>();
      if (!url_maps::is_valid_name(name)) throw NotFound(fmt::format(fmt::runtime(TRELNET_NOT_FOUND_MESSAGE), name));
      const std::string path = network_file(name);
      if (resource.keeps_replies(*verb))
        return kept_replies::kept_or_made(shared, *verb, call, name, path, response, park);
      Reply reply = resource.call_on_network(*verb, call, name, path);
      if (*verb != Verb::GET && reply.status < 300) kept_replies::remake_after_change(path);
      return reply;
    }
    return resource.call(*verb, call);
  });
}

bool serve_ready(const BackendResource& resource, const web::Request& request, const Json& vars,
                 web::Response& response) {
  auto verb = verb_from_name(request.method == "HEAD" ? "GET" : request.method);
  if (!verb) return false;
  if (auto network = vars.find("trel_name"); resource.uses_network_database() && network != vars.end()) {
    // A unit of work is bound only on a worker: here only a reply kept for the file as it is now.
    if (!resource.keeps_replies(*verb) || !network->is_string() || !kept_replies::keepable(request)) return false;
    const std::string& name = network->get_ref<const std::string&>();
    if (!url_maps::is_valid_name(name)) return false;
    return kept_replies::send_ready(resource, *verb, network_file(name), vars, response, request.method == "HEAD");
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

Api::Api(web::WebApp& app, Settings settings) : app_(app), settings_(std::move(settings)) { publish_description(); }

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

}  // namespace trel::resources
