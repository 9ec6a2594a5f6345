#include "server/http_server.h"

#include <strings.h>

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
// How much one read asks the socket for.
constexpr std::size_t kReadBytes = 16 * 1024;
// After a refusal the rest of what the client sends is read and dropped for a moment, so that
// closing does not reset the connection before the client has read the refusal.
constexpr std::size_t kMaxDrainBytes = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
// A failed accept (out of descriptors) is retried after this pause instead of spinning.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
// How often the deadlines of the connections are looked at.
constexpr auto kSweepPeriod = std::chrono::milliseconds(200);
// How much of the bytes of request bodies one reservation takes while a chunked body grows.
constexpr std::size_t kBodyReserveStep = 64 * 1024;
// Bytes read at once while the stop looks at what a connection has already received.
constexpr std::size_t kStopReadBytes = 4 * 1024;
constexpr beast::string_view kFormType = "application/x-www-form-urlencoded";

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("http_server");
  return l;
}

bool is_parse_error(const beast::error_code& ec) {
  static const beast::error_code probe = http::error::bad_method;
  return ec.category() == probe.category() && ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

// True when `leftover` (what the parser could not take after the head) starts the last chunk
// ("0", then extensions or the line's end): what waits is the trailer section.
bool is_last_chunk(std::string_view leftover) {
  if (leftover.substr(0, 2) == "\r\n") leftover.remove_prefix(2);  // the end of the chunk before
  std::size_t zeros = leftover.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  return leftover[zeros] == ';' || leftover[zeros] == '\r' || leftover[zeros] == ' ' || leftover[zeros] == '\t';
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Header fields that the transport writes itself from the reply's framing.
bool is_framing_field(std::string_view name) {
  auto same = [name](std::string_view other) {
    return name.size() == other.size() && ::strncasecmp(name.data(), other.data(), name.size()) == 0;
  };
  return same("Content-Length") || same("Transfer-Encoding") || same("Connection");
}

}  // namespace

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
        sweep_timer(io) {}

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

  Options options;
  Handler handler;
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

  // Refusals at the cap are logged at most once a second (touched on the strand only).
  Clock::time_point refused_logged{};
  std::size_t refused_since = 0;

  std::vector<std::unique_ptr<asio::io_context>> loops;
  asio::io_context& io;  // the first loop: it also runs the sweep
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

// One connection. Every member is touched only on the connection's loop (its socket's executor, run
// by one thread), or by the worker while the loop leaves the connection to it: reading and parsing,
// handing the request to a worker, writing the reply, one request after the other.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), socket_(std::move(socket)), id_(id) {}
  ~Session() {
    server_.release_body(body_reserved_);
    {
      std::lock_guard lock(server_.sessions_mutex);
      server_.sessions.erase(id_);
    }
    server_.session_ended();
  }

  void start() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      // Replies are first written without waiting; what the socket does not take goes out later.
      self->socket_.non_blocking(true, ignored);
      self->wait_for_request();
    });
  }

  // Closes the connection when its deadline has passed (the sweep found it so).
  void expire() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->past_deadline(Clock::now())) self->close();
    });
  }
  bool past_deadline(Clock::time_point now) const {
    Clock::rep deadline = deadline_.load(std::memory_order_relaxed);
    return deadline != 0 && deadline < now.time_since_epoch().count();
  }

  // Graceful stop: a connection that waits for a request or reads its head takes what has already
  // arrived; a head left unfinished by it closes the connection. A request being read, served or
  // written goes on, and the connection closes after its reply.
  void stop() {
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      if (self->state_ == State::Idle || (self->state_ == State::Reading && !self->head_checked_)) {
        // The pending read ends at once; its handler reads what is there (read_more()).
        self->socket_.cancel();
      }
    });
  }

 private:
  enum class State { Idle, Reading, Serving, Writing, Closing };

  void set_deadline(Clock::duration limit) {
    deadline_.store((Clock::now() + limit).time_since_epoch().count(), std::memory_order_relaxed);
  }

  void wait_for_request() {
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(server_.options.max_body_bytes);
    head_checked_ = false;
    version_checked_ = false;
    head_consumed_ = 0;
    if (buffer_.size() > 0) {
      // A pipelined request is already here; parse it from the loop's queue, not from deep in
      // the previous request's stack.
      begin_reading();
      return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->parse(); });
    }
    state_ = State::Idle;
    set_deadline(server_.options.idle_timeout);
    read_more();
  }

  // The head must be whole within head_timeout of the request's first byte.
  void begin_reading() {
    state_ = State::Reading;
    set_deadline(server_.options.head_timeout);
  }

  void read_more() {
    if (server_.stopping && !head_checked_) return read_at_stop();
    socket_.async_read_some(buffer_.prepare(kReadBytes), [self = shared_from_this()](beast::error_code ec,
                                                                                     std::size_t n) {
      if (ec == asio::error::operation_aborted && self->server_.stopping && self->state_ != State::Closing) {
        return self->read_at_stop();
      }
      if (ec) return self->on_read_end(ec);
      self->buffer_.commit(n);
      if (self->state_ == State::Idle) self->begin_reading();
      self->parse();
    });
  }

  // During the stop, a head is read only from what has already arrived: without a whole head
  // the connection closes.
  void read_at_stop() {
    beast::error_code ec;
    std::size_t n = socket_.read_some(buffer_.prepare(kStopReadBytes), ec);
    if (ec) return close();  // nothing more has arrived (would block), or the connection ended
    buffer_.commit(n);
    if (state_ == State::Idle) begin_reading();
    parse();
  }

  // During the stop: takes what has arrived on the socket (without waiting) and tells whether it
  // holds the whole head of a next request, which is then read to its end and answered as well.
  bool next_head_arrived() {
    for (;;) {
      if (buffered_head_complete()) return true;
      if (buffer_.size() >= kMaxHeadBytes) return true;  // the parser refuses it (431 or 414)
      beast::error_code ec;
      std::size_t n = socket_.read_some(buffer_.prepare(kStopReadBytes), ec);
      if (ec) return false;  // nothing more has arrived (would block), or the client ended its side
      buffer_.commit(n);
    }
  }

  // True when the buffer, after any empty lines, holds a whole request head (or one the parser
  // refuses, which is answered too).
  bool buffered_head_complete() const {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    text.remove_prefix(std::min(text.size(), text.find_first_not_of("\r\n")));
    if (text.empty()) return false;
    http::request_parser<http::empty_body> probe;
    probe.header_limit(kMaxHeadBytes);
    probe.eager(false);
    beast::error_code ec;
    probe.put(asio::buffer(text.data(), text.size()), ec);
    return probe.is_header_done() || (ec && ec != http::error::need_more);
  }

  // The connection ended or its deadline passed while reading.
  void on_read_end(const beast::error_code& ec) {
    if (ec == asio::error::eof && state_ == State::Reading) {
      beast::error_code end;
      parser_->put_eof(end);
      if (!end && parser_->is_done()) return serve();
    }
    close();
  }

  // Empty lines before a request line are skipped.
  void skip_empty_lines() {
    while (buffer_.size() > 0) {
      const char first = *static_cast<const char*>(buffer_.data().data());
      if (first != '\r' && first != '\n') return;
      buffer_.consume(1);
    }
  }

  // Looks at the version of a whole request line before the parser does: a major version other
  // than 1 is refused 505, and 1.x above 1.1 is read as 1.1. False when it was refused.
  bool check_version() {
    auto data = buffer_.data();
    char* text = static_cast<char*>(data.data());
    std::string_view line(text, data.size());
    std::size_t end = line.find("\r\n");
    if (end == std::string_view::npos) return true;  // the parser waits for the rest of the line
    version_checked_ = true;
    line = line.substr(0, end);
    if (line.size() < 9 || line[line.size() - 9] != ' ') return true;
    std::string_view version = line.substr(line.size() - 8);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' || !digit(version[7])) return true;
    if (version[5] != '1') return refuse(505), false;
    if (version[7] > '1') text[end - 1] = '1';
    return true;
  }

  // Feeds what was read to the parser: the head, its checks, then the body, then the handler.
  void parse() {
    while (!parser_->is_done()) {
      if (!parser_->got_some()) skip_empty_lines();
      if (buffer_.size() == 0) return read_more();
      if (!version_checked_ && !check_version()) return;
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (!head_checked_) head_consumed_ += used;
      if (ec == http::error::need_more) {
        // Past the head only a chunk-size line or the trailer section waits whole in the buffer.
        if (head_checked_ && buffer_.size() >= kMaxHeadBytes) return refuse(in_trailer() ? 431 : 400);
        if (head_checked_ && !track_body()) return;
        return read_more();
      }
      if (ec) return on_parse_error(ec);
      if (parser_->is_header_done() && !head_checked_) {
        head_checked_ = true;
        if (!accept_head()) return;
      } else if (head_checked_ && !track_body()) {
        return;
      }
    }
    serve();
  }

  bool in_trailer() const {
    auto data = buffer_.data();
    return is_last_chunk(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }

  // A chunked body takes its share of the bound on bodies held at once as it grows; false when it
  // was refused.
  bool track_body() {
    if (!parser_->chunked()) return true;
    const std::size_t size = parser_->get().body().size();
    if (size <= body_reserved_) return true;
    const std::size_t step = std::max(kBodyReserveStep, size - body_reserved_);
    if (!server_.reserve_body(step)) return refuse(503), false;
    body_reserved_ += step;
    return true;
  }

  // Checks a complete head; false when it was refused or the body waits for "100 Continue".
  bool accept_head() {
    const auto& head = parser_->get();
    if (head.target().size() > kMaxTargetBytes) return refuse(414), false;
    if (int status = framing_fault(head)) return refuse(status), false;
    if (head.version() >= 11 && head.count(http::field::host) != 1) return refuse(400), false;
    if (parser_->is_done()) return true;
    if (auto length = parser_->content_length(); length && *length > 0) {
      // The body's whole length is held once it has arrived: it is taken from the bound now.
      if (!server_.reserve_body(*length)) return refuse(503), false;
      body_reserved_ += *length;
    } else if (parser_->chunked() && !track_body()) {
      return false;
    }
    set_deadline(server_.options.body_timeout);
    if (!beast::iequals(head[http::field::expect], "100-continue") || buffer_.size() > 0) return true;
    auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
    http::async_write(socket_, *interim, [self = shared_from_this(), interim](beast::error_code e, std::size_t) {
      if (e) return self->close();
      self->parse();
    });
    return false;
  }

  // 400 for a head whose body length is not plain: more than one Content-Length, a list of them,
  // Content-Length together with Transfer-Encoding, or a transfer coding other than "chunked".
  static int framing_fault(const http::request_header<>& head) {
    auto lengths = head.equal_range(http::field::content_length);
    auto codings = head.equal_range(http::field::transfer_encoding);
    auto length_count = std::distance(lengths.first, lengths.second);
    auto coding_count = std::distance(codings.first, codings.second);
    if (length_count > 1 || (length_count == 1 && coding_count > 0) || coding_count > 1) return 400;
    if (length_count == 1) {
      auto value = lengths.first->value();
      if (value.empty() || value.find_first_not_of("0123456789") != beast::string_view::npos) return 400;
    }
    if (coding_count == 1 && (head.version() < 11 || !beast::iequals(codings.first->value(), "chunked"))) return 400;
    return 0;
  }

  void on_parse_error(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return refuse(413);
    // The parser takes the request line off the buffer once it is whole: a head over the limit
    // whose request line was taken, or is there whole, is too large in its fields.
    if (ec == http::error::header_limit) return refuse(head_consumed_ > 0 || request_line_complete() ? 431 : 414);
    if (is_parse_error(ec)) return refuse(400);  // bad method, target, version, field, length or chunk
    close();
  }

  bool request_line_complete() const {
    auto data = buffer_.data();
    std::string_view text(static_cast<const char*>(data.data()), data.size());
    return text.find("\r\n") != std::string_view::npos;
  }

  // Hands the request to a worker; the reply comes back to the loop to be written.
  void serve() {
    state_ = State::Serving;
    deadline_ = 0;
    auto message = parser_->release();
    parser_.reset();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    version_ = message.version();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    parse_target(request.target, request.path, request.params);
    for (const auto& field : message)
      request.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(message.body());
    // A URL-encoded form's fields are request arguments like the query string's.
    auto type = message[http::field::content_type];
    if (type.size() >= kFormType.size() && beast::iequals(type.substr(0, kFormType.size()), kFormType)) {
      parse_query(request.body, request.params);
    }
    asio::post(server_.workers, [self = shared_from_this(), request = std::move(request)]() mutable {
      Response response;
      try {
        self->server_.handler(request, response);
      } catch (const std::exception& e) {
        TREL_LOG_ERROR(logger(), "{} {} failed: {}", request.method, request.path, e.what());
        response = Response();
        self->server_.error_handler(500, response);
      }
      request = Request();  // the body goes before its share of the bound is given back
      if (self->server_.stopping) {
        // The stop decides on the loop whether the connection stays for a request behind this one.
        return asio::post(self->socket_.get_executor(), [self, response = std::move(response)] {
          self->server_.release_body(self->body_reserved_);
          self->body_reserved_ = 0;
          self->write(response, false);
        });
      }
      self->write_from_worker(response);
    });
  }

  // Writes the reply from the worker that made it, so that the client need not wait for the loop to
  // wake up; the loop then goes on with the connection (what the socket did not take, the next
  // request). While the request is served nothing on the loop touches the socket, the buffers or
  // the reply, and the post orders the worker's use before the loop's next one.
  void write_from_worker(const Response& response) {
    const bool keep = keep_alive_;
    out_ = serialize(response, keep);
    beast::error_code ec;
    std::size_t sent = socket_.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      sent = 0;
      ec = {};
    }
    asio::post(socket_.get_executor(), [self = shared_from_this(), keep, sent, ec] {
      self->server_.release_body(self->body_reserved_);
      self->body_reserved_ = 0;
      self->state_ = State::Writing;
      self->refusal_ = false;
      if (ec) return self->close();
      self->write_rest(sent, keep);
    });
  }

  void refuse(int status) {
    Response response;
    server_.error_handler(status, response);
    if (status == 503) response.add_header("Retry-After", "1");
    keep_alive_ = false;
    head_ = false;
    version_ = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    write(response, true);
  }

  // The reply's bytes: status line, the reply's header fields (framing fields and fields that
  // would break the head left out), the framing, and the body unless the request was HEAD.
  std::string serialize(const Response& response, bool keep) const {
    const unsigned status = static_cast<unsigned>(response.status);
    const bool bodiless = status < 200 || status == 204 || status == 304;
    std::string out;
    out.reserve(256 + (head_ || bodiless ? 0 : response.body.size()));
    out += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : response.headers) {
      if (is_framing_field(name) || has_line_break(name) || has_line_break(value) || name.empty()) continue;
      out.append(name).append(": ").append(value).append("\r\n");
    }
    if (!bodiless) out.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
    if (!keep) {
      out += "Connection: close\r\n";
    } else if (version_ == 10) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (!head_ && !bodiless) out += response.body;
    return out;
  }

  void write(const Response& response, bool refusal) {
    state_ = State::Writing;
    refusal_ = refusal;
    // During the stop the connection is kept only for a next request whose head has arrived.
    const bool keep = keep_alive_ && !refusal && (!server_.stopping || next_head_arrived());
    out_ = serialize(response, keep);
    // Most replies fit in the socket's buffer at once; the rest waits for the socket.
    beast::error_code ec;
    std::size_t sent = socket_.write_some(asio::buffer(out_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    if (ec) sent = 0;
    write_rest(sent, keep);
  }

  // Writes what is left of the reply after its first `sent` bytes, then goes on.
  void write_rest(std::size_t sent, bool keep) {
    if (sent == out_.size()) return written(keep);
    set_deadline(server_.options.body_timeout);
    asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                      [self = shared_from_this(), keep](beast::error_code e, std::size_t) {
                        if (e) return self->close();
                        self->written(keep);
                      });
  }

  void written(bool keep) {
    out_.clear();
    if (!keep) return drain_and_close();
    wait_for_request();
  }

  // Half-closes, drops what the client still sends for a moment (after a refusal), then closes.
  void drain_and_close() {
    state_ = State::Closing;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!refusal_) return close();
    set_deadline(kDrainTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kReadBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kMaxDrainBytes) return self->close();
                              self->buffer_.commit(n);
                              self->drain();
                            });
  }

  void close() {
    state_ = State::Closing;
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  HttpServer::Impl& server_;
  tcp::socket socket_;
  // When the current wait (idle, head, body, write) ends, in steady-clock ticks; 0 for none. Set on
  // the loop, read by the sweep on the first loop's thread.
  std::atomic<Clock::rep> deadline_{0};
  beast::flat_buffer buffer_;  // read but not yet parsed
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;  // the reply being written
  std::uint64_t id_;
  State state_ = State::Idle;
  bool head_checked_ = false;
  bool version_checked_ = false;   // the request line's version was looked at (check_version())
  std::size_t head_consumed_ = 0;  // bytes of the head the parser took before the head was whole
  std::size_t body_reserved_ = 0;  // this connection's share of the bound on bodies held at once
  bool keep_alive_ = false;
  bool head_ = false;
  bool refusal_ = false;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
};

