// logsys-send: talks to the service as a host application would. One control text, one
// telemetry message built from options, a replayed session file, heartbeats, an exit.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/client/HostClient.h"
#include "tools/client/SessionFile.h"
#include "tools/client/TelemetryText.h"

#ifndef LOGSYS_VERSION
// Fallback used when the build defines no version, so "--version" still prints a line.
#define LOGSYS_VERSION "unknown"
#endif

namespace {

// Exit status for a bad command line; other non-zero statuses of failed sends come from
// SendStatusExitCode through Report.
constexpr int kExitUsage = 1;
// Returned when a session file cannot be loaded or a telemetry text fails CheckTelemetryText;
// nothing is sent in either case.
constexpr int kExitBadInput = 2;

// Written only by OnSignal and polled by the heartbeat loop; volatile sig_atomic_t is the type a
// signal handler may write for another part of the program to read.
volatile sig_atomic_t g_bStop = 0;
void OnSignal(int) { g_bStop = 1; }

// Called with stdout for --help and with stderr when the command line is wrong.
void Usage(FILE* f) {
  fputs(
      "usage: logsys-send [--host ADDR] [--port N] [--timeout-ms N] [--connect-timeout-ms N]\n"
      "                   [--print] COMMAND [options]\n"
      "commands:\n"
      "  control TEXT               send one control text as it stands (e.g. 2027;0)\n"
      "  run-start --app PID [--product NAME] [--version V] [--lang L] [--license-type T]\n"
      "            [--license-key K] [--device-id ID] [--device-ip IP] [--device-os OS]\n"
      "  user      --app PID --user-id N --user-name NAME [--account ACCOUNT]\n"
      "  command   --app PID --name CMD [--file DWG] [--stime MS] [--etime MS]\n"
      "            [--cpu PCT] [--ram PCT] [--disk PCT]\n"
      "  operation --app PID --name CMD [--begin] (and the options of command)\n"
      "  crash     --app PID --drawing DWG --dump FILE\n"
      "  run-end   --app PID\n"
      "  replay FILE [--pace-ms N] [--heartbeat SECONDS] [--quiet]\n"
      "  heartbeat --every SECONDS [--count N]   (N 0: until interrupted)\n"
      "  exit      --app NAME     announce that an application exits\n"
      "  upload    on|off         allow or forbid uploading\n"
      "--version prints the version.\n"
      "--print writes the control text to standard output instead of sending it.\n"
      "exit status: 0 sent, 1 usage, 2 bad input (file, JSON), 3 connection refused or\n"
      "failed, 4 time-out (connect or waiting for \"ACK\"), 5 connection broken or bad reply\n",
      f);
}

// Options of one command: "--name value" pairs and bare flags.
struct Args {
  // Each "--name value" option keyed with its dashes, and each flag mapped to "1"; a repeated
  // option keeps its last value.
  std::map<std::string, std::string> mapValues;
  // Arguments that are not options, in order; a bare "--" lands here too, because an option needs
  // more than two characters.
  std::vector<std::string> vecPositional;
  // Set only when the last argument is an option that wants a value; empty means the parse
  // succeeded.
  std::string strError;

