// Request parameter strings of the versit conversions and WebDAV attachment
// URLs from outside. A key found stands at a ";" within the first 255
// characters; a value set is read back as it was set; the data type is one
// of the six; the URL splitter never reads past its input.
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWVersitAttachments.h"
#include "groupware/records/GWVersitParams.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The first line is the parameter string, the second a value to set, the
  // rest XML data.
  const size_t first = input.find('\n');
  const std::string params = input.substr(0, first);
  const std::string rest = first == std::string::npos ? std::string() : input.substr(first + 1);
  const size_t second = rest.find('\n');
  std::string value = rest.substr(0, second);
  const std::string xml = second == std::string::npos ? std::string() : rest.substr(second + 1);

  for (const char* key : {kMatchUIDKey, kSetUIDValueKey, kSetUIDKey, kEASValueKey, kEmbedAttKey, kVersionKey,
                          kFilterKey, kParamsKey, kCIDFileKey, kVerifyKey}) {
    const int32_t at = FindParamKey(params, key);
    FUZZ_CHECK(at >= 0 && at <= static_cast<int32_t>(kVersitParamsMax));
    if (at > 0) FUZZ_CHECK(params[at - 1] == ';');
    GetOrSetParamValue(params, key, true, false, std::string());
  }
  // A value without ";" is read back as set, as long as the key stays in
  // the first 255 characters.
  value = value.substr(0, value.find(';'));
  const std::string set = GetOrSetParamValue(params, kVersionKey, false, true, value);
  const int32_t at = FindParamKey(set, kVersionKey);
  if (at > 0 && set.size() <= kVersitParamsMax)
    FUZZ_CHECK(GetOrSetParamValue(set, kVersionKey, false, false, std::string()) == value);

  int32_t number = -1;
  const TVersitDataType type = GetVersitDataType(params, number, xml);
  FUZZ_CHECK(type <= vdtPlainText);
  FUZZ_CHECK(number >= 0);

  std::string name, item, folder;
  ParseAttachmentURL(params, "http://127.0.0.1/webdav/attachments/a@b/", name, &item, &folder);
  FUZZ_CHECK(name.size() <= params.size() && item.size() <= params.size() && folder.size() <= params.size());
  return 0;
}
