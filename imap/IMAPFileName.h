// The names of message files in IMAP folders.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// The name a new message file takes. With KeepName, Source is the full path
// without extension; otherwise Source is the folder ("/" or "\" between
// levels) and the file gets a new unique name there, the folder being made
// unless NoCreateDir. Then "-" and Flags as 8 upper-case hex digits when
// Flags is not 0, and ".tmp" when Temporary, else ".imap". A unique name is
// claimed on disk under its full name; "" when none could be claimed.
std::string MakeIMAPFileName(const std::string& Source, bool KeepName, int32_t Flags, bool Temporary,
                             bool NoCreateDir);

}  // namespace gs
