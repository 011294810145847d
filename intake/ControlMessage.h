#pragma once
// The control texts a client sends over the intake socket: a numeric code and up to two
// arguments separated by ";". They queue telemetry, announce application exits, feed the
// watchdog and switch uploading, all through the control target they are handed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/WideText.h"
#include "intake/ControlTarget.h"

// Control codes (also sub-codes of kCodeEnvelope).
constexpr uint32_t kCodeEnvelope = 74;
constexpr uint32_t kCodeTelemetry = 2025;
constexpr uint32_t kCodeAppExit = 2026;
constexpr uint32_t kCodeHeartbeat = 2027;
constexpr uint32_t kCodeUploadFlag = 2028;

// Handles one complete message body of nLen bytes (decoded up to its first zero byte).
// Event-loop thread only. Only the pieces acted on are cut out and decoded, never the whole
// body: the code and the sub-code are looked for in the first kControlPrefixBytes bytes (a
// text whose code or sub-code does not begin there does nothing), arguments and payload are
// found by scanning for the next ";". Cost: linear in the body, memory of the payload.
// Answers 1 when an application exit shut the service down (the server then stops its loop
// after acknowledging), else 0. Unknown codes and malformed texts answer 0 and change
// nothing.
int32_t HandleControlMessage(IControlTarget& target, const char* pData, size_t nLen);

// The code of a first piece: matches ^\s*[+,-]?\s*[0-9]+\s*$ and reads like wcstoul (a
// "-" wraps, a "," or a blank after the sign reads 0). False when the pattern fails.
bool ReadControlCode(const WideText& strPiece, uint32_t& nCode);
// A sub-code or value piece, read like wcstoul without the pattern test (no digits: 0).
uint32_t ReadControlNumber(const WideText& strPiece);
// The telemetry payload of "74;2025;...": everything after the separator that ends the
// sub-code, so a JSON text holding ";" arrives whole. Separators directly before or at the
// very end of the payload are not part of it (empty pieces count for nothing, as in the
// rest of the control text). When that remainder holds a ";" but is no JSON text (neither
// as received nor with its backslashes doubled, the two forms the worker accepts), the
// payload ends at its first ";" ("74;2025;{json};extra" gives {json}). Empty when the text
// has no third piece.
WideText ExtractTelemetryPayload(const WideText& strText);
// The same over the body's bytes (UTF-8 or the local 8-bit encoding; ";" is one byte in
// both); the answer views strBody.
std::string_view ExtractTelemetryPayloadBytes(std::string_view strBody);
