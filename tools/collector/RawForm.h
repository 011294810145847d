#pragma once
// Splitting of the service's form bodies. The service sends its values raw (never
// percent-encoded): a public-key PEM keeps its line breaks and Base64 keeps "+", "/" and
// "=". So the body is cut as plain text and never run through a form decoder, which
// would turn "+" into a blank and decode "%".
#include <string>
#include <vector>

namespace collector {

struct RawField {
  std::string strName;
  std::string strValue;
};

// Cuts strBody into exactly vecNames.size() fields: each field but the last ends at the
// next "&", the last one takes the rest of the body ("&" and "=" included). Each field is
// cut at its first "=" into name and value. True when there are enough fields and their
// names are vecNames in order; vecOut then holds the fields.
bool SplitRawForm(const std::string& strBody, const std::vector<std::string>& vecNames,
                  std::vector<RawField>& vecOut);

}  // namespace collector
