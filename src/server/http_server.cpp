#include "server/http_server.h"

#include <atomic>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>  // before Asio, whose coroutine header lacks it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/errors.h"
#include "common/log.h"

namespace trel::web {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// The request head (request line and header fields) and the request target may not exceed these.
constexpr std::uint32_t kMaxHeadBytes = 16 * 1024;
constexpr std::size_t kMaxTargetBytes = 8 * 1024;
// After a refusal the rest of what the client sends is read and dropped for a moment, so that
// closing does not reset the connection before the client has read the refusal.
constexpr std::size_t kMaxDrainBytes = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
constexpr beast::string_view kFormType = "application/x-www-form-urlencoded";
// A failed accept (out of descriptors) is retried after this pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("http_server");
  return l;
}

bool is_quiet_end(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == beast::error::timeout || ec == asio::error::bad_descriptor;
}

}  // namespace

class Session;

struct HttpServer::Impl {
  explicit Impl(Options o)
      : options(std::move(o)), loops(make_loops(options.io_threads)), io(*loops[0]), acceptor(io), signals(io),
        stop_timer(io), retry_timer(io), workers(std::max(1u, options.worker_threads)) {}

  // One event loop a thread, each run by its own thread only, so that the I/O threads share no
  // queue and no lock; connections are dealt to them in turn.
  static std::vector<std::unique_ptr<asio::io_context>> make_loops(unsigned count) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < std::max(1u, count); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  void stop_loops() {
    for (auto& loop : loops) loop->stop();
  }

  void accept();
  void on_accept(const beast::error_code& ec, tcp::socket socket);
  void begin_stop();
  void session_ended();
  void finish_if_idle();

  Options options;
  Handler handler;
  ErrorHandler error_handler;
  // Declared before the I/O objects, so that connections that end while those are destroyed
  // still find them.
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};
  std::atomic<std::size_t> open{0};

  std::mutex sessions_mutex;  // guards sessions and next_id
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t next_id = 0;

  std::mutex refused_mutex;  // guards the two below: refusals are logged at most once a second
  Clock::time_point refused_logged{};
  std::size_t refused_since = 0;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  asio::io_context& io;  // the first loop: it also accepts, stops and takes the signals
  std::size_t next_loop = 0;  // the loop of the next connection (used on the first loop only)
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer stop_timer;
  asio::steady_timer retry_timer;
  asio::thread_pool workers;
};

