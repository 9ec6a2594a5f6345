/*
 * Makes certificates, serves HTTPS on loopback from background threads and lays out the package
 * files and settings that a client reads. A test makes a certificate, starts one of the two
 * servers with it, and passes the server's host() and the certificate path to FeedEnv. Each
 * server's constructor returns only once its port is bound, so host() can be used at once. Each
 * destructor raises a stop flag that the slow replies poll, then joins its thread.
 */
#include "feed_fixture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/process.h"

namespace trel::test {

Certificate make_certificate(const ScratchDir& dir, const std::string& stem, const std::string& alt_names) {
  Certificate c{dir.path() + "/" + stem + ".crt", dir.path() + "/" + stem + ".key"};
  // With -nodes the key is written unencrypted, so the servers can load it without a passphrase.
  process::Result r = process::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=test archive",
                                    "-addext", "subjectAltName=" + alt_names, "-keyout", c.key_path, "-out",
                                    c.cert_path});
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return c;
}

TestArchive::TestArchive(const Certificate& certificate)
    : server_(certificate.cert_path.c_str(), certificate.key_path.c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("the test archive's certificate did not load");
  // A client may leave in the middle of a reply: the write then fails instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    // Counted before the lookup, so requests that end in 404 count too.
    ++requests_;
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      auto it = replies_.find(request.path);
      if (it == replies_.end()) {
        response.status = 404;
        return;
      }
      // The reply is copied so that the lock is released before the slow branches; otherwise one
      // slow reply would block set() and every other request.
      reply = it->second;
    }
    while (reply.hang) std::this_thread::sleep_for(std::chrono::hours(1));
    if (reply.drip) {
      response.status = 200;
      // The provider runs after this handler has returned. At one byte every 200 ms the announced
      // 1048576 bytes would take over two days, so a client sees steady progress but never the
      // end.
      response.set_content_provider(DRIP_LENGTH, "text/plain",
                                    [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                      if (stopping_.load()) return false;
                                      std::this_thread::sleep_for(DRIP_PAUSE);
                                      // The flag is tested again after the pause, so a drip ends
                                      // within about one pause of shutdown; returning false breaks
                                      // off the reply.
                                      return !stopping_.load() && sink.write("P", 1);
                                    });
      return;
    }
    response.status = reply.status;
    if (!reply.location.empty()) response.set_header("Location", reply.location);
    response.set_content(reply.body, "text/plain");
  });
  // Binding here rather than in the thread lets the system pick a free port and makes it known
  // before the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test archive could not bind");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only reaches a server that already runs its accept loop.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestArchive::~TestArchive() {
  // The flag must be set before the join: the server waits for its running replies to finish, and
  // a drip ends early only when it sees the flag.
  stopping_.store(true);
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

// For the default channel this is /stable/dists/bookworm/main/binary-amd64/Packages.
std::string TestArchive::index_path(const std::string& channel) {
  return "/" + channel + "/dists/" + kCodeName + "/main/binary-amd64/Packages";
}

void TestArchive::set(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier reply for the path; a request already being answered keeps its own copy.
  replies_[path] = std::move(reply);
}

void TestArchive::serve_index(const std::string& body, const std::string& channel) {
  set(index_path(channel), Reply{.status = 200, .body = body, .location = {}, .hang = false});
}

TricklingArchive::TricklingArchive(const Certificate& certificate) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that leaves makes the next write fail
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificate.cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, certificate.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the trickling archive's certificate did not load");
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the system chooses a free one, and getsockname then reads it back into
  // the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the trickling archive could not listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses the context and the listener at once.
  thread_ = std::thread([this] { serve(); });
}

