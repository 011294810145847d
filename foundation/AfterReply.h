#pragma once
// Work a thread puts off until it has answered its peer. The intake's loop thread opens a
// scope around the handling of the bytes one read brought; a wake-up that a handler asks
// for inside it (the worker queue's) runs when the scope ends, after the "ACK"s are on the
// socket, so the woken thread never competes with the answer the host is waiting for.
// Outside a scope Defer refuses and the caller acts at once.
//
// Threads: every thread has its own scope state; nothing here is shared between threads.
// An owed entry holds a plain pointer to its target: the target outlives the scope (the
// worker queue outlives the loop's callbacks) or calls Forget before it goes.
class CAfterReplyScope {
 public:
  using Action = void (*)(void* pTarget);
  // Entries one scope can owe; a further Defer refuses (the caller acts at once).
  static constexpr int kMaxOwed = 8;

  CAfterReplyScope();   // nested scopes leave their entries to the outermost one
  ~CAfterReplyScope();  // the outermost runs what is owed, oldest first
  CAfterReplyScope(const CAfterReplyScope&) = delete;
  CAfterReplyScope& operator=(const CAfterReplyScope&) = delete;

  // Owes fn(pTarget) to the scope open on this thread; a pair already owed is owed once.
  // False when no scope is open or it is full: then the caller must act now.
  static bool Defer(Action fn, void* pTarget);
  // Drops whatever this thread's scope owes to pTarget.
  static void Forget(void* pTarget);
  // True while a scope is open on this thread.
  static bool IsOpen();
};
