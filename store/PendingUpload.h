#pragma once
// The progress record of a pending upload: a rotated "LogsBakdb[N].db" that was rotated
// while uploading was allowed and is not yet fully delivered has beside it
// "LogsBakdb[N].db.pending", one JSON object:
//   {"file": "LogsBakdb2.db", "judged": 3, "attempts": 1, "lastError": "curl 28",
//    "nextRetryAt": 1700000000, "rotatedAt": 1699990000}
// "judged" counts the sends of the file's pass (in the pass's fixed order) that the server
// has already judged; a resumed pass skips them. The record is replaced atomically
// (temporary file, fsync, rename, fsync of the folder), so a kill at any moment leaves
// either the old or the new record.
#include <cstdint>
#include <string>
#include <vector>

struct PendingRecord {
  std::string strFile;       // the database's file name, without folder
  int64_t nJudged = 0;       // sends already judged by the server
  int64_t nAttempts = 0;     // passes tried
  std::string strLastError;  // empty when none
  int64_t nNextRetryAt = 0;  // unix seconds; 0 when none planned
  int64_t nRotatedAt = 0;    // unix seconds
};

// "<db path>.pending".
std::string PendingPathFor(const std::string& strDbPath);

// Writes the record for strDbPath atomically; false (and the old record intact) on any
// failure. The "file" member is taken from strDbPath.
bool WritePendingRecord(const std::string& strDbPath, const PendingRecord& record);

// Reads the record beside strDbPath. False when it is missing, not a JSON object, or
// holds a negative count; a member that is missing or of the wrong type keeps its default.
bool ReadPendingRecord(const std::string& strDbPath, PendingRecord& record);

// Removes the record (and a leftover temporary file); true when none is left.
bool RemovePendingRecord(const std::string& strDbPath);


// Seconds to wait before pass number nAttempts + 1 of a file after nAttempts failed
// passes: 30 s doubling per failure up to one hour, times fJitter (the caller draws it
// uniformly from [0.8, 1.2], so a fleet of clients does not retry in step).
int64_t PendingBackoffSeconds(int64_t nAttempts, double fJitter);
