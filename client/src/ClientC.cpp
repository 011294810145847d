// The C functions over logsys::Client. No exception leaves them: an allocation failure
// becomes NULL or 0.
#include <algorithm>
#include <cstring>
#include <new>

#include "logsys/client.h"
#include "logsys/client_c.h"

// The opaque handle C callers hold: it wraps one logsys::Client built from the converted options.
// logsys_client_free releases it with delete, so a handle must come from logsys_client_new.
struct logsys_client {
  explicit logsys_client(const logsys::ClientOptions& o) : client(o) {}
  logsys::Client client;
};

namespace {

// Maps a NULL C string to an empty view, so every builder below treats a NULL text argument as
// empty. A non-NULL pointer must be NUL-terminated, since the view's length is measured up to the
// first NUL.
std::string_view Text(const char* sz) { return sz ? std::string_view(sz) : std::string_view(); }

template <typename Fn>
int Guard(Fn fn) {
  try {
    return fn() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

extern "C" {

// Zeroes every member and stamps size with this build's struct size, so a host should call this
// before setting any fields. A NULL pointer is ignored.
void logsys_client_options_init(logsys_client_options* options) {
  if (!options) return;
  *options = logsys_client_options{};
  options->size = sizeof(logsys_client_options);
}

logsys_client* logsys_client_new(const logsys_client_options* options) {
  try {
    logsys::ClientOptions o;
    if (options) {
      // A size too small to cover even the size member is rejected with NULL rather than read,
      // whereas NULL options mean all defaults.
      if (options->size < sizeof(options->size)) return nullptr;
      // Only the host's own size is read: members a shorter (older) struct lacks keep
      // their zero, which means the default.
      logsys_client_options in{};
      // Copying at most sizeof(in) also covers a newer host's larger struct. For example, a size
      // of 64 against a 48-byte struct copies 48 bytes and ignores the tail.
      std::memcpy(&in, options, std::min(options->size, sizeof(in)));
      if (in.host && *in.host) o.host = in.host;
      if (in.port) o.port = in.port;
      if (in.queue_bytes) o.queueBytes = in.queue_bytes;
      // A positive heartbeat_ms sets the interval and zero keeps the default. A zero interval can
      // therefore only be asked for with a negative value, which the next line maps to 0 ms.
      if (in.heartbeat_ms > 0) o.heartbeat = std::chrono::milliseconds(in.heartbeat_ms);
      if (in.heartbeat_ms < 0) o.heartbeat = std::chrono::milliseconds(0);
      if (in.service_path) o.servicePath = in.service_path;
      if (in.service_args) o.serviceArgs = in.service_args;
      if (in.queue_items) o.queueItems = in.queue_items;
      // Unlike the members above, this one is always assigned. A zero from an older or zeroed
      // struct therefore sets it false instead of keeping the ClientOptions default.
      o.resendUnconfirmed = in.resend_unconfirmed != 0;
    }
    // Both the allocation and the Client constructor may throw; either case is caught below and
    // reported as NULL.
    return new logsys_client(o);
  } catch (...) {
    return nullptr;
  }
}

// Deleting NULL does nothing, so freeing a NULL handle is allowed.
void logsys_client_free(logsys_client* client) { delete client; }

int logsys_client_send(logsys_client* client, const char* json, size_t length) {
  // A NULL json is accepted only with length 0, where it sends an empty view; a NULL pointer with
  // a nonzero length is refused before any view is built.
  if (!client || (!json && length)) return 0;
  return Guard([&] { return client->client.Send(std::string_view(json, length)); });
}

int logsys_client_send_run_start(logsys_client* client, const char* app, const char* product,
                                 const char* version, const char* language) {
  if (!client) return 0;
  return Guard([&] {
    logsys::ProductFields p;
    p.strProductName = Text(product);
    p.strProductVer = Text(version);
    p.strProductLan = Text(language);
    return client->client.Send(logsys::BuildRunStart(Text(app), p));
  });
}

int logsys_client_send_user(logsys_client* client, const char* app, int64_t user_id,
                            const char* user_name, const char* user_account) {
  if (!client) return 0;
  return Guard([&] {
    return client->client.Send(
        logsys::BuildUser(Text(app), user_id, Text(user_name), Text(user_account)));
  });
}

// The fields of a command or operation record, shared by both C builders.
static logsys::CommandFields CommandFieldsOf(const char* name, const char* file, int64_t start_ms,
                                             int64_t end_ms, int cpu_percent, int ram_percent,
                                             int disk_percent) {
  // Times and percentages are copied unchanged with no range check; a NULL name or file becomes
  // empty through Text.
  logsys::CommandFields c;
  c.strName = Text(name);
  c.strFileName = Text(file);
  c.nSTime = start_ms;
  c.nETime = end_ms;
  c.nCpuRatio = cpu_percent;
  c.nRamRatio = ram_percent;
  c.nDiskRatio = disk_percent;
  return c;
}

int logsys_client_send_command(logsys_client* client, const char* app, const char* name,
                               const char* file, int64_t start_ms, int64_t end_ms, int cpu_percent,
                               int ram_percent, int disk_percent) {
  if (!client) return 0;
  return Guard([&] {
    const logsys::CommandFields c =
        CommandFieldsOf(name, file, start_ms, end_ms, cpu_percent, ram_percent, disk_percent);
    return client->client.Send(logsys::BuildCommand(Text(app), c));
  });
}

int logsys_client_send_operation(logsys_client* client, const char* app, const char* name,
                                 const char* file, int64_t start_ms, int64_t end_ms,
                                 int cpu_percent, int ram_percent, int disk_percent,
                                 int command_begin) {
  if (!client) return 0;
  return Guard([&] {
    const logsys::CommandFields c =
        CommandFieldsOf(name, file, start_ms, end_ms, cpu_percent, ram_percent, disk_percent);
    // Any nonzero command_begin selects BuildOperation's nested command-begin layout.
    return client->client.Send(logsys::BuildOperation(Text(app), c, command_begin != 0));
  });
}

int logsys_client_set_upload_allowed(logsys_client* client, int allowed) {
  if (!client) return 0;
  // Any nonzero allowed counts as true.
  return Guard([&] { return client->client.SetUploadAllowed(allowed != 0); });
}

int logsys_client_flush(logsys_client* client, uint32_t timeout_ms) {
  if (!client) return 0;
  return Guard([&] { return client->client.Flush(std::chrono::milliseconds(timeout_ms)); });
}

int logsys_client_send_crash(logsys_client* client, const char* app, const char* drawing,
                             const char* dump_file) {
  if (!client) return 0;
  return Guard([&] {
    return client->client.Send(logsys::BuildCrash(Text(app), Text(drawing), Text(dump_file)));
  });
}

int logsys_client_send_run_end(logsys_client* client, const char* app) {
  if (!client) return 0;
  return Guard([&] { return client->client.Send(logsys::BuildRunEnd(Text(app))); });
}

int logsys_client_exit(logsys_client* client, const char* app, uint32_t timeout_ms) {
  if (!client) return 0;
  return Guard(
      [&] { return client->client.Exit(Text(app), std::chrono::milliseconds(timeout_ms)); });
}

int logsys_client_get_stats(const logsys_client* client, logsys_client_stats* stats) {
  // The caller's struct must be non-NULL and its size must cover at least the size member;
  // otherwise nothing is written and 0 is returned.
  if (!stats || stats->size < sizeof(stats->size)) return 0;
  logsys_client_stats out{};
  // The caller's size is echoed back, so after the copy the struct still describes the caller's
  // own layout.
  out.size = stats->size;
  // A NULL client is not an error: the counters come back zeroed and 1 is returned.
  if (client) {
    const logsys::ClientStats s = client->client.Stats();
    out.queued = s.queued;
    out.queued_bytes = s.queuedBytes;
    out.sent = s.sent;
    out.dropped = s.dropped;
    out.reconnects = s.reconnects;
    out.unconfirmed = s.unconfirmed;
    out.heartbeats = s.heartbeats;
    out.service_starts = s.serviceStarts;
    out.resent = s.resent;
    out.connect_failures = s.connectFailures;
  }
  // A host built against an older, shorter struct gets only what it has room for.
  std::memcpy(stats, &out, std::min(stats->size, sizeof(out)));
  return 1;
}

const char* logsys_client_version(void) { return logsys::ClientVersion(); }

}  // extern "C"
