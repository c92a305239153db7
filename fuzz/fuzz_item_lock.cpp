// The stored lock of an item, from an item row given as result text: the
// reader never fails on bad text, and a lock read from a text made of the
// four columns reads back as written.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHarness.h"
#include "groupware/records/GWItemLocks.h"
#include "mime/MimeUnitText.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gs::fuzz::StartUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const bool isEvent = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string owner, hash, info;
  int32_t mask = 0;
  ReadItemLock(text, isEvent, owner, mask, hash, info);

  // The input's parts as the stored values of a well-formed row.
  const std::string prefix = isEvent ? "Evn" : "Itm";
  const std::string o = text.substr(0, text.size() / 3), h = text.substr(text.size() / 3);
  const std::string row = prefix + kLockOwnerColumn + "&" + prefix + kLockHashColumn + "&" + prefix + kLockInfoColumn +
                          "&\r\n" + URLEncode(o) + "&" + URLEncode(h) + "&" + URLEncode(text) + "&\r\n";
  FUZZ_CHECK(ReadItemLock(row, isEvent, owner, mask, hash, info));
  FUZZ_CHECK(owner == o && hash == h && info == text && mask == 0);
  return 0;
}
