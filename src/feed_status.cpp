/*
 * Finds out which package versions are installed and which the archive offers. Both Dpkg and Ppa
 * obtain text made of blank-line separated stanzas and give it to parse_packages, which builds
 * Package records that head_versions then compares. Dpkg gets its text from two local commands;
 * Ppa downloads an index over HTTPS and turns to apt's cached copy only when no answer came. The
 * archive path depends on the channel in the source list and on the code name in the release data,
 * which is loaded once and shared under a mutex.
 */
#include "feed_status.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <httplib.h>

#include "common/files.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "common/process.h"
#include "common/utf8.h"
#include "platform/configs.h"

namespace trel::feed_status {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("feed_status"); }

// The pieces are views into the given text, which must outlive them. Text ending in a line break
// yields a last empty piece, and empty text yields one empty piece.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Plain range checks keep the result independent of the locale and take bytes above 127 as neither
// digit nor letter.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool contains_ignoring_case(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(),
                        [](char a, char b) { return lower(a) == lower(b); });
  return it != text.end();
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

// A version cut into its three parts; revision is empty when there is none.
struct VersionParts {
  std::string_view epoch, upstream, revision;
  // Tells "1.0" from "1.0-": both leave revision empty, but is_valid_version rejects the second.
  bool has_revision = false;
};

// Cuts at the first colon and the last hyphen, so "1:2.0-rc1-3" gives epoch "1", upstream
// "2.0-rc1" and revision "3". The parts are views into the argument.
VersionParts split_version(std::string_view v) {
  VersionParts p;
  std::string_view rest = v;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    p.epoch = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (size_t hyphen = rest.rfind('-'); hyphen != std::string_view::npos) {
    p.revision = rest.substr(hyphen + 1);
    p.has_revision = true;
    rest = rest.substr(0, hyphen);
  }
  p.upstream = rest;
  return p;
}

// The weight of one non-digit character: letters first, then the rest; "~" below even the end.
int order(std::string_view s, size_t i) {
  // The end of the text and a digit both weigh 0, which puts "~" at -1 before them: "1.0~rc1"
  // sorts below "1.0".
  if (i >= s.size()) return 0;
  char c = s[i];
  if (is_digit(c)) return 0;
  if (is_alpha(c)) return static_cast<unsigned char>(c);
  if (c == '~') return -1;
  // Adding 256 lifts these characters above every letter: "+" becomes 299, while "z" is 122.
  return static_cast<unsigned char>(c) + 256;
}

// Compares alternating runs of non-digits (by weight) and digits (as numbers of any length).
int compare_part(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // A side that stands at a digit or at its end weighs 0, and no non-digit does. Equal weights
    // therefore mean both sides hold a non-digit, so neither index can run past its end.
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      int ac = order(a, i), bc = order(b, j);
      if (ac != bc) return ac - bc;
      ++i;
      ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    // The first differing digit decides only if both runs turn out equally long. In "1.10" against
    // "1.9" it is negative, yet the left run has a digit left over, so the longer number wins.
    // Leading zeros were skipped above so that length reflects size.
    int first_diff = 0;
    while (i < a.size() && j < b.size() && is_digit(a[i]) && is_digit(b[j])) {
      if (!first_diff) first_diff = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && is_digit(a[i])) return 1;
    if (j < b.size() && is_digit(b[j])) return -1;
    if (first_diff) return first_diff;
  }
  return 0;
}

int compare_epochs(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  // Without leading zeros the longer epoch is the larger number, and equal lengths compare as
  // text, so no conversion can overflow. A missing epoch equals "0".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

bool all_of_set(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(),
                     [&](char c) { return is_digit(c) || is_alpha(c) || extra.find(c) != std::string_view::npos; });
}

}  // namespace

// Release data.

