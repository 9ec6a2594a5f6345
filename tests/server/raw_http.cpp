/*
 * Sends raw bytes to a server on the loopback address and cuts its replies out of what comes back.
 * Received bytes enter through fill(), which appends them to buffer_; the reading methods call it
 * in a loop until the buffer holds what they need. Only read_reply() removes bytes, so pipelined
 * replies come out one by one, in order.
 */
#include "server/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace trel::test {

std::string RawReply::header(const std::string& lower_name) const {
  auto found = headers.find(lower_name);
  return found == headers.end() ? std::string() : found->second;
}

RawConnection::RawConnection(int port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("no socket");
  // Set before connecting, so that the window offered to the server stays that small.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run for an object whose constructor throws, so the descriptor is
  // closed here by hand.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. The kernel may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::end_sending() { ::shutdown(fd_, SHUT_WR); }

// Makes at most one recv(). The deadline is a fixed point in time, so a caller's repeated calls
// share one limit. A time-out leaves ended_ false and a later call may still read; an end or error
// sets it for good.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline, std::size_t most) {
  if (ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  pollfd p{fd_, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, most), 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::optional<RawReply> RawConnection::read_reply(bool head, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  RawReply reply;
  std::string head_text = buffer_.substr(0, end);
  size_t line_end = head_text.find("\r\n");
  std::string status_line = head_text.substr(0, line_end);
  // "HTTP/1.1 " is 9 characters and the code 3 more, so 12 is the shortest usable line.
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
  reply.status = std::stoi(status_line.substr(9, 3));
  reply.status_line = status_line;
  size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
  while (pos < head_text.size()) {
    size_t next = head_text.find("\r\n", pos);
    if (next == std::string::npos) next = head_text.size();
    std::string line = head_text.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      size_t v = line.find_first_not_of(' ', colon + 1);
      // A repeated header name keeps its last value.
      reply.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next + 2;
  }
  size_t length = 0;
  // These replies carry no body, so waiting for their announced length would run into the
  // deadline.
  if (!head && reply.status >= 200 && reply.status != 204 && reply.status != 304) {
    length = static_cast<size_t>(std::stoull(reply.header("content-length").empty() ? "0"
                                                                                    : reply.header("content-length")));
  }
  // The 4 is the blank line's "\r\n\r\n": with end 40 and length 5, the body starts at 44 and 49
  // bytes are needed. On a time-out nothing is erased, so a later call can resume.
  while (buffer_.size() < end + 4 + length) {
    if (!fill(deadline)) return std::nullopt;
  }
  reply.body = buffer_.substr(end + 4, length);
  buffer_.erase(0, end + 4 + length);
  return reply;
}

std::optional<RawReply> RawConnection::read_reply_steadily(std::size_t piece, std::chrono::milliseconds pause,
                                                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = buffer_.substr(0, end);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t at = lower.find("\r\ncontent-length:");
      // The searched text is 17 characters long, and lowering case keeps positions, so the offset
      // fits the original head too.
      const std::size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 17));
      // Everything is buffered by now, so read_reply() only parses and removes it.
      if (buffer_.size() >= end + 4 + length) return read_reply(false, limit);
    }
    if (!fill(deadline, piece)) return std::nullopt;
    std::this_thread::sleep_for(pause);
  }
}

// Counts all unread bytes, heads included.
bool RawConnection::await_bytes(std::size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffer_.size() < n) {
    if (!fill(deadline)) return false;
  }
  return true;
}

bool RawConnection::closed_by_server(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) {
  }
  // ended_ tells a close from a time-out; bytes left unread from before also make this false.
  return ended_ && buffer_.empty();
}

std::size_t resident_bytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel reports kB: "VmRSS: 2048 kB" gives 2097152.
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
  }
  return 0;
}

std::string raw_request(std::string_view method, std::string_view target, std::string_view extra_headers,
                        std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Each extra header line must bring its own "\r\n", as the one added here makes the blank line.
  // No Content-Length is added for the body.
  out.append(extra_headers).append("\r\n").append(body);
  return out;
}

}  // namespace trel::test
