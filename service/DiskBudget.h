#pragma once
// The disk budget of the database folder: rotated databases, their archives and crash-dump
// archives together may take at most "MaxDiskUsage" bytes; over it, the oldest go first in
// the order the folder's owner (store/DbFolderFiles) keeps, which also does the deleting.
#include <cstdint>
#include <functional>
#include <string>

#include "store/DbFolderFiles.h"

// Stateless; the service runs a pass after each rotation and after each upload pass.
class CDiskBudget {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // The smallest budget: a smaller one would delete every rotated file at its rotation.
  static constexpr int64_t kFloorBytes = int64_t{4} * 1024 * 1024;

  // The budget in force for a configured "MaxDiskUsage": 0 or less means none (0); a value
  // under kFloorBytes counts as kFloorBytes, said in one fnLog line.
  static int64_t EffectiveBudget(int64_t nConfigured, const LogFn& fnLog);

  // One pass over the folder's counted files (see CDbFolderFiles::EnforceBudget).
  static CDbFolderFiles::BudgetResult Enforce(CDbFolderFiles& files, int64_t nMaxBytes) {
    return files.EnforceBudget(nMaxBytes);
  }
};
