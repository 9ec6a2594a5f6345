// The API object's description of itself: the Swagger 2.0 document of every bound resource, and
// its publication at the document's rule.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/text_form.h"
#include "resources/rest/api.h"

namespace trel::resources {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative char value.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

void Api::publish_description() {
  app_.add_url_rule(
      settings_.doc_rule, {"GET"},
      [this](const web::Request&, const Json&, web::Response& res) {
        // The first request builds the text, and requests arriving meanwhile wait for it. If
        // swagger() throws, the flag stays unset and the next request tries again. Bindings and
        // models added after a successful build do not appear in it.
        std::call_once(document_once_,
                       [this] { document_ = std::make_shared<const std::string>(text::json_dumps(swagger()) + "\n"); });
        res.status = 200;
        res.set_shared_content(document_, "application/json");
      },
      web::RunsOn::Loop);  // from memory once made
}

// A second schema under the same name replaces the first.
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
        // A variable without a converter is described as a string.
        std::string type = v.converter ? std::string(v.converter->swagger_type()) : "string";
        parameters.push_back({{"name", v.name}, {"in", "path"}, {"required", true}, {"type", type}});
      }
      if (!parameters.empty()) item["parameters"] = std::move(parameters);
      for (const auto& op : binding.resource->operations()) {
        // An operation without an entry gets a bare 200 response, as Swagger requires a responses
        // object.
        Json entry = op.entry.is_null() ? Json{{"responses", {{"200", {{"description", "Success"}}}}}} : op.entry;
        // The entry's own summary wins. The is_object() test is needed because indexing an array
        // or a plain value by a key would throw.
        if (!op.summary.empty() && entry.is_object() && !entry.contains("summary")) entry["summary"] = op.summary;
        // Path item keys are lower-case method names, so "GET" becomes "get".
        item[lower(verb_name(op.verb))] = std::move(entry);
      }
      // Rules giving the same Swagger path share this key, and the later one replaces the whole
      // item.
      paths[rule->swagger_path()] = std::move(item);
    }
  }
  doc["paths"] = std::move(paths);
  if (!definitions_.empty()) doc["definitions"] = definitions_;
  return doc;
}

}  // namespace trel::resources
