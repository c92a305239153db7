// Header values read straight from a message's header block, in a file or in
// a string, without building the MIME model. They live in the foundation
// because the HTTP client reads response headers with them; the mail
// formats' unit MimeUnit offers them under the same names.
#pragma once

#include <cstdint>
#include <string>

#include "platform/FileVars.h"

namespace gs {

// Bounds of one header scan: line text (line ends not counted) and lines.
constexpr size_t kRawHeaderMaxBytes = 65535;
constexpr size_t kRawHeaderMaxLines = 2048;

// Modes of ReadHeaderValue.
constexpr int32_t rhFirst = 0;     // value of the first occurrence
constexpr int32_t rhLast = 1;      // value of the last occurrence
constexpr int32_t rhRawMarked = 2; // every occurrence raw, each followed by the byte 0xFF
constexpr int32_t rhCount = 3;     // number of occurrences, as decimal text
constexpr int32_t rhJoined = 4;    // all values concatenated
constexpr int32_t rhRaw = 5;       // every occurrence raw (the exact header lines, CR LF ended)

// Reads a header of the message in messageText, or (when that is empty) of
// the file fileName. headerName ("Subject: ") is trimmed and matched as a
// prefix ignoring case. With startAfter, only headers below the first line
// that begins with it are matched. Values are unfolded and trimmed.
std::string ReadHeaderValue(const std::string& fileName, const std::string& headerName, bool& found, int32_t mode,
                            const std::string& startAfter, const std::string& messageText);
std::string GetHeaderValue(const std::string& fileName, const std::string& headerName, int32_t mode,
                           const std::string& startAfter, const std::string& messageText);
std::string GetFileHeader(const std::string& fileName, const std::string& headerName);
std::string GetStringHeader(const std::string& messageText, const std::string& headerName);

// Reads the MIME headers of one part from the current position of an open
// text file up to the blank line that ends them, and returns them raw (CR LF
// ended lines). firstLine, when not empty, is a line already read. With
// skipLeadingBlank, a blank line before the first header is skipped.
std::string ReadPartHeaders(TTextRec& file, std::string& contentType, std::string& charset, std::string& boundary,
                            std::string& name, std::string& transferEncoding, std::string* contentTypeLine,
                            std::string* disposition, std::string* contentId, const std::string& firstLine,
                            bool skipLeadingBlank);
// The raw first header block of a file; '' when it cannot be opened.
std::string ReadFilePartHeaders(const std::string& fileName, bool skipLeadingBlank);

// The value of the first line of a header block that carries headerName
// ("Host: "), up to its line end; '' when absent or not ended by LF.
std::string GetHeaderLineValue(const std::string& block, const std::string& headerName);

// The charset of a message file's Content-Type, else of its Subject's first
// encoded word; '' when none.
std::string GetMessageFileCharset(const std::string& fileName);
// True for a signed or PKCS#7 message (multipart/signed, application/pkcs7-mime, ...).
bool IsSignedMessageFile(const std::string& fileName);

}  // namespace gs
