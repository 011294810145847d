#pragma once
// The Qt application object of the service: a QApplication whose event loop is never run
// (the intake's libevent loop is the main loop), holding the two service objects and the
// service manager.
#include <QApplication>
#include <memory>

#include "host/KxMyObject.h"

class CLogSysMgr;

// Main thread only. Slot 1 holds the core application object, slot 2 the system services
// object; both are owned. The service manager is not owned (the entry routine owns it).
class KxApplication : public QApplication {
 public:
  // argc is a reference: Qt may take its own options out of argv.
  KxApplication(int& argc, char** argv);
  ~KxApplication() override;  // clears the process-wide pointer, releases both slots

  // The object in slot 1 or 2; null for any other index or an empty slot.
  KxMyObject* GetService(int nIndex) const;
  // Stores into slot 1 or 2 (the previous object is destroyed); other indexes are ignored
  // and the object is destroyed.
  void SetService(int nIndex, std::unique_ptr<KxMyObject> pObject);
  // Destroys the object in slot 1 or 2 and clears the slot.
  void ReleaseService(int nIndex);

  CLogSysMgr* GetLogSysMgr() const { return m_pLogSysMgr; }
  void SetLogSysMgr(CLogSysMgr* pMgr) { m_pLogSysMgr = pMgr; }

  // The one application object; null before its construction and after its destruction.
  static KxApplication* Instance();

 private:
  std::unique_ptr<KxMyObject> m_pCoreApp;      // slot 1
  std::unique_ptr<KxMyObject> m_pSysServices;  // slot 2
  CLogSysMgr* m_pLogSysMgr = nullptr;          // not owned
};