void HttpServer::Impl::accept() {
  acceptor.async_accept(next_executor(),
                        [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

// Takes every connection that waits on the listening socket without blocking: one wake-up serves
// a burst of connections.
void HttpServer::Impl::accept_pending() {
  while (acceptor.is_open() && open.load() < options.max_connections) {
    beast::error_code ec;
    tcp::socket socket(next_executor());
    acceptor.accept(socket, ec);
    if (ec) return;
    start_session(std::move(socket));
  }
}

// Deadlines are kept by one sweep over the connections a few times a second rather than by a timer
// per read and write: arming and cancelling those cost more than the request itself.
void HttpServer::Impl::sweep() {
  sweep_timer.expires_after(kSweepPeriod);
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const auto now = Clock::now();
    for (auto& s : live_sessions()) {
      if (s->past_deadline(now)) s->expire();
    }
    sweep();
  });
}

// A connection may end on another thread while it is looked at here: the reference taken here is
// then the last one, and the Session's destructor (which takes the lock) must run after the lock is
// given back, never under it.
std::vector<std::shared_ptr<Session>> HttpServer::Impl::live_sessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(sessions_mutex);
  live.reserve(sessions.size());
  for (auto& [id, weak] : sessions) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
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
    ++refused_since;
    if (Clock::now() - refused_logged >= std::chrono::seconds(1)) {
      TREL_LOG_WARN(logger(), "{} open connections reach the cap of {}: closed {} new connection(s)", open.load(),
                    options.max_connections, refused_since);
      refused_logged = Clock::now();
      refused_since = 0;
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
  ++open;
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(sessions_mutex);
    session = std::make_shared<Session>(*this, std::move(socket), next_id);
    sessions.emplace(next_id++, session);
  }
  session->start();
}

