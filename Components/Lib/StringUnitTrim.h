// Part of unit StringUnit (gathered by StringUnit.h).
// Cutting, trimming and padding, line wrapping, byte classes and the
// device-name guard for file names.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

class TSysCharSet;

std::string CopyRange(const std::string& s, int32_t first, int32_t last);
std::string LeftStrA(const std::string& s, int32_t n);
std::string RightStrA(const std::string& s, int32_t n);
// Count bytes from the 1-based start; a start below 1 counts as 1.
std::string MidStrA(const std::string& s, int32_t start, int32_t count);
void SetStrFromBuffer(std::string& s, const void* buffer, int32_t length);
std::string StrUntilNul(const std::string& s);
char LastChar(const std::string& s);
const char* LastCharPtr(const std::string& s);
bool IsEmptyOrSemicolon(const std::string& s);
std::string AddBackslash(const std::string& s);

// TAB, LF, CR and space only.
std::string TrimSpaces(const std::string& s);
std::string TrimRightSpaces(const std::string& s);
std::string TrimCharSet(const std::string& s, const TSysCharSet& set);
std::string TrimRightCharSet(const std::string& s, const TSysCharSet& set);

std::string PadLeft(const std::string& s, int32_t width, char padChar, bool truncate);
std::string PadRight(const std::string& s, int32_t width, char padChar, bool truncate);

// PadString option bits.
constexpr uint32_t psUTF8 = 1;           // cut only at UTF-8 character boundaries
constexpr uint32_t psQuotedPrintable = 2;  // never split an escape; keep existing line breaks
constexpr uint32_t psLastBare = 4;       // the last chunk gets no prefix and suffix
// Cuts data into chunks of at most width bytes, each wrapped in prefix and
// suffix. Raises Exception "Crittical exception in PadString" when a chunk
// would be empty (a width of 0, or a character longer than the width).
std::string PadString(const std::string& data, const std::string& prefix, const std::string& suffix, int32_t width,
                      uint32_t options, bool fixDeviceNames);

// The longest prefix of at most n bytes that ends on a UTF-8 character boundary.
int32_t UTF8SafeLength(const std::string& s, int32_t n);
// A cut at most n bytes long that does not split a quoted-printable escape.
int32_t QPSafeLength(const std::string& s, int32_t n);
std::string TrimIncompleteUTF8(const std::string& s);
void TrimIncompleteUTF8InPlace(std::string& s);

std::string LowerCaseAscii(const std::string& s);
char LowerCaseChar(char c);
// Mode 0: a byte of 128 or more; 1: a byte below 32; 2: either.
bool HasNonAsciiChars(const std::string& s, int32_t mode);
bool HasNonAsciiCharsW(const std::u16string& s, int32_t mode);

// "CON", "PRN", "AUX", "NUL", "COM1".."COM9", "LPT1".."LPT9", ignoring case.
bool IsReservedFileName(const std::string& s);
// Appends "@" to a reserved device name.
void FixReservedFileName(std::string& s);

}  // namespace gs
