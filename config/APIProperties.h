// Lookup of the API property table (APIPropertyRows.h) by name: is this word a
// property name, and if so which id and value kind does it have. The table is
// constant data with its hash built at compile time, so lookups work from the
// first moment of the process, from any thread, without a lock.
#pragma once

#include <cstdint>
#include <string_view>

#include "config/APIPropertyRows.h"

namespace gs {

// One property's kind and id.
struct TAPIPropertyInfo {
  TCommandType PropType = ctNumber;
  int32_t Command = 0;
};

// The id of a property name in any mix of ASCII letter case (nothing is
// trimmed), with its kind in propType. -1 for a name the table lacks, and
// propType is then left as it was: e_failure's id is -1 too, so only a
// changed propType tells that a row was found.
intptr_t FindAPIProperty(std::string_view name, TCommandType& propType);
// The row of a name (any letter case), or nullptr.
const TAPIPropertyRow* FindAPIPropertyRow(std::string_view name);

}  // namespace gs
