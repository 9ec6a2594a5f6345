// The transport's server state shared by its sources (not part of the module's interface): the
// event loops, the worker pool, the listening socket with its strand, the open connections, the
// bound on request bodies held at once, the bound on replies held for their readers and the
// graceful stop. The listener and the server core
// (http_server.cpp) implement it; each connection (http_session.h) reads its options and bounds.
//
// Thread-safety: see each member; what is not atomic or under a lock of its own is touched on the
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

// The bound on request bodies held at once (max_buffered_body_bytes). Any thread: lock-free.
class BodyBound {
 public:
  explicit BodyBound(const HttpServer::Options& options) : options_(options) {}
  // Takes `bytes` of the bound; false (and nothing taken) when they do not fit.
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes) { held_.fetch_sub(bytes); }

 private:
  const HttpServer::Options& options_;
  std::atomic<std::size_t> held_{0};   // bytes of request bodies reserved by the connections
  std::atomic<Clock::rep> logged_{0};  // when the bound was last reported
};

// The bound on replies held for their readers (max_held_reply_bytes). Any thread: one short lock,
// never held while a connection is closed or a reference to one is dropped.
class ReplyBound {
 public:
  explicit ReplyBound(const HttpServer::Options& options) : options_(options) {}
  // Counts the reply that `session` holds until its reader takes it: `own` bytes of its own and the
  // shared text `shared` (null for none), which counts once however many connections hold it.
  // Past max_held_reply_bytes the connections that have stopped reading go first (see
  // Session::stalled()): those that took nothing of their replies, then those that took the fewest
  // bytes lately; their counts go at once. A connection that reads is never closed for the bound.
  // When the reply still does not fit, it is refused (0 returned, nothing counted) if `may_refuse`,
  // else counted all the same (the rest of a small reply that the socket did not take at once).
  // Returns the count's number for release(). Never waits but for a short lock.
  std::uint64_t hold(const std::shared_ptr<Session>& session, std::size_t own, const std::string* shared,
                     bool may_refuse);
  // Lets the count go (its reply was written, or its connection closed); no effect when it went.
  void release(std::uint64_t hold);

 private:
  struct Holder {
    std::weak_ptr<Session> session;
    std::size_t own = 0;
    const std::string* shared = nullptr;
  };
  // Takes a holder's bytes off the count; mutex_ is held.
  void forget(std::map<std::uint64_t, Holder>::iterator holder);
  // Closes the connections that stopped reading, fewest bytes taken lately first, until `needed`
  // more bytes fit the bound (or none is left); mutex_ is held. The closed ones are added to
  // `closed`, and every connection looked at to `looked_at`: the caller drops both after the lock.
  void evict_stalled(std::size_t needed, std::vector<std::shared_ptr<Session>>& looked_at,
                     std::vector<std::pair<std::shared_ptr<Session>, std::uint64_t>>& closed);

  const HttpServer::Options& options_;
  std::mutex mutex_;  // guards what follows
  std::map<std::uint64_t, Holder> holders_;
  std::unordered_map<const std::string*, std::size_t> shared_holders_;  // holders of each shared text
  std::size_t held_bytes_ = 0;
  std::uint64_t next_hold_ = 1;
  std::size_t evicted_since_ = 0;  // connections closed by the bound since it was last logged
  std::size_t refused_since_ = 0;  // replies refused by the bound since it was last logged
  Clock::time_point logged_{};
};

// The open connections by number. Any thread. A Session's destructor erases itself, so no
// reference to a Session may be dropped while the lock is held (live()).
class Connections {
 public:
  // Makes a connection with the next number and registers it.
  template <typename Make>
  std::shared_ptr<Session> add(Make make) {
    std::lock_guard lock(mutex_);
    auto session = make(next_id_);
    sessions_.emplace(next_id_++, session);
    return session;
  }
  void erase(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    sessions_.erase(id);
  }
  // The connections still open, each held by a reference that the caller drops outside the lock.
  std::vector<std::shared_ptr<Session>> live();

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions_;
  std::uint64_t next_id_ = 0;
};

// What the connections use of the server is public; the rest is the listener's and the server
// core's own (http_server.cpp; HttpServer reaches it as a friend).
struct HttpServer::Impl {
 public:
  explicit Impl(Options o)
      : options(std::move(o)),
        bodies(options),
        replies(options),
        loops_(make_loops(options)),
        io_(*loops_[0]),
        strand_(asio::make_strand(io_)),
        workers(std::max(1u, options.threads)),
        acceptor_(strand_),
        signals_(strand_),
        stop_timer_(strand_),
        retry_timer_(strand_),
        sweep_timer_(io_) {
    for (std::size_t i = 0; i < loops_.size(); ++i) writers_.push_back(std::make_unique<Writers>());
  }

  // Queues `session` for its next piece of a reply on loop `loop`; on that loop.
  void queue_write(std::size_t loop, std::shared_ptr<Session> session);
  // A connection's end (its destructor).
  void session_ended();

  Options options;
  Handler handler;  // runs on a worker when there is no router
  Router router;    // runs on the loop; set only before run()
  ErrorHandler error_handler;
  // Declared before the I/O objects, so that connections that end while those are destroyed
  // still find them.
  std::atomic<bool> stopping{false};
  BodyBound bodies;
  ReplyBound replies;
  Connections connections;

 private:
  friend class HttpServer;

  // One thread a loop: a loop only reads, parses and writes, and never waits for a handler.
  static std::vector<std::unique_ptr<asio::io_context>> make_loops(const Options& options) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < std::max(1u, options.loops); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  void stop_loops() {
    for (auto& loop : loops_) loop->stop();
  }

  // The executor of the next connection: the next loop in turn. A loop is run by one thread, so
  // what runs on it is already one at a time; a strand over it would only add a lock per handler
  // (and Asio's strands share a fixed set of locks, so connections would contend for them).
  asio::io_context::executor_type next_executor() { return loops_[next_loop_++ % loops_.size()]->get_executor(); }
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
  void write_next(std::size_t loop);

  void accept();
  void accept_pending();
  void start_session(tcp::socket socket);
  void sweep();
  void on_accept(const beast::error_code& ec, tcp::socket socket);
  void begin_stop();
  void finish_if_idle();

  std::atomic<bool> finished_{false};
  std::atomic<std::size_t> open_{0};
  int port_ = 0;  // the port listened on, set by listen()

  // Refusals at the cap are logged at most once a second (touched on the strand only).
  Clock::time_point refused_logged_{};
  std::size_t refused_since_ = 0;

  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::unique_ptr<Writers>> writers_;  // one a loop
  asio::io_context& io_;                           // the first loop: it also runs the sweep
  // The listening socket, the signals and the stop are touched on this strand only.
  asio::strand<asio::io_context::executor_type> strand_;

 public:
  // Runs the handlers. Declared after the loops, so that it is joined before they go.
  asio::thread_pool workers;

 private:
  std::size_t next_loop_ = 0;  // the loop of the next connection (touched on the strand only)
  tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer stop_timer_;
  asio::steady_timer retry_timer_;
  asio::steady_timer sweep_timer_;
};

}  // namespace trel::web
