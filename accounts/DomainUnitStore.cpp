#include "accounts/DomainUnitStore.h"

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

bool ReadFileHead(const std::string& fileName, size_t maxBytes, std::string& data) {
  data.clear();
  if (fileName.empty()) return false;
  TFileRec f;
  AssignFileUtf8(f, fileName, true);
  ResetFileUtf8(f, 0, 1, true);
  if (IOResult() != 0) return false;
  data.resize(maxBytes);
  int64_t read = 0;
  try {
    BlockReadFull64(f, data.data(), static_cast<int64_t>(maxBytes), read);
  } catch (const EInOutError&) {
    // What came before the fault stays.
  }
  CloseFileVar(f);
  IOResult();  // a fault on closing loses nothing that was read
  data.resize(static_cast<size_t>(read < 0 ? 0 : read));
  return true;
}

}  // namespace gs
