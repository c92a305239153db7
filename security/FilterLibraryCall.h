// Unit FilterLibraryCall: content security's call of an administrator's
// filter library through its second-version entry point, over the SMTP
// engine's request writer and bounded reply reader
// (smtp/SMTPUnitFilterPlugin.h), which the engine's own call uses too.
#pragma once

#include <cstdint>
#include <string>

#include "smtp/SMTPUnitFilterPlugin.h"

namespace gs {

struct TSMTPConnection;

// Asks the library about the message whose path is the third text of Args
// (the 768-byte argument block): the request carries the session's facts
// when there is a Connection, whose antispam score then takes the score the
// library replies. Reply gets the SMTP reply of a refusal (at most 255
// bytes, one line). Gives the entry's result (not 0: refused); 0 without an
// Entry.
int32_t FilterLibraryCallV2(TFilterPluginProc2 Entry, const uint8_t* Args, TSMTPConnection* Connection,
                            std::string& Reply);

// Appends one request item of Tag and Value.
void AddRequestTag(std::string& Request, uint16_t Tag, const std::string& Value);

// The first value of Tag in a reply buffer of which the library said it
// wrote Size bytes (at most the 1,024 of the buffer; 0 or less: nothing),
// cut to 255 bytes and trimmed when asked; empty without one.
void GetReplyTag(std::string& Value, const uint8_t* Reply, int32_t Size, uint16_t Tag, bool Trim);

}  // namespace gs
