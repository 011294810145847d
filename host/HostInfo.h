#pragma once
// The host information record: machine facts gathered once when the service manager is
// built and reported with every event record. Never refreshed while the service runs.
#include "foundation/WideText.h"

class KxCoreApplication;

// Plain data, filled once on the main thread by FillHostInfo and read-only afterwards, so
// any thread may read it without a lock.
struct HostInfo {
  WideText TimeZoneName;  // standard-time name of the system time zone, default locale
  WideText ScreenSize;    // "<width>x<height>" of the primary screen; "0x0" without one
  WideText DeviceId;      // hardware address of the first running non-loopback,
                          // non-point-to-point interface; empty when none qualifies
  WideText DeviceName;    // local host name
  WideText OsVersion;     // "<type>,<product version>,<kernel version>,<cpu architecture>"
  WideText Manufacturer;  // always empty
  WideText OsType;        // product type; "osx" is reported as "macos"
};

// Fills every field from the core application object (null leaves every field empty and
// ScreenSize "0x0"). Main thread only (it asks the GUI layer for the screen).
void FillHostInfo(KxCoreApplication* pCore, HostInfo& info);
