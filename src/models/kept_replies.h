// Replies made from a network's database file alone (a GET of a list that reads that file and
// records nothing), kept per file state, so that a client polling a network's roles, streams or
// zone bounds costs one stat of the file instead of a database transaction while the file is
// unchanged.
//
// A reply is kept only for a file whose state its status tells exactly: in rollback-journal mode
// (every commit changes the main file), settled when the reply began (its status-change time lies
// SETTLE_SECONDS of the settings cache before a clock reading taken before the status: any later
// change gets a later status-change time, even with coarse timestamps), and with the same status
// again after the reply was made (no change of the file while it was read). It is given out only
// while the file at the path has exactly that status (device, inode, size, modification and
// status-change times in nanoseconds): a write by any process, a replacement, a rename or a delete
// is seen by the very next request. A stale entry is dropped when it is found so.
//
// Bounded: KEPT_REPLY_FILES files at most (beyond them nothing more is kept until entries go), and
// MOST_KEPT_REPLIES_PER_FILE replies a file (the oldest goes first).
//
// Thread-safety: any thread; the table is in shards by path, each locked only for one lookup or
// store, never while a file is read. find() never blocks (one stat, one short lock).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "models/network_settings_cache.h"

namespace trel::models::kept_replies {

inline constexpr std::size_t MOST_KEPT_REPLIES_PER_FILE = 8;

// A kept reply: its status and its body's text.
struct Kept {
  int status = 0;
  std::shared_ptr<const std::string> text;
};

// The state of a file taken before a reply is made from it.
struct Mark {
  network_settings_cache::FileStatus status;
};

// The reply kept for `key` of the database file at `path`, when the file still has the status the
// reply was made at; nullopt otherwise.
std::optional<Kept> find(const std::string& path, std::string_view key);

// The file's state before a reply is made from it, when such a reply may be kept (rollback-journal
// mode, settled); nullopt otherwise.
std::optional<Mark> mark(const std::string& path);

// Keeps `text` as the reply with `status` for `key` of the file at `path`, made after `mark` was
// taken: only when the file still has the marked status.
void keep(const std::string& path, std::string key, const Mark& mark, int status, std::string text);

// Drops the replies of the file at `path` (its network deleted or renamed away).
void forget(const std::string& path);
// Drops every kept reply.
void clear();
// The number of files with kept replies (for tests).
std::size_t size();

}  // namespace trel::models::kept_replies
