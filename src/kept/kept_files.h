// The one store of state kept per network file between requests: whatever is made from a file's
// content alone (its network-wide settings rows, the reply texts of its roles, streams and zone
// bounds), kept by the file's path and a key that the caller names, so that a request that finds
// it made costs a look at the folder watch's queue instead of a database transaction.
//
// The invariant: a kept value is given out only while the folder watch (kept/folder_watch.h)
// vouches that its file did not change since a mark taken before the value was made. Nothing else
// stands in for the watch: where it cannot vouch (off, not started, a file system it does not
// cover, a file past its limits, after its queue overflowed until the file is tracked again, a
// name whose file was replaced), nothing is kept and every request makes its value afresh (counted
// in read_throughs()). Nor is anything kept of a file in write-ahead-log mode, whose commits need
// not touch the file that the watch sees.
//
// One build per file state: readers that find no value for a key while another reader's build of
// it for the same state runs wait for that build and share its value (or its error), instead of
// each making its own; a build begun at an earlier state that the watch no longer vouches for is
// not waited for. A reader may park instead of waiting (Park): its thread goes back to its caller
// and the build's end hands it the value.
//
// A value may come with its remake: what makes it again, which the writer that changed the file
// runs (remakes_after_change), so that the next reader finds the value made. Only a value given to
// a reader since it was made is handed back for remaking.
//
// Bounded: KEPT_REPLY_FILES files at most (beyond them nothing more is kept until entries go),
// MOST_KEPT_PER_FILE values a file (the oldest goes first), and KEPT_REPLY_BYTES bytes over all
// files, as each value's builder counts its bytes (a larger value is never kept; to make room for
// one, the values of other files are dropped, one file at a time).
//
// Thread-safety: any thread. The table is in shards by path, each locked only for one lookup or
// store, never while a value is made, a build is waited for, or the watch is asked, and never two
// at once. find() never blocks (for an event loop): it reads nothing and waits for no build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trel::models::kept_files {

inline constexpr std::size_t MOST_KEPT_PER_FILE = 8;

// A kept value: shared and immutable; what it is, is its key's.
using Value = std::shared_ptr<const void>;

// What a build makes: the value and the bytes that it holds (for the byte bound).
struct Built {
  Value value;
  std::size_t bytes = 0;
};

// Makes a value from the file as it is now (reads the database: never on an event loop). May
// throw; the error then goes to the caller and to the readers that waited for the build.
using Build = std::function<Built()>;

// Makes a kept value again after its file changed; what it does is its keeper's.
using Remake = std::function<void()>;

// How a reader that finds the build of its value for the file's state running waits for it
// without holding its thread: called at most once, by get() or shared() as they find that build,
// it returns what the build's end calls with the build's outcome (ready: its get() gives the value
// or throws the build's error). That call runs on the thread that ran the build (or on the caller's,
// when the build ended meanwhile) and must not block.
using Then = std::function<void(const std::shared_future<Value>&)>;
using Park = std::function<Then()>;

// The value kept for `key` of the file at `path` while the watch vouches for it; null otherwise.
// Never blocks. `given`: counted as given to a reader (see remakes_after_change).
Value find(const std::string& path, std::string_view key, bool given = true);

// The value for `key` of the file at `path`: the kept one while the watch vouches for it, else the
// one that a build for the file's current state makes (the build running now for it, waited for,
// or `build` run here), kept when the watch vouches and the bounds allow. `remake`, when given, is
// kept with it. `for_reader`: false for a remake's own build (no reader has been given it yet).
// With `park` given, a reader that would wait for another reader's build parks instead (see Park)
// and is given null; the value then goes to what `park` returned.
Value get(const std::string& path, std::string_view key, const Build& build, Remake remake = {}, bool for_reader = true,
          const Park& park = {});

// What a small value kept beside a value that is not kept is made of (its length, say).
using Derive = std::function<Built(const Value&)>;

// The value for `key` of the file at `path` that a build for the file's current state makes: the
// build running now for it, waited for, or `build` run here; never kept, so that nothing of it is
// held once its readers have it. For values that must not be kept (each key is asked for rarely,
// or their keys are the client's to choose) but are asked for by many readers at once. When
// `derive` is given, what it makes of the value that `build` made here is kept for `derived_key`
// as get() keeps a value (for the state the build read).
// `park` as for get().
Value shared(const std::string& path, std::string_view key, const Build& build, const std::string& derived_key = {},
             const Derive& derive = {}, const Park& park = {});

// The same, typed: `T` is what the key's values are.
template <class T>
std::shared_ptr<const T> find_as(const std::string& path, std::string_view key, bool given = true) {
  return std::static_pointer_cast<const T>(find(path, key, given));
}
template <class T>
std::shared_ptr<const T> shared_as(const std::string& path, std::string_view key, const Build& build,
                                   const std::string& derived_key = {}, const Derive& derive = {},
                                   const Park& park = {}) {
  return std::static_pointer_cast<const T>(shared(path, key, build, derived_key, derive, park));
}
template <class T>
std::shared_ptr<const T> get_as(const std::string& path, std::string_view key, const Build& build, Remake remake = {},
                                bool for_reader = true, const Park& park = {}) {
  return std::static_pointer_cast<const T>(get(path, key, build, std::move(remake), for_reader, park));
}

// For a writer that changed the file at `path`: when its kept values no longer hold, drops them
// and returns the remakes of those given out since they were made, the oldest first. Empty while
// they still hold, and for a file with nothing kept.
std::vector<Remake> remakes_after_change(const std::string& path);

// Drops what is kept of the file at `path` (its network deleted or renamed away).
void forget(const std::string& path);
// Drops everything kept.
void clear();
// The number of files with kept values, and the bytes kept over all files (for tests).
std::size_t size();
std::size_t bytes();
// How many values were made without being kept since the process started, because the watch
// could not vouch for their file (or the file is in write-ahead-log mode); relaxed.
std::uint64_t read_throughs();
// How many builds ran since the process started (each a database read); relaxed.
std::uint64_t builds();
// How many readers waited for another reader's build instead of running their own; relaxed.
std::uint64_t waits();

}  // namespace trel::models::kept_files
