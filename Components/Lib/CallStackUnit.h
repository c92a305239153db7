// Call-stack text for exception reports.
#pragma once

#include <string>

namespace gs {

// Inside an exception handler: the call stack of the handler, one frame per
// line (joined by CR LF) as "module+0xoffset symbol+0xoffset [0xaddress]".
// C++ unwinds the throwing frames before the handler runs, so the stack
// starts at the handler's caller chain. Empty outside a handler.
std::string GetExceptionCallStack();

}  // namespace gs
