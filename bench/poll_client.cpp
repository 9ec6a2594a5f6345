// A front end's polling on one kept connection, timed request by request: GETs of one path spaced
// apart (or back to back), optionally with a PATCH of another path every N GETs, as a page does
// that polls right after it changed something. Prints the GETs' median, 90th percentile and mean
// latency in microseconds (and the PATCHes' mean), each from the write of the request to the last
// byte of its reply. Speaks to 127.0.0.1 only (the benchmark scripts run it inside their own
// network namespace).
//
//   poll_client PORT PATH [--spacing-ms MS] [--seconds S] [--warmup N]
//               [--patch PATH BODY_A BODY_B --patch-every N] [--pause-us US] [--by-position]
//
// --by-position also prints, on a second line, the GETs' mean latency by their place after the
// last PATCH (the first GET after it, the second, ...), which shows what a change costs and for
// how long.
// --pause-us (with --patch-every, in place of --patch) leaves the connection idle for US
// microseconds where the PATCH would be: what the same pattern costs a server whose GETs a change
// does not touch (nginx beside the service, the pause as long as the service's PATCH).
// The PATCH bodies alternate (BODY_A, BODY_B, ...) so that every PATCH really changes the record.
// Replies must carry Content-Length (the service and nginx both do for these routes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "poll_client: %s\n", what.c_str());
  std::exit(1);
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
}

// Reads one whole reply; returns its status.
int read_reply(int fd, std::string& buffer) {
  buffer.clear();
  char chunk[65536];
  std::size_t head_end = std::string::npos;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) fail("connection closed in a reply head");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::string head = buffer.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) fail("a reply without Content-Length");
  const std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  const std::size_t total = head_end + 4 + length;
  while (buffer.size() < total) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) fail("connection closed in a reply body");
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  if (buffer.size() > total) fail("bytes after a reply");
  return std::atoi(buffer.c_str() + 9);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[index];
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    fail(
        "usage: poll_client PORT PATH [--spacing-ms MS] [--seconds S] [--warmup N] "
        "[--patch PATH BODY_A BODY_B --patch-every N] [--pause-us US] [--by-position]");
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  int spacing_ms = 0;
  double seconds = 10;
  int warmup = 3;
  std::string patch_path;
  std::string bodies[2];
  int patch_every = 0;
  long pause_us = 0;
  bool by_position = false;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    const auto value = [&] {
      if (i + 1 >= argc) fail(option + " needs a value");
      return std::string(argv[++i]);
    };
    if (option == "--spacing-ms") {
      spacing_ms = std::atoi(value().c_str());
    } else if (option == "--seconds") {
      seconds = std::atof(value().c_str());
    } else if (option == "--warmup") {
      warmup = std::atoi(value().c_str());
    } else if (option == "--patch") {
      patch_path = value();
      bodies[0] = value();
      bodies[1] = value();
    } else if (option == "--patch-every") {
      patch_every = std::atoi(value().c_str());
    } else if (option == "--pause-us") {
      pause_us = std::atol(value().c_str());
    } else if (option == "--by-position") {
      by_position = true;
    } else {
      fail("unknown option " + option);
    }
  }
  const std::string get = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto patch = [&](int n) {
    const std::string& body = bodies[n % 2];
    return "PATCH " + patch_path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const int fd = connect_to(port);
  std::string reply;
  std::vector<double> gets, patches;
  const Clock::time_point end = Clock::now() +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int patches_sent = 0;
  std::vector<double> position_sum, position_count;  // by the GET's place after the last PATCH
  long since_patch = -1;                             // -1: no PATCH yet
  for (long n = 0; Clock::now() < end; ++n) {
    if (spacing_ms > 0 && n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(spacing_ms));
    const bool patching = patch_every > 0 && (!patch_path.empty() || pause_us > 0) && n > 0 &&
                          n % (patch_every + 1) == 0;
    if (patching && patch_path.empty()) {  // a pause in place of the PATCH
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
      since_patch = 0;
      continue;
    }
    const Clock::time_point start = Clock::now();
    write_all(fd, patching ? patch(patches_sent++) : get);
    const int status = read_reply(fd, reply);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (status != 200) fail("status " + std::to_string(status) + " for " + (patching ? patch_path : path));
    const long place = since_patch;
    since_patch = patching ? 0 : (since_patch < 0 ? -1 : since_patch + 1);
    if (n < warmup) continue;
    (patching ? patches : gets).push_back(us);
    if (!patching && place >= 0) {
      const auto at = static_cast<std::size_t>(place);
      if (position_sum.size() <= at) {
        position_sum.resize(at + 1);
        position_count.resize(at + 1);
      }
      position_sum[at] += us;
      position_count[at] += 1;
    }
  }
  ::close(fd);
  std::printf("%zu %.0f %.0f %.0f %zu %.0f\n", gets.size(), percentile(gets, 0.5), percentile(gets, 0.9), mean(gets),
              patches.size(), mean(patches));
  if (by_position) {
    for (std::size_t at = 0; at < position_sum.size(); ++at) {
      std::printf("%s%.0f", at == 0 ? "" : " ", position_sum[at] / position_count[at]);
    }
    std::printf("\n");
  }
  return 0;
}
