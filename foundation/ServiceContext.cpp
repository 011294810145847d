// The context of no service: every answer is the readers' default.
#include "foundation/ServiceContext.h"

namespace {

// Holds no fields and answers every call with a constant, so one shared instance can serve all
// callers.
class CNoServiceContext final : public IServiceContext {
 public:
  void WriteLog(const WideText&) override {}
  bool IsLogEnabled() const override { return false; }
  bool IsDebug() const override { return false; }
  bool IsUploadAllowed() const override { return false; }
  WideText GetDbFolder() const override { return WideText(); }
  WideText GetStoreKey() const override { return WideText(); }
  WideText GetConfigText() const override { return WideText(); }
  // A null host record: callers test the pointer before reading through it.
  const HostInfo* GetHostInfo() const override { return nullptr; }
};

}  // namespace

IServiceContext& NoServiceContext() {
  // Built on the first call, once even when threads race there; every call returns a reference to
  // this same object.
  static CNoServiceContext s_context;
  return s_context;
}
