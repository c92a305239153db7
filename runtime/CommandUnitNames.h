// Unique and temporary file names, file-name cleaning and the packing of
// binary blobs into printable text.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

namespace gs {

inline constexpr int kUniqueNameThreadLock = 0;

// folder + prefix + ServerID + stamp + count + extension (ServerID after the
// count when the setting says so), cut to 255 characters. When a folder is
// given the name is claimed on disk (an empty file, 0600, created
// exclusively; the folder is made when missing); a name already taken moves
// the counter on and adds a random tag ("_" and 8 hex digits) before the
// extension. "" when no name could be claimed.
std::string UniqueFileName(const std::string& folder, const std::string& extension, bool doNotCreateFolder,
                           const std::string& prefix);
// Service type 26 stands for this process's own.
std::string ServiceTempPath(uint8_t serviceType, bool shortName);
std::string ServiceTempFileName(const std::string& extension, bool doNotCreateFolder);
// Replacement 0 deletes the character.
std::string SanitizeFileName(const std::string& name, char replacement, const std::bitset<256>& extra);
std::string PackBufferToText(const void* buffer, size_t length);
// Copies at most maximum bytes; always True.
bool UnpackTextToBuffer(const std::string& text, void* buffer, size_t maximum);
inline bool BothTrue(bool a, bool b) { return a && b; }

// The counter (tests; the process starts at 0).
uint16_t UniqueNameCounter();
void SetUniqueNameCounter(uint16_t value);

}  // namespace gs