TricklingArchive::~TricklingArchive() {
  stopping_.store(true);
  // The thread still uses the listener and the context, so both are released only after it has
  // ended.
  thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TricklingArchive::serve() {
  while (!stopping_.load()) {
    pollfd ready{listener_, POLLIN, 0};
    // The wait is limited to 100 ms so that the stop flag is seen without a client; a bare accept
    // would block the destructor's join. Timeouts and errors just lead to another round.
    if (::poll(&ready, 1, 100) <= 0) continue;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void TricklingArchive::answer(int connection) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(ssl, connection);
  auto send = [ssl](std::string_view bytes) {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  };
  std::string request;
  char buffer[4096];
  bool ok = SSL_accept(ssl) == 1;
  // The request may arrive in pieces, so reading goes on until the blank line that ends its head.
  // A client that closes or fails first gets no answer.
  while (ok && request.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    ok = n > 0;
    if (ok) request.append(buffer, static_cast<std::size_t>(n));
  }
  if (ok && send("HTTP/1.1 200 OK\r\nX-Trickle: ")) {
    std::size_t sent = 0;
    // 300 bytes at 500 ms each take 150 seconds. Each byte arrives soon after the last, so a limit
    // on single reads alone would not end the request.
    while (sent < HEAD_BYTES && !stopping_.load()) {
      std::this_thread::sleep_for(HEAD_PAUSE);
      if (!send("a")) break;
      ++sent;
    }
    // A head broken off by shutdown is not counted, since the client did not leave.
    if (sent < HEAD_BYTES && !stopping_.load()) {
      ++left_early_;
    } else if (sent == HEAD_BYTES) {
      send("\r\nContent-Length: 0\r\n\r\n");
    }
  }
  // This does not close the socket, because SSL_set_fd leaves it with the caller; serve() closes
  // it.
  SSL_free(ssl);
}

std::string index_text(const std::vector<std::pair<std::string, std::string>>& packages) {
  std::string text;
  for (const auto& [name, version] : packages) {
    text += "Package: " + name + "\nVersion: " + version +
            "\nArchitecture: amd64\nMaintainer: Brixana\n"
            "Filename: pool/main/" +
            name + ".deb\n\n";
  }
  return text;
}

namespace {
// The release file of every feed test; RELEASE_DATA reads it once per process.
const std::string& release_file() {
  // Static, so the path given to one FeedEnv still holds when a later test builds another.
  static ScratchDir dir;
  static const std::string path = dir.write("os-release", std::string("PRETTY_NAME=\"Test Linux\"\nVERSION_CODENAME=") +
                                                              kCodeName + "\n");
  return path;
}
}  // namespace

FeedEnv::FeedEnv(const std::string& host, const std::string& ca_file) : host_(host) {
  dir_.write("dpkg/status", "");
  dir_.write("dpkg/available", "");
  std::filesystem::create_directories(dir_.sub("dpkg/info"));
  std::filesystem::create_directories(dir_.sub("dpkg/updates"));
  std::filesystem::create_directories(dir_.sub("lists"));
  write_source_list("deb [arch=amd64] https://" + host + "/" + kChannel + "/ " + kCodeName + " main\n");
  // The settings are made once the files exist. Members are destroyed in reverse order, so env_
  // goes before the folder that its values name.
  env_.set("OS_RELEASE_PATH", release_file());
  env_.set("DPKG_ADMINDIR", dir_.sub("dpkg"));
  env_.set("PPA_SOURCE_LIST_PATH", dir_.path() + "/trel.list");
  env_.set("PPA_HOST", host);
  env_.set("APT_LISTS_DIR", dir_.sub("lists"));
  env_.set("PPA_CA_FILE", ca_file);
  env_.set("PPA_REQUEST_TIMEOUT_SECONDS", "10");
}

void FeedEnv::install(const std::vector<Installed>& packages) const {
  // The text is built from this call's packages alone and replaces the whole status file, so a
  // second call does not add to the first and an empty list empties the database.
  std::string text;
  for (const auto& p : packages) {
    text += "Package: " + p.name +
            "\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
            "Maintainer: " +
            p.maintainer + "\nArchitecture: amd64\nVersion: " + p.version + "\nDescription: " + p.name +
            "\n a test package\n\n";
  }
  dir_.write("dpkg/status", text);
}

void FeedEnv::write_source_list(const std::string& text) const { dir_.write("trel.list", text); }

// Removing a file that is already gone is no error, so this can be called twice.
void FeedEnv::remove_source_list() const { std::filesystem::remove(dir_.path() + "/trel.list"); }

void FeedEnv::write_cache(const std::string& text) const {
  dir_.write(std::string("lists/") + host_ + "_" + kChannel + "_dists_" + kCodeName + "_main_binary-amd64_Packages",
             text);
}

}  // namespace trel::test
