#include "kept/folder_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/no_destructor.h"
#include "common/sharded_counters.h"
#include "platform/configs.h"

namespace trel::models::folder_watch {

// Hashes std::string and std::string_view alike, so that a name is looked up without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

namespace {

// One thread's look at a watch's queue and at the mount table: an epoll set of the watch's inotify
// instance and of a mount table file of the thread's own. A mount or unmount gives every open mount
// table file one priority event, which the first poll of that file takes: with a file a thread,
// each thread is told each change of the mounts itself, and never answers from a look whose news
// another thread took and has not acted on yet.
struct Probe {
  std::uint64_t watch = 0;  // the id of the watch
  int epoll = -1;
  int mounts = -1;
};

constexpr std::uint64_t QUEUE_EVENT = 0, MOUNTS_EVENT = 1;
// Probes a thread keeps: a service watches one folder; tests come and go with theirs.
constexpr std::size_t PROBES_KEPT = 4;

void close_probe(const Probe& probe) {
  if (probe.epoll >= 0) ::close(probe.epoll);
  if (probe.mounts >= 0) ::close(probe.mounts);
}

struct Probes {
  std::vector<Probe> list;
  Probes() = default;
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;
  ~Probes() {
    for (const Probe& probe : list) close_probe(probe);
  }
};

Probes& thread_probes() {
  thread_local Probes probes;
  return probes;
}

std::uint64_t next_watch_id() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

// What one folder's watch knows; see the header. All members after `mutex_` are guarded by it.
// Draining takes it exclusively; a check that finds the queue empty takes it shared, so the
// request threads of a busy service check at once and never queue behind each other.
//
// Whether the folder's path still names the folder: where every folder on the way to it is
// watched for the entry of the next (an absolute path with no symbolic link on the way), the
// queue tells of every rename, delete or create that could make it name another, and each
// thread's probe tells of every change of the mounts (after which one status of the path tells);
// so a look at the probe is the whole check. Elsewhere, and after an overflow (its events may
// have been among the lost ones), one status of the path at each check.
class Watch {
 public:
  Watch(int fd, int folder_wd, dev_t device, ino_t inode, std::string path, std::string ext)
      : fd_(fd), folder_wd_(folder_wd), device_(device), inode_(inode), path_(std::move(path)), ext_(std::move(ext)) {
    path_watched_.store(watch_path());
  }
  ~Watch() { ::close(fd_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  const std::string& path() const { return path_; }
  const std::string& ext() const { return ext_; }
  bool is_folder(const struct stat& st) const { return st.st_dev == device_ && st.st_ino == inode_; }

  bool watches_path() const { return path_watched_.load(); }

  // Whether the folder's path names the watched folder now: one status of the path.
  bool path_names_folder() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && is_folder(st);
  }

  // The sequence number now, the queue drained; 0 when the watch is dead.
  std::uint64_t mark() {
    std::shared_lock lock = drained();
    return dead_ ? 0 : seq_;
  }

  std::uint64_t track(std::string_view file_name) {
    std::unique_lock lock(mutex_);
    drain();
    if (dead_) return 0;
    const std::uint64_t mark = seq_;
    std::string name(file_name);
    const std::string path = path_ + "/" + name;
    struct stat st {};
    // A symbolic link's target may be replaced where no watch of ours sees it: not tracked.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (const auto it = by_name_.find(name); it != by_name_.end()) {
      if (inode_of_[it->second] == st.st_ino) return mark;
      untrack(name);  // the name has another file now: that one is watched for it
    }
    if (by_name_.size() >= configs::FOLDER_WATCH_FILES()) return 0;
    const int wd = ::inotify_add_watch(fd_, path.c_str(),
                                       IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW);
    if (wd < 0) return 0;
    auto& names = by_wd_[wd];
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    inode_of_[wd] = st.st_ino;
    // A mark of an earlier tracking of the name (before its file was deleted or replaced) is
    // older than this one, and vouches for nothing.
    changed_at_[name] = mark;
    by_name_.emplace(std::move(name), wd);
    return mark;
  }

  // With `with_path`, also whether the folder's path still names the folder (see the class).
  bool unchanged(std::uint64_t mark, std::string_view file_name, bool with_path) {
    bool path_told = false;
    std::shared_lock lock = drained(&path_told);
    if (dead_ || mark == 0 || lost_ > mark || !by_name_.contains(file_name)) return false;
    const auto it = changed_at_.find(file_name);
    if (it != changed_at_.end() && it->second > mark) return false;
    lock.unlock();
    return !with_path || path_told || path_names_folder();
  }

