// The listener and the server core: the loops and their threads, accepting (every pending
// connection on each wake-up, the connection cap), the deadline sweep, the bound on request bodies
// held at once and the bound on replies held for their readers, the signals and the graceful stop. Each connection's state machine is in
// internal/http_session.cpp, the reply's bytes and the request's building in internal/http_wire.cpp.
#include "server/http_server.h"

#include <algorithm>
#include <csignal>
#include <thread>
#include <tuple>

#include "common/errors.h"
#include "common/log.h"
#include "common/loop_mark.h"
#include "server/internal/http_server_impl.h"
#include "server/internal/http_session.h"

namespace trel::web {
namespace {

// A failed accept (out of descriptors) is retried after this pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// How often the deadlines of the connections are looked at.
constexpr auto kSweepPeriod = std::chrono::milliseconds(200);

}  // namespace

std::shared_ptr<spdlog::logger> transport_logger() {
  static auto l = log::get("http_server");
  return l;
}

void HttpServer::Impl::accept() {
  acceptor_.async_accept(next_executor(),
                         [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

// Takes every connection that waits on the listening socket without blocking: one wake-up serves
// a burst of connections.
void HttpServer::Impl::accept_pending() {
  while (acceptor_.is_open() && open_.load() < options.max_connections) {
    beast::error_code ec;
    tcp::socket socket(next_executor());
    acceptor_.accept(socket, ec);
    if (ec) return;
    start_session(std::move(socket));
  }
}

// Deadlines are kept by one sweep over the connections a few times a second rather than by a timer
// per read and write: arming and cancelling those cost more than the request itself.
void HttpServer::Impl::sweep() {
  sweep_timer_.expires_after(kSweepPeriod);
  sweep_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    for (auto& s : connections.live()) {
      if (s->past_deadline(now)) s->expire();
    }
    sweep();
  });
}

// A connection may end on another thread while it is looked at here: the reference taken here is
// then the last one, and the Session's destructor (which takes the lock) must run after the lock is
// given back, never under it.
std::vector<std::shared_ptr<Session>> Connections::live() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mutex_);
  live.reserve(sessions_.size());
  for (auto& [id, weak] : sessions_) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

void HttpServer::Impl::on_accept(const beast::error_code& ec, tcp::socket socket) {
  if (stopping) return;
  if (ec) {
    TREL_LOG_WARN(transport_logger(), "accepting a connection failed: {}", ec.message());
    retry_timer_.expires_after(kAcceptRetry);
    retry_timer_.async_wait([this](beast::error_code) {
      if (!stopping) accept();
    });
    return;
  }
  if (open_.load() >= options.max_connections) {
    beast::error_code ignored;
    socket.close(ignored);
    ++refused_since_;
    if (Clock::now() - refused_logged_ >= std::chrono::seconds(1)) {
      TREL_LOG_WARN(transport_logger(), "{} open connections reach the cap of {}: closed {} new connection(s)",
                    open_.load(), options.max_connections, refused_since_);
      refused_logged_ = Clock::now();
      refused_since_ = 0;
    }
    return accept();
  }
  start_session(std::move(socket));
  accept_pending();
  accept();
}

void HttpServer::Impl::start_session(tcp::socket socket) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  ++open_;
  const std::size_t loop = loop_of(socket.get_executor());
  auto session = connections.add([&](std::uint64_t id) {
    return std::make_shared<Session>(*this, std::move(socket), id, loop);
  });
  session->start();
}

std::size_t HttpServer::Impl::loop_of(const asio::any_io_executor& executor) const {
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (&executor.context() == loops_[i].get()) return i;
  }
  return 0;
}

void HttpServer::Impl::queue_write(std::size_t loop, std::shared_ptr<Session> session) {
  Writers& queue = *writers_[loop];
  queue.ready.push_back(std::move(session));
  if (queue.pumping) return;
  queue.pumping = true;
  asio::post(*loops_[loop], [this, loop] { write_next(loop); });
}

