// Helpers shared by the source files of unit MimeUnit.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "Components/Lib/StringUnit.h"

namespace gs::mimeunit {

// The foundation's hex reader under the names this unit's files use.
inline int HexValue(char c) { return HexDigitValue(c); }
inline int32_t ReadHex(const char* s, int count) { return ReadHexDigits(s, count); }


}  // namespace gs::mimeunit
