/*
 * Scans files by handing them to scan servers through a client library. Loading binds the entry
 * points, takes the server list from a file next to the library or keeps the default, and then
 * sets Ready, which the scans test. Each scan starts a client of its own, asks for the results,
 * frees them and shuts the client down, so no connection state is shared between scans. The engine
 * record must exist first: without it loading fails and scans find nothing.
 */
#include "security/AV_Symantec.h"

#include <algorithm>
#include <atomic>

#include "Components/Lib/StringUnitText.h"
#include "platform/LibraryLoader.h"
#include "runtime/CommandUnit.h"
#include "security/AVEngineShared.h"
#include "security/ContentSecuritySettings.h"

namespace gs {

namespace {

constexpr const char* kServerPrefix = "server:";
constexpr const char* kScanPolicy = "ScanOnly:1";
constexpr const char* kServersRefusedText = "Antivirus: %s is not a list of server:host:port items, ignored";

struct TSymantecEngine {
  TLoadedLibrary Library;
  TScanClientStartUp StartUp = nullptr;
  TScanClientShutDown ShutDown = nullptr;
  TScanClientScanFile ScanFile = nullptr;
  TScanResultGetNumProblems NumProblems = nullptr;
  TScanResultGetProblem Problem = nullptr;
  TScanResultsFree ResultsFree = nullptr;
  // Written at load, before Ready is set.
  std::string Servers = kDefaultSymantecServers;
  // Differs from Library.Loaded(), which is already true while entry points and servers are still
  // being set up.
  std::atomic<bool> Ready{false};
};

TSymantecEngine* gSymantec = nullptr;

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool IsHexOrColon(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

bool ValidPort(std::string_view port) {
  // Five digits at the most keep the sum at 99999 or less, far from an int32_t overflow.
  if (port.empty() || port.size() > 5) return false;
  int32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// "server:" host ":" port.
bool ValidServerItem(std::string_view item) {
  const std::string_view prefix = kServerPrefix;
  if (item.substr(0, prefix.size()) != prefix) return false;
  item.remove_prefix(prefix.size());
  // The last colon splits off the port, since an IPv6 host has colons itself: "server:[::1]:1344"
  // gives the host "[::1]" and the port 1344.
  const size_t colon = item.rfind(':');
  if (colon == std::string_view::npos || !ValidPort(item.substr(colon + 1))) return false;
  const std::string_view host = item.substr(0, colon);
  // Only the character set inside the brackets is checked, not the address form. An empty "[]"
  // drops to the test below, which refuses brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return std::all_of(host.begin() + 1, host.end() - 1, IsHexOrColon);
  return !host.empty() && std::all_of(host.begin(), host.end(), IsHostChar);
}

// The list of "symcsapi.dat" when it names one.
void ReadServerList(TSymantecEngine& engine, const std::string& folder) {
  const std::string fileName = folder + kSymantecServersFile;
  // One byte more than the limit is read, which tells a file of exactly 4096 bytes from a longer
  // one.
  const std::string text = AVReadFileHead(fileName, kSymantecServersFileMax + 1);
  // A missing or blank file keeps the default server without a log entry.
  if (Trim(text).empty()) return;
  const std::string list = text.size() > kSymantecServersFileMax ? std::string() : SymantecServerList(text);
  if (list.empty()) {
    WriteLogFmt(ltError, kLogSystemSource, kServersRefusedText, {fileName}, 1, 0);
    return;
  }
  engine.Servers = list;
}

}  // namespace

// One bad item refuses the whole list. Items are not trimmed, so a blank after ";" is an error,
// and so is a trailing ";", which leaves an empty last item.
std::string SymantecServerList(std::string_view FileText) {
  const std::string list = Trim(FileText);
  if (list.empty()) return list;
  size_t from = 0;
  while (true) {
    const size_t end = list.find(';', from);
    const std::string_view item = std::string_view(list).substr(from, end == std::string::npos ? end : end - from);
    if (!ValidServerItem(item)) return std::string();
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return list;
}

bool SymantecLoad() {
  if (!gSymantec) return false;
  if (gSymantec->Library.Loaded()) return true;
  const std::string folder = AVEngineFolder(kSymantecFolder);
  if (folder.empty()) return false;
  TSymantecEngine& engine = *gSymantec;
  if (!AVLoadEngineLibrary(engine.Library, folder, ContentSecuritySettings().SymantecLibrary) ||
      !AVBindEntryPoints(engine.Library, std::pair{&engine.NumProblems, "ScanResultGetNumProblems"},
                         std::pair{&engine.Problem, "ScanResultGetProblem"},
                         std::pair{&engine.ResultsFree, "ScanResultsFree"},
                         std::pair{&engine.StartUp, "ScanClientStartUp"},
                         std::pair{&engine.ShutDown, "ScanClientShutDown"},
                         std::pair{&engine.ScanFile, "ScanClientScanFile"}))
    return false;
  ReadServerList(engine, folder);
  // Set last, as scans read Servers and the pointers without a lock once they see it.
  engine.Ready.store(true);
  return true;
}

bool SymantecLoaded() { return gSymantec && gSymantec->Library.Loaded(); }
bool SymantecReady() { return gSymantec && gSymantec->Ready.load(); }
std::string SymantecServers() { return gSymantec ? gSymantec->Servers : std::string(kDefaultSymantecServers); }

bool SymantecScanFile(const std::string& FileName, std::string& VirusName, int32_t& Flags) {
  if (!SymantecReady()) return false;
  TSymantecEngine& engine = *gSymantec;
  void* client = nullptr;
  if (engine.StartUp(&client, engine.Servers.c_str()) != 0) return false;
  void* results = nullptr;
  const int32_t rc = engine.ScanFile(client, FileName.c_str(), FileName.c_str(), 0, kScanPolicy, &results);
  bool found = false;
  if (results) {
    // Infection is reported only when both the return code and a results handle say so.
    if (rc == -1 || rc == -3) {
      Flags |= kAVFlagVirus;
      int32_t count = 0;
      engine.NumProblems(results, &count);
      char name[kSymantecNameSize] = {};
      int32_t length = static_cast<int32_t>(kSymantecNameSize);
      // Asks for attribute 1 of the first problem. When that fails the file still counts as
      // infected, under a stand-by name.
      if (engine.Problem(results, 0, 1, name, &length) != 0) {
        VirusName = kAVUnknownVirus;
      } else {
        // Length comes from the library and is clamped before it sizes the view: 600 becomes 512
        // and -5 becomes 0.
        VirusName = Trim(std::string_view(name, static_cast<size_t>(std::clamp<int32_t>(length, 0, kSymantecNameSize))));
      }
      found = true;
    }
    // Freed before the client that produced them is shut down.
    engine.ResultsFree(results);
  }
  engine.ShutDown(client);
  return found;
}

void SymantecUnload() {
  if (!gSymantec) return;
  // Cleared first, so scans that start from now on are turned away before the library is freed.
  gSymantec->Ready.store(false);
  gSymantec->Library.Unload();
}

void InitializeAVSymantec() {
  if (!gSymantec) gSymantec = new TSymantecEngine();
}

void FinalizeAVSymantec() {
  delete gSymantec;
  gSymantec = nullptr;
}

}  // namespace gs