  // Includes the folder's path (see the class).
  bool nothing_changed(std::uint64_t mark, bool names_only) {
    bool path_told = false;
    std::shared_lock lock = drained(&path_told);
    if (dead_ || mark == 0 || lost_ > mark || names_changed_ > mark) return false;
    if (!names_only && files_changed_ > mark) return false;
    lock.unlock();
    return path_told || path_names_folder();
  }

  // The names of the files with an event after `mark`, and the sequence number now (the queue
  // drained); nullopt when they cannot be told (see changed_since in the header).
  // With `with_names` a created, deleted or moved name is told as one of the files.
  // Includes the folder's path (see the class).
  std::optional<std::pair<std::vector<std::string>, std::uint64_t>> changed_since(std::uint64_t mark, bool with_names) {
    bool path_told = false;
    auto lock = drained(&path_told);
    if (dead_ || mark == 0 || lost_ > mark || (!with_names && names_changed_ > mark) || recent_floor_ > mark) {
      return std::nullopt;
    }
    std::vector<std::string> files;
    for (auto it = recent_.rbegin(); it != recent_.rend() && it->first > mark; ++it) {
      if (std::find(files.begin(), files.end(), it->second) == files.end()) files.push_back(it->second);
    }
    const std::uint64_t now = seq_;
    lock.unlock();
    if (!path_told && !path_names_folder()) return std::nullopt;
    return std::pair{std::move(files), now};
  }

  std::size_t names_kept() {
    const auto lock = drained();
    return std::max({changed_at_.size(), by_name_.size(), by_wd_.size()});
  }

  // Handles an overflow of the queue now, as drain() handles the kernel's.
  void overflowed() {
    std::unique_lock lock(mutex_);
    drain();
    ++seq_;
    lose_all();
  }

  // Makes the watch vouch for nothing any more.
  void end() {
    std::unique_lock lock(mutex_);
    dead_ = true;
  }

 private:
  bool has_ext(std::string_view name) const {
    return name.size() > ext_.size() && name.substr(name.size() - ext_.size()) == ext_;
  }

  // Forgets the watch of `name`'s file (its name now stands for another file, or none); the
  // inode's watch goes when no name of ours is left on it.
  void untrack(const std::string& name) {
    const auto it = by_name_.find(name);
    if (it == by_name_.end()) return;
    const int wd = it->second;
    by_name_.erase(it);
    changed_at_.erase(name);  // track records it afresh, past every mark of this tracking
    auto& names = by_wd_[wd];
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    if (names.empty()) {
      by_wd_.erase(wd);
      inode_of_.erase(wd);
      ::inotify_rm_watch(fd_, wd);
    }
  }

  // After events were lost: every mark before now vouches for nothing, and no file stays watched,
  // since the lost events may have given its name to another file (a delete and a rename). Each
  // file is watched again on the inode its name has when it is next tracked.
  void lose_all() {
    path_watched_.store(false);  // the lost events may have been of the path
    lost_ = seq_;
    names_changed_ = seq_;
    for (const auto& [wd, names] : by_wd_) ::inotify_rm_watch(fd_, wd);
    by_wd_.clear();
    inode_of_.clear();
    by_name_.clear();
    changed_at_.clear();
  }

  void changed(const std::string& name) {
    // Kept for tracked names only, so that names created and deleted in the folder leave nothing.
    if (auto it = changed_at_.find(name); it != changed_at_.end()) it->second = seq_;
    files_changed_ = seq_;
    // A commit gives several events of its file in a row: one entry for them.
    if (!recent_.empty() && recent_.back().second == name) {
      recent_.back().first = seq_;
      return;
    }
    const std::size_t most = configs::FOLDER_WATCH_RECENT_CHANGES();
    if (most == 0) {
      recent_floor_ = seq_;
      return;
    }
    while (recent_.size() >= most) {
      recent_floor_ = recent_.front().first;  // events up to it are no longer all remembered
      recent_.pop_front();
    }
    recent_.emplace_back(seq_, name);
  }

