#pragma once
// Reads a live "Logsdb.db" or a rotated "LogsBakdb*.db" strictly read-only (safe while the
// service writes it) and gathers run periods, users, command usage and crashes.
#include <string>

#include "cipher/StoreValueCodec.h"
#include "tools/inspect/InspectReport.h"

class CStoreInspector {
 public:
  explicit CStoreInspector(const CStoreValueCodec& codec) : m_codec(codec) {}

  // Fills report from the file at strPath. False with a reason when the file cannot be
  // opened or is not a telemetry database; damaged values are counted in the report,
  // never a failure.
  bool Inspect(const std::string& strPath, InspectReport& report, std::string& strError) const;

 private:
  const CStoreValueCodec& m_codec;  // borrowed; outlives this object
};
