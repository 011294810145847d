// Peak memory added by packing and sending one crash dump that does not compress, beside
// the dump's size. The collection server (logsys-collector) runs as its own process, so
// only the sending side is measured. Prints figures; asserts nothing.
//
//   dump_bench [--collector PATH] [--mib N ...]
//
// Peak resident memory is reset before each step (/proc/self/clear_refs "5"), so VmHWM after
// the step less VmRSS before it is what the step added at its highest.
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ServiceContext.h"
#include "host/HostInfo.h"
#include "qisvr/KxQiSvr.h"
#include "reporting/ServerMgr.h"
#include "support/ChildProcess.h"
#include "support/RecordingServiceContext.h"
#include "support/TempDir.h"

namespace {

// A /proc/self/status field in KiB, or -1.
long StatusKib(const char* szField) {
  std::ifstream in("/proc/self/status");
  std::string strLine;
  const size_t nLen = std::strlen(szField);
  while (std::getline(in, strLine)) {
    if (strLine.compare(0, nLen, szField) == 0 && strLine.size() > nLen && strLine[nLen] == ':')
      return std::atol(strLine.c_str() + nLen + 1);
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

void WriteRandom(const std::string& strPath, size_t nBytes) {
  std::mt19937_64 rng(42);
  std::ofstream out(strPath, std::ios::binary);
  std::vector<uint64_t> block(8192);
  size_t nLeft = nBytes;
  while (nLeft > 0) {
    for (uint64_t& v : block) v = rng();
    const size_t n = std::min(nLeft, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    nLeft -= n;
  }
}

std::string CrashMessage(const std::string& strDump) {
  return "{\"MsgType\":4,\"MsgApp\":\"7\",\"MsgData\":\"{\\\"DwgFileName\\\":\\\"a.dwg\\\","
         "\\\"DumpFileName\\\":\\\"" + strDump + "\\\"}\"}";
}

struct Step {
  long nAddedKib = -1;
  double dSeconds = 0;
  bool blnOk = false;
};

template <typename Fn>
Step Measure(Fn fn) {
  malloc_trim(0);
  Step step;
  if (!ResetPeak()) return step;
  const long nBefore = StatusKib("VmRSS");
  const auto tStart = std::chrono::steady_clock::now();
  step.blnOk = fn();
  step.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
  step.nAddedKib = StatusKib("VmHWM") - nBefore;
  return step;
}

}  // namespace

int main(int argc, char** argv) {
  std::string strCollector;
  std::vector<size_t> vecMib;
  for (int i = 1; i < argc; ++i) {
    const std::string strArg = argv[i];
    if (strArg == "--collector" && i + 1 < argc) {
      strCollector = argv[++i];
    } else if (strArg == "--mib" && i + 1 < argc) {
      vecMib.push_back(static_cast<size_t>(std::atol(argv[++i])));
    } else {
      std::fprintf(stderr, "usage: dump_bench [--collector PATH] [--mib N ...]\n");
      return 1;
    }
  }
  if (vecMib.empty()) vecMib = {1, 4, 16};
  if (strCollector.empty()) {
    char szSelf[4096];
    const ssize_t n = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
    std::string strSelf(szSelf, n > 0 ? static_cast<size_t>(n) : 0);
    // bench/reporting/dump_bench or bin/dump_bench: the collector lands in bin/.
    for (const char* szRel : {"/logsys-collector", "/../../bin/logsys-collector"}) {
      const std::string strTry = strSelf.substr(0, strSelf.rfind('/')) + szRel;
      if (access(strTry.c_str(), X_OK) == 0) strCollector = strTry;
    }
  }
  testsupport::TempDir dir("dump-bench");
  if (!dir.Ok()) return 1;
  const std::string strDir = dir.Path();
  const std::string strCa = strDir + "/ca.pem";

  // The collector says where it listens on its standard error.
  testsupport::ChildProcess collector(
      strCollector, {"--port", "0", "--ca-out", strCa, "--events", "/dev/null"},
      testsupport::InheritedEnvironment());
  std::string strUrl;
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (strUrl.empty() && collector.IsRunning() && std::chrono::steady_clock::now() < tEnd) {
    const std::string strText = collector.Err();
    const size_t nAt = strText.find("listening on ");
    if (nAt != std::string::npos && strText.find("CA certificate written") != std::string::npos)
      strUrl = strText.substr(nAt + 13, strText.find('\n', nAt) - nAt - 13);
    if (strUrl.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int nExit = 0;
  if (strUrl.empty()) {
    std::fprintf(stderr, "dump_bench: the collector did not start\n%s", collector.Err().c_str());
    nExit = 1;
  } else {
    kxcurl_global_init(3);  // CURL_GLOBAL_ALL
    kxcurl_set_ca_file(strCa);
    // Log off, uploading allowed, a host known only by its type.
    testsupport::RecordingServiceContext context(strDir);
    context.m_blnLogEnabled = false;
    context.m_blnKeepLog = false;
    context.m_host = HostInfo();
    context.m_host.OsType = L"debian";
    CServerMgr server(context);
    server.InitServerConfig(WideText::FromUtf8("{\"ClientRsa\":\"" + strUrl +
                                               "/api/client/clientrsa\",\"SendEvents\":\"" +
                                               strUrl + "/api/client/sendEvents\"}"));
    // Session, TLS and the client's buffers once, so the figures hold the dump's cost only.
    WriteRandom(strDir + "/warm.dmp", 4096);
    server.SendCrashRecord(CrashMessage(strDir + "/warm.dmp"));

    std::printf("crash dump that does not compress: peak memory added (VmHWM - VmRSS)\n");
    std::printf("%10s %14s %8s %14s %8s %8s\n", "dump MiB", "pack MiB", "x dump", "pack+send MiB",
                "x dump", "sent");
    for (size_t nMib : vecMib) {
      const std::string strDump = strDir + "/d" + std::to_string(nMib) + ".dmp";
      WriteRandom(strDump, nMib << 20);
      const Step pack = Measure([&] {
        return !server
                    .AttachDumpData(WideText(L"{\"type\":\"error\"}"), WideText::FromUtf8(strDump))
                    .empty();
      });
      const Step send = Measure([&] { return server.SendCrashRecord(CrashMessage(strDump)); });
      const double dDump = static_cast<double>(nMib);
      std::printf("%10zu %14.1f %8.2f %14.1f %8.2f %8s   (%.2f s)\n", nMib, pack.nAddedKib / 1024.0,
                  pack.nAddedKib / 1024.0 / dDump, send.nAddedKib / 1024.0,
                  send.nAddedKib / 1024.0 / dDump, send.blnOk ? "yes" : "NO", send.dSeconds);
    }
    kxcurl_set_ca_file(std::string());
  }
  collector.Signal(SIGTERM);
  collector.WaitExit();
  return nExit;
}