  // The shared lock, taken once every event queued before the call has been handled: when the
  // queue holds something, it is drained under the exclusive lock first. A thread that finds the
  // queue empty while another drains it waits for that drain, since the drain holds the exclusive
  // lock from its read to its last event. `path_told` (when given) says whether the look told
  // that the folder's path still names the folder (a dead watch aside), so that no status of the
  // path is needed.
  std::shared_lock<std::shared_mutex> drained(bool* path_told = nullptr) {
    bool queued = false, mounts = false, told = false;
    if (const Probe* probe = this_threads_probe()) {
      epoll_event events[2];
      const int n = ::epoll_wait(probe->epoll, events, 2, 0);
      told = n >= 0;
      queued = n < 0;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == QUEUE_EVENT) queued = true;
        if (events[i].data.u64 == MOUNTS_EVENT) mounts = true;
      }
    } else {
      int bytes = 0;
      queued = ::ioctl(fd_, FIONREAD, &bytes) != 0 || bytes > 0;
    }
    if (queued || mounts) {
      std::unique_lock lock(mutex_);
      drain();
      // The mounts changed: whether one came over the path, a status of it tells (rarely asked).
      if (mounts && !path_names_folder()) lose_path();
    }
    std::shared_lock lock(mutex_);
    if (path_told) *path_told = told && path_watched_.load();  // an overflow in the drain may end it
    return lock;
  }

