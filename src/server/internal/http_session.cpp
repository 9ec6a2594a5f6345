// One connection's state machine (see http_session.h).
#include "server/internal/http_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "common/log.h"
#include "server/internal/http_wire.h"

namespace trel::web {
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
// Bytes read at once while the stop looks at what a connection has already received.
constexpr std::size_t kStopReadBytes = 4 * 1024;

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

}  // namespace

Session::~Session() {
  release_hold();
  server_.bodies.release(body_reserved_);
  server_.connections.erase(id_);
  server_.session_ended();
}

void Session::start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    beast::error_code ignored;
    // Replies are first written without waiting; what the socket does not take goes out later.
    self->socket_.non_blocking(true, ignored);
    self->wait_for_request();
  });
}

void Session::expire() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    std::lock_guard handing(self->handoff_);  // a worker may be starting the next read
    if (self->past_deadline(Clock::now())) self->close();
  });
}

bool Session::past_deadline(Clock::time_point now) const {
  Clock::rep deadline = deadline_.load(std::memory_order_relaxed);
  return deadline != 0 && deadline < now.time_since_epoch().count();
}

void Session::stop() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    std::lock_guard handing(self->handoff_);  // a worker may be starting the next read
    if (self->state_ == State::Idle || (self->state_ == State::Reading && !self->head_checked_)) {
      // The pending read ends at once; its handler reads what is there (read_more()).
      self->socket_.cancel();
    }
  });
}

void Session::evict(std::uint64_t hold) {
  asio::post(socket_.get_executor(), [self = shared_from_this(), hold] {
    std::lock_guard handing(self->handoff_);  // a worker may be writing the reply's first bytes
    // A worker that writes the reply's first bytes owns the connection; the bound let its count go
    // already, and the reply goes on.
    if (self->state_ == State::Serving || self->hold_ != hold) return;  // or that reply was written meanwhile
    self->hold_ = 0;                                                    // the server has let it go already
    self->close();
  });
}

bool Session::stalled(Clock::time_point now) const {
  return now.time_since_epoch().count() - progress_at_.load(std::memory_order_relaxed) >=
         std::chrono::duration_cast<Clock::duration>(kStallTime).count();
}

void Session::set_deadline(Clock::duration limit) {
  deadline_.store((Clock::now() + limit).time_since_epoch().count(), std::memory_order_relaxed);
}