// One connection. Its members are touched on the connection's event loop (one thread), except while
// its request is served: then the worker that runs the handler owns the connection until it has
// started sending the reply, and the loop leaves it alone (stop() acts only on reading states).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), stream_(std::move(socket)), id_(id) {}
  ~Session() {
    {
      std::lock_guard lock(server_.sessions_mutex);
      server_.sessions.erase(id_);
    }
    server_.session_ended();
  }

  void start() { asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->wait_for_request(); }); }

  // Graceful stop: a connection that waits for or reads a request closes now; one whose request is
  // being served closes after its reply.
  void stop() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::Idle || self->state_ == State::Reading) self->stream_.cancel();
    });
  }

 private:
  enum class State { Idle, Reading, Serving, Writing, Closing };

  void wait_for_request() {
    if (server_.stopping) return close();
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(server_.options.max_body_bytes);
    if (buffer_.size() > 0) return read_head();  // a pipelined request is already here
    state_ = State::Idle;
    stream_.expires_after(server_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    state_ = State::Reading;
    stream_.expires_after(server_.options.head_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_head(ec);
    });
  }

  void on_head(const beast::error_code& ec) {
    if (ec) return on_read_error(ec);
    const auto& head = parser_->get();
    if (head.target().size() > kMaxTargetBytes) return refuse(414);
    if (int status = framing_fault(head)) return refuse(status);
    if (parser_->is_done()) return serve();
    stream_.expires_after(server_.options.body_timeout);
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, head.version());
      return http::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code e, std::size_t) {
        if (e) return self->close();
        self->read_body();
      });
    }
    read_body();
  }

  // 400 for a head whose body length is not plain: more than one Content-Length, a list of them,
  // Content-Length together with Transfer-Encoding, or a transfer coding other than "chunked".
  static int framing_fault(const http::request_header<>& head) {
    auto lengths = head.equal_range(http::field::content_length);
    auto codings = head.equal_range(http::field::transfer_encoding);
    std::size_t length_count = static_cast<std::size_t>(std::distance(lengths.first, lengths.second));
    std::size_t coding_count = static_cast<std::size_t>(std::distance(codings.first, codings.second));
    if (length_count > 1 || (length_count == 1 && coding_count > 0) || coding_count > 1) return 400;
    if (length_count == 1) {
      auto value = lengths.first->value();
      if (value.empty() || value.find_first_not_of("0123456789") != beast::string_view::npos) return 400;
    }
    if (coding_count == 1 && (head.version() < 11 || !beast::iequals(codings.first->value(), "chunked"))) return 400;
    return 0;
  }

  void read_body() {
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->on_read_error(ec);
      self->serve();
    });
  }

  void on_read_error(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return refuse(413);
    if (ec == http::error::header_limit) return refuse(request_line_complete() ? 431 : 414);
    const beast::error_code parse_fault = http::error::bad_method;
    if (is_quiet_end(ec) || ec.category() != parse_fault.category()) return close();
    refuse(400);  // a malformed request: bad method, target, version, field, length or chunk
  }

  bool request_line_complete() const {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find("\r\n") != std::string_view::npos;
  }

  void serve() {
    state_ = State::Serving;
    stream_.expires_never();
    auto message = parser_->release();
    parser_.reset();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    version_ = message.version();
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    parse_target(request->target, request->path, request->params);
    for (const auto& field : message) request->headers.emplace(std::string(field.name_string()), std::string(field.value()));
    request->body = std::move(message.body());
    // A URL-encoded form's fields are request arguments like the query string's.
    auto type = message[http::field::content_type];
    if (type.size() >= kFormType.size() && beast::iequals(type.substr(0, kFormType.size()), kFormType)) {
      parse_query(request->body, request->params);
    }
    asio::post(server_.workers, [self = shared_from_this(), request] {
      auto response = std::make_shared<Response>();
      try {
        self->server_.handler(*request, *response);
      } catch (const std::exception& e) {
        TREL_LOG_ERROR(logger(), "{} {} failed: {}", request->method, request->path, e.what());
        *response = Response();
        self->server_.error_handler(500, *response);
      }
      // The loop does not touch the connection while its request is served, so the reply is sent
      // from here: it leaves at once, without waiting for the loop's thread to wake.
      self->write(*response, false);
    });
  }

  void refuse(int status) {
    Response response;
    server_.error_handler(status, response);
    keep_alive_ = false;
    head_ = false;
    version_ = parser_ && parser_->got_some() && parser_->is_header_done() ? parser_->get().version() : 11;
    write(response, true);
  }

  void write(Response& response, bool refusal) {
    state_ = State::Writing;
    refusal_ = refusal;
    auto reply = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), version_);
    for (auto& [name, value] : response.headers) reply->insert(name, value);
    const bool keep = keep_alive_ && !refusal && !server_.stopping;
    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    if (bodiless) {
      response.body.clear();
    } else if (head_) {
      reply->content_length(response.body.size());
    } else {
      reply->body() = std::move(response.body);
      reply->prepare_payload();
    }
    reply->keep_alive(keep);
    stream_.expires_after(server_.options.body_timeout);
    http::async_write(stream_, *reply, [self = shared_from_this(), reply, keep](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!keep) return self->drain_and_close();
      self->wait_for_request();
    });
  }

  // Half-closes, drops what the client still sends for a moment, then closes.
  void drain_and_close() {
    state_ = State::Closing;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!refusal_) return close();
    stream_.expires_after(kDrainTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kMaxDrainBytes) return self->close();
      self->buffer_.commit(n);
      self->drain();
    });
  }

  void close() {
    state_ = State::Closing;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::uint64_t id_;
  std::atomic<State> state_{State::Idle};  // written by a worker when it sends the reply
  bool keep_alive_ = false;
  bool head_ = false;
  bool refusal_ = false;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
};

