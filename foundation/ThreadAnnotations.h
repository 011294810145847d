#pragma once
// Lock annotations that Clang's -Wthread-safety checks at compile time: which mutex guards
// a member, which lock a function needs on entry, which it takes or gives back. Under any
// other compiler (g++ builds the service) they expand to nothing and cost nothing.
//
//   CMutex m_mutex;
//   std::deque<Item> m_queue GUARDED_BY(m_mutex);   // read or written only under m_mutex
//   void Enqueue(Item item) REQUIRES(m_mutex);       // caller holds m_mutex
//   void Flush() EXCLUDES(m_mutex);                  // takes m_mutex itself
//
// The names follow Clang's documentation ("Thread Safety Analysis"); the older spellings
// (EXCLUSIVE_LOCKS_REQUIRED, LOCKS_EXCLUDED) are kept for code written against them.
// std::mutex carries no capability attribute in libstdc++: guard members with CMutex
// (foundation/Mutex.h), which does.

#if defined(__clang__)
#define LOGSYS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LOGSYS_THREAD_ANNOTATION(x)  // g++ and others: no checking
#endif

// On a class: its objects are locks ("mutex" names the kind in the warnings).
#ifndef CAPABILITY
#define CAPABILITY(x) LOGSYS_THREAD_ANNOTATION(capability(x))
#endif
// On a class: an RAII object that holds a lock from construction to destruction.
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY LOGSYS_THREAD_ANNOTATION(scoped_lockable)
#endif
// On a member: read and written only with the lock held.
#ifndef GUARDED_BY
#define GUARDED_BY(x) LOGSYS_THREAD_ANNOTATION(guarded_by(x))
#endif
// On a pointer member: what it points to is guarded by the lock (the pointer itself is not).
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) LOGSYS_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
// On a lock: the locks it is always taken after (or before); documents a lock order.
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) LOGSYS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) LOGSYS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
// On a function: the caller holds these locks on entry, and still holds them on return.
#ifndef REQUIRES
#define REQUIRES(...) LOGSYS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
// On a function: takes these locks and returns holding them (no argument: the object).
#ifndef ACQUIRE
#define ACQUIRE(...) LOGSYS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
// On a function: gives back these locks, held on entry (no argument: the object).
#ifndef RELEASE
#define RELEASE(...) LOGSYS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
// On a function: the caller must not hold these locks (the function takes them itself).
#ifndef EXCLUDES
#define EXCLUDES(...) LOGSYS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
// On a function: tells the analysis the lock is held from here on (checked at run time,
// if at all, by the function itself).
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) LOGSYS_THREAD_ANNOTATION(assert_capability(x))
#endif
// On a function: the lock it returns, so callers' annotations can name it.
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) LOGSYS_THREAD_ANNOTATION(lock_returned(x))
#endif
// On a function the analysis cannot follow; say in a comment why it is right.
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS LOGSYS_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

// The older spellings, as LevelDB and the Clang documentation's first version use them.
#ifndef EXCLUSIVE_LOCKS_REQUIRED
#define EXCLUSIVE_LOCKS_REQUIRED(...) REQUIRES(__VA_ARGS__)
#endif
#ifndef LOCKS_EXCLUDED
#define LOCKS_EXCLUDED(...) EXCLUDES(__VA_ARGS__)
#endif
