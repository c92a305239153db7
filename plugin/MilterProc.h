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

/* Returns 0 (no action) or 3 (the greeting matched; "responsestr" was set). */
int32_t MilterProc(void* context, TMilterCallback callback, const char* stage);

#ifdef __cplusplus
}
#endif
