// Charset conversion of 8-bit data through iconv, with the alias table that
// mail and web charset names need. Failures degrade quietly: the data comes
// back unchanged and the error log gets one line (not one per call).
#pragma once

#include <string>

// IconvLibraryNames, the libraries LoadIconv tries, and the binding itself.
#include "platform/CharsetConverter.h"

namespace gs {

inline constexpr const char* kIconvCannotLoadText =
    "Cannot load one of libraries: libiconv_64.dll/libiconv2.dll/iconv.dll";
inline constexpr const char* kIconvNotInitializedText = "iconv could not be initialized";
inline constexpr const char* kIconvCannotInitConversionText = "iconv could not init conversion from '%s' to '%s'";

// True when the conversion functions are bound (binding them on first use).
bool LoadIconv();
// Forgets the bound library, so that the next LoadIconv binds it again.
void UnloadIconv();

// Lower-cases the name and maps its charset part through the alias table,
// keeping suffixes such as "//IGNORE" (lower-cased).
void NormalizeCharset(std::string& Charset);

// Data converted from one charset to the other; Data unchanged when that
// is not possible.
std::string IconvConvert(std::string FromCharset, std::string ToCharset, const std::string& Data);

void InitializeIconvUnit();
void FinalizeIconvUnit();

}  // namespace gs
