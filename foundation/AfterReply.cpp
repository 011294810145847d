// Per-thread list of actions owed until the thread's peer has been answered.
#include "foundation/AfterReply.h"

namespace {

struct Owed {
  CAfterReplyScope::Action fn = nullptr;
  void* pTarget = nullptr;
};

// This thread's scopes: how deep they nest and what the outermost owes. No allocation: a
// handful of entries is all a read's handling can owe (one per worker queue).
struct ScopeState {
  int nDepth = 0;
  int nOwed = 0;
  Owed owed[CAfterReplyScope::kMaxOwed];
};

thread_local ScopeState t_state;

}  // namespace

CAfterReplyScope::CAfterReplyScope() { ++t_state.nDepth; }

CAfterReplyScope::~CAfterReplyScope() {
  if (--t_state.nDepth > 0) return;
  // Closed before running: an action that defers again is refused and acts at once.
  Owed owed[kMaxOwed];
  const int nOwed = t_state.nOwed;
  for (int i = 0; i < nOwed; ++i) owed[i] = t_state.owed[i];
  t_state.nOwed = 0;
  for (int i = 0; i < nOwed; ++i) owed[i].fn(owed[i].pTarget);
}

bool CAfterReplyScope::Defer(Action fn, void* pTarget) {
  if (t_state.nDepth == 0 || !fn) return false;
  for (int i = 0; i < t_state.nOwed; ++i) {
    if (t_state.owed[i].fn == fn && t_state.owed[i].pTarget == pTarget) return true;
  }
  if (t_state.nOwed == kMaxOwed) return false;
  t_state.owed[t_state.nOwed++] = Owed{fn, pTarget};
  return true;
}

void CAfterReplyScope::Forget(void* pTarget) {
  int nKept = 0;
  for (int i = 0; i < t_state.nOwed; ++i) {
    if (t_state.owed[i].pTarget != pTarget) t_state.owed[nKept++] = t_state.owed[i];
  }
  t_state.nOwed = nKept;
}

bool CAfterReplyScope::IsOpen() { return t_state.nDepth > 0; }
