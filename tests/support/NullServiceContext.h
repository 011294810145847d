#pragma once
// A service context that answers every call as the service does with no configuration and
// nothing to do, so that a test's fake overrides only the calls it records or changes.
#include "cipher/StoreValueCodec.h"
#include "foundation/ServiceContext.h"
#include "foundation/WideText.h"
#include "intake/ControlTarget.h"
#include "service/MsgDispatcher.h"

namespace testsupport {

// Neutral answers: logs nothing, debug and uploading off, no folder, no configuration, the
// default store key, no host facts; as the dispatcher's target, a rotation is refused; control
// operations succeed without effect and no exit shuts anything down. IsLogEnabled
// keeps the interface's answer (true) on purpose: a fake that records WriteLog must receive every
// line, and one that wants the hot paths to skip building lines (a benchmark) overrides it.
// Threads: every answer is a constant, so any thread may call it.
class NullServiceContext : public IServiceContext, public IControlTarget, public IDispatchTarget {
 public:
  void WriteLog(const WideText&) override {}
  bool IsDebug() const override { return false; }
  bool IsUploadAllowed() const override { return false; }
  WideText GetDbFolder() const override { return WideText(); }
  WideText GetStoreKey() const override { return WideText(kDefaultStoreKeyWide); }
  WideText GetConfigText() const override { return WideText(); }
  const HostInfo* GetHostInfo() const override { return nullptr; }
  bool InitUploadDbMgr() override { return false; }
  void AppStart(int32_t) override {}
  void AppCrashExit(int32_t) override {}
  void OnCrashStored(const std::string&, bool) override {}
  void PushMessage(const WideText&) override {}
  bool AppExit(const WideText&) override { return false; }
  void SetUploadFlag(int) override {}
  void Heartbeat() override {}
};

}  // namespace testsupport
