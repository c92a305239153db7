// Unit MimeUnit: the free functions of the mail formats, gathered from the
// unit's parts for callers above mime: text forms of mail headers (parameter
// values, quoted strings, quoted-printable, RFC 2231 extended values, URL
// helpers and the raw header readers are the foundation's, in HeaderText and
// RawHeaders, offered here under the same names), mail addresses, RFC 822
// dates, encoded header words, message files, URL and HTML text helpers, and
// the local time zone's bias.
// No unit of mime includes this header: each includes the parts it uses, so
// that no part depends, through here, on a unit that depends on the part.
#pragma once

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/RawHeaders.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitFiles.h"
#include "mime/MimeUnitHeaderLines.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/MimeUnitText.h"
#include "mime/MimeUnitTimeZone.h"
