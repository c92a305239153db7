// The Symantec adapter: the scan engine's client library in the folder
// "symcsapi" under the installation folder, which hands files to the scan
// servers named in "symcsapi.dat" (one on this machine by default).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gs {

// The client library's entry points (C calls).
extern "C" {
typedef int32_t (*TScanClientStartUp)(void** Client, const char* Servers);
typedef int32_t (*TScanClientShutDown)(void* Client);
// Returns -1 or -3 for an infected file, with a results handle.
typedef int32_t (*TScanClientScanFile)(void* Client, const char* FileName, const char* DisplayName, int32_t Reserved,
                                       const char* Policy, void** Results);
typedef int32_t (*TScanResultGetNumProblems)(void* Results, int32_t* Count);
// Fills Buffer with the text of a problem's attribute; Length is the
// buffer's size in and the text's length out.
typedef int32_t (*TScanResultGetProblem)(void* Results, int32_t Index, int32_t Attribute, char* Buffer,
                                         int32_t* Length);
typedef int32_t (*TScanResultsFree)(void* Results);
}

inline constexpr const char* kSymantecFolder = "symcsapi";
inline constexpr const char* kSymantecServersFile = "symcsapi.dat";
inline constexpr const char* kDefaultSymantecServers = "server:127.0.0.1:1344";
// "symcsapi.dat" is read up to this size; a longer file is refused.
inline constexpr size_t kSymantecServersFileMax = 4096;
inline constexpr size_t kSymantecNameSize = 512;

// The server list of the text of "symcsapi.dat": trimmed, and "" when empty
// or not ";"-separated items of "server:" host ":" port (host a name or an
// address, an IPv6 address in brackets; port 1 to 65535).
std::string SymantecServerList(std::string_view FileText);

// Loads the client library, resolves its entry points and reads the server
// list; True when loaded (also when it already was).
bool SymantecLoad();
bool SymantecLoaded();
bool SymantecReady();
// The server list the scans use.
std::string SymantecServers();
// True when a scan server reports the file; fills VirusName and Flags.
bool SymantecScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags);
void SymantecUnload();

void InitializeAVSymantec();
void FinalizeAVSymantec();

}  // namespace gs
