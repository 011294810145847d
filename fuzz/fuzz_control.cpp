// HandleControlMessage over arbitrary bodies with a recording service context. Besides
// "no crash", it checks the handler's contract: the answer is 0 or 1, and 1 only when an
// exit announcement was made and the context said it shut the service down; one body
// causes at most one action.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "foundation/ServiceContext.h"
#include "intake/ControlMessage.h"
#include "support/NullServiceContext.h"

namespace {

// Counts the control operations; every other call answers as
// testsupport::NullServiceContext does.
class RecordingContext : public testsupport::NullServiceContext {
 public:
  bool PushMessage(const WideText& strText) override {
    ++nPushes;
    nPushedLength += strText.size();
    return true;
  }
  bool AppExit(const WideText& strApp) override {
    ++nExits;
    // Shuts down for names of odd length, so both answers occur.
    blnLastExitShutDown = strApp.size() % 2 == 1;
    return blnLastExitShutDown;
  }
  void SetUploadFlag(int nValue) override { nLastUpload = nValue; }
  bool Heartbeat() override {
    ++nBeats;
    return true;
  }

  int nPushes = 0, nExits = 0, nBeats = 0, nLastUpload = -7;
  size_t nPushedLength = 0;
  bool blnLastExitShutDown = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  RecordingContext context;
  SetServiceContext(&context);
  const int32_t nResult = HandleControlMessage(reinterpret_cast<const char*>(pData), nSize);
  SetServiceContext(nullptr);
  const int nActions =
      context.nPushes + context.nExits + context.nBeats + (context.nLastUpload != -7 ? 1 : 0);
  if ((nResult != 0 && nResult != 1) || nActions > 1 ||
      (nResult == 1 && !(context.nExits == 1 && context.blnLastExitShutDown)) ||
      (nResult == 0 && context.nExits == 1 && context.blnLastExitShutDown) ||
      context.nPushedLength > nSize) {
    std::fprintf(stderr, "control contract broken: result %d, pushes %d, exits %d\n", nResult,
                 context.nPushes, context.nExits);
    std::abort();
  }
  return 0;
}
