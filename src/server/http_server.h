// The HTTP/1.1 transport: a few event loops own every connection (accepting, reading, framing,
// deadlines, writing), each run by one thread; handlers that may block run on a bounded pool of
// worker threads of their own. Reads and writes never block a loop, and a handler that blocks (a
// database, a child process) holds only its worker, so a slow endpoint never stalls the I/O of
// other connections. A router (set_router) answers on the loop the requests that never block (a
// reply from memory) and hands the others to a worker, which saves the two thread wake-ups of the
// worker's round trip. Requests on one connection are answered in order. The listening socket is
// touched only on its own strand; each connection only on its loop (one thread), or by the worker
// that answers its request, writes the reply and starts the next read while the loop leaves the
// connection alone.
//
// Framing is strict: a body is always read to its end or the connection closed after the refusal;
// conflicting or invalid lengths, a length together with Transfer-Encoding, or a transfer coding
// other than chunked are answered 400; a body over the limit (chunked ones too) is answered 413;
// a head over 16 KiB is answered 431 (414 when the request line alone is over it); a chunk-size
// line (with its extensions) over the head limit is answered 400 and a trailer section over it
// 431, so no parser state holds more than the head limit of unparsed input. An HTTP/1.1 request
// with no Host field or more than one is 400; an HTTP version whose major number is not 1 is 505,
// other 1.x versions are served as 1.1; empty lines before a request line are skipped, and the end
// of the input after them, with nothing of a request seen, just closes. A Host field must be a
// valid host with an optional port (or empty), else 400; a request target over 8 KiB is 414 however
// its bytes arrive. Trailer fields of a chunked body are dropped: they never change how the
// request is handled. Request bodies held at once across all connections are bounded
// (max_buffered_body_bytes), each counted by the memory it really takes as its bytes arrive (never
// by the length its head announces): a body that does not fit is answered 503 with Retry-After.
// Each refusal closes the connection. Slow and idle clients meet a deadline for the request head,
// one for the body and an idle limit between requests; beyond the connection cap new connections
// are closed at once.
//
// Replies: a reply's shared body (Response::shared_body) is written from its one copy. The bytes of
// replies that their readers have not taken yet are bounded across all connections
// (max_held_reply_bytes; each reply counted at its real size, a shared text once however many
// connections hold it). A reply larger than a socket takes at once is counted before its first
// byte goes out. Past the bound the connections that stopped reading (nothing taken for three
// seconds) are closed, those that took nothing of their reply first, then those that took the
// fewest bytes lately; a connection that reads is never closed for the bound. A new reply that
// still does not fit is answered 503 with Retry-After, and one that alone exceeds the bound 503
// without it; this is logged at most once a second. A loop writes a reply in pieces of at most
// 256 KiB, one piece of one connection a turn, so that a small request on that loop waits for one
// piece however many large replies are being written. The send deadline (body_timeout) is on
// progress: it starts again with every byte the reader takes.
//
// HTTP/1.1 clients only get "100 Continue"; a Connection field with "close" closes the connection
// whatever the other Connection fields say.
//
// Graceful stop: no new connections are taken (those already queued on the listening socket are
// taken first); a request whose head has arrived is read to its end and answered, and so is each
// pipelined request after it whose head has arrived by the time the reply before it is written;
// the last reply has "Connection: close". Idle keep-alive connections and connections with an
// unfinished head are closed.
//
// Thread-safety: configure (set_*) and listen() on one thread, then run() on that thread; stop()
// may be called from any thread, and SIGINT/SIGTERM call it once run() has started.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "server/http_message.h"

namespace trel::web {

class HttpServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;          // 0: any free port (see port())
    unsigned loops = 6;    // event loops, one thread each; connections are dealt to them in turn
    unsigned threads = 6;  // worker threads running the handlers that may block
    std::size_t max_body_bytes = 16u << 20;
    std::size_t max_buffered_body_bytes = 256u << 20;  // request bodies held at once, all connections
    std::size_t max_held_reply_bytes = 256u << 20;     // replies not yet taken by their readers, all connections
    std::size_t max_connections = 16384;
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds stop_timeout{std::chrono::seconds(10)};
    std::function<void()> on_stop = nullptr;  // when set, called once as the graceful stop begins (on a loop)
  };

  // Answers one request; runs on one of the worker threads, any number at once. An exception that leaves
  // it gives a 500 reply.
  using Handler = std::function<void(const Request&, Response&)>;
  // Looks at a request on its connection's loop thread: either answers it there (filling in the
  // reply and returning an empty Handler), or returns the Handler that answers it on a worker,
  // given the same request and the reply as the router left it. A router must never block, and
  // what it answers itself is only what never blocks. An exception that leaves it (or the Handler)
  // gives a 500 reply.
  using Router = std::function<Handler(const Request&, Response&)>;
  // Fills in the transport's own refusal with `status` (400, 413, 414, 431, 500, 503, 505); runs on
  // a loop thread.
  using ErrorHandler = std::function<void(int status, Response&)>;

  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Every request runs `handler` on a worker.
  void set_handler(Handler handler);
  // Every request passes `router` on its loop (replaces set_handler's handler).
  void set_router(Router router);
  void set_error_handler(ErrorHandler handler);

  // Binds and listens (backlog SOMAXCONN); throws trel::Error when that fails.
  void listen();
  // The port listened on, once listen() returned.
  int port() const;
  // Serves until stop() or SIGINT/SIGTERM: then accepts no more, lets the requests in flight finish
  // (up to stop_timeout), closes every connection and returns.
  void run();
  // Starts the graceful stop; returns at once.
  void stop();

 private:
  friend class Session;  // one connection of the transport (internal/http_session.h)
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::web
