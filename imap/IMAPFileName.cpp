#include "imap/IMAPFileName.h"

#include "Components/Lib/StringUnitCore.h"
#include "platform/PathLayer.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

std::string MakeIMAPFileName(const std::string& Source, bool KeepName, int32_t Flags, bool Temporary,
                             bool NoCreateDir) {
  std::string suffix;
  if (Flags != 0) suffix = "-" + IntToHexA(static_cast<uint32_t>(Flags), 8);
  suffix += Temporary ? kPOP3FileExtension : kIMAPFileExtension;
  if (KeepName) return Source + suffix;
  std::string folder = Source;
  ReplaceEachByte(folder, '\\', '/');
  if (!folder.empty() && folder.back() != '/') folder += '/';
  // The whole suffix goes in as the extension, so the name claimed on disk is
  // the one handed out (no empty stray file beside it).
  return UniqueFileName(folder, suffix, NoCreateDir, std::string());
}

}  // namespace gs
