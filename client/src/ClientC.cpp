// The C functions over logsys::Client. No exception leaves them: an allocation failure
// becomes NULL or 0.
#include <new>

#include "logsys/client.h"
#include "logsys/client_c.h"

struct logsys_client {
  explicit logsys_client(logsys::ClientOptions o) : client(std::move(o)) {}
  logsys::Client client;
};

namespace {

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

void logsys_client_options_init(logsys_client_options* options) {
  if (options) *options = logsys_client_options{};
}

logsys_client* logsys_client_new(const logsys_client_options* options) {
  try {
    logsys::ClientOptions o;
    if (options) {
      if (options->host && *options->host) o.host = options->host;
      if (options->port) o.port = options->port;
      if (options->queue_bytes) o.queueBytes = options->queue_bytes;
      if (options->heartbeat_ms > 0) o.heartbeat = std::chrono::milliseconds(options->heartbeat_ms);
      if (options->heartbeat_ms < 0) o.heartbeat = std::chrono::milliseconds(0);
      if (options->service_path) o.servicePath = options->service_path;
      if (options->service_args) o.serviceArgs = options->service_args;
    }
    return new logsys_client(std::move(o));
  } catch (...) {
    return nullptr;
  }
}

void logsys_client_free(logsys_client* client) { delete client; }

int logsys_client_send(logsys_client* client, const char* json, size_t length) {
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

int logsys_client_send_command(logsys_client* client, const char* app, const char* name,
                               const char* file, int64_t start_ms, int64_t end_ms, int cpu_percent,
                               int ram_percent, int disk_percent) {
  if (!client) return 0;
  return Guard([&] {
    logsys::CommandFields c;
    c.strName = Text(name);
    c.strFileName = Text(file);
    c.nSTime = start_ms;
    c.nETime = end_ms;
    c.nCpuRatio = cpu_percent;
    c.nRamRatio = ram_percent;
    c.nDiskRatio = disk_percent;
    return client->client.Send(logsys::BuildCommand(Text(app), c));
  });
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

void logsys_client_get_stats(const logsys_client* client, logsys_client_stats* stats) {
  if (!stats) return;
  *stats = logsys_client_stats{};
  if (!client) return;
  const logsys::ClientStats s = client->client.Stats();
  stats->queued = s.queued;
  stats->queued_bytes = s.queuedBytes;
  stats->sent = s.sent;
  stats->dropped = s.dropped;
  stats->reconnects = s.reconnects;
  stats->unconfirmed = s.unconfirmed;
  stats->heartbeats = s.heartbeats;
  stats->service_starts = s.serviceStarts;
}

const char* logsys_client_version(void) { return logsys::ClientVersion(); }

}  // extern "C"