std::map<std::string, std::string> parse_release_text(std::string_view text) {
  // Reads rows of fields parted by "=", one character at a time, and keeps the first two fields of
  // each row as key and value. An unquoted A=b=c therefore stores "b" under "A".
  std::map<std::string, std::string> data;
  std::vector<std::string> row;
  std::string field;
  // START means no character of the current field has been seen. QUOTE_IN_QUOTED means a quote
  // came inside quotes: another quote makes it a literal one, so "a""b" reads as a"b, and anything
  // else closes the quoted part.
  enum { START, PLAIN, QUOTED, QUOTE_IN_QUOTED } state = START;
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    state = START;
  };
  auto end_row = [&] {
    // Drops blank rows and rows without "=", including the empty row between "\r" and "\n". A
    // repeated key takes its last value.
    if (row.size() >= 2) data[row[0]] = row[1];
    row.clear();
  };
  for (char c : text) {
    bool line_end = c == '\n' || c == '\r';
    switch (state) {
      case START:
        if (c == '"') state = QUOTED;
        else if (c == '=') end_field();
        else if (line_end) {
          // A row such as KEY= still gets its empty value, while a blank line gets no field at
          // all.
          if (!row.empty()) end_field();
          end_row();
        } else {
          field += c;
          state = PLAIN;
        }
        break;
      case PLAIN:
      case QUOTE_IN_QUOTED:
        if (state == QUOTE_IN_QUOTED && c == '"') {
          field += c;
          state = QUOTED;
        } else if (c == '=') end_field();
        else if (line_end) {
          end_field();
          end_row();
        } else {
          field += c;
          state = PLAIN;
        }
        break;
      case QUOTED:
        // Within quotes "=" and line breaks are content, so a value may span lines.
        if (c == '"') state = QUOTE_IN_QUOTED;
        else field += c;
        break;
    }
  }
  // Completes the last row when the text ends without a line break; an unclosed quoted field is
  // kept as far as it goes.
  if (state != START || !row.empty()) end_field();
  end_row();
  return data;
}

std::map<std::string, std::string> read_release_file(const std::string& path) {
  return parse_release_text(files::read_whole_file(path, files::WhenMissing::NotFound));
}

const std::map<std::string, std::string>& RELEASE_DATA() {
  // Never destroyed: the worker may still read it while the process exits.
  struct Loaded {
    std::mutex mutex;
    std::optional<std::map<std::string, std::string>> data;
  };
  static NoDestructor<Loaded> loaded;
  std::lock_guard lock(loaded->mutex);
  // If reading throws, data stays unset and the next call tries again. Once set it is not
  // replaced, so the returned reference stays valid after the lock is released.
  if (!loaded->data) loaded->data = read_release_file(configs::OS_RELEASE_PATH());
  return *loaded->data;
}

// Versions.

bool is_valid_version(std::string_view version) {
  if (version.empty() || std::any_of(version.begin(), version.end(), is_blank)) return false;
  VersionParts p = split_version(version);
  // Looks for the colon in the whole text because the split leaves epoch empty both for "1.0" and
  // for ":1.0", and only the latter is invalid.
  if (version.find(':') != std::string_view::npos &&
      (p.epoch.empty() || !std::all_of(p.epoch.begin(), p.epoch.end(), is_digit)))
    return false;
  // Hyphens and further colons may occur here, since the split takes only the last hyphen and the
  // first colon.
  if (p.upstream.empty() || !all_of_set(p.upstream, ".+-~:")) return false;
  if (p.has_revision && (p.revision.empty() || !all_of_set(p.revision, ".+~"))) return false;
  return true;
}

int compare_versions(std::string_view a, std::string_view b) {
  // Epoch outranks upstream, which outranks revision; the first difference decides. A missing
  // revision equals "0", so "1.0" and "1.0-0" tie. Inputs are not validated here; Package checks
  // its version when it is built.
  VersionParts pa = split_version(a), pb = split_version(b);
  if (int c = compare_epochs(pa.epoch, pb.epoch)) return c;
  if (int c = compare_part(pa.upstream, pb.upstream)) return c;
  return compare_part(pa.revision, pb.revision);
}

// Package records.

Package::Package(std::string ppa_string) : raw_string_(std::move(ppa_string)) {
  bool has_name = false, has_version = false;
  // Splits the member and not the parameter, whose text has been moved away. When a key is
  // repeated, its last line counts.
  for (std::string_view line : split_lines(raw_string_)) {
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos) continue;
    std::string_view key = line.substr(0, sep), value = line.substr(sep + 2);
    if (key == "Package") {
      name_ = std::string(value);
      has_name = !value.empty();
    } else if (key == "Version") {
      full_version_ = std::string(value);
      // The short version ends before the first "+", so "1.2.3+b4" becomes "1.2.3"; ordering still
      // uses the full text.
      version_ = std::string(value.substr(0, value.find('+')));
      has_version = true;
    }
  }
  if (!has_name) throw DecodeError("package stanza has no name");
  if (!has_version) throw DecodeError("package " + name_ + " has no version");
  if (!is_valid_version(full_version_)) throw DecodeError("package " + name_ + " has a bad version: " + full_version_);
}