// One piece of the first connection in the queue; the handler queues itself again behind what
// else the loop has to do while connections wait for their turn.
void HttpServer::Impl::write_next(std::size_t loop) {
  Writers& queue = *writers_[loop];
  if (!queue.ready.empty()) {
    auto session = std::move(queue.ready.front());
    queue.ready.pop_front();
    session->write_piece();  // may queue the connection again
  }
  if (queue.ready.empty()) {
    queue.pumping = false;
    return;
  }
  asio::post(*loops_[loop], [this, loop] { write_next(loop); });
}

bool BodyBound::reserve(std::size_t bytes) {
  const std::size_t bound = options_.max_buffered_body_bytes;
  std::size_t held = held_.load();
  do {
    if (bytes > bound || held > bound - bytes) {
      const Clock::rep now = Clock::now().time_since_epoch().count();
      Clock::rep last = logged_.load();
      const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
      if (now - last >= second && logged_.compare_exchange_strong(last, now)) {
        TREL_LOG_WARN(transport_logger(),
                      "request bodies held at once reach the bound of {} bytes: a new body of {} is refused", bound,
                      bytes);
      }
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

std::uint64_t ReplyBound::hold(const std::shared_ptr<Session>& session, std::size_t own, const std::string* shared,
                               bool may_refuse) {
  // Every reference taken under the lock is dropped after it (a Session's end takes it).
  std::vector<std::shared_ptr<Session>> looked_at;
  std::vector<std::pair<std::shared_ptr<Session>, std::uint64_t>> closed;
  std::uint64_t hold = 0;
  std::size_t evicted = 0, refused = 0, held = 0;
  bool logged = false;
  {
    std::lock_guard lock(mutex_);
    const bool shared_new = shared && shared_holders_.find(shared) == shared_holders_.end();
    const std::size_t adds = own + (shared_new ? shared->size() : 0);
    evict_stalled(adds, looked_at, closed);
    if (held_bytes_ + adds > options_.max_held_reply_bytes && may_refuse) {
      ++refused_since_;
    } else {
      hold = next_hold_++;
      holders_.emplace(hold, Holder{session, own, shared});
      held_bytes_ += adds;
      if (shared) ++shared_holders_[shared];
    }
    evicted_since_ += closed.size();
    if ((!closed.empty() || hold == 0) && Clock::now() - logged_ >= std::chrono::seconds(1)) {
      logged_ = Clock::now();
      evicted = std::exchange(evicted_since_, 0);
      refused = std::exchange(refused_since_, 0);
      held = held_bytes_;
      logged = true;
    }
  }
  if (logged) {
    TREL_LOG_WARN(transport_logger(),
                  "replies held for their readers reach the bound of {} bytes: closed {} connection(s) that stopped "
                  "reading, refused {} new repl(ies) ({} bytes held now)",
                  options_.max_held_reply_bytes, evicted, refused, held);
  }
  for (auto& [s, h] : closed) s->evict(h);
  return hold;
}

void ReplyBound::evict_stalled(std::size_t needed, std::vector<std::shared_ptr<Session>>& looked_at,
                               std::vector<std::pair<std::shared_ptr<Session>, std::uint64_t>>& closed) {
  if (held_bytes_ + needed <= options_.max_held_reply_bytes) return;
  struct Stalled {
    bool took_some;
    std::size_t lately;
    std::uint64_t hold;
    Session* session;
  };
  std::vector<Stalled> stalled;
  const auto now = Clock::now();
  for (auto& [number, holder] : holders_) {
    auto s = holder.session.lock();
    if (!s) continue;
    looked_at.push_back(s);
    if (s->stalled(now)) stalled.push_back({s->took_some(), s->taken_lately(), number, s.get()});
  }
  std::sort(stalled.begin(), stalled.end(), [](const Stalled& a, const Stalled& b) {
    return std::tie(a.took_some, a.lately, a.hold) < std::tie(b.took_some, b.lately, b.hold);
  });
  for (auto& victim : stalled) {
    if (held_bytes_ + needed <= options_.max_held_reply_bytes) break;
    auto found = holders_.find(victim.hold);
    if (found == holders_.end()) continue;
    forget(found);
    closed.emplace_back(victim.session->shared_from_this(), victim.hold);
  }
}

void ReplyBound::release(std::uint64_t hold) {
  std::lock_guard lock(mutex_);
  if (auto found = holders_.find(hold); found != holders_.end()) forget(found);
}

void ReplyBound::forget(std::map<std::uint64_t, Holder>::iterator holder) {
  held_bytes_ -= holder->second.own;
  if (const std::string* shared = holder->second.shared) {
    auto text = shared_holders_.find(shared);
    if (--text->second == 0) {
      held_bytes_ -= shared->size();
      shared_holders_.erase(text);
    }
  }
  holders_.erase(holder);
}

// Runs on the strand, as every use of the listening socket.
void HttpServer::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  if (options.on_stop) options.on_stop();
  // Connections the system has already taken are served like the open ones, not reset by the close.
  beast::error_code ignored;
  acceptor_.non_blocking(true, ignored);
  while (acceptor_.is_open()) {
    beast::error_code ec;
    tcp::socket socket(next_executor());
    acceptor_.accept(socket, ec);
    if (ec) break;
    start_session(std::move(socket));
  }
  TREL_LOG_INFO(transport_logger(), "stopping: no new connections; {} open", open_.load());
  acceptor_.close(ignored);
  retry_timer_.cancel();
  signals_.cancel();
  for (auto& s : connections.live()) s->stop();
  stop_timer_.expires_after(options.stop_timeout);
  stop_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    TREL_LOG_WARN(transport_logger(), "stopping: {} connection(s) still open after {} ms", open_.load(),
                  options.stop_timeout.count());
    finished_ = true;
    stop_loops();
  });
  finish_if_idle();
}

