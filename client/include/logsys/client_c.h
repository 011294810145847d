/* The logsysd client for hosts not written in C++: the same object as logsys::Client
 * behind an opaque handle. Every function may be called from any thread; the handle must
 * not be used after logsys_client_free. Texts are UTF-8. */
#ifndef LOGSYS_CLIENT_C_H
#define LOGSYS_CLIENT_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct logsys_client logsys_client;

typedef struct logsys_client_options {
  const char* host;         /* NULL: "127.0.0.1" */
  uint16_t port;            /* 0: 6868 */
  size_t queue_bytes;       /* 0: the default bound (4 MiB of JSON text) */
  int64_t heartbeat_ms;     /* 0: 30000; negative: no heartbeats */
  const char* service_path; /* NULL or "": never start the service */
  const char* service_args; /* the service's argument string; NULL: "" */
} logsys_client_options;

typedef struct logsys_client_stats {
  uint64_t queued, queued_bytes, sent, dropped, reconnects, unconfirmed, heartbeats, service_starts;
} logsys_client_stats;

/* Fills *options with the defaults (all zero). */
void logsys_client_options_init(logsys_client_options* options);
/* NULL when out of memory. options NULL: the defaults. */
logsys_client* logsys_client_new(const logsys_client_options* options);
/* Stops the transport (what is still queued is dropped) and frees the client. NULL is fine. */
void logsys_client_free(logsys_client* client);

/* 1 queued, 0 when the queue is full or the client is closed. Never blocks. */
int logsys_client_send(logsys_client* client, const char* json, size_t length);
/* Builders of the service's message types, queued like logsys_client_send. app is the
 * process id as decimal text; NULL texts count as empty. */
int logsys_client_send_run_start(logsys_client* client, const char* app, const char* product,
                                 const char* version, const char* language);
int logsys_client_send_user(logsys_client* client, const char* app, int64_t user_id,
                            const char* user_name, const char* user_account);
int logsys_client_send_command(logsys_client* client, const char* app, const char* name,
                               const char* file, int64_t start_ms, int64_t end_ms, int cpu_percent,
                               int ram_percent, int disk_percent);
int logsys_client_send_crash(logsys_client* client, const char* app, const char* drawing,
                             const char* dump_file);
int logsys_client_send_run_end(logsys_client* client, const char* app);

/* Sends what is queued, then the exit announcement of app; 1 when all was acknowledged
 * within timeout_ms. The client is closed afterwards (free it still). */
int logsys_client_exit(logsys_client* client, const char* app, uint32_t timeout_ms);
void logsys_client_get_stats(const logsys_client* client, logsys_client_stats* stats);
/* "major.minor.patch" */
const char* logsys_client_version(void);

#ifdef __cplusplus
}
#endif

#endif /* LOGSYS_CLIENT_C_H */
