// The transport's server state shared by its sources (not part of the module's interface): the
// event loops, the worker pool, the listening socket with its strand, the open connections, the
// bound on request bodies held at once, the bound on replies held for their readers and the
// graceful stop. The listener and the server core
// (http_server.cpp) implement it; each connection (http_session.h) reads its options and bounds.
//
// Thread-safety: see each member; what is not atomic or under sessions_mutex is touched on the
// strand or set before run().
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>  // before Asio, whose coroutine header lacks it
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "server/http_server.h"

namespace trel::web {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The transport's logger ("http_server").
std::shared_ptr<spdlog::logger> transport_logger();

class Session;

struct HttpServer::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        loops(make_loops(options)),
        io(*loops[0]),
        strand(asio::make_strand(io)),
        workers(std::max(1u, options.threads)),
        acceptor(strand),
        signals(strand),
        stop_timer(strand),
        retry_timer(strand),
        sweep_timer(io) {
    for (std::size_t i = 0; i < loops.size(); ++i) writers.push_back(std::make_unique<Writers>());
  }

  // One thread a loop: a loop only reads, parses and writes, and never waits for a handler.
  static std::vector<std::unique_ptr<asio::io_context>> make_loops(const Options& options) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < std::max(1u, options.loops); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  void stop_loops() {
    for (auto& loop : loops) loop->stop();
  }

  // The executor of the next connection: the next loop in turn. A loop is run by one thread, so
  // what runs on it is already one at a time; a strand over it would only add a lock per handler
  // (and Asio's strands share a fixed set of locks, so connections would contend for them).
  asio::io_context::executor_type next_executor() { return loops[next_loop++ % loops.size()]->get_executor(); }
  // The index of the loop that runs `executor`.
  std::size_t loop_of(const asio::any_io_executor& executor) const;

  // Each loop's queue of connections whose socket has room for the next piece of a reply: one
  // handler on the loop writes one piece a turn and goes to the back of the loop's queue, so a
  // loop's turn holds one piece of a large reply however many are being written, and what else
  // is ready (a small request) waits at most for that. Touched on its loop only.
  struct Writers {
    std::deque<std::shared_ptr<Session>> ready;
    bool pumping = false;  // the writing handler is queued on the loop
  };
  // Queues `session` for its next piece on loop `loop`; on that loop.
  void queue_write(std::size_t loop, std::shared_ptr<Session> session);
  void write_next(std::size_t loop);

  void accept();
  void accept_pending();
  void start_session(tcp::socket socket);
  void sweep();
  // The connections still open, each held by a reference that the caller drops outside the lock.
  std::vector<std::shared_ptr<Session>> live_sessions();
  void on_accept(const beast::error_code& ec, tcp::socket socket);
  void begin_stop();
  void session_ended();
  void finish_if_idle();
  // Takes `bytes` of the bound on bodies held at once; false (and nothing taken) when they do not fit.
  bool reserve_body(std::size_t bytes);
  void release_body(std::size_t bytes) { held_body_bytes.fetch_sub(bytes); }
  // Counts the reply that `session` holds until its reader takes it: `own` bytes of its own and the
  // shared text `shared` (null for none), which counts once however many connections hold it.
  // Past max_held_reply_bytes the connections that have stopped reading go first (see
  // Session::stalled()): those that took nothing of their replies, then those that took the fewest
  // bytes lately; their counts go at once. A connection that reads is never closed for the bound.
  // When the reply still does not fit, it is refused (0 returned, nothing counted) if `may_refuse`,
  // else counted all the same (the rest of a small reply that the socket did not take at once).
  // Returns the count's number for release_reply(). Never waits but for a short lock.
  std::uint64_t hold_reply(const std::shared_ptr<Session>& session, std::size_t own, const std::string* shared,
                           bool may_refuse);
  // Lets the count go (its reply was written, or its connection closed); no effect when it went.
  void release_reply(std::uint64_t hold);
  struct Holder;
  void forget_holder(std::map<std::uint64_t, Holder>::iterator holder);
  // Closes the connections that stopped reading, fewest bytes taken lately first, until
  // `needed` more bytes fit the bound (or none is left); held_mutex is held. The closed ones are added to `closed`, and every connection looked at to
  // `looked_at`: the caller drops both after the lock.
  void evict_stalled(std::size_t needed, std::vector<std::shared_ptr<Session>>& looked_at,
                     std::vector<std::pair<std::shared_ptr<Session>, std::uint64_t>>& closed);

  Options options;
  Handler handler;  // runs on a worker when there is no router
  Router router;    // runs on the loop; set only before run()
  ErrorHandler error_handler;
  // Declared before the I/O objects, so that connections that end while those are destroyed
  // still find them.
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> held_body_bytes{0};   // bytes of request bodies reserved by the connections
  std::atomic<Clock::rep> body_bound_logged{0};  // when the bodies' bound was last reported
  int port = 0;                                  // the port listened on, set by listen()

  // Guards sessions and next_id. A Session's destructor takes it, so no reference to a Session may
  // be dropped while it is held (live_sessions()).
  std::mutex sessions_mutex;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t next_id = 0;

  // Replies held for their readers, by hold number (a number is taken when the reply is counted).
  struct Holder {
    std::weak_ptr<Session> session;
    std::size_t own = 0;
    const std::string* shared = nullptr;
  };
  std::mutex held_mutex;  // guards what follows up to held_logged
  std::map<std::uint64_t, Holder> holders;
  std::unordered_map<const std::string*, std::size_t> shared_holders;  // holders of each shared text
  std::size_t held_reply_bytes = 0;
  std::uint64_t next_hold = 1;
  std::size_t evicted_since = 0;          // connections closed by the bound since it was last logged
  std::size_t refused_replies_since = 0;  // replies refused by the bound since it was last logged
  Clock::time_point held_logged{};

  // Refusals at the cap are logged at most once a second (touched on the strand only).
  Clock::time_point refused_logged{};
  std::size_t refused_since = 0;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::unique_ptr<Writers>> writers;  // one a loop
  asio::io_context& io;                           // the first loop: it also runs the sweep
  // The listening socket, the signals and the stop are touched on this strand only.
  asio::strand<asio::io_context::executor_type> strand;
  asio::thread_pool workers;  // runs the handlers
  std::size_t next_loop = 0;  // the loop of the next connection (touched on the strand only)
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer stop_timer;
  asio::steady_timer retry_timer;
  asio::steady_timer sweep_timer;
};

}  // namespace trel::web