void HttpServer::Impl::session_ended() {
  --open_;
  if (stopping) finish_if_idle();
}

void HttpServer::Impl::finish_if_idle() {
  if (open_.load() == 0 && !finished_.exchange(true)) {
    TREL_LOG_INFO(transport_logger(), "stopped: every request answered");
    stop_loops();
  }
}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() { impl_->stop_loops(); }

void HttpServer::set_handler(Handler handler) {
  impl_->handler = std::move(handler);
  impl_->router = nullptr;
}
void HttpServer::set_router(Router router) { impl_->router = std::move(router); }
void HttpServer::set_error_handler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }

void HttpServer::listen() {
  if (!impl_->error_handler) {
    impl_->error_handler = [](int status, Response& response) { response.status = status; };
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->options.host, ec);
  if (ec) throw Error("not a listen address: " + impl_->options.host);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(impl_->options.port));
  auto& acceptor = impl_->acceptor_;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(SOMAXCONN, ec);
  if (!ec) acceptor.non_blocking(true, ec);  // accept_pending() takes what waits without blocking
  if (!ec) impl_->port_ = acceptor.local_endpoint(ec).port();
  if (ec) {
    throw Error("cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port) + ": " +
                ec.message());
  }
}

int HttpServer::port() const { return impl_->port_; }

void HttpServer::run() {
  Impl& s = *impl_;
  asio::dispatch(s.strand_, [&s] {
    s.signals_.add(SIGINT);
    s.signals_.add(SIGTERM);
    s.signals_.async_wait([&s](beast::error_code ec, int signal) {
      if (ec) return;
      TREL_LOG_INFO(transport_logger(), "signal {} received", signal);
      s.begin_stop();
    });
    s.accept();
  });
  s.sweep();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : s.loops_) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.loops_.size(); ++i) {
    threads.emplace_back([l = s.loops_[i].get()] {
      const loop_mark::OnLoop mark;
      l->run();
    });
  }
  {
    const loop_mark::OnLoop mark;
    s.io_.run();  // this thread runs the first loop
  }
  for (auto& t : threads) t.join();
}

void HttpServer::stop() {
  asio::post(impl_->strand_, [s = impl_.get()] { s->begin_stop(); });
}

}  // namespace trel::web
