/*
 * Builds one message per resource at construction and binds five verbs to a single handler that
 * returns it with status 501.
 */
#include "outside/resources/not_provided.h"

#include <fmt/format.h>

#include "resources/rest/api_doc.h"

namespace trel::resources {
namespace {

Json not_provided_entry(std::string_view tag, const std::string& message) {
  return doc::operation(tag, nullptr, {{"501", doc::envelope_response("Not implemented.")}},
                        message + " Every verb answers 501.");
}

}  // namespace

// message_ is filled before the body runs because the descriptions registered there include it.
// For "Commands" it reads "This service does not provide the Commands resource."
NotProvidedResource::NotProvidedResource(std::string_view name, std::string_view tag)
    : message_(fmt::format(fmt::runtime(NOT_PROVIDED_MESSAGE), name)) {
  // Every verb answers the same 501, and is described so.
  for (Verb verb : {Verb::GET, Verb::POST, Verb::PUT, Verb::PATCH, Verb::DELETE}) {
    handle(verb, &NotProvidedResource::not_provided, not_provided_entry(tag, message_));
  }
}

Reply NotProvidedResource::not_provided(const Call&) const { return {envelope(message_, kError), NOT_PROVIDED_STATUS}; }

}  // namespace trel::resources
