// Process-wide slot for the running service's context.
#include "foundation/ServiceContext.h"

#include <atomic>

namespace {
std::atomic<IServiceContext*> g_pContext{nullptr};
}

IServiceContext* GetServiceContext() { return g_pContext.load(std::memory_order_acquire); }

void SetServiceContext(IServiceContext* pContext) {
  g_pContext.store(pContext, std::memory_order_release);
}

void ServiceLog(const WideText& strLine) {
  if (IServiceContext* p = GetServiceContext()) p->WriteLog(strLine);
}