void Session::wait_for_request() {
  parser_.emplace();
  parser_->get().body().budget = this;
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
void Session::begin_reading() {
  state_ = State::Reading;
  set_deadline(server_.options.head_timeout);
}

void Session::read_more() {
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
void Session::read_at_stop() {
  beast::error_code ec;
  std::size_t n = socket_.read_some(buffer_.prepare(kStopReadBytes), ec);
  if (ec) return close();  // nothing more has arrived (would block), or the connection ended
  buffer_.commit(n);
  if (state_ == State::Idle) begin_reading();
  parse();
}

// During the stop: takes what has arrived on the socket (without waiting) and tells whether it
// holds the whole head of a next request, which is then read to its end and answered as well.
bool Session::next_head_arrived() {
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
bool Session::buffered_head_complete() const {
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

// The connection ended or its deadline passed while reading. The end of the input with nothing of a
// request seen (only empty lines, or nothing after the last request) just closes.
void Session::on_read_end(const beast::error_code& ec) {
  if (ec == asio::error::eof && state_ == State::Reading && parser_->got_some()) {
    beast::error_code end;
    parser_->put_eof(end);
    if (!end && parser_->is_done()) return serve();
  }
  close();
}

// Empty lines before a request line are skipped.
void Session::skip_empty_lines() {
  while (buffer_.size() > 0) {
    const char first = *static_cast<const char*>(buffer_.data().data());
    if (first != '\r' && first != '\n') return;
    buffer_.consume(1);
  }
}

// Looks at the version of a whole request line before the parser does: a major version other
// than 1 is refused 505, and 1.x above 1.1 is read as 1.1. False when it was refused.
bool Session::check_version() {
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
void Session::parse() {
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
      return read_more();
    }
    if (ec) return on_parse_error(ec);
    if (parser_->is_header_done() && !head_checked_) {
      head_checked_ = true;
      if (!accept_head()) return;
    }
  }
  serve();
}

bool Session::in_trailer() const {
  auto data = buffer_.data();
  return is_last_chunk(std::string_view(static_cast<const char*>(data.data()), data.size()));
}

// The body's room grows as its bytes arrive (ChargedBody): each growth is taken from the bound on
// bodies held at once; false (the parse ends, answered 503) when it does not fit.
bool Session::grow(std::size_t bytes) {
  if (!server_.bodies.reserve(bytes)) return false;
  body_reserved_ += bytes;
  return true;
}

// Checks a complete head; false when it was refused or the body waits for "100 Continue".
bool Session::accept_head() {
  const auto& head = parser_->get();
  if (parser_->chunked()) head_fields_ = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
  if (head.target().size() > kMaxTargetBytes) return refuse(414), false;
  if (int status = framing_fault(head)) return refuse(status), false;
  // One Host field (none only before HTTP/1.1), with a valid value.
  const auto hosts = head.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return refuse(400), false;
  if (const auto host = head[http::field::host]; hosts == 1 && !valid_host({host.data(), host.size()})) {
    return refuse(400), false;
  }
  if (parser_->is_done()) return true;
  set_deadline(server_.options.body_timeout);
  // An interim reply goes to HTTP/1.1 clients only: a 1.0 client does not know 1xx replies.
  if (head.version() < 11 || !beast::iequals(head[http::field::expect], "100-continue") || buffer_.size() > 0) {
    return true;
  }
  auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
  http::async_write(socket_, *interim, [self = shared_from_this(), interim](beast::error_code e, std::size_t) {
    if (e) return self->close();
    self->parse();
  });
  return false;
}

// 400 for a head whose body length is not plain: more than one Content-Length, a list of them,
// Content-Length together with Transfer-Encoding, or a transfer coding other than "chunked".
int Session::framing_fault(const http::request_header<>& head) {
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

void Session::on_parse_error(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return refuse(413);
  if (ec == asio::error::no_buffer_space) return refuse(503);  // the body's growth does not fit the bound
  if (ec == http::error::header_limit) return refuse(head_limit_status());
  if (is_parse_error(ec)) return refuse(400);  // bad method, target, version, field, length or chunk
  close();
}

// The refusal of a head over the limit: 414 when its target is over the target limit (or the
// request line alone fills the head), however its bytes arrived, else 431 (its fields are too
// large). The parser takes the request line off the buffer once it is whole, its target then kept
// in the message.
int Session::head_limit_status() const {
  if (head_consumed_ > 0) return parser_->get().target().size() > kMaxTargetBytes ? 414 : 431;
  auto data = buffer_.data();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  const std::size_t line_end = text.find("\r\n");
  std::string_view line = text.substr(0, line_end);
  const std::size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos) return 414;
  const std::string_view target = line.substr(method_end + 1, line.find(' ', method_end + 1) - method_end - 1);
  if (target.size() > kMaxTargetBytes || line_end == std::string_view::npos) return 414;
  return 431;
}

// Fields that the trailer section of a chunked body added after the head are dropped: they must not
// change how the request is handled.
void Session::drop_trailer_fields() {
  auto& fields = parser_->get();
  auto it = fields.begin();
  for (std::size_t i = 0; i < head_fields_ && it != fields.end(); ++i) ++it;
  while (it != fields.end()) it = fields.erase(it);
}

// Answers the request: the router may answer it here on the loop; what it hands on (or every
// request, without a router) runs on a worker, which writes the reply itself.
void Session::serve() {
  state_ = State::Serving;
  deadline_ = 0;
  if (parser_->chunked()) drop_trailer_fields();
  auto message = parser_->release();
  parser_.reset();
  keep_alive_ = keeps_alive(message);
  head_ = message.method() == http::verb::head;
  version_ = message.version();
  Request request = build_request(std::move(message));
  Response response;
  HttpServer::Handler work;
  if (server_.router) {
    try {
      work = server_.router(request, response);
    } catch (const std::exception& e) {
      TREL_LOG_ERROR(transport_logger(), "{} {} failed: {}", request.method, request.path, e.what());
      response = Response();
      server_.error_handler(500, response);
      work = nullptr;
    }
    if (!work) {
      request = Request();  // the body goes before its share of the bound is given back
      server_.bodies.release(body_reserved_);
      body_reserved_ = 0;
      return write(response, false);
    }
  }
  asio::post(server_.workers, [self = shared_from_this(), request = std::move(request), response = std::move(response),
                               work = std::move(work)]() mutable {
    // A handler that parks the request leaves the connection waiting for its reply, which comes
    // back to a worker: the connection stays as it is while its request is served.
    bool parked = false;
    response.park = [&parked, self] {
      parked = true;
      return Response::Resume([self](Response&& reply) {
        asio::post(self->server_.workers, [self, reply = std::move(reply)]() mutable { self->answer(reply); });
      });
    };
    try {
      (work ? work : self->server_.handler)(request, response);
    } catch (const std::exception& e) {
      TREL_LOG_ERROR(transport_logger(), "{} {} failed: {}", request.method, request.path, e.what());
      if (parked) return;  // the parked reply answers it
      response = Response();
      self->server_.error_handler(500, response);
    }
    response.park = nullptr;
    if (parked) return;
    request = Request();  // the body goes before its share of the bound is given back
    self->answer(response);
  });
}

// Writes the reply that a worker made (the worker writes it, but during the stop the loop does).
void Session::answer(Response& response) {
  response.park = nullptr;
  if (server_.stopping) {
    // The stop decides on the loop whether the connection stays for a request behind this one.
    return asio::post(socket_.get_executor(), [self = shared_from_this(), response = std::move(response)]() mutable {
      self->server_.bodies.release(self->body_reserved_);
      self->body_reserved_ = 0;
      self->write(response, false);
    });
  }
  write_from_worker(response);
}

// Writes the reply from the worker that made it, so that the client need not wait for the loop to
// wake up. When the socket took all of it and the connection stays, the worker also starts the
// next read, so that the loop is not woken just for that; the read's completion then runs on the
// loop as always. Otherwise the loop goes on with the connection (what the socket did not take,
// the close). While the request is served nothing on the loop touches the connection but the
// sweep's expire() and the stop's stop(), which take handoff_ as the worker does while it starts
// the read; the post, or the read's start, orders the worker's use before the loop's next one.
void Session::write_from_worker(Response& response) {
  server_.bodies.release(body_reserved_);
  body_reserved_ = 0;
  const bool keep = keep_alive_;
  take_reply(response, keep);
  if (const Refusal refusal = admit(); refusal != Refusal::None) {
    return asio::post(socket_.get_executor(), [self = shared_from_this(), refusal] {
      self->state_ = State::Writing;
      self->refuse_reply(refusal);
    });
  }
  beast::error_code ec;
  std::size_t sent = socket_.write_some(piece_from(0), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    sent = 0;
    ec = {};
  }
  refusal_ = false;
  if (!ec && keep && sent == reply_size()) {
    std::lock_guard handing(handoff_);
    release_hold();
    drop_reply();
    // The stop may have begun meanwhile: read_more() then looks at what has arrived, as on the loop.
    return wait_for_request();
  }
  asio::post(socket_.get_executor(), [self = shared_from_this(), keep, sent, ec] {
    self->state_ = State::Writing;
    if (ec) return self->close();
    self->write_rest(sent, keep);
  });
}

void Session::refuse(int status) {
  Response response;
  server_.error_handler(status, response);
  if (status == 503) response.add_header("Retry-After", "1");
  keep_alive_ = false;
  head_ = false;
  version_ = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
  write(response, true);
}

// A reply that the bound on held replies does not admit is answered 503 instead: with
// Retry-After when room may free (the replies held are being read), without when the reply alone
// exceeds the bound.
void Session::refuse_reply(Refusal refusal) {
  drop_reply();
  Response response;
  server_.error_handler(503, response);
  if (refusal == Refusal::NoRoom) response.add_header("Retry-After", "1");
  keep_alive_ = false;
  write(response, true);
}

void Session::write(Response& response, bool refusal) {
  state_ = State::Writing;
  refusal_ = refusal;
  // During the stop the connection is kept only for a next request whose head has arrived.
  const bool keep = keep_alive_ && !refusal && (!server_.stopping || next_head_arrived());
  take_reply(response, keep);
  if (const Refusal refused = admit(); refused != Refusal::None) return refuse_reply(refused);
  // Most replies fit in the socket's buffer at once; the rest waits for the socket.
  beast::error_code ec;
  std::size_t sent = socket_.write_some(piece_from(0), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
  if (ec) sent = 0;
  write_rest(sent, keep);
}

// A reply larger than a socket takes at once is counted against the bound on held replies before
// its first byte goes out, so that one that does not fit is refused while nothing of it is sent.
Session::Refusal Session::admit() {
  if (refusal_ || reply_size() <= kWritePiece) return Refusal::None;
  const std::size_t own = out_.size() + out_body_.size();
  if (own + (out_shared_ ? out_shared_->size() : 0) > server_.options.max_held_reply_bytes) return Refusal::TooLarge;
  begin_hold();  // before the count: the bound may look at the connection's progress at once
  const std::uint64_t hold = server_.replies.hold(shared_from_this(), own, out_shared_.get(), true);
  if (hold == 0) return Refusal::NoRoom;
  bound_send_buffer();
  std::lock_guard handing(handoff_);  // the bound may look at the connection from the loop (evict())
  hold_ = hold;
  return Refusal::None;
}

// The reader's progress on the counted reply starts now.
void Session::begin_hold() {
  const auto now = Clock::now();
  progress_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  taken_.store(0, std::memory_order_relaxed);
  lately_.store(0, std::memory_order_relaxed);
  window_start_ = now;
  window_bytes_ = previous_window_bytes_ = 0;
}

// The reader took `bytes` more: the send deadline starts again (it is a deadline on progress, not
// on the whole reply), and the bound sees the progress.
void Session::took(std::size_t bytes) {
  set_deadline(server_.options.body_timeout);
  const auto now = Clock::now();
  if (now - window_start_ >= kProgressWindow) {
    previous_window_bytes_ = now - window_start_ >= 2 * kProgressWindow ? 0 : window_bytes_;
    window_bytes_ = 0;
    window_start_ = now;
  }
  window_bytes_ += bytes;
  progress_at_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  taken_.fetch_add(bytes, std::memory_order_relaxed);
  lately_.store(window_bytes_ + previous_window_bytes_, std::memory_order_relaxed);
}

// The reply's head, and its body after it as the response holds it: a shared body is not copied.
// A body that is not sent (a HEAD's) goes as soon as the head that gives its length is made.
void Session::take_reply(Response& response, bool keep) {
  if (!head_) response.head_length.reset();  // the body sent is the one the head announces
  serialize_head(response, version_, keep, out_);
  if (!sends_body(response, head_)) {
    out_content_ = {};
    response.body = std::string();
    response.shared_body.reset();
  } else if (response.shared_body) {
    out_shared_ = std::move(response.shared_body);
    out_content_ = *out_shared_;
  } else {
    out_body_ = std::move(response.body);
    out_content_ = out_body_;
  }
}

// What is left of the reply after its first `sent` bytes.
std::array<asio::const_buffer, 2> Session::reply_from(std::size_t sent) const {
  const std::size_t in_head = std::min(sent, out_.size());
  const std::size_t in_body = sent - in_head;
  return {asio::buffer(out_.data() + in_head, out_.size() - in_head),
          asio::buffer(out_content_.data() + in_body, out_content_.size() - in_body)};
}

std::size_t Session::reply_size() const { return out_.size() + out_content_.size(); }

// The reply is written or given up: its own body's memory goes now, not with the next reply.
void Session::drop_reply() {
  out_.clear();
  out_content_ = {};
  out_body_ = std::string();
  out_shared_.reset();
}

void Session::release_hold() {
  if (hold_ != 0) server_.replies.release(hold_);
  hold_ = 0;
}

// A send buffer of its own size (not grown by the system) once a reply is larger than a piece:
// the system holds little of the reply beyond what the reader took, the socket signals room each
// time the reader has taken a part of it, and so the send deadline and the bound see the reader's
// progress as it reads.
void Session::bound_send_buffer() {
  if (send_buffer_set_) return;
  send_buffer_set_ = true;
  const int bytes = static_cast<int>(kWritePiece);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// What is left of the reply after its first `sent` bytes, at most kWritePiece of it.
std::array<asio::const_buffer, 2> Session::piece_from(std::size_t sent) const {
  auto rest = reply_from(sent);
  const std::size_t first = std::min(rest[0].size(), kWritePiece);
  const std::size_t second = std::min(rest[1].size(), kWritePiece - first);
  return {asio::buffer(rest[0].data(), first), asio::buffer(rest[1].data(), second)};
}

// Writes what is left of the reply after its first `sent` bytes, then goes on. A reply that the
// reader does not take at once is counted against the bound on held replies until it is written
// (when admit() did not count it already), and the rest goes out in pieces from the loop's queue of
// writers as the socket takes them.
void Session::write_rest(std::size_t sent, bool keep) {
  if (sent == reply_size()) return written(keep);
  if (hold_ == 0) {
    begin_hold();
    hold_ = server_.replies.hold(shared_from_this(), out_.size() + out_body_.size(), out_shared_.get(), false);
  }
  bound_send_buffer();
  set_deadline(server_.options.body_timeout);
  sent_ = sent;
  keep_after_ = keep;
  await_room();
}

void Session::await_room() {
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::Writing) return self->close();
    self->server_.queue_write(self->loop_, self);
  });
}

void Session::write_piece() {
  if (state_ != State::Writing) return;  // closed meanwhile
  beast::error_code ec;
  const std::size_t n = socket_.write_some(piece_from(sent_), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return await_room();
  if (ec) return close();
  took(n);
  sent_ += n;
  if (sent_ == reply_size()) return written(keep_after_);
  server_.queue_write(loop_, shared_from_this());  // likely more room: the next piece in its turn
}

void Session::written(bool keep) {
  release_hold();
  drop_reply();
  if (!keep) return drain_and_close();
  wait_for_request();
}

// Half-closes, drops what the client still sends for a moment (after a refusal), then closes.
void Session::drain_and_close() {
  state_ = State::Closing;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (!refusal_) return close();
  set_deadline(kDrainTime);
  drain();
}

void Session::drain() {
  buffer_.consume(buffer_.size());
  socket_.async_read_some(buffer_.prepare(kReadBytes),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->drained_ += n;
                            if (ec || self->drained_ > kMaxDrainBytes) return self->close();
                            self->buffer_.commit(n);
                            self->drain();
                          });
}

void Session::close() {
  release_hold();
  state_ = State::Closing;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace trel::web
