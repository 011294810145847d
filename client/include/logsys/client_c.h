/* The logsysd client for hosts not written in C++: the same object as logsys::Client
 * behind an opaque handle. Every function may be called from any thread; the handle must
 * not be used after logsys_client_free. Texts are UTF-8.
 *
 * The options and stats structs begin with their size: a host sets it to the sizeof it
 * was built with (logsys_client_options_init does so), and the library reads or writes
 * only the members that lie within it, so a host built against an older, shorter struct
 * keeps working with a newer library. New members are only ever added at the end. */
#ifndef LOGSYS_CLIENT_C_H
#define LOGSYS_CLIENT_C_H

#include <stddef.h>
#include <stdint.h>

#include "logsys/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct logsys_client logsys_client;

typedef struct logsys_client_options {
  size_t size;              /* sizeof(logsys_client_options) of the host's build */
  const char* host;         /* NULL: "127.0.0.1" */
  uint16_t port;            /* 0: 6868 */
  size_t queue_bytes;       /* 0: the default bound (4 MiB: JSON bytes + 64 per item) */
  int64_t heartbeat_ms;     /* 0: 30000; negative: no heartbeats */
  const char* service_path; /* NULL or "": never start the service */
  const char* service_args; /* the service's argument string; NULL: "" */
  size_t queue_items;       /* 0: the default bound on queued items (16384) */
  int resend_unconfirmed;   /* 0: at most once (default); 1: at least once */
} logsys_client_options;

typedef struct logsys_client_stats {
  size_t size; /* set by the host to sizeof(logsys_client_stats) before the call */
  uint64_t queued, queued_bytes, sent, dropped, reconnects, unconfirmed, heartbeats, service_starts;
  uint64_t resent, connect_failures;
} logsys_client_stats;

/* Fills *options with the defaults (all zero) and sets its size. */
LOGSYS_CLIENT_API void logsys_client_options_init(logsys_client_options* options);
/* NULL when out of memory, or when options->size is smaller than its own member.
 * options NULL: the defaults. */
LOGSYS_CLIENT_API logsys_client* logsys_client_new(const logsys_client_options* options);
/* Stops the transport (what is still queued is dropped) and frees the client. NULL is fine. */
LOGSYS_CLIENT_API void logsys_client_free(logsys_client* client);

/* 1 queued; 0 when the text is refused (queue full, longer than 1 MiB with its prefix,
 * holding a NUL) or the client is closed. Never blocks. */
LOGSYS_CLIENT_API int logsys_client_send(logsys_client* client, const char* json, size_t length);
/* Builders of the service's message types, queued like logsys_client_send. app is the
 * process id as decimal text; NULL texts count as empty. */
LOGSYS_CLIENT_API int logsys_client_send_run_start(logsys_client* client, const char* app,
                                                   const char* product, const char* version,
                                                   const char* language);
LOGSYS_CLIENT_API int logsys_client_send_user(logsys_client* client, const char* app,
                                              int64_t user_id, const char* user_name,
                                              const char* user_account);
LOGSYS_CLIENT_API int logsys_client_send_command(logsys_client* client, const char* app,
                                                 const char* name, const char* file,
                                                 int64_t start_ms, int64_t end_ms, int cpu_percent,
                                                 int ram_percent, int disk_percent);
/* An operation record (MsgType 5); command_begin non-zero marks the begin of a command. */
LOGSYS_CLIENT_API int logsys_client_send_operation(logsys_client* client, const char* app,
                                                   const char* name, const char* file,
                                                   int64_t start_ms, int64_t end_ms,
                                                   int cpu_percent, int ram_percent,
                                                   int disk_percent, int command_begin);
LOGSYS_CLIENT_API int logsys_client_send_crash(logsys_client* client, const char* app,
                                               const char* drawing, const char* dump_file);
LOGSYS_CLIENT_API int logsys_client_send_run_end(logsys_client* client, const char* app);
/* Queues the upload switch (allowed non-zero: "2028;1"); 0 when the queue is full or the
 * client is closed. */
LOGSYS_CLIENT_API int logsys_client_set_upload_allowed(logsys_client* client, int allowed);

/* Waits until everything queued before the call was acknowledged (1), or until timeout_ms
 * passed or one of those texts was lost (0). The client stays open. */
LOGSYS_CLIENT_API int logsys_client_flush(logsys_client* client, uint32_t timeout_ms);
/* Sends what is queued, then the exit announcement of app; 1 when all was acknowledged
 * within timeout_ms. The client is closed afterwards (free it still). */
LOGSYS_CLIENT_API int logsys_client_exit(logsys_client* client, const char* app,
                                         uint32_t timeout_ms);
/* Fills the members of *stats that lie within stats->size; 0 when that size is smaller
 * than the size member itself. */
LOGSYS_CLIENT_API int logsys_client_get_stats(const logsys_client* client,
                                              logsys_client_stats* stats);
/* "major.minor.patch" */
LOGSYS_CLIENT_API const char* logsys_client_version(void);

#ifdef __cplusplus
}
#endif

#endif /* LOGSYS_CLIENT_C_H */
