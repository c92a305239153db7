/*
 * Keeps one process-wide table of function pointers, which starts as a copy of the defaults.
 * Whoever fills it assigns through the reference from RuntimeHooks(), then calls NoteRuntimeHooks
 * to pass the outcome to the seam registry. No lock guards the table.
 */
#include "Components/Lib/RuntimeHooks.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/FileUnit.h"
#include "Components/Lib/SeamRegistry.h"
#include "Components/Lib/UtilsUnit.h"

namespace gs {

namespace {

void DefaultWriteLogLine(uint32_t, uint32_t, const std::string& source, const std::string& msg, uint32_t,
                         uint32_t flags) {
  // An empty source is shown as SYSTEM, unless flags contains 2: then the message goes out without
  // a prefix.
  const std::string& shown = source.empty() && !(flags & 2) ? std::string("SYSTEM") : source;
  LogError(shown.empty() ? msg : shown + ": " + msg);
}

bool DefaultSaveStringToFileCached(const std::string& s, const std::string& fileName, bool deleteIfEmpty, bool append,
                                   bool utf8, bool safe) {
  const size_t slash = fileName.find_last_of("/\\");
  // For "a/b.txt" this makes "a"; a bare name or a file directly under the root has no folder to
  // make.
  if (slash != std::string::npos && slash > 0) ForceDirectory(fileName.substr(0, slash), utf8);
  return SaveStringToFile(s, fileName, deleteIfEmpty, append, utf8, safe);
}

std::string DefaultServiceTypeName(uint8_t, bool, bool) { return std::string(); }

bool DefaultCallServiceCommand(uint8_t, int32_t, std::string& reply, const std::string&, const std::string&) {
  // Leaves the caller no old text beside the failure.
  reply.clear();
  return false;
}

constexpr TRuntimeHooks kDefaults = {
    DefaultWriteLogLine,
    DefaultSaveStringToFileCached,
    DefaultServiceTypeName,
    DefaultCallServiceCommand,
};

TRuntimeHooks gHooks = kDefaults;

}  // namespace

TRuntimeHooks& RuntimeHooks() { return gHooks; }

void ResetRuntimeHooks() {
  gHooks = kDefaults;
  NoteRuntimeHooks();
}

// Served means the pointer differs from its default, so assigning the default again notes the seam
// as unserved.
void NoteRuntimeHooks() {
  NoteSeam("TRuntimeHooks::WriteLogLine", gHooks.WriteLogLine != kDefaults.WriteLogLine);
  NoteSeam("TRuntimeHooks::SaveStringToFileCached", gHooks.SaveStringToFileCached != kDefaults.SaveStringToFileCached);
  NoteSeam("TRuntimeHooks::ServiceTypeName", gHooks.ServiceTypeName != kDefaults.ServiceTypeName);
  NoteSeam("TRuntimeHooks::CallServiceCommand", gHooks.CallServiceCommand != kDefaults.CallServiceCommand);
}

}  // namespace gs
