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

namespace {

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
