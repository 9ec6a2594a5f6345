// One connection of the transport: its state machine from the request's first byte to the reply's
// last (reading and framing, the head's checks, the bound on bodies, handing the request to a
// worker, writing the reply, draining after a refusal, the graceful stop), and its deadline that
// the server's sweep looks at. Internal to the transport.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "server/internal/http_server_impl.h"
#include "server/internal/http_wire.h"

namespace trel::web {
namespace http = beast::http;

// One connection. Every member is touched only on the connection's loop (its socket's executor, run
// by one thread), or by the worker while the loop leaves the connection to it (from the hand-over
// of the request until the worker posts back or has started the next read): reading and parsing,
// answering on the loop or handing the request to a worker, writing the reply, one request after
// the other.
class Session : public std::enable_shared_from_this<Session>, private BodyBudget {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket, std::uint64_t id, std::size_t loop)
      : server_(server), socket_(std::move(socket)), id_(id), loop_(loop) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts reading the connection's first request, on its loop.
  void start();

  // Closes the connection when its deadline has passed (the sweep found it so).
  void expire();
  bool past_deadline(Clock::time_point now) const;

  // Graceful stop: a connection that waits for a request or reads its head takes what has already
  // arrived; a head left unfinished by it closes the connection. A request being read, served or
  // written goes on, and the connection closes after its reply.
  void stop();

  // Closes the connection if it still writes the reply counted as `hold` (the server's ReplyBound
  // on held replies let it go); any thread.
  void evict(std::uint64_t hold);

  // Whether the reader stopped taking the reply counted against the bound: no byte of it taken for
  // kStallTime since it was counted or since the last byte taken. Any thread.
  bool stalled(Clock::time_point now) const;
  // Whether the reader took any byte of the counted reply; any thread.
  bool took_some() const { return taken_.load(std::memory_order_relaxed) > 0; }
  // The bytes of it taken lately (in the last one or two windows of kProgressWindow); any thread.
  std::size_t taken_lately() const { return lately_.load(std::memory_order_relaxed); }

  // Writes the next piece of the reply (at most kWritePiece bytes); called by the loop's queue of
  // writers, one piece a turn.
  void write_piece();

  // How long a reader may take no byte of a counted reply before the bound may close it.
  static constexpr auto kStallTime = std::chrono::seconds(3);
  static constexpr auto kProgressWindow = std::chrono::seconds(1);
  // What one write of a reply on a loop takes at most: between two pieces the loop runs whatever
  // else is ready.
  static constexpr std::size_t kWritePiece = 256 * 1024;

 private:
  enum class State { Idle, Reading, Serving, Writing, Closing };
  void set_deadline(Clock::duration limit);
  void wait_for_request();
  void begin_reading();
  void read_more();
  void read_at_stop();
  bool next_head_arrived();
  bool buffered_head_complete() const;
  void on_read_end(const beast::error_code& ec);
  void skip_empty_lines();
  bool check_version();
  void parse();
  bool in_trailer() const;
  bool grow(std::size_t bytes) override;
  bool accept_head();
  void drop_trailer_fields();
  int head_limit_status() const;
  static int framing_fault(const http::request_header<>& head);
  void on_parse_error(const beast::error_code& ec);
  void serve();
  void answer(Response& response);
  void write_from_worker(Response& response);
  void refuse(int status);
  void write(Response& response, bool refusal);
  void take_reply(Response& response, bool keep);
  enum class Refusal { None, NoRoom, TooLarge };
  Refusal admit();
  void refuse_reply(Refusal refusal);
  void begin_hold();
  void took(std::size_t bytes);
  void await_room();
  void bound_send_buffer();
  std::array<asio::const_buffer, 2> piece_from(std::size_t sent) const;
  std::array<asio::const_buffer, 2> reply_from(std::size_t sent) const;
  std::size_t reply_size() const;
  void drop_reply();
  void release_hold();
  void write_rest(std::size_t sent, bool keep);
  void written(bool keep);
  void drain_and_close();
  void drain();
  void close();

  HttpServer::Impl& server_;
  tcp::socket socket_;
  // When the current wait (idle, head, body, write) ends, in steady-clock ticks; 0 for none. Set on
  // the loop, read by the sweep on the first loop's thread.
  std::atomic<Clock::rep> deadline_{0};
  beast::flat_buffer buffer_;  // read but not yet parsed
  std::optional<http::request_parser<ChargedBody>> parser_;
  // The reply being written: its head, then out_content_, which is out_body_ (a body made for this
  // reply), *out_shared_ (a shared one) or empty.
  std::string out_;
  std::string out_body_;
  std::shared_ptr<const std::string> out_shared_;
  std::string_view out_content_;
  std::uint64_t hold_ = 0;   // the server's count of this reply while its reader has not taken it (0: none)
  std::size_t sent_ = 0;     // bytes of the reply written so far, once the loop writes it in pieces
  bool keep_after_ = false;  // whether the connection stays after the reply being written
  // The reader's progress on the counted reply: when it last took a byte (or when the reply was
  // counted), the bytes it took, and those of the last one or two windows (written on the loop,
  // read by the bound on any thread).
  std::atomic<Clock::rep> progress_at_{0};
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::size_t> lately_{0};
  Clock::time_point window_start_{};
  std::size_t window_bytes_ = 0;
  std::size_t previous_window_bytes_ = 0;
  bool send_buffer_set_ = false;
  std::uint64_t id_;
  std::size_t loop_;  // the index of the connection's loop
  State state_ = State::Idle;
  bool head_checked_ = false;
  bool version_checked_ = false;   // the request line's version was looked at (check_version())
  std::size_t head_consumed_ = 0;  // bytes of the head the parser took before the head was whole
  std::size_t head_fields_ = 0;    // fields of the head (those after them are trailer fields)
  std::size_t body_reserved_ = 0;  // this connection's share of the bound on bodies held at once
  bool keep_alive_ = false;
  bool head_ = false;
  bool refusal_ = false;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
  // Held by a worker while it starts the connection's next read, and by the loop's expire() and
  // stop(), the only calls that look at a connection whose request is being served.
  std::mutex handoff_;
};

}  // namespace trel::web
