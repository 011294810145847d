// client-app: what a host application does with liblogsys-client. It announces a run, the
// user and a few commands to a running logsysd, then its exit, and prints the client's
// counts. Exit status 0 when everything was acknowledged.
//   client-app [--host ADDR] [--port N] [--app PID] [--commands N]
#include <logsys/client.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  logsys::ClientOptions options;
  std::string app = "4711";
  int commands = 5;
  // Arguments are read as flag and value pairs. A trailing flag with no value is ignored, and an
  // unknown flag prints the usage and returns 1. atoi gives 0 for text that is not a number, so
  // "--commands x" sends no commands.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--host"))
      options.host = argv[i + 1];
    else if (!std::strcmp(argv[i], "--port"))
      options.port = static_cast<uint16_t>(std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--app"))
      app = argv[i + 1];
    else if (!std::strcmp(argv[i], "--commands"))
      commands = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr,
                   "usage: client-app [--host ADDR] [--port N] [--app PID] [--commands N]\n");
      return 1;
    }
  }

  logsys::Client client(options);

  logsys::ProductFields product;
  product.strProductName = "KxCAD";
  product.strProductVer = "2025.1";
  product.strProductLan = "zh-cn";
  client.Send(logsys::BuildRunStart(app, product));
  client.Send(logsys::BuildUser(app, 1001, "Demo User", "demo@example.invalid"));

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Names are used in turn: with i % 5, command 7 gets names[2], "MOVE".
  const char* names[] = {"LINE", "CIRCLE", "MOVE", "COPY", "TRIM"};
  for (int i = 0; i < commands; ++i) {
    logsys::CommandFields command;
    command.strName = names[i % 5];
    command.strFileName = "plan.dwg";
    // Each command starts one second after the one before and lasts 400 ms, so command 2 runs from
    // now+2000 to now+2400. The CPU ratio cycles through 10..59.
    command.nSTime = now + i * 1000;
    command.nETime = now + i * 1000 + 400;
    command.nCpuRatio = 10 + i % 50;
    command.nRamRatio = 40;
    command.nDiskRatio = 5;
    // A false Send is only reported; the loop goes on with the next command, and the client's
    // dropped count shows the loss.
    if (!client.Send(logsys::BuildCommand(app, command))) {
      std::fprintf(stderr, "client-app: queue full, command %d dropped\n", i);
    }
  }

  // Only the result of Exit, given a 20-second limit, chooses the status: 0 when true and 2 when
  // false. Status 1 is used only for bad arguments.
  const bool ok = client.Exit(app, std::chrono::seconds(20));
  const logsys::ClientStats stats = client.Stats();
  std::printf(
      "client-app (liblogsys-client %s): sent %llu, dropped %llu, unconfirmed %llu, "
      "reconnects %llu, exit %s\n",
      logsys::ClientVersion(), static_cast<unsigned long long>(stats.sent),
      static_cast<unsigned long long>(stats.dropped),
      static_cast<unsigned long long>(stats.unconfirmed),
      static_cast<unsigned long long>(stats.reconnects), ok ? "acknowledged" : "NOT acknowledged");
  return ok ? 0 : 2;
}
