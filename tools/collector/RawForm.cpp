// Raw splitting of form bodies (see RawForm.h).
#include "tools/collector/RawForm.h"

namespace collector {

// With vecNames {"a","b"} the body "a=1&b=x&y=z" gives a = "1" and b = "x&y=z", because only the
// fields before the last one end at an "&". If the function returns false, vecOut keeps the fields
// it cut before the failure.
bool SplitRawForm(const std::string& strBody, const std::vector<std::string>& vecNames,
                  std::vector<RawField>& vecOut) {
  vecOut.clear();
  if (vecNames.empty()) return false;
  size_t nPos = 0;
  for (size_t i = 0; i < vecNames.size(); ++i) {
    std::string strField;
    if (i + 1 < vecNames.size()) {
      const size_t nAmp = strBody.find('&', nPos);
      if (nAmp == std::string::npos) return false;
      strField = strBody.substr(nPos, nAmp - nPos);
      nPos = nAmp + 1;
    } else {
      strField = strBody.substr(nPos);
    }
    // The first "=" splits the field, so a Base64 value keeps its padding: "k=ab==" gives the
    // value "ab==".
    const size_t nEq = strField.find('=');
    if (nEq == std::string::npos) return false;
    RawField field{strField.substr(0, nEq), strField.substr(nEq + 1)};
    if (field.strName != vecNames[i]) return false;
    vecOut.push_back(std::move(field));
  }
  return true;
}

}  // namespace collector
