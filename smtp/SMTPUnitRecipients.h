// Part of unit SMTPUnit; include SMTPUnit.h.
// Recipient lists: ";"-separated entries, each followed by ";".
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// The Index-th (0-based) ";"-separated item of List, trimmed; empty past the
// end.
std::string GetListItem(const std::string& List, int32_t Index);

}  // namespace gs
