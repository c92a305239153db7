/*
 * Adapts content security's argument block and reply buffer to the filter plugin calls, bounding
 * the lengths on the way.
 */
#include "security/FilterLibraryCall.h"

#include <cstring>

namespace gs {

int32_t FilterLibraryCallV2(TFilterPluginProc2 Entry, const uint8_t* Args, TSMTPConnection* Connection,
                            std::string& Reply) {
  Reply.clear();
  if (!Entry) return 0;
  // The path is read up to its zero byte or the end of its slot, whichever comes first.
  const char* path = reinterpret_cast<const char*>(Args + 2 * kFilterTextSlot);
  return CallFilterPluginProc2(Connection, Entry, std::string(path, strnlen(path, kFilterTextSlot - 1)), Reply);
}

void AddRequestTag(std::string& Request, uint16_t Tag, const std::string& Value) {
  AppendFilterRequestItem(Request, Tag, Value);
}

void GetReplyTag(std::string& Value, const uint8_t* Reply, int32_t Size, uint16_t Tag, bool Trim) {
  Value.clear();
  // A negative Size must stop here, as the cast would make it huge.
  if (Size > 0) ReadFilterPluginTag(Reply, static_cast<size_t>(Size), Tag, Trim, Value);
}

}  // namespace gs
