// The mark of the threads that run an event loop, and the check that every call that may wait
// makes of it. An event loop serves many connections on one thread, so anything on it that waits
// (opening or using a database session, a Redis connect or command, a fresh process-table reading,
// starting a thread or a child process, reading a file beyond a stat, a lock that a waiting thread
// may hold) stalls all of them. Such a call begins with TREL_NOT_ON_LOOP("its name"): in the builds
// with the check (debug and tsan, TREL_LOOP_CHECK) it aborts the process with that name when the
// calling thread carries the mark; in the others it compiles to nothing.
//
// Thread-safety: the mark is the calling thread's own; any thread.
#pragma once

namespace trel::loop_mark {

// Marks the calling thread as one that runs an event loop while the object lives (nests).
class OnLoop {
 public:
  OnLoop();
  ~OnLoop();
  OnLoop(const OnLoop&) = delete;
  OnLoop& operator=(const OnLoop&) = delete;
};

// True while the calling thread carries the mark.
bool on_loop();

// Aborts, naming `call`, when the calling thread carries the mark.
void check(const char* call);

}  // namespace trel::loop_mark

#if defined(TREL_LOOP_CHECK) && TREL_LOOP_CHECK
#define TREL_NOT_ON_LOOP(call) ::trel::loop_mark::check(call)
#else
#define TREL_NOT_ON_LOOP(call) static_cast<void>(0)
#endif
