// Unit FileItems: file items of document folders as the small "File" XML
// element the groupware exchanges. The versit model holds a file item as a
// note whose first attachment carries the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "versit/EASCalendar.h"
#include "versit/VersitUnitNote.h"

namespace gs {

// The body is a link ("enc" "webdav": the context's AttachmentURL), not the
// file's bytes.
constexpr int32_t easFileLink = 0x80;

// The "File" element of Note, indented, without a declaration. Data may be
// none; with easFileLink the body is written only when it is given.
std::string FileNoteToXML(const TvNote& Note, int32_t Options, const TReminderCallbackData* Data = nullptr);

// A new note from a "File" element, also for text without an element (then
// empty). A Base64 body that would decode to more than the note's
// MaxBinarySize bytes stays empty, and text longer than MaxValueLength is
// not read.
std::unique_ptr<TvNote> XMLToFileNote(const std::string& XML);

}  // namespace gs