bool HttpServer::Impl::reserve_body(std::size_t bytes) {
  const std::size_t bound = options.max_buffered_body_bytes;
  std::size_t held = held_body_bytes.load();
  do {
    if (bytes > bound || held > bound - bytes) {
      const Clock::rep now = Clock::now().time_since_epoch().count();
      Clock::rep last = body_bound_logged.load();
      const Clock::rep second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
      if (now - last >= second && body_bound_logged.compare_exchange_strong(last, now)) {
        TREL_LOG_WARN(logger(), "request bodies held at once reach the bound of {} bytes: a new body of {} is refused",
                      bound, bytes);
      }
      return false;
    }
  } while (!held_body_bytes.compare_exchange_weak(held, held + bytes));
  return true;
}

// Runs on the strand, as every use of the listening socket.
void HttpServer::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  // Connections the system has already taken are served like the open ones, not reset by the close.
  beast::error_code ignored;
  acceptor.non_blocking(true, ignored);
  while (acceptor.is_open()) {
    beast::error_code ec;
    tcp::socket socket(next_executor());
    acceptor.accept(socket, ec);
    if (ec) break;
    start_session(std::move(socket));
  }
  TREL_LOG_INFO(logger(), "stopping: no new connections; {} open", open.load());
  acceptor.close(ignored);
  retry_timer.cancel();
  signals.cancel();
  for (auto& s : live_sessions()) s->stop();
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

HttpServer::~HttpServer() { impl_->stop_loops(); }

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
  if (!ec) acceptor.non_blocking(true, ec);  // accept_pending() takes what waits without blocking
  if (!ec) impl_->port = acceptor.local_endpoint(ec).port();
  if (ec) {
    throw Error("cannot listen on " + impl_->options.host + ":" + std::to_string(impl_->options.port) + ": " +
                ec.message());
  }
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::run() {
  Impl& s = *impl_;
  asio::dispatch(s.strand, [&s] {
    s.signals.add(SIGINT);
    s.signals.add(SIGTERM);
    s.signals.async_wait([&s](beast::error_code ec, int signal) {
      if (ec) return;
      TREL_LOG_INFO(logger(), "signal {} received", signal);
      s.begin_stop();
    });
    s.accept();
  });
  s.sweep();
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : s.loops) busy.push_back(asio::make_work_guard(*loop));
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < s.loops.size(); ++i) threads.emplace_back([l = s.loops[i].get()] { l->run(); });
  s.io.run();  // this thread runs the first loop
  for (auto& t : threads) t.join();
}

void HttpServer::stop() {
  asio::post(impl_->strand, [s = impl_.get()] { s->begin_stop(); });
}

}  // namespace trel::web