  // This thread's probe of the watch, made at its first look (null where the path is not watched
  // or no probe can be made: the caller then asks the queue and the path as before).
  const Probe* this_threads_probe() {
    if (!path_watched_.load()) return nullptr;
    std::vector<Probe>& probes = thread_probes().list;
    for (const Probe& probe : probes) {
      if (probe.watch == id_) return &probe;
    }
    Probe probe{id_, ::epoll_create1(EPOLL_CLOEXEC), ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)};
    epoll_event queue{};
    queue.events = EPOLLIN;
    queue.data.u64 = QUEUE_EVENT;
    epoll_event mounts{};
    mounts.events = EPOLLPRI;
    mounts.data.u64 = MOUNTS_EVENT;
    if (probe.epoll < 0 || probe.mounts < 0 || ::epoll_ctl(probe.epoll, EPOLL_CTL_ADD, fd_, &queue) != 0 ||
        ::epoll_ctl(probe.epoll, EPOLL_CTL_ADD, probe.mounts, &mounts) != 0) {
      close_probe(probe);
      return nullptr;
    }
    // A change of the mounts before the thread's file was opened is not told by it: the path is
    // looked at once now.
    if (!path_names_folder()) {
      std::unique_lock lock(mutex_);
      lose_path();
    }
    if (probes.size() >= PROBES_KEPT) {
      close_probe(probes.front());
      probes.erase(probes.begin());
    }
    probes.push_back(probe);
    return &probes.back();
  }

  // Watches each folder on the way to the folder for the entry of the next (see the class); false,
  // with none of them watched, where the path is not absolute, goes through a symbolic link, "."
  // or "..", or a folder on the way cannot be watched.
  bool watch_path() {
    if (path_.empty() || path_.front() != '/') return false;
    std::vector<std::string> parts;
    for (std::size_t at = 1; at <= path_.size();) {
      const std::size_t end = std::min(path_.find('/', at), path_.size());
      if (end > at) parts.push_back(path_.substr(at, end - at));
      at = end + 1;
    }
    std::vector<int> added;
    std::vector<ino_t> inodes;
    bool watched = !parts.empty();
    std::string parent = "/";
    for (std::size_t i = 0; watched && i < parts.size(); ++i) {
      const std::string child = (parent == "/" ? parent : parent + "/") + parts[i];
      struct stat st {};
      watched = parts[i] != "." && parts[i] != ".." && ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      const int wd = watched ? ::inotify_add_watch(fd_, parent.c_str(),
                                                   IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                       IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW)
                             : -1;
      // One folder twice on the way (a bind mount) would share a watch: not watched then.
      watched = wd >= 0 && wd != folder_wd_ && !ancestors_.contains(wd);
      if (watched) {
        ancestors_.emplace(wd, parts[i]);
        added.push_back(wd);
        inodes.push_back(st.st_ino);
      }
      parent = child;
    }
    // Each folder on the way is still the one looked at before its parent was watched, and the
    // path the watched folder: any change after the watches were added is in the queue.
    for (std::size_t i = 0, at = 0; watched && i < parts.size(); ++i) {
      at = path_.find(parts[i], at) + parts[i].size();
      struct stat st {};
      watched = ::lstat(path_.substr(0, at).c_str(), &st) == 0 && st.st_ino == inodes[i];
    }
    if (watched && path_names_folder()) return true;
    for (const int wd : added) ::inotify_rm_watch(fd_, wd);
    ancestors_.clear();
    return false;
  }

  // The folder's path names another folder now (or none): nothing is vouched for any more. The
  // exclusive lock is held.
  void lose_path() {
    dead_ = true;
    lost_ = seq_;
  }

  // Reads every queued event; each gets the next sequence number. The exclusive lock is held.
  void drain() {
    alignas(inotify_event) char buffer[16384];
    while (!dead_) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {  // the instance is broken: nothing is vouched for any more
        dead_ = true;
        return;
      }
      for (const char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        handle(*event);
      }
    }
  }

  void handle(const inotify_event& event) {
    ++seq_;
    if (event.mask & IN_Q_OVERFLOW) {
      lose_all();
      return;
    }
    if (const auto it = ancestors_.find(event.wd); it != ancestors_.end()) {
      // A folder on the way moved, deleted or gone from the watch, or the entry of the next one
      // changed: the path may name another folder now.
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) ||
          (event.len > 0 && it->second == event.name)) {
        if (path_watched_.load()) lose_path();
      }
      return;
    }
    if (event.wd == folder_wd_) {
      if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        dead_ = true;
        lost_ = seq_;
        return;
      }
      const std::string name(event.len > 0 ? event.name : "");
      if (!has_ext(name)) return;  // a rollback journal comes and goes with every write
      names_changed_ = seq_;
      changed(name);
      untrack(name);
      return;
    }
    const auto it = by_wd_.find(event.wd);
    if (it == by_wd_.end()) return;  // a watch given up already
    for (const auto& name : it->second) changed(name);
    if (event.mask & IN_IGNORED) {  // the file is gone, or its watch was removed
      for (const auto& name : it->second) {
        by_name_.erase(name);
        changed_at_.erase(name);
      }
      inode_of_.erase(it->first);
      by_wd_.erase(it);
    }
  }

  const int fd_;
  const int folder_wd_;
  const dev_t device_;
  const ino_t inode_;
  const std::string path_;
  const std::string ext_;
  const std::uint64_t id_ = next_watch_id();
  // Whether the folders on the way are watched (see the class); written under the exclusive lock,
  // read without it by this_threads_probe.
  std::atomic<bool> path_watched_{false};
  // Each folder on the way that is watched, and the name of the next one in it. Written by the
  // constructor only.
  std::unordered_map<int, std::string> ancestors_;
  std::shared_mutex mutex_;
  bool dead_ = false;
  std::uint64_t seq_ = 1;            // 1 + the events drained so far (0 marks nothing)
  std::uint64_t lost_ = 0;           // the last event that voids every mark before it
  std::uint64_t names_changed_ = 0;  // the last created, deleted or moved name with the extension
  std::uint64_t files_changed_ = 0;  // the last event of a file with the extension
  // Per tracked file name: its last event, or the mark of its tracking when later.
  std::unordered_map<std::string, std::uint64_t, NameHash, std::equal_to<>> changed_at_;
  // The last file events (sequence number, file name), the oldest first; events up to
  // recent_floor_ may have been forgotten.
  std::deque<std::pair<std::uint64_t, std::string>> recent_;
  std::uint64_t recent_floor_ = 0;
  std::unordered_map<std::string, int, NameHash, std::equal_to<>> by_name_;  // tracked names and their watches
  std::unordered_map<int, std::vector<std::string>> by_wd_;                  // each file watch's names
  std::unordered_map<int, ino_t> inode_of_;                                  // each file watch's inode
};

namespace {

// The count of vouched readings, per thread: the event loops answering kept replies count at once.
ShardedCounters<1>& vouched_count() {
  static NoDestructor<ShardedCounters<1>> counts;
  return *counts;
}

struct Registry {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Watch>> by_folder;
};

Registry& registry() {
  static NoDestructor<Registry> r;  // never destroyed: request threads may still ask at exit
  return *r;
}

// Whether changes to files of the file system holding `path` raise events here: local file
// systems only (a network or user-space one may be changed by others that this kernel never sees).
bool local_file_system(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC: return true;
    default: return false;
  }
}