void HttpServer::Impl::accept() {
  asio::io_context& loop = *loops[next_loop++ % loops.size()];
  acceptor.async_accept(loop, [this](beast::error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void HttpServer::Impl::on_accept(const beast::error_code& ec, tcp::socket socket) {
  if (stopping) return;
  if (ec) {
    TREL_LOG_WARN(logger(), "accepting a connection failed: {}", ec.message());
    retry_timer.expires_after(kAcceptRetry);
    retry_timer.async_wait([this](beast::error_code) {
      if (!stopping) accept();
    });
    return;
  }
  if (open.load() >= options.max_connections) {
    beast::error_code ignored;
    socket.close(ignored);
    std::lock_guard lock(refused_mutex);
    ++refused_since;
    if (Clock::now() - refused_logged >= std::chrono::seconds(1)) {
      TREL_LOG_WARN(logger(), "{} open connections reach the cap of {}: closed {} new connection(s)", open.load(),
                    options.max_connections, refused_since);
      refused_logged = Clock::now();
      refused_since = 0;
    }
    return accept();
  }
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  ++open;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(sessions_mutex);
    session = std::make_shared<Session>(*this, std::move(socket), next_id);
    sessions.emplace(next_id++, session);
  }
  session->start();
  accept();
}

void HttpServer::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  TREL_LOG_INFO(logger(), "stopping: no new connections; {} open", open.load());
  beast::error_code ignored;
  acceptor.close(ignored);
  retry_timer.cancel();
  signals.cancel();
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mutex);
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->stop();
  live.clear();
  stop_timer.expires_after(options.stop_timeout);
  stop_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    TREL_LOG_WARN(logger(), "stopping: {} connection(s) still open after {} ms", open.load(),
                  options.stop_timeout.count());
    finished = true;
    stop_loops();
  });
  finish_if_idle();
}

void HttpServer::Impl::session_ended() {
  --open;
  if (stopping) finish_if_idle();
}

void HttpServer::Impl::finish_if_idle() {
  if (open.load() == 0 && !finished.exchange(true)) {
    TREL_LOG_INFO(logger(), "stopped: every request answered");
    stop_loops();
  }
}

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpServer::~HttpServer() {
  impl_->stop_loops();
  impl_->workers.join();
}

void HttpServer::set_handler(Handler handler) { impl_->handler = std::move(handler); }
void HttpServer::set_error_handler(ErrorHandler handler) { impl_->error_handler = std::move(handler); }

void HttpServer::listen() {
  if (!impl_->error_handler) {
    impl_->error_handler = [](int status, Response& response) { response.status = status; };
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(impl_->options.host, ec);
  if (ec) throw Error("not a listen address: " + impl_->options.host);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(impl_->options.port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(SOMAXCONN, ec);
  if (ec) {
    throw Error("cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port) + ": " +
                ec.message());
  }
}

int HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::run() {
  Impl& s = *impl_;
  s.signals.add(SIGINT);
  s.signals.add(SIGTERM);
  s.signals.async_wait([&s](beast::error_code ec, int signal) {
    if (ec) return;
    TREL_LOG_INFO(logger(), "signal {} received", signal);
    s.begin_stop();
  });
  s.accept();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : s.loops) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.loops.size(); ++i) threads.emplace_back([loop = s.loops[i].get()] { loop->run(); });
  s.io.run();
  for (auto& t : threads) t.join();
}

void HttpServer::stop() {
  asio::post(impl_->io, [s = impl_.get()] { s->begin_stop(); });
}

}  // namespace trel::web
