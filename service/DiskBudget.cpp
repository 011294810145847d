// The disk budget's floor.
#include "service/DiskBudget.h"

// Example: 1000000 is under kFloorBytes (4194304), so one log line is written and 4194304
// returned; 0 or -5 returns 0 without logging.
int64_t CDiskBudget::EffectiveBudget(int64_t nConfigured, const LogFn& fnLog) {
  if (nConfigured <= 0) return 0;
  if (nConfigured >= kFloorBytes) return nConfigured;
  if (fnLog) {
    fnLog("CDiskBudget: MaxDiskUsage " + std::to_string(nConfigured) + " is under the floor of " +
          std::to_string(kFloorBytes) + " bytes; the budget is " + std::to_string(kFloorBytes) +
          " bytes");
  }
  return kFloorBytes;
}