std::shared_ptr<Watch> made(const std::string& path, const std::string& ext) {
  if (!configs::FOLDER_WATCH() || !local_file_system(path)) return nullptr;
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || !S_ISDIR(before.st_mode)) return nullptr;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  const int wd = ::inotify_add_watch(fd, path.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                         IN_MOVE_SELF | IN_ONLYDIR);
  struct stat after {};
  // The watch is of the folder that the path named before and after it was added.
  if (wd < 0 || ::stat(path.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<Watch>(fd, wd, before.st_dev, before.st_ino, path, ext);
}

}  // namespace

std::shared_ptr<Watch> of(const std::string& folder_path) {
  if (!configs::FOLDER_WATCH()) return nullptr;
  const std::string ext = configs::TREL_NETWORK_EXT();
  struct stat st {};
  const bool exists = ::stat(folder_path.c_str(), &st) == 0;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto& watch = r.by_folder[{folder_path, ext}];
  if (watch && exists && watch->is_folder(st) && watch->mark() != 0) return watch;
  watch = exists ? made(folder_path, ext) : nullptr;
  return watch;
}

Mark track(const std::shared_ptr<Watch>& watch, std::string_view file_name) {
  if (!watch) return {};
  const std::uint64_t seq = watch->track(file_name);
  if (seq == 0) return {};
  return {watch, seq};
}

bool unchanged(const Mark& mark, std::string_view file_name) {
  const bool holds = mark && mark.watch->unchanged(mark.seq, file_name, false);
  if (holds) vouched_count().add(0);
  return holds;
}

namespace {

// The folder's path and the file's name of `path`; an empty folder when it has no "/".
std::pair<std::string_view, std::string_view> split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return {{}, {}};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Mark track_path(const std::string& path) {
  const auto [folder, name] = split(path);
  if (folder.empty()) return {};
  return track(of(std::string(folder)), name);
}

// What of(folder) == mark.watch would answer for a live watch, without the registry's lock: the
// watch is of the folder the path names now, made for today's extension (a dead watch vouches
// for nothing in unchanged anyway).
bool unchanged_path(const Mark& mark, const std::string& path) {
  if (!mark || !configs::FOLDER_WATCH()) return false;
  const auto [folder, name] = split(path);
  const bool holds = !folder.empty() && folder == mark.watch->path() &&
                     mark.watch->ext() == configs::TREL_NETWORK_EXT() && mark.watch->unchanged(mark.seq, name, true);
  if (holds) vouched_count().add(0);
  return holds;
}

Mark mark_now(const std::string& folder_path) {
  auto watch = of(folder_path);
  if (!watch) return {};
  const std::uint64_t seq = watch->mark();
  if (seq == 0) return {};
  return {std::move(watch), seq};
}

bool nothing_changed(const Mark& mark) {
  const bool holds = mark && mark.watch->nothing_changed(mark.seq, false);
  if (holds) vouched_count().add(0);
  return holds;
}

std::optional<Changes> changed_since(const Mark& mark) {
  if (!mark) return std::nullopt;
  auto changes = mark.watch->changed_since(mark.seq, false);
  if (!changes) return std::nullopt;
  return Changes{std::move(changes->first), {mark.watch, changes->second}};
}

std::optional<Changes> touched_since(const Mark& mark) {
  if (!mark) return std::nullopt;
  auto changes = mark.watch->changed_since(mark.seq, true);
  if (!changes) return std::nullopt;
  return Changes{std::move(changes->first), {mark.watch, changes->second}};
}

bool names_unchanged(const Mark& mark) { return mark && mark.watch->nothing_changed(mark.seq, true); }

std::uint64_t vouched() { return vouched_count().sum(0); }

bool watches_path(const Mark& mark) { return mark && mark.watch->watches_path(); }

std::size_t names_kept(const Mark& mark) { return mark ? mark.watch->names_kept() : 0; }

void overflow_for_tests() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [key, watch] : r.by_folder) {
    if (watch) watch->overflowed();
  }
}

void forget_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& [key, watch] : r.by_folder) {
    if (watch) watch->end();
  }
  r.by_folder.clear();
}

}  // namespace trel::models::folder_watch
