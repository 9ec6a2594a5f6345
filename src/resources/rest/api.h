// The API object of the REST layer: binds resource classes to URL rules of the web application,
// runs each request's handler with the URL network's unit of work bound around it, turns what leaves
// a handler into a reply (api.cpp; the kept replies through resources/rest/kept_replies.h), and
// publishes the Swagger 2.0 description of every bound resource (api_description.cpp).
//
// Made and filled on the loading thread (constructor, add_resource, add_model); afterwards only
// read, from any number of request threads. It must outlive the serving of the web application.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "resources/rest/backend_resource.h"
#include "resources/rest/kept_replies.h"
#include "server/web_app.h"

namespace trel::resources {

class Api {
 public:
  struct Settings {
    std::string title;
    std::string version;
    std::string description;
    std::vector<std::string> produces;  // media types, in order
    std::vector<std::string> tags;      // tag names, in order
    std::string doc_rule;               // where the document is published ("/swagger.json")
  };

  // Publishes the description at settings.doc_rule on `app`.
  Api(web::WebApp& app, Settings settings);
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // Binds one object of `R` to each of `rules`, in order: the one resource answers all of them.
  // `runs` tells where its handlers run (web::RunsOn::Loop only for handlers that never block); on
  // a worker rule, the resource's ready handlers are tried first on the loop.
  template <typename R>
  void add_resource(std::vector<std::string> rules, web::RunsOn runs = web::RunsOn::Worker) {
    add_resource(std::make_shared<const R>(), std::move(rules), runs);
  }
  void add_resource(std::shared_ptr<const BackendResource> resource, std::vector<std::string> rules,
                    web::RunsOn runs = web::RunsOn::Worker);

  // Adds a model (a Swagger 2.0 schema) to the document's "definitions".
  void add_model(const std::string& name, Json schema);

  // The Swagger 2.0 document of everything bound so far.
  Json swagger() const;

 private:
  // Publishes the description at settings_.doc_rule, made at the first request for it.
  void publish_description();

  struct Binding {
    std::shared_ptr<const BackendResource> resource;
    std::vector<const web::Rule*> rules;
  };

  web::WebApp& app_;
  Settings settings_;
  std::vector<Binding> bindings_;
  Json definitions_ = Json::object();
  mutable std::once_flag document_once_;
  mutable std::shared_ptr<const std::string> document_;  // the published text, made at the first request for it
};

// Answers one request with `resource`: binds the unit of work of the URL's network when the route
// has `trel_name` and the resource uses the network's database, runs the verb's handler, and
// replies with its body and status. A refused argument gives 400, NotFound 404, Conflict 409 (each
// with the reply envelope); any other error is logged and gives the generic 500 reply. After a
// successful change on a network's route it reads the network's settings again and makes again the
// network's kept replies that readers asked for and the change left stale, before it replies, so
// that the reads a front end sends next find them made. Where the verb's replies are kept but the
// request has a query string, its reply is never kept: the requests at once for the same target
// (a HEAD among them) share one build of it.
void serve(const std::shared_ptr<const BackendResource>& resource, const web::Request& request, const Json& vars,
           web::Response& response);

// Answers `request` without blocking, when it can: on a route that binds a network's database, with
// the reply kept for the resource, the URL's variables and the file's state now, if the verb's
// replies are kept (BackendResource::keep_replies); on other routes, with the verb's ready
// handler, if it has one and it replies (BackendResource::handle_ready). A reply body longer than
// MAX_LOOP_REPLY_BYTES is left to serve(), but for a HEAD's kept reply, of which only the head is
// written. True: the reply in `response` as serve() would write it. False, `response` untouched,
// otherwise (serve() then answers on a worker, from the kept reply when there is one).
bool serve_ready(const BackendResource& resource, const web::Request& request, const Json& vars,
                 web::Response& response);

}  // namespace trel::resources
