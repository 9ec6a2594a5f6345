// A raw HTTP/1.1 connection for transport tests: bytes go out exactly as written, and replies are
// cut out of the byte stream by their Content-Length, so that what the server sends (one reply or
// two, a close or a keep-alive) is seen as it is. Use one object from one thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trel::test {

struct RawReply {
  int status = 0;
  std::string status_line;                     // "HTTP/1.1 200 OK"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:`port`, with a receive buffer of `receive_buffer` bytes when not 0 (a
  // slow reader: what it does not read soon stays with the server); throws std::runtime_error when
  // that fails.
  explicit RawConnection(int port, int receive_buffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends every byte; false when the peer no longer takes them.
  bool send(std::string_view bytes);
  // Ends the sending side (the server reads the end of the stream); replies can still be read.
  void end_sending();
  // The next reply; a reply to HEAD (`head`) has no body whatever its Content-Length says.
  // nullopt when the connection ends or nothing complete arrives within `limit`.
  std::optional<RawReply> read_reply(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The next reply read steadily: at most `piece` bytes, then a pause of `pause`, until it is whole
  // (a reader that reads at a steady rate). nullopt as read_reply().
  std::optional<RawReply> read_reply_steadily(std::size_t piece, std::chrono::milliseconds pause,
                                              std::chrono::milliseconds limit = std::chrono::seconds(120));
  // True once `n` bytes have arrived and are not read yet (they stay for read_reply()); false when
  // the stream ends or `limit` passes first.
  bool await_bytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // True when the server closes the connection within `limit` without sending anything more.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(30));
  int fd() const { return fd_; }
  // True once the server's side of the stream has ended (seen by a read).
  bool ended() const { return ended_; }

 private:
  // Reads what is there (waiting up to `limit`); false on the end of the stream or a time-out.
  bool fill(std::chrono::steady_clock::time_point deadline, std::size_t most = 65536);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

// The resident memory of process `pid` in bytes (VmRSS), or 0 when it cannot be read.
std::size_t resident_bytes(int pid);

// "GET /path HTTP/1.1" with a Host line and the extra header lines, and `body` after them.
std::string raw_request(std::string_view method, std::string_view target, std::string_view extra_headers = "",
                        std::string_view body = "");

}  // namespace trel::test
