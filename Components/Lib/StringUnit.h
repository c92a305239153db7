// Unit StringUnit: the framework's 8-bit text helpers, gathered from the
// unit's parts: conversions and formatting (StringUnitCore.h), the text
// functions (StringUnitText.h), the string lists (StringUnitLists.h) and the
// trimming helpers (StringUnitTrim.h).
// No part of the unit, and no unit a part uses, includes this header: each
// includes the parts it uses, so that no part depends, through here, on a
// unit that depends on the part.
#pragma once

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
