// Part of unit StringUnit; include StringUnit.h.
#pragma once

namespace gs {
}  // namespace gs
