#include "smtp/SMTPUnitHeaderEdits.h"

#include "Components/Lib/FileUnit.h"
#include "mime/MimeUnitFiles.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"

namespace gs {

namespace {

// Runs one editor on a fresh temporary name and switches FileName to what it
// wrote. The name is claimed on disk before the edit, so a failed edit
// leaves its empty claim behind, which goes again here.
template <typename TEdit>
bool EditOnCopy(std::string& FileName, bool DeleteOld, bool MustDiffer, TEdit edit) {
  const std::string newName = ServiceTempFileName(kEditedFileExtension, false);
  if (newName.empty()) return false;
  const std::string written = edit(newName);
  if (written.empty() || (MustDiffer && written == FileName)) {
    if (written != newName) DeleteFileUtf8(newName, true);
    return false;
  }
  if (DeleteOld) DeleteFileCached(FileName, true, false);
  FileName = written;
  return true;
}

}  // namespace

bool ReplaceMessageFileHeader(std::string& FileName, const std::string& Name, const std::string& Value,
                              bool DeleteOld, bool AddIfMissing) {
  return EditOnCopy(FileName, DeleteOld, false, [&](const std::string& newName) {
    return ChangeFileHeader(FileName, Name, Value, AddIfMissing, newName, false, false);
  });
}

bool RemoveMessageFileHeader(std::string& FileName, const std::string& Name, bool DeleteOld, bool Pattern) {
  return EditOnCopy(FileName, DeleteOld, true, [&](const std::string& newName) {
    return RemoveFileHeader(FileName, Name, newName, Pattern);
  });
}

bool AddMessageFileHeader(std::string& FileName, const std::string& Name, const std::string& Value,
                          bool DeleteOld) {
  return EditOnCopy(FileName, DeleteOld, true, [&](const std::string& newName) {
    return AddFileHeader(FileName, Name, Value, newName, false);
  });
}

}  // namespace gs
