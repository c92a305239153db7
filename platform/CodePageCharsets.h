// Windows code page numbers to MIME charset names, for text that names its
// encoding by code page (TNEF attributes, RTF's \ansicpg). Where a code page
// has several names the first row wins, so callers always get the same one.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// The charset name of a code page; empty when the table has no row for it.
std::string CodePageToCharsetName(uint32_t codePage);

// Code pages of the table with one byte per character that keep ASCII as
// it is, so each byte converts on its own.
bool IsAsciiSingleByteCodePage(uint32_t codePage);

}  // namespace gs
