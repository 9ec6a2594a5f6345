// Texts derived from a network's database file alone (a list that reads that file and nothing
// else), kept per state of the file, so that a client polling a network's roles, streams or zone
// bounds costs one stat of the file instead of a database transaction while the file is unchanged.
// What a text is, and which key names it, is the caller's: this module knows the file and its
// states only.
//
// A text is kept only for a file whose state its status tells exactly: in rollback-journal mode
// (every commit changes the main file), settled when the text began (file_state::settled: any
// later change gets a later status-change time, even with coarse timestamps), and with the same status
// again after the text was made (no change of the file while it was read). It is given out only
// while the file at the path has exactly that status (device, inode, size, modification and
// status-change times in nanoseconds): a write by any process, a replacement, a rename or a delete
// is seen by the very next lookup. A stale entry is dropped when it is found so. Where the folder's
// change notification can vouch for the file (models/folder_watch.h), it does so instead of the
// status and the settle margin: a text is kept for a file just written, and given out while no
// change of the file was queued since its mark.
//
// A text may come with its remake: what makes it again, which the keeper gives and runs (a writer
// that changed the file runs the remakes of the texts it made stale, so that the next reader finds
// them made). Only a text that was given out since it was made is handed back for remaking: one
// remade that no reader asked for is not made again at the next change.
//
// Bounded: KEPT_REPLY_FILES files at most (beyond them nothing more is kept until entries go),
// MOST_KEPT_TEXTS_PER_FILE texts a file (the oldest goes first), and KEPT_REPLY_BYTES bytes of
// text over all files (a longer text is never kept; to make room for one, the texts of other files
// are dropped, one file at a time).
//
// Thread-safety: any thread; the table is in shards by path, each locked only for one lookup or
// store, never while a file is read or stat'ed, and never two at once. find() never blocks: a path
// with nothing kept costs one short lock, one with a kept text one stat besides.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file_state.h"
#include "models/folder_watch.h"

namespace trel::models::kept_texts {

inline constexpr std::size_t MOST_KEPT_TEXTS_PER_FILE = 8;

// A kept text: shared and immutable, so that it is written out without a copy.
using Text = std::shared_ptr<const std::string>;

// The state of a file taken before a text is made from it: its status, and the folder's change
// notification when that can vouch for the file (then a text is kept for a file just written too,
// and given out while no change of the file was queued since, without a look at the file).
struct Mark {
  file_state::FileStatus status;
  folder_watch::Mark watch;
};

// Makes a kept text again after its file changed; what it does is its keeper's.
using Remake = std::function<void()>;

// The text kept for `key` of the database file at `path`, when the file still has the status the
// text was made at; null otherwise.
Text find(const std::string& path, std::string_view key);

// The file's state before a text is made from it, when such a text may be kept (rollback-journal
// mode, settled); nullopt otherwise. Reads the file's header: not for a caller that must not block.
std::optional<Mark> mark(const std::string& path);

// Keeps `text` for `key` of the file at `path`, made after `mark` was taken for a reader that it is
// given to: only when the file still has the marked status and the bounds allow it. `remake`, when
// given, is kept with it. Returns the text, shared, kept or not.
Text keep(const std::string& path, std::string key, const Mark& mark, std::string text, Remake remake = {});
// As keep(), for a text made again by its remake, which no reader has been given yet.
Text keep_remade(const std::string& path, std::string key, const Mark& mark, std::string text, Remake remake);

// For a writer that changed the file at `path`: when its kept texts no longer hold, drops them and
// returns the remakes of those given out since they were made, the oldest first. Empty while they
// still hold, and for a file with nothing kept.
std::vector<Remake> remakes_after_change(const std::string& path);

// Drops the texts of the file at `path` (its network deleted or renamed away).
void forget(const std::string& path);
// Drops every kept text.
void clear();
// The number of files with kept texts (for tests).
std::size_t size();
// The bytes of text kept over all files (for tests).
std::size_t bytes();

}  // namespace trel::models::kept_texts
