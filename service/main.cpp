// Entry routine of logsysd: builds the application object and the service manager, starts
// the service from its argument string and runs the intake loop until something ends it.
#include <QByteArray>
#include <QtGlobal>
#include <csignal>
#include <cstdio>
#include <memory>

#include "cipher/HttpClient.h"
#include "host/CommonServicesImpl.h"
#include "host/KxCoreApplicationImpl.h"
#include "service/KxApplication.h"
#include "service/LogSysMgr.h"
#include "service/ServiceArgs.h"

#ifndef LOGSYS_VERSION
#define LOGSYS_VERSION "unknown"
#endif

namespace {

const char kUsage[] =
    "usage: logsysd \"root;product;upload;tag[;sub1[;sub2]]\"\n"
    "       logsysd --help | --version\n"
    "(--help or --version alone; any other word starting with '-' is refused, status 2)\n"
    "\n"
    "Usage-telemetry service of the host application: listens on 127.0.0.1:6868 for framed\n"
    "control texts, stores them in a local database, rotates and uploads it.\n"
    "\n"
    "The one argument is a string of fields separated by ';':\n"
    "  root      first folder below the data location\n"
    "  product   second folder\n"
    "  upload    1 allows uploading, anything else does not\n"
    "  tag       the host's tag\n"
    "  sub1      optional folder below Logs\n"
    "  sub2      optional folder below sub1\n"
    "The database folder is <data location>/<root>/<product>/Logs[/<sub1>[/<sub2>]], where\n"
    "the data location is $XDG_DATA_HOME/logsysd (default ~/.local/share/logsysd).\n"
    "\n"
    "Configuration: VoLogSys.cfg (JSON), looked for at\n"
    "  <folder of logsysd>/../../../../Resources/plugins/KxExperience.bundle/contents/modules/"
    "VoLogSys.cfg\n"
    "(four folder levels above the executable's folder). The README lists its keys and\n"
    "their defaults; a missing file means the defaults.\n"
    "\n"
    "SIGTERM or SIGINT drains the queue and ends the service with status 0.\n";

// Exit status of a command line that is no argument string and no known option.
constexpr int kExitUsage = 2;

// --help and --version, when either is the only argument, are answered before anything
// else runs, and so is a mistaken option: no application object, no folder, no settings
// file, no socket. true: handled, *pStatus holds the exit status.
bool AnswerOptions(int argc, char** argv, int* pStatus) {
  switch (ClassifyCommandLine(argc, argv)) {
    case CommandLine::kService:
      return false;
    case CommandLine::kHelp:
      std::fputs(kUsage, stdout);
      *pStatus = std::fflush(stdout) == 0 ? 0 : 1;
      return true;
    case CommandLine::kVersion:
      std::printf("logsysd %s\n", LOGSYS_VERSION);
      *pStatus = std::fflush(stdout) == 0 ? 0 : 1;
      return true;
    case CommandLine::kBadOption:
      break;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "logsysd: unknown or misplaced option: %s\n", argv[i]);
      break;
    }
  }
  std::fputs(kUsage, stderr);
  *pStatus = kExitUsage;
  return true;
}

// A service must not need a desktop session: without a display (and without an explicit
// platform choice) Qt's offscreen platform is selected before the application object
// exists. Its virtual screen is not reported as the machine's (ScreenSize "0x0").
void SelectHeadlessPlatform() {
  if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
      qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int nInfoStatus = 0;
  if (AnswerOptions(argc, argv, &nInfoStatus)) return nInfoStatus;
  // Start-up texts must reach a pipe or a supervisor's log when they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A peer that closes before its "ACK" is written must cost that connection only.
  std::signal(SIGPIPE, SIG_IGN);
  SelectHeadlessPlatform();

  int nStatus = 0;
  auto pApp = std::make_unique<KxApplication>(argc, argv);
  pApp->SetService(1, std::make_unique<KxCoreApplicationImpl>());
  pApp->SetService(2, std::make_unique<CommonServicesImpl>());
  auto* pCore = static_cast<KxCoreApplication*>(pApp->GetService(1));
  // curl's global set-up is not thread-safe: do it once before any thread can post.
  CHttpClient::GetInstance();

  auto pMgr = std::make_unique<CLogSysMgr>(pCore);
  if (!pMgr->IsServerReady()) {
    std::fprintf(stderr, "Failed to create listener\n");
    nStatus = 1;
  } else {
    pApp->SetLogSysMgr(pMgr.get());
    for (int i = 1; i < argc; ++i) std::printf("arg%d is %s\n", i, argv[i]);
    const WideText strArgs = JoinArguments(argc, argv);
    // A ".." in a folder field would place the database outside the data location.
    if (strArgs.empty() || !AreFolderFieldsSafe(ParseServiceArgs(strArgs))) {
      std::printf("param error.\n");
    } else {
      std::printf("param is good.\n");
      if (pMgr->Init(strArgs)) {
        std::printf("init success.\n");
        pMgr->Run();
      } else {
        // Another service holds the database folder.
        std::printf("init error.\n");
        nStatus = 1;
      }
    }
  }

  pApp->SetLogSysMgr(nullptr);
  pMgr.reset();
  pApp->ReleaseService(2);
  pApp->ReleaseService(1);
  pApp.reset();
  std::fflush(stdout);
  return nStatus;
}