// A cheap filter that parse_packages runs before building a record. It looks for the words
// anywhere, so a stanza may pass it and still make the constructor throw.
bool Package::is_valid_setup_string(std::string_view string) {
  return string.find("Package:") != std::string_view::npos && string.find("Version:") != std::string_view::npos;
}

// Only versions are compared, so the order means something just among records of one package.
bool Package::operator<(const Package& other) const { return compare_versions(full_version_, other.full_version_) < 0; }

// Package indexes.

void PackageIndex::parse_packages(std::string_view packages_string) {
  packages_.clear();
  // Maps a name to its index in packages_, which keeps the order of first appearance. An index
  // stays right when the vector grows, where a pointer would not.
  std::unordered_map<std::string, size_t> position;
  size_t start = 0;
  while (true) {
    size_t sep = packages_string.find("\n\n", start);
    std::string_view stanza = packages_string.substr(start, sep == std::string_view::npos ? std::string_view::npos
                                                                                          : sep - start);
    if (Package::is_valid_setup_string(stanza)) {
      try {
        Package record{std::string(stanza)};
        // The name is used before the record is moved into its list. A name seen for the first
        // time gets a new entry, and repeated names gather under it.
        auto [it, added] = position.try_emplace(record.name(), packages_.size());
        if (added) packages_.emplace_back(record.name(), std::vector<Package>{});
        packages_[it->second].second.push_back(std::move(record));
      } catch (const DecodeError& e) {
        TREL_LOG_WARN(logger(), "skipped a package stanza: {}", e.what());
      }
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
}

std::map<std::string, std::string> PackageIndex::head_versions() const {
  std::map<std::string, std::string> heads;
  for (const auto& [name, records] : packages_) {
    // front() needs a non-empty list, which holds because parse_packages adds a record to each
    // entry it makes.
    const Package* head = &records.front();
    for (const Package& record : records) {
      // On a tie the later record wins, which matters because equal versions can still be spelled
      // differently, as with "1.0" and "1.0-0".
      if (!(record < *head)) head = &record;
    }
    heads[name] = head->version();
  }
  return heads;
}

std::vector<std::string> PackageIndex::names() const {
  std::vector<std::string> out;
  out.reserve(packages_.size());
  for (const auto& entry : packages_) out.push_back(entry.first);
  return out;
}

// Installed packages.

std::vector<std::string> maker_package_names(std::string_view query_out, std::string_view query_err) {
  std::vector<std::string> names;
  auto take = [&](std::string_view line) {
    // Lines without ", " are ignored; otherwise the name runs to the first comma, so "tool:amd64,
    // Someone" gives "tool:amd64".
    if (line.find(", ") != std::string_view::npos) names.emplace_back(line.substr(0, line.find(',')));
  };
  for (std::string_view line : split_lines(query_out)) {
    if (contains_ignoring_case(line, MAKER_WORD)) take(line);
  }
  // Lines from the error output need no maker word, only the ", " that take looks for.
  for (std::string_view line : split_lines(query_err)) take(line);
  return names;
}

Dpkg::Dpkg() {
  // This call stands outside the try block, so a ProcessError here leaves the constructor, while
  // one from the second command only leaves the index empty.
  process::Result query = process::run({"dpkg-query", "-f", "${binary:Package}, ${Maintainer}\n", "-W"});
  std::vector<std::string> names = maker_package_names(query.out, query.err);
  std::string status_text;
  // With no names the second command would run without a package to report on, so it is skipped
  // and the empty text yields an empty index.
  if (!names.empty()) {
    std::vector<std::string> argv{"dpkg", "-s"};
    argv.insert(argv.end(), names.begin(), names.end());
    try {
      process::Result status = process::run(argv);
      status_text = status.out + status.err;
    } catch (const ProcessError& e) {
      TREL_LOG_WARN(logger(), "dpkg could not be run: {}", e.what());
    }
  }
  parse_packages(status_text);
}

// The archive.

std::string channel_of(std::string_view source_list, std::string_view host) {
  std::string marker = std::string(host) + "/";
  std::string_view rest = source_list;
  if (size_t at = source_list.rfind(marker); at != std::string_view::npos)
    rest = source_list.substr(at + marker.size());
  auto end = std::find_if(rest.begin(), rest.end(), [](char c) { return c == '/' || is_blank(c); });
  return std::string(rest.begin(), end);
}

namespace {

// What one GET of the index gave: an answer (status and body) or no answer at all.
struct Answer {
  bool answered = false;
  int status = 0;
  bool too_large = false;  // the body passed MAX_PPA_INDEX_BYTES and was not read on
  std::string body;
  std::string error;  // why no answer came
};

// Counts redirects followed, so one fetch makes at most 21 requests.
constexpr int MAX_REDIRECTS = 20;

Answer no_answer(std::string why) {
  Answer answer;
  answer.error = std::move(why);
  return answer;
}

// The path on the archive host that a redirect names, or nullopt when it leaves the host or HTTPS.
std::optional<std::string> redirect_path(std::string_view location, const std::string& host) {
  std::string origin = "https://" + host + "/";
  // The slash that ends origin stops a longer host name with the same beginning from matching.
  // Stepping back by one keeps that slash as the start of the path.
  if (starts_with_ignoring_case(location, origin)) return std::string(location.substr(origin.size() - 1));
  // A second slash would make the location name another host, so "//other/x" is refused while "/x"
  // is taken.
  if (location.size() >= 1 && location[0] == '/' && (location.size() < 2 || location[1] != '/'))
    return std::string(location);
  return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// Ends a client's transfer once its deadline has passed. The client's own time limits hold for each
// read and write only, so an archive that sends a byte of its head or body before each limit would
// hold the request for as long as it likes; stop() shuts the client's socket down, which ends the
// read or write under way at once. The watch runs on a thread of its own from construction to
// destruction; the client must outlive the watch.
class TransferDeadline {
 public:
  TransferDeadline(httplib::SSLClient& client, Clock::time_point deadline)
      : thread_([this, &client, deadline] { watch(client, deadline); }) {}
  ~TransferDeadline() {
    {
      // Setting done_ under the mutex means the watch cannot miss it between its check and its
      // wait. The join then ensures the thread no longer touches the client when the destructor
      // returns.
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  TransferDeadline(const TransferDeadline&) = delete;
  TransferDeadline& operator=(const TransferDeadline&) = delete;

  // True once the deadline passed while the transfer ran.
  bool expired() {
    std::lock_guard guard(mutex_);
    return expired_;
  }

 private:
  void watch(httplib::SSLClient& client, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_until(lock, deadline, [this] { return done_; })) return;
    expired_ = true;
    // The client may make its socket only after a stop, so the stop is repeated until the
    // transfer has returned.
    while (!done_) {
      // The lock is released during stop() so that expired() and the destructor are not held up by
      // it.
      lock.unlock();
      client.stop();
      lock.lock();
      changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return done_; });
    }
  }

  std::mutex mutex_;  // guards done_ and expired_
  std::condition_variable changed_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: it starts once the members above are made
};

Answer fetch_index(const std::string& host, std::string path) {
  std::string name = host;
  int port = 443;
  // The bracket test keeps the colons of an IPv6 address from being read as a port: "[::1]" stays
  // whole, while "[::1]:8443" gives port 8443.
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    name = host.substr(0, colon);
    port = std::atoi(host.c_str() + colon + 1);
  }
  const size_t cap = configs::MAX_PPA_INDEX_BYTES();
  const int timeout = configs::PPA_REQUEST_TIMEOUT_SECONDS();
  // The whole request, redirects included, ends by this deadline: each step gets the time left,
  // and a watch ends the transfer once the deadline has passed.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  const std::string late = fmt::format("no complete answer within {} seconds", timeout);
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return no_answer(late);
    const auto left_seconds = static_cast<time_t>(left.count() / 1000000);
    const auto left_micros = static_cast<time_t>(left.count() % 1000000);
    httplib::SSLClient client(name, port);
    client.set_ca_cert_path(configs::PPA_CA_FILE());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(left_seconds, left_micros);
    client.set_read_timeout(left_seconds, left_micros);
    client.set_write_timeout(left_seconds, left_micros);
    // The library's own following is off so that each target passes through redirect_path and
    // draws on the same deadline.
    client.set_follow_location(false);
    // Made anew for each request, so the body of a redirect does not count towards the next one's
    // size.
    Answer answer;
    std::string location;
    auto on_head = [&](const httplib::Response& response) {
      answer.answered = true;
      answer.status = response.status;
      location = response.get_header_value("Location");
      // A declared length above the cap ends the transfer before any body is read; on_body checks
      // again because the length may be absent or wrong. A body of exactly cap bytes is accepted.
      if (response.has_header("Content-Length") &&
          std::strtoull(response.get_header_value("Content-Length").c_str(), nullptr, 10) > cap) {
        answer.too_large = true;
        return false;
      }
      return true;
    };
    auto on_body = [&](const char* data, size_t length) {
      if (answer.body.size() + length > cap) {
        answer.too_large = true;
        return false;
      }
      answer.body.append(data, length);
      return true;
    };
    TransferDeadline watch(client, deadline);  // ends before the client
    httplib::Result result = client.Get(path, on_head, on_body);
    const bool timed_out = watch.expired();
    // Checked first, because a stopped transfer would otherwise be reported as some socket error.
    // The second test covers the client's own time limits, which run out at about the same moment
    // as the watch.
    if (timed_out || (!result && Clock::now() >= deadline)) return no_answer(late);
    // Returning false from a callback also makes the result a failure, so an oversized answer is
    // let through here for the caller to judge by its flag.
    if (!result && !answer.too_large) {
      return no_answer(httplib::to_string(result.error()));
    }
    bool redirect = answer.status == 301 || answer.status == 302 || answer.status == 303 || answer.status == 307 ||
                    answer.status == 308;
    if (!redirect || location.empty() || answer.too_large) return answer;
    std::optional<std::string> next = redirect_path(location, host);
    if (!next) return no_answer("redirect away from the archive refused: " + location);
    if (redirects + 1 > MAX_REDIRECTS) return no_answer("too many redirects");
    path = std::move(*next);
  }
}

std::string release_code_name() {
  const auto& release = RELEASE_DATA();
  auto it = release.find("VERSION_CODENAME");
  if (it == release.end()) throw NotFound("the release data has no VERSION_CODENAME");
  return it->second;
}

}  // namespace

