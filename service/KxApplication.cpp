// The Qt application object of the service.
#include "service/KxApplication.h"

namespace {
KxApplication* g_pApplication = nullptr;  // main thread only
}

KxApplication::KxApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // Instance returns this pointer; it is set and read on the main thread only.
  g_pApplication = this;
}

KxApplication::~KxApplication() {
  g_pApplication = nullptr;
  // The process-wide pointer is already null here, so Instance gives null to both service objects'
  // destructors; slot 2 goes before slot 1.
  m_pSysServices.reset();
  m_pCoreApp.reset();
}

KxApplication* KxApplication::Instance() { return g_pApplication; }

KxMyObject* KxApplication::GetService(int nIndex) const {
  // The pointer stays owned by the slot.
  if (nIndex == 1) return m_pCoreApp.get();
  if (nIndex == 2) return m_pSysServices.get();
  return nullptr;
}

void KxApplication::SetService(int nIndex, std::unique_ptr<KxMyObject> pObject) {
  if (nIndex == 1) m_pCoreApp = std::move(pObject);
  if (nIndex == 2) m_pSysServices = std::move(pObject);
}

void KxApplication::ReleaseService(int nIndex) {
  if (nIndex == 1) m_pCoreApp.reset();
  if (nIndex == 2) m_pSysServices.reset();
}
