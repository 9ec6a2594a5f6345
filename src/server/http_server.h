// The HTTP/1.1 transport: a few event loops own every connection (reading, framing, deadlines,
// writing), each run by a bounded set of threads that also run the handler of a request read on
// it. Reads and writes never block a thread, so a slow client holds up no one; a handler that
// blocks holds only its own thread while the loop's other threads go on serving. Requests on one
// connection are answered in order.
//
// Framing is strict: a body is always read to its end or the connection closed after the refusal;
// conflicting or invalid lengths, a length together with Transfer-Encoding, or a transfer coding
// other than chunked are answered 400; a body over the limit (chunked ones too) is answered 413;
// each refusal closes the connection. Slow and idle clients meet a deadline for the request head,
// one for the body and an idle limit between requests; beyond the connection cap new connections
// are closed at once.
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
    int port = 0;                     // 0: any free port (see port())
    unsigned loops = 2;               // event loops; connections are dealt to them in turn
    unsigned threads = 16;            // threads in all, shared out among the loops (4 a loop at least)
    std::size_t max_body_bytes = 16u << 20;
    std::size_t max_connections = 16384;
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds stop_timeout{std::chrono::seconds(10)};
  };

  // Answers one request; runs on one of the threads, any number at once. An exception that leaves
  // it gives a 500 reply.
  using Handler = std::function<void(const Request&, Response&)>;
  // Fills in the transport's own refusal with `status` (400, 413, 414, 431, 500).
  using ErrorHandler = std::function<void(int status, Response&)>;

  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void set_handler(Handler handler);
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
  friend class Session;  // one connection of the transport (in the source)
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trel::web