Ppa::Ppa() {
  const std::string source_list_path = configs::PPA_SOURCE_LIST_PATH();
  std::error_code ec;
  // With an error code given, exists() does not throw; a path that cannot be examined counts as
  // absent.
  if (!fs::exists(source_list_path, ec)) throw PpaUnavailable(std::string(NO_PPA_SETUP_MESSAGE));
  const std::string host = configs::PPA_HOST();
  const std::string channel = channel_of(files::read_whole_file(source_list_path, files::WhenMissing::NotFound), host);

  Answer answer = fetch_index(host, "/" + channel + "/dists/" + release_code_name() + "/main/binary-amd64/Packages");
  // Any answer settles the matter: a 404 or an oversized index throws and does not fall back to
  // the cached copy. Refused redirects and timeouts count as no answer and do fall back.
  if (answer.answered) {
    if (answer.status != 200 || answer.too_large) {
      if (answer.too_large)
        TREL_LOG_WARN(logger(), "the archive index is larger than {} bytes", configs::MAX_PPA_INDEX_BYTES());
      throw PpaUnavailable(std::string(UNABLE_TO_FETCH_MESSAGE));
    }
    if (!utf8::is_valid(answer.body)) throw DecodeError("the archive index is not valid UTF-8");
    parse_packages(answer.body);
    return;
  }

  TREL_LOG_DEBUG(logger(), "archive request failed ({}); reading apt's cached copy", answer.error);
  std::string lists = configs::APT_LISTS_DIR();
  if (!lists.empty() && lists.back() != '/') lists += '/';
  // Follows apt's naming for list files, where the slashes of the address become underscores: host
  // "h", channel "stable" and code name "jammy" give
  // "h_stable_dists_jammy_main_binary-amd64_Packages".
  const std::string cached = lists + host + "_" + channel + "_dists_" + release_code_name() +
                             "_main_binary-amd64_Packages";
  if (!fs::exists(cached, ec)) throw PpaUnavailable(std::string(UNABLE_TO_FETCH_MESSAGE));
  // The size is checked before the file is read into memory. If it cannot be determined, the read
  // goes ahead.
  if (auto size = fs::file_size(cached, ec); !ec && size > configs::MAX_PPA_INDEX_BYTES()) {
    TREL_LOG_WARN(logger(), "apt's cached index is larger than {} bytes", configs::MAX_PPA_INDEX_BYTES());
    throw PpaUnavailable(std::string(UNABLE_TO_FETCH_MESSAGE));
  }
  parse_packages(files::read_whole_file(cached, files::WhenMissing::NotFound));
}

}  // namespace trel::feed_status
