// Part of unit SMTPUnit; include SMTPUnit.h.
// The files of the outgoing spool that delivery writes and reads; so far the
// recipient checkpoint of an interrupted transfer.
#pragma once

#include <string>

namespace gs {

struct TSMTPConnection;

inline constexpr const char* kCheckpointFileSuffix = ".dat";

// Writes FileName + ".dat": the recipient count and the recipient list, one
// CR LF line each. A file that cannot be written is left alone.
void SaveCheckpointRecipients(const TSMTPConnection& connection);

}  // namespace gs
