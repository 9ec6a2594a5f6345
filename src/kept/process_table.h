// One reading of the host's process table, for answering "does the program P run with an argument
// holding /<stem><suffix>?" for many stems at the cost of one pass over /proc. Whoever describes
// many networks for one request makes one ProcessTable and passes it to each description; the
// reading happens at the first question and is never kept beyond the object, so an answer is as
// fresh as the request that asked.
//
// The table is read with plain system calls (openat/read on /proc, no stdio streams), which take
// no process-wide lock; only the processes whose command name is the program have their argument
// list read. After the reading each question is one lookup.
//
// Callers on several threads share readings. An AT_CALL table is given the outcome of the first
// reading that begins after its call (one already under way began too early and is not used), so
// many concurrent requests cost one reading at a time instead of one each, and every answer is
// still as fresh as the call. A WITHIN_WINDOW table (for the lists and descriptions that clients
// ask for many times a second) is also given a reading that began at most PROCESS_TABLE_WINDOW_MS
// before its call, ended or still under way, unless invalidate() was called after that reading
// began: such a caller never waits for a reading that begins after its call when one within the
// window exists, and a process started or ended by another program shows within the window.
//
// A caller that must not block (an event loop) asks ready() first: it takes an ended reading within
// the window, and otherwise leaves the reading to a caller that may wait for it.
//
// While windowed callers ask, readings are made ahead of them in the background, as many as the
// asks need: a thread of its own (one per program and suffix, started by the first windowed
// caller that may block) reads at once after invalidate(); while asks come without a pause (for
// half a window or more), it begins a reading two thirds of the window after the latest one
// began; and for polls spaced
// apart (a poll begins with an ask more than a window after the one before), it reads once per
// poll, half a window before the next poll is due by the gap between the last two. It goes to
// sleep once no windowed caller has asked for PROCESS_TABLE_KEEP_FRESH_MS (polls further apart
// get no reading ahead); the next one wakes it. So a client that polls a list or a description
// every few seconds finds an ended reading within the window and pays no reading itself (one
// costs milliseconds at a few hundred processes), at about one reading per poll; its readings
// obey the same rules as every other, and a caller that finds none fitting reads or waits as
// before.
//
// Thread-safety: a ProcessTable belongs to one thread at a time; distinct objects may be used on
// any threads at once. The static functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trel::process_table {

// How fresh the reading of a table must be (see above).
enum class Freshness { AT_CALL, WITHIN_WINDOW };

class ProcessTable {
 public:
  // Nothing is read yet. `program` is compared with each process's command name (/proc/<pid>/comm
  // without its line end); `suffix` ends the argument part looked for (".trel").
  ProcessTable(std::string program, std::string suffix, Freshness freshness = Freshness::AT_CALL);

  // Makes every reading begun so far too old for WITHIN_WINDOW tables. Called after each change of
  // what runs that this service makes itself (a start, a stop, a rename, a delete, a copy), so that
  // a list asked for after it never shows the state before it. Any thread.
  static void invalidate();

  // True when some process named `program` has an argument holding "/" + stem + suffix. Reads the
  // process table at the first call; throws trel::Error when /proc cannot be listed. A process
  // that ends while it is read counts as not running.
  bool runs(std::string_view stem);

  // The stems found by the reading (sorted, without duplicates); reads the table first if needed.
  const std::vector<std::string>& stems();

  // The reading that runs() and stems() answer from, or null before one was read or taken. Callers
  // that share a reading get the same object, so a caller that keeps it knows that runs() answers
  // as before while the reading is the same.
  std::shared_ptr<const void> reading() const { return stems_; }

  // True when runs() and stems() answer without reading the table or waiting for a reading: the
  // table was read already, or it is a WITHIN_WINDOW table and a reading that fits its window has
  // ended (that reading is then taken). Never reads or waits; for callers that must not block.
  bool ready();

  // The number of readings begun so far in this process, by callers and in the background (for
  // tests). Any thread.
  static std::uint64_t readings_begun();

  // The clock that the windows are measured by: the steady clock, unless a test gives a function
  // of its own (nullptr gives the steady clock back), so that the rules are tested without a race
  // with the wall clock. Not while other threads read the table.
  using Clock = std::chrono::steady_clock;
  static void use_clock(Clock::time_point (*now)());

  // Every text found between the last "/" before an occurrence of the suffix and that occurrence,
  // in each argument of each process of the program: a stem that holds no "/" runs exactly when it
  // is in this list. Shared, immutable.
  using Stems = std::vector<std::string>;

 private:
  std::string program_;
  std::string suffix_;
  Freshness freshness_;
  std::shared_ptr<const Stems> stems_;  // null until read
};

}  // namespace trel::process_table
