// The kept replies of the REST layer: the 200 replies of the verbs that a resource keeps
// (BackendResource::keeps_replies), kept in the store of kept per-file state (kept/kept_files.h)
// per state of the network's database file, by the resource, the verb and the URL's variables, and
// made again by the writer that changed the file. The API object (resources/rest/api.h) answers
// from them; this is its glue to the store.
//
// Any thread. Nothing here binds a unit of work but the handler's own call_on_network; send_ready
// never blocks (for an event loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "resources/rest/backend_resource.h"
#include "server/http_message.h"

namespace trel::resources {

// How the kept replies served since the process started (relaxed counts, for tests; any thread).
struct KeptReplyCounts {
  std::uint64_t served_on_loop = 0;    // by serve_ready
  std::uint64_t served_on_worker = 0;  // by serve(), kept already
  std::uint64_t too_large_for_loop = 0;
  std::uint64_t made = 0;    // made by the handler and offered to be kept
  std::uint64_t remade = 0;  // made again after a change by the writer, and offered to be kept
  // Values of network files made without being kept (replies, settings readings): the folder
  // watch could not vouch for their file.
  std::uint64_t read_through = 0;
};
KeptReplyCounts kept_reply_counts();

namespace kept_replies {

// Whether a reply to `request` may be kept or given from the kept ones: the replies are kept by
// the URL's variables, so a request with a query string is always answered by its handler.
bool keepable(const web::Request& request);

// How a request whose reply is being made by another request's build waits for it without
// holding its thread (web::Response::park): called at most once, it returns what is given, at the
// build's end and on its thread (which it must not block), the way to the reply: `answer(response)`
// fills in the 200 reply (nullopt) or gives the handler's other reply, and throws what the
// handler threw.
using Answer = std::function<std::optional<Reply>(web::Response&)>;
using Park = std::function<std::function<void(const Answer&)>()>;

// Answers `call` from the kept reply of `resource`'s `verb` for network `name` (its file `path`),
// or from the reply made for the file's state now (and kept). A request with a query string is
// never answered from a kept reply nor kept: its reply is made for its whole target, once for the
// requests for that target at once (a HEAD among them: its head gives the reply's length), and only
// its length is kept for the file's state, so that a HEAD of the target after it is answered with
// no build. Nullopt when a kept or made 200 reply answered (written into `response`); the
// handler's other reply otherwise. Throws what the handler throws. With `park`, a request that
// finds its reply's build running parks on it (nullopt, `response` untouched, the reply going to
// what `park` returned).
std::optional<Reply> kept_or_made(const std::shared_ptr<const BackendResource>& resource, Verb verb, const Call& call,
                                  const std::string& name, const std::string& path, web::Response& response,
                                  const Park& park = {});

// Writes the reply kept of `resource`'s `verb` for the URL variables `vars` on the network file
// `path`, if the store holds one for the file as it is now and it is at most MAX_LOOP_REPLY_BYTES
// long (any length for a HEAD, `head`, of which only the head is written). True when it wrote it;
// false, `response` untouched, otherwise. Never blocks.
bool send_ready(const BackendResource& resource, Verb verb, const std::string& path, const Json& vars,
                web::Response& response, bool head = false);

// After a successful change of the network file `path`, on the worker that made it and once its
// unit of work has ended: makes again what the store kept of the file that the change left stale
// and that readers asked for (the kept replies, the settings reading of the list), so that the next
// reader of one finds it made (on an event loop, which never reads a database). Each is made as a
// reader's would be, from the file as it is then; a failure is left to the next reader.
void remake_after_change(const std::string& path);

}  // namespace kept_replies
}  // namespace trel::resources
