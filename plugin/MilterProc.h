/* The plug-in's one export: the host calls it at every SMTP stage. This
   header is installed for host programs; it compiles as C and as C++. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Host callback: takes the host's context and a zero-terminated command and
   returns a zero-terminated reply owned by the host (or null). */
typedef const char* (*TMilterCallback)(void* context, const char* command);

/* Returns 0 (no action) or 3 (the greeting matched; "responsestr" was set).
   The stage "tick" is no SMTP stage: the host calls it a second or so apart,
   from any thread, to run the library's periodic work (context and callback
   are not used; it returns 0). Before loading the library the host names
   its configuration folder, its kind of service process ("SMTP",
   "Control", ...) and its run-time folder in the environment variables
   GATESIFTER_CONFIG, GATESIFTER_SERVICE and GATESIFTER_RUNTIME (runtime/HostProcess.h). */
int32_t MilterProc(void* context, TMilterCallback callback, const char* stage);

#ifdef __cplusplus
}
#endif
