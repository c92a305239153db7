// Load and unload hooks of libgatesifter.so: start the library when the host
// loads it (the unit table forwards, then the host's settings and the
// settings files) and stop it when the host unloads it.
#include "plugin/LibraryHost.h"

namespace {

__attribute__((constructor)) void LibraryLoad() { gs::StartLibrary(); }
__attribute__((destructor)) void LibraryUnload() { gs::StopLibrary(); }

}  // namespace
