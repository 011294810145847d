// logsys-collector: a local collection server for tests and integration. Serves the
// key-exchange and upload endpoints over HTTPS on 127.0.0.1 and writes every received
// event record as one JSON line. Stops cleanly on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/collector/CollectorServer.h"

#ifndef LOGSYS_VERSION
// This fallback is used when the build does not define the version.
#define LOGSYS_VERSION "unknown"
#endif

namespace {

void PrintUsage(FILE* pOut) {
  fprintf(pOut,
          "usage: logsys-collector [options]\n"
          "  --port N               loopback port (default 0: any free port)\n"
          "  --ca-out FILE          write the CA certificate made for this run to FILE\n"
          "                         (point the service's \"CaFile\" at it)\n"
          "  --cert FILE --key FILE use this server certificate chain and key instead\n"
          "  --events FILE|-        append every event record as one JSON line to FILE,\n"
          "                         or to standard output with \"-\" (default)\n"
          "  --session-error-first  answer the first upload of each session with 2000003\n"
          "  --answer-code N        answer every upload with code N\n"
          "  --upload-reply TEXT    answer every upload with exactly TEXT (not JSON)\n"
          "Fault modes (tests of a client's delivery):\n"
          "  --never-answer         hold every request without an answer\n"
          "  --http-status N        answer every upload with HTTP status N (400-599)\n"
          "                         and an HTML maintenance page\n"
          "  --endless-reply        answer every request with a body that never ends\n"
          "  --drop-after K         after K accepted uploads, close the connection of\n"
          "                         every later upload without a reply\n"
          "  --hold-after K         after K accepted uploads, hold every later upload\n"
          "                         without an answer\n"
          "  --help, --version\n"
          "Endpoints: POST /api/client/clientrsa and POST /api/client/sendEvents.\n");
}

// The whole string must be decimal digits, with an optional sign, and lie between -2147483647 and
// 2147483647. An empty string or "12x" is rejected.
bool ParseInt(const char* sz, int& nOut) {
  char* pEnd = nullptr;
  const long n = strtol(sz, &pEnd, 10);
  if (!*sz || *pEnd || n < -2147483647L || n > 2147483647L) return false;
  nOut = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  collector::CollectorOptions options;
  // "-" sends the event lines to standard output, and it is the default until --events replaces
  // it.
  options.strEventsFile = "-";
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    // An option that needs a value but comes last on the command line fails its own test. It then
    // falls to the final branch and ends with exit status 2.
    const bool bHasValue = i + 1 < argc;
    if (strArg == "--help" || strArg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (strArg == "--version") {
      printf("logsys-collector %s\n", LOGSYS_VERSION);
      return 0;
    } else if (strArg == "--port" && bHasValue) {
      // Port 0 is accepted and means any free port. Exit status 2 marks every usage error; a
      // failure to start the server uses 1.
      if (!ParseInt(argv[++i], options.nPort) || options.nPort < 0 || options.nPort > 65535) {
        fprintf(stderr, "logsys-collector: bad port %s\n", argv[i]);
        return 2;
      }
    } else if (strArg == "--ca-out" && bHasValue) {
      options.strCaOutFile = argv[++i];
    } else if (strArg == "--cert" && bHasValue) {
      options.strCertFile = argv[++i];
    } else if (strArg == "--key" && bHasValue) {
      options.strKeyFile = argv[++i];
    } else if (strArg == "--events" && bHasValue) {
      options.strEventsFile = argv[++i];
    } else if (strArg == "--session-error-first") {
      options.bSessionErrorFirst = true;
    } else if (strArg == "--answer-code" && bHasValue) {
      if (!ParseInt(argv[++i], options.nAnswerCode)) {
        fprintf(stderr, "logsys-collector: bad code %s\n", argv[i]);
        return 2;
      }
    } else if (strArg == "--never-answer") {
      options.faults.bNeverAnswer = true;
    } else if (strArg == "--endless-reply") {
      options.faults.bEndlessReply = true;
    } else if (strArg == "--http-status" && bHasValue) {
      // Only statuses from 400 through 599 are accepted, so a fault reply is always an error
      // status.
      if (!ParseInt(argv[++i], options.faults.nHttpStatus) || options.faults.nHttpStatus < 400 ||
          options.faults.nHttpStatus > 599) {
        fprintf(stderr, "logsys-collector: bad HTTP status %s\n", argv[i]);
        return 2;
      }
    } else if (strArg == "--drop-after" && bHasValue) {
      // A count of 0 is allowed. With --drop-after 0, every upload is closed without a reply,
      // because none is ever accepted first.
      int nCount = 0;
      if (!ParseInt(argv[++i], nCount) || nCount < 0) {
        fprintf(stderr, "logsys-collector: bad count %s\n", argv[i]);
        return 2;
      }
      options.faults.nDropAfterAccepted = nCount;
    } else if (strArg == "--hold-after" && bHasValue) {
      int nCount = 0;
      if (!ParseInt(argv[++i], nCount) || nCount < 0) {
        fprintf(stderr, "logsys-collector: bad count %s\n", argv[i]);
        return 2;
      }
      options.faults.nHoldAfterAccepted = nCount;
    } else if (strArg == "--upload-reply" && bHasValue) {
      options.strUploadReply = argv[++i];
    } else {
      fprintf(stderr, "logsys-collector: unknown or incomplete option %s\n", strArg.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  // Either both files or neither must be given. With neither, the server uses the CA certificate
  // made for this run, which --ca-out can save.
  if (options.strCertFile.empty() != options.strKeyFile.empty()) {
    fprintf(stderr, "logsys-collector: --cert and --key go together\n");
    return 2;
  }

  // The loop thread inherits this mask; the main thread takes the signals with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigwait only receives signals that are blocked. Without this mask, SIGINT would run its
  // default action and kill the process before Stop is reached.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the collector

  collector::CCollectorServer server(options);
  std::string strError;
  // A failed start ends with exit status 1 and the server's own reason.
  if (!server.Start(strError)) {
    fprintf(stderr, "logsys-collector: %s\n", strError.c_str());
    return 1;
  }
  fprintf(stderr, "logsys-collector: listening on %s\n", server.GetBaseUrl().c_str());
  if (!options.strCaOutFile.empty()) {
    fprintf(stderr, "logsys-collector: CA certificate written to %s\n",
            options.strCaOutFile.c_str());
  }
  int nSignal = 0;
  // The main thread waits here until SIGINT or SIGTERM arrives. Which of the two arrived is not
  // used.
  sigwait(&signals, &nSignal);
  server.Stop();
  // The count printed is the size of the list that GetRequests returns after Stop.
  fprintf(stderr, "logsys-collector: stopped (%zu requests)\n", server.GetRequests().size());
  return 0;
}
