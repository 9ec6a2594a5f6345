#include "resources/rest/kept_replies.h"

#include <cstddef>
#include <typeinfo>
#include <utility>

#include "common/log.h"
#include "common/no_destructor.h"
#include "common/sharded_counters.h"
#include "common/text_form.h"
#include "kept/kept_files.h"
#include "platform/configs.h"

namespace trel::resources {
namespace {

// The key of the kept reply of `resource`'s `verb` for the URL variables `vars`: the reply depends
// on nothing else, so every route of the resource (/bxp-streams and /bxp_streams) shares one text.
void append_kept_key(const BackendResource& resource, Verb verb, const Json& vars, std::string& key) {
  key.append(typeid(resource).name());
  key.push_back(' ');
  key.append(verb_name(verb));
  key.push_back(' ');
  key.append(vars.dump());
}

std::string kept_key(const BackendResource& resource, Verb verb, const Json& vars) {
  std::string key;
  append_kept_key(resource, verb, vars, key);
  return key;
}

// The counts of kept replies, per thread: the event loops count each reply they answer.
enum Count : std::size_t { ON_LOOP, ON_WORKER, TOO_LARGE, MADE, REMADE, COUNTS };

ShardedCounters<COUNTS>& counters() {
  static NoDestructor<ShardedCounters<COUNTS>> c;  // request threads may still count while the process exits
  return *c;
}

void count(Count which) { counters().add(which); }

// A kept reply: its body text with the line end, shared by every request that it answers.
using Text = std::shared_ptr<const std::string>;

// Writes a kept reply as the reply.
void send_kept(const Text& text, web::Response& response) {
  response.status = 200;
  response.set_shared_content(text, "application/json");  // written from the kept copy
}

// Writes the head of a 200 reply whose body, of `length` bytes, is not sent (the reply to a HEAD).
void send_head(std::size_t length, web::Response& response) {
  response.status = 200;
  response.set_content(std::string(), "application/json");
  response.head_length = length;
}

// The key of the length kept of the reply made for `key`.
std::string length_key(const std::string& key) { return "length " + key; }

// A handler's reply other than 200, passed through the store's build (and so to the readers that
// waited for it) instead of a value to keep.
struct Unkept {
  Reply reply;
};

Text made(const std::shared_ptr<const BackendResource>& resource, Verb verb, const Call& call, const std::string& name,
          const std::string& path, const std::string& key, bool for_reader, bool keep = true,
          const models::kept_files::Park& park = {});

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
// build running for the same state makes, or made here. `for_reader`: false for a remake. `keep`:
// false for a reply that is only shared with the requests for it at once, never kept. Throws
// Unkept with any other reply, and what the handler throws. With `park`, null when the request
// parked on a build running for it.
Text made(const std::shared_ptr<const BackendResource>& resource, Verb verb, const Call& call, const std::string& name,
          const std::string& path, const std::string& key, bool for_reader, bool keep,
          const models::kept_files::Park& park) {
  const auto build = [&] {
    Reply reply = resource->call_on_network(verb, call, name, path);
    if (reply.status != 200) throw Unkept{std::move(reply)};
    if (keep) count(for_reader ? MADE : REMADE);
    if (reply.shared_text) {  // the whole body already, with its line end
      const std::size_t bytes = reply.shared_text->size();
      return models::kept_files::Built{std::move(reply.shared_text), bytes};
    }
    if (reply.text.empty()) {
      reply.text = text::json_dumps(reply.body);
      reply.body = nullptr;
    }
    reply.text.push_back('\n');  // kept as the body is sent
    auto text = std::make_shared<const std::string>(std::move(reply.text));
    const std::size_t bytes = text->size();
    return models::kept_files::Built{std::move(text), bytes};
  };
  if (!keep) {
    // Only the length is kept, for the file's state: a HEAD of the target then needs no build.
    const auto length = [key = length_key(key)](const models::kept_files::Value& value) {
      const auto text = std::static_pointer_cast<const std::string>(value);
      return models::kept_files::Built{std::make_shared<const std::size_t>(text->size()),
                                       key.size() + sizeof(std::size_t)};
    };
    return models::kept_files::shared_as<std::string>(path, key, build, length_key(key), length, park);
  }
  return models::kept_files::get_as<std::string>(path, key, build, remake_of(resource, verb, call, name, path, key),
                                                 for_reader, park);
}

}  // namespace

namespace kept_replies {

bool keepable(const web::Request& request) { return request.target.find('?') == std::string::npos; }

std::optional<Reply> kept_or_made(const std::shared_ptr<const BackendResource>& resource, Verb verb, const Call& call,
                                  const std::string& name, const std::string& path, web::Response& response,
                                  const Park& park) {
  const bool keep = keepable(call.request());
  std::string key = kept_key(*resource, verb, call.vars());
  if (!keep) {
    key.push_back(' ');
    key.append(call.request().target);
    if (call.request().method == "HEAD") {
      if (const auto length = models::kept_files::find_as<std::size_t>(path, length_key(key))) {
        send_head(*length, response);
        return std::nullopt;
      }
    }
  } else if (const auto kept = models::kept_files::find_as<std::string>(path, key)) {
    count(ON_WORKER);
    send_kept(kept, response);
    return std::nullopt;
  }
  models::kept_files::Park parks;
  if (park) {
    parks = [&park] {
      return models::kept_files::Then([then = park()](const std::shared_future<models::kept_files::Value>& done) {
        then([&done](web::Response& response) -> std::optional<Reply> {
          try {
            send_kept(std::static_pointer_cast<const std::string>(done.get()), response);
          } catch (const Unkept& unkept) {
            return unkept.reply;
          }
          return std::nullopt;
        });
      });
    };
  }
  try {
    const Text text = made(resource, verb, call, name, path, key, true, keep, parks);
    if (!text) return std::nullopt;  // parked: the build's end answers
    send_kept(text, response);
  } catch (const Unkept& unkept) {
    return unkept.reply;  // shared with the readers that waited for the same build: copied
  }
  return std::nullopt;
}

bool send_ready(const BackendResource& resource, Verb verb, const std::string& path, const Json& vars,
                web::Response& response, bool head) {
  thread_local std::string key;  // the loop's one buffer: no allocation once it is long enough
  key.clear();
  append_kept_key(resource, verb, vars, key);
  const auto kept = models::kept_files::find_as<std::string>(path, key);
  if (!kept) return false;
  if (!head && kept->size() > configs::MAX_LOOP_REPLY_BYTES()) {  // a worker writes it
    count(TOO_LARGE);
    return false;
  }
  count(ON_LOOP);
  send_kept(kept, response);
  return true;
}

void remake_after_change(const std::string& path) {
  for (const auto& remake : models::kept_files::remakes_after_change(path)) {
    try {
      remake();
    } catch (const std::exception& e) {
      TREL_LOG_DEBUG(log::get("rest_api"), "a kept value of {} not made again after a change: {}", path, e.what());
    }
  }
}

}  // namespace kept_replies

KeptReplyCounts kept_reply_counts() {
  const auto& c = counters();
  return {c.sum(ON_LOOP), c.sum(ON_WORKER), c.sum(TOO_LARGE),
          c.sum(MADE),    c.sum(REMADE),    models::kept_files::read_throughs()};
}

}  // namespace trel::resources
