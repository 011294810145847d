#pragma once
// The JSON text form of document values: the reader (validity decided by RapidJSON's default
// grammar) and the service's own compact writer.
#include <cstddef>

#include "document/ElementPtr.h"
#include "foundation/WideText.h"

// Containers may nest this deep in parsed text; deeper text is refused like invalid text.
constexpr int kMaxElementDepth = 512;

// The tree of one JSON text, or empty when the text (cut at its first code point 0) is not
// valid JSON or nests deeper than kMaxElementDepth. Object members named "*key" become
// read-only members "key"; a null member becomes an empty String, a null element a Null.
// Any thread, on its own text.
ElementPtr ParseElementText(const WideText& strText);
// The same from UTF-8 bytes (cut at the first zero byte), skipping the wide round trip.
ElementPtr ParseElementUtf8(const char* pData, size_t nLen);

// Compact JSON of the value and everything below it: members in key order, no white space,
// integers as the low 32 bits ("%ld"), reals with 15 decimals, '*' before read-only keys,
// [] for a Null. Never fails; an empty handle gives the empty text.
WideText ElementToText(const ElementPtr& pValue);

// The escaping ElementToText applies to keys and strings: \t \n \r \" \\, other code points
// 1..31 as \u00xx (lower-case hex); everything else (including '/', 127, non-ASCII) as is.
WideText EscapeElementText(const WideText& strText);
