// Change notification on the network folder, so that kept readings of its files (settings, list
// entries, kept replies) are validated by one look at a queue instead of a status per file and a
// settle margin per change. The kernel queues an event before the call that made the change
// returns, whatever the file's timestamps say, so a change within one timestamp tick is seen as
// surely as any other.
//
// One inotify instance per folder path watches the folder (names created, deleted, moved in or
// out; the folder itself moved or deleted) and each tracked file by its inode (written, truncated,
// its status or link count changed, deleted), so a write through a hard link or a symbolic link
// from elsewhere is seen too. Before each use a caller drains the queue (a read that finds nothing
// costs well under a microsecond). Every drained event gets the next sequence number; an event
// that names a tracked file (by the folder's event or by the file's own watch) records that number
// for the file's name. A mark is the sequence number when a reading began: the reading holds while
// no event of its file came after the mark.
//
// What the queue cannot vouch for is never vouched for, and the caller then checks as before (the
// file's status, the settle margin): a folder on a file system other than a local one (changes
// made by other machines raise no event here), a file whose watch could not be added (the
// instance's bound of FOLDER_WATCH_FILES files, or the user's limit of watches), an overflowed
// queue (everything marked before it; the lost events may have given a name to another file, so
// every file watch is given up, and a file is watched again, on the inode its name has then, when
// it is next tracked), a folder moved, deleted or no longer the one its path names
// (a new watch is made at the next use), and FOLDER_WATCH off. Writes through a shared writable
// memory mapping raise no event either; SQLite writes its files with write calls.
//
// Whether the folder's path still names the watched folder is told by the same queue: each folder
// on the way to it is watched for the entry of the next, and each thread that checks has a mount
// table file of its own, which tells it of every mount and unmount (after which one status of the
// path tells). So a check while nothing changed is one look (epoll_wait) at the queue and the
// mount table. Where that cannot be (a relative path, a symbolic link on the way, a folder on the
// way that cannot be watched, after an overflow), each check also takes one status of the path.
//
// Thread-safety: every function may be called from any thread. Each watch has one reader-writer
// lock: held exclusively to drain a queue that holds events or to record a file, shared to look
// one up when the queue is empty (one look tells), so checks on many threads run side by side; it
// is never held while anything waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trel::models::folder_watch {

class Watch;

// What a reading keeps to be validated later: the watch and its sequence number when the reading
// began. A default Mark vouches for nothing.
struct Mark {
  std::shared_ptr<Watch> watch;
  std::uint64_t seq = 0;
  explicit operator bool() const { return watch != nullptr; }
};

// The watch of the folder `folder_path`, made at the first call for that path (and again after the
// folder was moved, deleted or replaced); null when the folder cannot be watched (see above).
std::shared_ptr<Watch> of(const std::string& folder_path);

// Called before the file `file_name` of the watch's folder is read for a reading to be kept:
// drains the queue, watches the file that the name has now (one lstat; a name that has another
// file than the one watched for it is watched anew) and returns the mark for the reading. An empty
// mark when the file cannot be watched.
Mark track(const std::shared_ptr<Watch>& watch, std::string_view file_name);

// True when `mark` (from track for `file_name`) still vouches for the reading: the queue, drained
// first, holds no event of the file since the mark, nor anything that voids every mark. Whether
// the folder's path still names the watched folder is the caller's to check (of, or
// nothing_changed / names_unchanged for many files at once).
bool unchanged(const Mark& mark, std::string_view file_name);

// track and unchanged for a file named by its whole path (its folder's path, "/", its name):
// unchanged_path also checks that the folder's path still names the mark's watch (see of).
Mark track_path(const std::string& path);
bool unchanged_path(const Mark& mark, const std::string& path);

// The mark of the folder now (the queue drained first), for a kept list: see nothing_changed and
// names_unchanged. An empty mark when the folder cannot be watched.
Mark mark_now(const std::string& folder_path);

// True when `mark`'s watch is still that of the folder its path names (see above), and since `mark` (the queue drained first) no tracked file changed and no name of a file with
// the watch's extension (TREL_NETWORK_EXT when it was made) was created, deleted or moved in or
// out: every reading tracked at or after the mark still holds.
bool nothing_changed(const Mark& mark);

// The same for the names alone: true when the folder's scan of the files with the watch's
// extension is still what it was at `mark` (tracked files may have changed).
bool names_unchanged(const Mark& mark);

// What changed since a mark of a kept list: the names of the tracked files with an event since
// it, and the mark of the moment they were told (the queue drained), at which every other reading
// that held at the first mark still holds.
struct Changes {
  std::vector<std::string> files;  // each name once
  Mark now;
};

// The files changed since `mark` (from mark_now), when the watch can tell them: its path still
// names the watched folder, and since `mark` no name with the extension was created, deleted or
// moved, nothing voided every mark, and the watch still remembers every file event after `mark`
// (it remembers the last FOLDER_WATCH_RECENT_CHANGES). Nullopt otherwise: the caller then checks
// its readings one by one (unchanged) or scans the folder.
std::optional<Changes> changed_since(const Mark& mark);

// The same, names included: the files with the watch's extension that had an event since `mark`,
// whether the file changed or its name was created, deleted or moved in or out. Nullopt when the
// watch cannot tell them (as changed_since, a changed name aside). Content events are told for
// tracked files only: a caller tracks each file it keeps a reading of.
std::optional<Changes> touched_since(const Mark& mark);

// The number of times a mark vouched for a reading (unchanged, nothing_changed), for tests that
// prove the watch is used.
std::uint64_t vouched();

// The number of file names that the watch of `mark` keeps anything for (for tests: at most the
// files it tracks, however many names came and went in the folder).
std::size_t names_kept(const Mark& mark);

// Whether the watch of `mark` tells by its queue alone that its folder's path still names the
// folder (see above), so that no check takes a status of the path (for tests).
bool watches_path(const Mark& mark);

// Drops every watch (for tests; readings marked by them vouch for nothing afterwards).
void forget_all();

// Handles every watch as if its queue had overflowed now (for tests of the path where the watch
// cannot vouch until each file is tracked again).
void overflow_for_tests();

}  // namespace trel::models::folder_watch
