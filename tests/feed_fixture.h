// Test fixtures of the package feed status: a hand-written dpkg database, a product source list,
// apt's cached index and an HTTPS package archive on 127.0.0.1 with a self-signed certificate, all
// in one scratch folder and pointed at by the feed status settings. Use from the test's thread; the
// archive answers on its own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "support/scratch.h"

namespace trel::test {

// The release code name that every feed test's release file gives.
inline constexpr const char* kCodeName = "bookworm";
// The channel of the source list that FeedEnv writes.
inline constexpr const char* kChannel = "stable";

// A self-signed certificate for the names of `alt_names` (127.0.0.1 and localhost by default), and
// its key, made with the openssl CLI.
struct Certificate {
  std::string cert_path;
  std::string key_path;
};
Certificate make_certificate(const ScratchDir& dir, const std::string& stem,
                             const std::string& alt_names = "IP:127.0.0.1,DNS:localhost");

// An HTTPS server on 127.0.0.1 that answers each path as told; unknown paths get 404.
class TestArchive {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // Location header, for redirects
    bool hang = false;     // never answer (the handler waits until the process ends)
    bool drip = false;     // announce DRIP_LENGTH bytes and send one every DRIP_PAUSE
  };
  static constexpr std::size_t DRIP_LENGTH = 1 << 20;
  static constexpr std::chrono::milliseconds DRIP_PAUSE{200};

  explicit TestArchive(const Certificate& certificate);
  ~TestArchive();
  TestArchive(const TestArchive&) = delete;
  TestArchive& operator=(const TestArchive&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the value for PPA_HOST.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The index path of a channel for kCodeName.
  static std::string index_path(const std::string& channel = kChannel);
  void set(const std::string& path, Reply reply);
  // Answers the channel's index with status 200 and `body`.
  void serve_index(const std::string& body, const std::string& channel = kChannel);
  int requests() const { return requests_.load(); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards replies_
  std::map<std::string, Reply> replies_;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};  // ends every drip
};

// An HTTPS server on 127.0.0.1 that answers every request with its status line and then its
// head one byte every HEAD_PAUSE, HEAD_BYTES bytes of one field in all (the whole head takes
// minutes), then the end of the head and an empty body. Serves one connection at a time on a
// thread of its own.
class TricklingArchive {
 public:
  static constexpr std::size_t HEAD_BYTES = 300;
  static constexpr std::chrono::milliseconds HEAD_PAUSE{500};

  explicit TricklingArchive(const Certificate& certificate);
  ~TricklingArchive();
  TricklingArchive(const TricklingArchive&) = delete;
  TricklingArchive& operator=(const TricklingArchive&) = delete;

  // "127.0.0.1:<port>", the value for PPA_HOST.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The connections whose client left before the head was complete.
  int left_early() const { return left_early_.load(); }

 private:
  void serve();
  void answer(int connection);

  void* context_ = nullptr;  // the OpenSSL server context (SSL_CTX)
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> left_early_{0};
  std::thread thread_;
};

// One installed package of the hand-written dpkg database.
struct Installed {
  std::string name;
  std::string version;
  std::string maintainer = "Brixana Team <team@example.invalid>";
};

// Package index text: one stanza per (name, version), each ended by an empty line.
std::string index_text(const std::vector<std::pair<std::string, std::string>>& packages);

// The feed status settings pointed at a scratch folder: release file, source list naming `host`
// with kChannel, an empty dpkg database (DPKG_ADMINDIR), an empty apt lists folder and the CA file.
class FeedEnv {
 public:
  explicit FeedEnv(const std::string& host, const std::string& ca_file);
  const ScratchDir& dir() const { return dir_; }
  void install(const std::vector<Installed>& packages) const;
  void write_source_list(const std::string& text) const;
  void remove_source_list() const;
  // apt's cached copy of the kChannel index for `host`.
  void write_cache(const std::string& text) const;
  ScopedEnv& env() { return env_; }

 private:
  ScratchDir dir_;
  std::string host_;
  ScopedEnv env_;
};

}  // namespace trel::test
