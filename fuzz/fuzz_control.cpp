// HandleControlMessage over arbitrary bodies with the recording service context. Besides
// "no crash", it checks the handler's contract: the answer is 0 or 1, and 1 only when an
// exit announcement was made and the context said it shut the service down; one body
// causes at most one action.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/ServiceContext.h"
#include "intake/ControlMessage.h"
#include "support/RecordingServiceContext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  testsupport::RecordingServiceContext context;  // this input's only
  // Shuts down for names of odd length, so both answers occur.
  bool blnLastExitShutDown = false;
  context.m_fnExitShutsDown = [&blnLastExitShutDown](const WideText& strApp) {
    blnLastExitShutDown = strApp.size() % 2 == 1;
    return blnLastExitShutDown;
  };
  const int32_t nResult = HandleControlMessage(context, reinterpret_cast<const char*>(pData), nSize);
  int nPushes = 0, nExits = 0, nBeats = 0, nFlags = 0;
  for (const std::string& strCall : context.Calls()) {
    nPushes += strCall.rfind("push:", 0) == 0;
    nExits += strCall.rfind("exit:", 0) == 0;
    nBeats += strCall == "beat";
    nFlags += strCall.rfind("flag:", 0) == 0;
  }
  size_t nPushedLength = 0;
  for (const WideText& strText : context.Pushed()) nPushedLength += strText.size();
  const int nActions = nPushes + nExits + nBeats + nFlags;
  if ((nResult != 0 && nResult != 1) || nActions > 1 ||
      (nResult == 1 && !(nExits == 1 && blnLastExitShutDown)) ||
      (nResult == 0 && nExits == 1 && blnLastExitShutDown) || nPushedLength > nSize) {
    std::fprintf(stderr, "control contract broken: result %d, pushes %d, exits %d\n", nResult,
                 nPushes, nExits);
    std::abort();
  }
  return 0;
}
