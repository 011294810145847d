#pragma once
// The JSON text form of document values: the reader (validity decided by RapidJSON's default
// grammar) and the service's own compact writer.
#include <cstddef>

#include "document/ElementPtr.h"
#include "foundation/WideText.h"

// Containers may nest this deep in parsed text; deeper text is refused like invalid text.
constexpr int kMaxElementDepth = 512;
// One parsed text holds at most this many values (every scalar, array and object counts,
// the root too; member names do not). A larger text is refused like invalid text: a tree
// costs about 100 bytes a value, so this bounds one text's tree to a few megabytes however
// the host packs its bytes ("[{},{},...]" is three bytes a value).
constexpr size_t kMaxElementValues = 65536;

// Why a parse gave no tree.
enum class ElementTextStatus {
  kParsed,         // a tree came back
  kInvalid,        // not valid JSON (or a number too large for a real)
  kTooDeep,        // nests deeper than kMaxElementDepth
  kTooManyValues,  // holds more than kMaxElementValues values
};
// The status as a few words for a log line ("more than 65536 values").
const char* DescribeElementTextStatus(ElementTextStatus eStatus);

// The tree of one JSON text, or empty when the text (cut at its first code point 0) is not
// valid JSON, nests deeper than kMaxElementDepth or holds more than kMaxElementValues
// values; pStatus (may be null) says which. Object members named "*key" become read-only
// members "key"; a null member becomes an empty String, a null element a Null. The bounds
// stop the parse where they are crossed: a refused text never costs its whole tree.
// Any thread, on its own text.
ElementPtr ParseElementText(const WideText& strText, ElementTextStatus* pStatus = nullptr);
// The same from UTF-8 bytes (cut at the first zero byte), skipping the wide round trip.
ElementPtr ParseElementUtf8(const char* pData, size_t nLen,
                            ElementTextStatus* pStatus = nullptr);

// Compact JSON of the value and everything below it: members in key order, no white space,
// integers as the low 32 bits ("%ld"), reals with 15 decimals, '*' before read-only keys,
// [] for a Null. Never fails; an empty handle gives the empty text.
WideText ElementToText(const ElementPtr& pValue);

// The escaping ElementToText applies to keys and strings: \t \n \r \" \\, other code points
// 1..31 as \u00xx (lower-case hex); everything else (including '/', 127, non-ASCII) as is.
WideText EscapeElementText(const WideText& strText);
