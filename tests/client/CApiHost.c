/* A host written in C, compiled as C: it drives the client through <logsys/client_c.h>
 * only. Each function returns 0 when every check held, else the number of the first
 * check that failed (the C++ test names it). */
#include "CApiHost.h"

#include <logsys/client_c.h>
#include <stddef.h>
#include <string.h>

int c_host_deliver(uint16_t port) {
  logsys_client_options o;
  logsys_client_options_init(&o);
  if (o.size != sizeof(o)) return 1;
  o.port = port;
  o.heartbeat_ms = -1;
  logsys_client* c = logsys_client_new(&o);
  if (!c) return 2;
  int failed = 0;
  if (!logsys_client_send_operation(c, "47", "LINE", "plan.dwg", 1, 2, 3, 4, 5, 1))
    failed = 3;
  else if (!logsys_client_set_upload_allowed(c, 1))
    failed = 4;
  else if (!logsys_client_send_run_end(c, "47"))
    failed = 5;
  else if (!logsys_client_flush(c, 10000))
    failed = 6;
  if (!failed) {
    logsys_client_stats s;
    s.size = sizeof(s);
    if (!logsys_client_get_stats(c, &s))
      failed = 7;
    else if (s.sent != 3 || s.queued != 0 || s.queued_bytes != 0)
      failed = 8;
  }
  /* Still open after the flush. */
  if (!failed && !logsys_client_send_run_end(c, "47")) failed = 9;
  if (!failed && !logsys_client_exit(c, "47", 10000)) failed = 10;
  logsys_client_free(c);
  return failed;
}

int c_host_older_sizes(uint16_t refused_port) {
  /* A host built when the options ended before queue_items: what lies beyond its size is
   * not its own (here: a bound of one item that must not be read). */
  logsys_client_options o;
  logsys_client_options_init(&o);
  o.size = offsetof(logsys_client_options, queue_items);
  o.port = refused_port;
  o.heartbeat_ms = -1;
  o.queue_items = 1;
  logsys_client* c = logsys_client_new(&o);
  if (!c) return 1;
  int failed = 0;
  for (int i = 0; i < 3 && !failed; ++i) {
    if (!logsys_client_send_run_end(c, "47")) failed = 2;
  }
  /* Stats of the same older build: members past its size stay untouched. */
  struct {
    logsys_client_stats s;
    uint64_t guard;
  } old;
  memset(&old, 0xAB, sizeof(old));
  old.s.size = offsetof(logsys_client_stats, resent);
  if (!failed && !logsys_client_get_stats(c, &old.s)) failed = 3;
  if (!failed && old.s.queued != 3) failed = 4;
  if (!failed &&
      (old.s.resent != 0xABABABABABABABABull || old.s.connect_failures != 0xABABABABABABABABull))
    failed = 5;
  logsys_client_free(c);
  if (failed) return failed;

  /* The current size reads the bound. */
  o.size = sizeof(o);
  c = logsys_client_new(&o);
  if (!c) return 6;
  if (!logsys_client_send_run_end(c, "47"))
    failed = 7;
  else if (logsys_client_send_run_end(c, "47"))
    failed = 8;
  logsys_client_free(c);
  if (failed) return failed;

  /* A size that does not even hold itself is refused. */
  o.size = 0;
  if (logsys_client_new(&o)) return 9;
  logsys_client_stats s;
  s.size = 0;
  if (logsys_client_get_stats(NULL, &s)) return 10;
  return 0;
}