  bool Has(const char* sz) const { return mapValues.count(sz) > 0; }
  std::string Get(const char* sz, const std::string& strDefault = "") const {
    auto it = mapValues.find(sz);
    return it == mapValues.end() ? strDefault : it->second;
  }
};

// The only options that take no value; any other "--x" consumes the next argument, even one that
// itself starts with "--".
const char* const kFlags[] = {"--begin", "--quiet", "--print"};

bool IsFlag(const std::string& s) {
  for (const char* f : kFlags) {
    if (s == f) return true;
  }
  return false;
}

// Example: "--app 12 --begin x" yields mapValues {"--app":"12", "--begin":"1"} and vecPositional
// {"x"}.
Args ParseArgs(int argc, char** argv, int nFirst) {
  Args a;
  for (int i = nFirst; i < argc; ++i) {
    std::string s = argv[i];
    if (s.rfind("--", 0) == 0 && s.size() > 2) {
      if (IsFlag(s)) {
        a.mapValues[s] = "1";
      } else if (i + 1 < argc) {
        a.mapValues[s] = argv[++i];
      } else {
        a.strError = "option " + s + " needs a value";
      }
    } else {
      a.vecPositional.push_back(s);
    }
  }
  return a;
}

// Rejects empty text, trailing characters ("12x") and values outside long long (errno ERANGE);
// strtoll itself accepts leading blanks and a sign.
bool ToLong(const std::string& s, long long& n) {
  if (s.empty()) return false;
  char* pEnd = nullptr;
  errno = 0;
  n = std::strtoll(s.c_str(), &pEnd, 10);
  return errno == 0 && pEnd && *pEnd == '\0';
}

// Returns nDefault when the option is absent; bOk is only ever cleared, so a caller can make
// several calls and test once. The 0 to 1000000000 range fits an int.
int ToInt(const Args& a, const char* szName, int nDefault, bool& bOk) {
  if (!a.Has(szName)) return nDefault;
  long long n = 0;
  if (!ToLong(a.Get(szName), n) || n < 0 || n > 1000000000) {
    fprintf(stderr, "logsys-send: %s wants a non-negative number, not '%s'\n", szName,
            a.Get(szName).c_str());
    bOk = false;
  }
  return static_cast<int>(n);
}

// Wall-clock milliseconds since the Unix epoch, the default start time of a command.
long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns 0 on success; otherwise it prints what failed and maps the send status to the exit
// status.
int Report(const SendResult& r, const std::string& strWhat) {
  if (r.Ok()) return 0;
  fprintf(stderr, "logsys-send: %s: %s\n", strWhat.c_str(), r.strMessage.c_str());
  return SendStatusExitCode(r.status);
}

// Sends (or prints) one control text.
int SendOne(CHostClient& client, bool bPrint, const std::string& strBody,
            bool bMayStopService = false) {
  // --print never touches the connection.
  if (bPrint) {
    printf("%s\n", strBody.c_str());
    return 0;
  }
  SendResult r = client.Send(strBody);
  // A text that may stop the service can see the connection closed once its body is delivered;
  // that outcome counts as success.
  if (bMayStopService && r.status == SendStatus::kClosedAfterBody) return 0;
  // The message quotes at most 60 characters of the text, with "..." marking a cut.
  return Report(r, "sending '" + strBody.substr(0, 60) + (strBody.size() > 60 ? "...'" : "'"));
}

// An empty value, whether absent or given as "", is refused.
bool NeedApp(const Args& a, std::string& strApp) {
  strApp = a.Get("--app");
  if (strApp.empty()) {
    fputs("logsys-send: --app PID is required\n", stderr);
    return false;
  }
  return true;
}

CommandFields CommandFromArgs(const Args& a, bool& bOk) {
  CommandFields c;
  c.strName = a.Get("--name");
  c.strFileName = a.Get("--file");
  long long nNow = NowMs();
  long long n = 0;
  // An unparsable --stime silently falls back to now, and --etime to the start time, so a command
  // with neither option has zero duration.
  c.nSTime = a.Has("--stime") && ToLong(a.Get("--stime"), n) ? n : nNow;
  c.nETime = a.Has("--etime") && ToLong(a.Get("--etime"), n) ? n : c.nSTime;
  // The ratios default to 0 and are range-checked by ToInt, which reports each bad one.
  c.nCpuRatio = ToInt(a, "--cpu", 0, bOk);
  c.nRamRatio = ToInt(a, "--ram", 0, bOk);
  c.nDiskRatio = ToInt(a, "--disk", 0, bOk);
  // Checked after the ratios so that every problem is reported in one run.
  if (c.strName.empty()) {
    fputs("logsys-send: --name CMD is required\n", stderr);
    bOk = false;
  }
  return c;
}

// Sends a built telemetry message after the same check a session line gets.
int SendTelemetry(CHostClient& client, bool bPrint, const std::string& strJson) {
  std::string strWhy;
  // The same check ParseSession applies to a session line, so a built message that fails it is
  // never sent.
  if (!CheckTelemetryText(strJson, strWhy)) {
    fprintf(stderr, "logsys-send: message not sent: %s\n", strWhy.c_str());
    return kExitBadInput;
  }
  return SendOne(client, bPrint, TelemetryControlText(strJson));
}

int RunReplay(CHostClient& client, const Args& a, bool bPrint) {
  // Exactly one session file is accepted.
  if (a.vecPositional.size() != 1) {
    fputs("logsys-send: replay wants one session file\n", stderr);
    return kExitUsage;
  }
  std::vector<SessionLine> vecLines;
  std::string strError;
  // The whole file is parsed and checked before the first line is sent.
  if (!LoadSessionFile(a.vecPositional[0], vecLines, strError)) {
    fprintf(stderr, "logsys-send: %s\n", strError.c_str());
    return kExitBadInput;
  }
  // With --print the bodies are listed and the --pace-ms and --heartbeat values are never checked.
  if (bPrint) {
    for (const SessionLine& l : vecLines) printf("%s\n", l.strBody.c_str());
    return 0;
  }
  bool bOk = true;
  ReplayOptions options;
  options.nPaceMs = ToInt(a, "--pace-ms", 0, bOk);
  options.nHeartbeatSeconds = ToInt(a, "--heartbeat", 0, bOk);
  if (!bOk) return kExitUsage;
  const bool bQuiet = a.Has("--quiet");
  const bool bTty = isatty(STDERR_FILENO) == 1;
  size_t nLastDecile = 0;
  // On a terminal one line is rewritten with "\r"; otherwise a line is printed each time the
  // percentage enters a new tens band, plus the last. Example with 250 lines: 24 sent is 9%, band
  // 0, silent; 25 sent is 10%, band 1, printed.
  auto progress = [&](size_t nSent, size_t nTotal) {
    if (bQuiet || nTotal == 0) return;
    size_t nPct = nSent * 100 / nTotal;
    if (bTty) {
      fprintf(stderr, "\rreplay: %zu/%zu lines sent (%zu%%)", nSent, nTotal, nPct);
      if (nSent == nTotal) fputc('\n', stderr);
    } else if (nPct / 10 != nLastDecile || nSent == nTotal) {
      nLastDecile = nPct / 10;
      fprintf(stderr, "replay: %zu/%zu lines sent (%zu%%)\n", nSent, nTotal, nPct);
    }
  };
  ReplayResult r = ReplaySession(client, vecLines, options, progress);
  if (!r.send.Ok()) {
    // Ends the unfinished "\r" progress line before the error text.
    if (bTty && !bQuiet) fputc('\n', stderr);
    fprintf(stderr, "logsys-send: %s: %s\n", a.vecPositional[0].c_str(),
            r.send.strMessage.c_str());
    // r.nSent counts only the session lines that were sent, not the extra heartbeats.
    fprintf(stderr, "logsys-send: %zu of %zu lines were sent before the failure\n", r.nSent,
            vecLines.size());
    return SendStatusExitCode(r.send.status);
  }
  if (!bQuiet) {
    fprintf(stderr, "replay: done, %zu lines sent, %zu extra heartbeats, %d reconnects\n",
            r.nSent, r.nHeartbeats, client.ConnectCount() > 0 ? client.ConnectCount() - 1 : 0);
  }
  return 0;
}

int RunHeartbeat(CHostClient& client, const Args& a, bool bPrint) {
  bool bOk = true;
  // Defaults are one beat every 60 seconds; --count 0 runs until SIGINT or SIGTERM.
  int nEvery = ToInt(a, "--every", 60, bOk);
  int nCount = ToInt(a, "--count", 1, bOk);
  if (!bOk || nEvery < 1) {
    fputs("logsys-send: heartbeat wants --every SECONDS (1 or more)\n", stderr);
    return kExitUsage;
  }
  // Handlers are installed only for this command; every other command keeps the default signal
  // behaviour.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // The first beat goes out at once and each later one after nEvery seconds; --every 5 --count 3
  // sends at about 0, 5 and 10 seconds.
  for (int i = 0; (nCount == 0 || i < nCount) && !g_bStop; ++i) {
    if (i > 0) {
      // Sleep in short steps so that an interrupt ends the loop promptly.
      auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nEvery);
      while (!g_bStop && std::chrono::steady_clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (g_bStop) break;
    }
    int n = SendOne(client, bPrint, HeartbeatControlText());
    // The first failed beat ends the loop with its status.
    if (n != 0) return n;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Global options must come before the command; the first argument this loop does not recognise
  // is taken as the command.
  CHostClient::Options options;
  bool bPrint = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string s = argv[i];
    long long n = 0;
    // Advances i past the consumed value so the loop does not read it again.
    auto value = [&](const char* szWhat) -> const char* {
      if (i + 1 >= argc) {
        fprintf(stderr, "logsys-send: %s needs a value\n", szWhat);
        return nullptr;
      }
      return argv[++i];
    };
    if (s == "--help" || s == "-h") {
      Usage(stdout);
      return 0;
    } else if (s == "--version") {
      printf("logsys-send %s\n", LOGSYS_VERSION);
      return 0;
    } else if (s == "--print") {
      bPrint = true;
    } else if (s == "--host") {
      const char* v = value("--host");
      if (!v) return kExitUsage;
      options.strHost = v;
    } else if (s == "--port" || s == "--timeout-ms" || s == "--connect-timeout-ms") {
      const char* v = value(s.c_str());
      if (!v) return kExitUsage;
      // Ports may be 1 to 65535, time-outs 1 ms to one hour (3600000 ms).
      if (!ToLong(v, n) || n < 1 || n > (s == "--port" ? 65535 : 3600000)) {
        fprintf(stderr, "logsys-send: bad value '%s' for %s\n", v, s.c_str());
        return kExitUsage;
      }
      if (s == "--port") options.nPort = static_cast<uint16_t>(n);
      else if (s == "--timeout-ms") options.nAckTimeoutMs = static_cast<int>(n);
      else options.nConnectTimeoutMs = static_cast<int>(n);
    } else {
      break;
    }
  }
  // Only global options, or nothing at all, were given.
  if (i >= argc) {
    Usage(stderr);
    return kExitUsage;
  }
  const std::string strCommand = argv[i];
  Args a = ParseArgs(argc, argv, i + 1);
  if (!a.strError.empty()) {
    fprintf(stderr, "logsys-send: %s\n", a.strError.c_str());
    return kExitUsage;
  }
  // --print is also accepted after the command, where ParseArgs treats it as a flag.
  if (a.Has("--print")) bPrint = true;
  // Built for every command, including --print runs that never send.
  CHostClient client(options);
  std::string strApp;
  bool bOk = true;

  if (strCommand == "control") {
    if (a.vecPositional.size() != 1) {
      fputs("logsys-send: control wants one text\n", stderr);
      return kExitUsage;
    }
    const std::string& strText = a.vecPositional[0];
    // A text with code 2026, alone or behind "74;", is an exit announcement, so a close after its
    // body is accepted as success.
    bool bExit = strText.rfind("2026", 0) == 0 || strText.rfind("74;2026", 0) == 0;
    return SendOne(client, bPrint, strText, bExit);
  }
  if (strCommand == "run-start") {
    if (!NeedApp(a, strApp)) return kExitUsage;
    ProductFields p;
    p.strProductName = a.Get("--product");
    p.strProductVer = a.Get("--version");
    p.strProductLan = a.Get("--lang");
    p.strLicenseType = a.Get("--license-type");
    p.strLicenseKey = a.Get("--license-key");
    p.strDeviceId = a.Get("--device-id");
    p.strDeviceIp = a.Get("--device-ip");
    p.strDeviceOS = a.Get("--device-os");
    return SendTelemetry(client, bPrint, BuildRunStart(strApp, p));
  }
  if (strCommand == "user") {
    if (!NeedApp(a, strApp)) return kExitUsage;
    long long nId = 0;
    // The user id must be an integer and the name non-empty; --account may be empty.
    if (!ToLong(a.Get("--user-id"), nId) || a.Get("--user-name").empty()) {
      fputs("logsys-send: user wants --user-id N and --user-name NAME\n", stderr);
      return kExitUsage;
    }
    return SendTelemetry(client, bPrint,
                         BuildUser(strApp, nId, a.Get("--user-name"), a.Get("--account")));
  }
  // Both commands share the same fields; only operation reads --begin.
  if (strCommand == "command" || strCommand == "operation") {
    if (!NeedApp(a, strApp)) return kExitUsage;
    CommandFields c = CommandFromArgs(a, bOk);
    if (!bOk) return kExitUsage;
    return SendTelemetry(client, bPrint,
                         strCommand == "command" ? BuildCommand(strApp, c)
                                                 : BuildOperation(strApp, c, a.Has("--begin")));
  }
  if (strCommand == "crash") {
    if (!NeedApp(a, strApp)) return kExitUsage;
    if (a.Get("--drawing").empty() || a.Get("--dump").empty()) {
      fputs("logsys-send: crash wants --drawing DWG and --dump FILE\n", stderr);
      return kExitUsage;
    }
    return SendTelemetry(client, bPrint, BuildCrash(strApp, a.Get("--drawing"), a.Get("--dump")));
  }
  if (strCommand == "run-end") {
    if (!NeedApp(a, strApp)) return kExitUsage;
    return SendTelemetry(client, bPrint, BuildRunEnd(strApp));
  }
  if (strCommand == "replay") return RunReplay(client, a, bPrint);
  if (strCommand == "heartbeat") return RunHeartbeat(client, a, bPrint);
  if (strCommand == "exit") {
    if (!NeedApp(a, strApp)) return kExitUsage;
    // An exit announcement may stop the service, so a close after the body counts as sent.
    return SendOne(client, bPrint, ExitControlText(strApp), true);
  }
  if (strCommand == "upload") {
    // Only the literal words on and off are accepted.
    if (a.vecPositional.size() != 1 ||
        (a.vecPositional[0] != "on" && a.vecPositional[0] != "off")) {
      fputs("logsys-send: upload wants on or off\n", stderr);
      return kExitUsage;
    }
    return SendOne(client, bPrint, UploadControlText(a.vecPositional[0] == "on"));
  }
  // The command is unknown, so the usage text follows the error.
  fprintf(stderr, "logsys-send: unknown command '%s'\n", strCommand.c_str());
  Usage(stderr);
  return kExitUsage;
}
