// A stand-in for the antivirus engines' libraries: the Avast engine, the
// Symantec scan client and the Kaspersky engine in one library, which the
// tests copy into each engine's folder under the library name the adapter
// loads. It answers from the script "standin.script" beside itself and
// writes every call it gets as a line of "standin.calls" there.
//
// Script lines (words separated by blanks; a name is the rest of the line):
//   avast.init RC                   avworkInitialize's result (default 0)
//   avast.hit FILE VALUE CODE SKIP  a file-callback call while scanning FILE
//                                   (CODE in hex)
//   avast.name ID NAME              the details record of virus ID
//   avast.vps VERSION COUNT DATE    the database record
//   sym.startup RC                  ScanClientStartUp's result
//   sym.scan FILE RC RESULTS        ScanClientScanFile's result for FILE and
//                                   whether a results handle comes back
//   sym.problem RC NAME             ScanResultGetProblem's result and text
//   kav.init RC                     Scanner_Init's result
//   kav.initsleep MS                Scanner_Init takes that long
//   kav.scan FILE RC STATUS NAME    Scanner_ScanFile's result for FILE
//   kav.dbinfo RC COUNT YEAR MONTH DAY   Scanner_GetDatabaseInfo (RC in hex)
//   kav.version HIGH LOW            Scanner_GetVersion
//   block FILE                      a scan of FILE waits for "release"
// FILE is the scanned file's name without its folder.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "security/AV_Avast.h"
#include "security/AV_Kaspersky.h"
#include "security/AV_Symantec.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string Folder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Folder), &info) == 0 || !info.dli_fname) return "./";
  const std::string path = info.dli_fname;
  return path.substr(0, path.rfind('/') + 1);
}

struct TLine {
  std::vector<std::string> Words;
  std::string Text;
  // The rest of the line after the first n words.
  std::string Rest(size_t n) const {
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      at = Text.find_first_not_of(' ', at);
      at = at == std::string::npos ? at : Text.find(' ', at);
      if (at == std::string::npos) return std::string();
    }
    const size_t from = Text.find_first_not_of(' ', at);
    return from == std::string::npos ? std::string() : Text.substr(from);
  }
  std::string Word(size_t i) const { return i < Words.size() ? Words[i] : std::string(); }
  long Number(size_t i, int base = 10) const { return std::strtol(Word(i).c_str(), nullptr, base); }
};

std::vector<TLine> Script() {
  std::vector<TLine> lines;
  std::ifstream in(Folder() + "standin.script");
  for (std::string text; std::getline(in, text);) {
    TLine line{{}, text};
    std::istringstream words(text);
    for (std::string word; words >> word;) line.Words.push_back(word);
    if (!line.Words.empty()) lines.push_back(line);
  }
  return lines;
}

// The first line with the key (and first argument, when given); a line
// without words when none.
TLine Find(const std::string& key, const std::string& first = std::string()) {
  for (const TLine& line : Script())
    if (line.Word(0) == key && (first.empty() || line.Word(1) == first)) return line;
  return TLine{};
}

void Record(const std::string& text) {
  const std::string line = text + "\n";
  const int fd = open((Folder() + "standin.calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line.data(), line.size()) < 0) std::perror("standin.calls");
  close(fd);
}

std::string BaseName(const char* path) {
  const std::string text = path ? path : "";
  return text.substr(text.rfind('/') + 1);
}

std::string Hex(unsigned long value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lx", value);
  return text;
}

// A scan of a blocked file waits until the test lets it go (10 s at most).
void WaitIfBlocked(const std::string& file) {
  if (Find("block", file).Words.empty()) return;
  Record("blocked " + file);
  for (int i = 0; i < 1000 && access((Folder() + "release").c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void PutLE32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

gs::TAvastFileCallback gFileCallback = nullptr;
uintptr_t gNextHandle = 100;

}  // namespace

// ---- Avast -------------------------------------------------------------------

STANDIN_EXPORT int32_t avworkInitialize(int32_t reserved, uint32_t mask, uint32_t options, uint32_t areas,
                                        int32_t depth, gs::TAvastFileCallback fileCallback,
                                        gs::TAvastSizeCallback sizeCallback, void*, uintptr_t* handle) {
  const long rc = Find("avast.init").Number(1);
  if (rc != 0) {
    Record("avast.init failed");
    return static_cast<int32_t>(rc);
  }
  gFileCallback = fileCallback;
  *handle = __atomic_fetch_add(&gNextHandle, 1, __ATOMIC_SEQ_CST);
  Record("avast.init " + std::to_string(*handle) + " " + std::to_string(reserved) + " " + Hex(mask) + " " +
         Hex(options) + " " + Hex(areas) + " " + std::to_string(depth) + " " +
         std::to_string(sizeCallback(1, 0x1000001)) + std::to_string(sizeCallback(0, 0x1000001)));
  return 0;
}

STANDIN_EXPORT int32_t avworkClose(uintptr_t handle) {
  Record("avast.close " + std::to_string(handle));
  return 0;
}

STANDIN_EXPORT int32_t avworkCleanup() {
  Record("avast.cleanup");
  return 0;
}

STANDIN_EXPORT int32_t avfilesScanReal(uintptr_t handle, const char* fileName, gs::TAvastScanResult* result, void*) {
  const std::string file = BaseName(fileName);
  Record("avast.scan " + std::to_string(handle) + " " + file);
  WaitIfBlocked(file);
  uint8_t stop = 0;
  for (const TLine& line : Script()) {
    if (stop || line.Word(0) != "avast.hit" || line.Word(1) != file) continue;
    gFileCallback(nullptr, static_cast<uint32_t>(line.Number(2)), static_cast<uint32_t>(line.Number(3, 16)),
                  static_cast<int32_t>(line.Number(4)), result, &stop);
  }
  return 0;
}

STANDIN_EXPORT int32_t avscanGetVirusDetails(uintptr_t, uint32_t id, uint8_t* details) {
  const std::string name = Find("avast.name", std::to_string(id)).Rest(2);
  std::memcpy(details, name.data(), std::min(name.size(), gs::kAvastDetailsSize));
  return 0;
}

STANDIN_EXPORT int32_t avscanGetVpsInformation(uint8_t* information) {
  const TLine line = Find("avast.vps");
  PutLE32(information + 4, static_cast<uint32_t>(line.Number(1)));
  PutLE32(information + 8, static_cast<uint32_t>(line.Number(2)));
  const std::string date = line.Rest(3);
  std::memcpy(information + 12, date.data(), std::min<size_t>(date.size(), 11));
  return 0;
}

STANDIN_EXPORT int32_t fsSetAvastDataPath(const char* folder) {
  Record(std::string("avast.datapath ") + folder);
  return 0;
}

// ---- Symantec ----------------------------------------------------------------

STANDIN_EXPORT int32_t ScanClientStartUp(void** client, const char* servers) {
  Record(std::string("sym.startup ") + servers);
  *client = reinterpret_cast<void*>(0x51);
  return static_cast<int32_t>(Find("sym.startup").Number(1));
}

STANDIN_EXPORT int32_t ScanClientShutDown(void*) {
  Record("sym.shutdown");
  return 0;
}

STANDIN_EXPORT int32_t ScanClientScanFile(void*, const char* fileName, const char* displayName, int32_t,
                                          const char* policy, void** results) {
  const std::string file = BaseName(fileName);
  Record("sym.scan " + file + " " + BaseName(displayName) + " " + policy);
  const TLine line = Find("sym.scan", file);
  if (line.Number(3) != 0) *results = reinterpret_cast<void*>(0x52);
  return static_cast<int32_t>(line.Number(2));
}

STANDIN_EXPORT int32_t ScanResultGetNumProblems(void*, int32_t* count) {
  Record("sym.problems");
  *count = 1;
  return 0;
}

STANDIN_EXPORT int32_t ScanResultGetProblem(void*, int32_t index, int32_t attribute, char* buffer, int32_t* length) {
  const TLine line = Find("sym.problem");
  Record("sym.problem " + std::to_string(index) + " " + std::to_string(attribute) + " " + std::to_string(*length));
  const std::string name = line.Rest(2);
  const size_t size = std::min(name.size(), static_cast<size_t>(*length));
  std::memcpy(buffer, name.data(), size);
  *length = static_cast<int32_t>(size);
  return static_cast<int32_t>(line.Number(1));
}

STANDIN_EXPORT int32_t ScanResultsFree(void*) {
  Record("sym.free");
  return 0;
}

// ---- Kaspersky ---------------------------------------------------------------

STANDIN_EXPORT int32_t Scanner_Load(const char* folder) {
  Record(std::string("kav.load ") + folder);
  return 0;
}

STANDIN_EXPORT int32_t Scanner_Unload() {
  Record("kav.unload");
  return 0;
}

STANDIN_EXPORT int32_t Scanner_Init(const char* tempFolder, int32_t, uint32_t flags, int32_t, int32_t threads,
                                    int32_t, void*, int32_t mode) {
  const long sleepMs = Find("kav.initsleep").Number(1);
  if (sleepMs > 0) {
    Record("kav.init-begin " + std::to_string(getpid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    Record("kav.init-end " + std::to_string(getpid()));
  }
  Record(std::string("kav.init ") + tempFolder + " " + Hex(flags) + " " + std::to_string(threads) + " " +
         std::to_string(mode));
  return static_cast<int32_t>(Find("kav.init").Number(1));
}

STANDIN_EXPORT int32_t Scanner_Uninit() {
  Record("kav.uninit");
  return 0;
}

STANDIN_EXPORT int32_t Scanner_ScanFile(const char* fileName, int32_t mode, uint32_t flags, int32_t,
                                        int32_t timeoutMs, int32_t* status, char* name, const char* context) {
  const std::string file = BaseName(fileName);
  Record("kav.scan " + file + " " + std::to_string(mode) + " " + Hex(flags) + " " + std::to_string(timeoutMs) + " " +
         context);
  WaitIfBlocked(file);
  const TLine line = Find("kav.scan", file);
  *status = static_cast<int32_t>(line.Number(3));
  const std::string text = line.Rest(4);
  if (!text.empty()) {
    const size_t size = std::min(text.size(), gs::kKasperskyNameSize - 1);
    std::memcpy(name, text.data(), size);
    name[size] = '\0';
  }
  return static_cast<int32_t>(line.Number(2));
}

STANDIN_EXPORT uint32_t Scanner_GetDatabaseInfo(uint8_t* information) {
  Record("kav.dbinfo");
  const TLine line = Find("kav.dbinfo");
  PutLE32(information, static_cast<uint32_t>(line.Number(2)));
  PutLE32(information + 4, static_cast<uint32_t>(line.Number(3)));
  PutLE32(information + 8, static_cast<uint32_t>(line.Number(4)));
  PutLE32(information + 12, static_cast<uint32_t>(line.Number(5)));
  return static_cast<uint32_t>(std::strtoul(line.Word(1).c_str(), nullptr, 16));
}

STANDIN_EXPORT int32_t Scanner_GetVersion(uint32_t* high, uint32_t* low) {
  const TLine line = Find("kav.version");
  *high = static_cast<uint32_t>(line.Number(1));
  *low = static_cast<uint32_t>(line.Number(2));
  return 0;
}

// The entry points have the adapters' types.
static_assert(std::is_same_v<decltype(&avworkInitialize), gs::TavworkInitialize>);
static_assert(std::is_same_v<decltype(&avworkClose), gs::TavworkClose>);
static_assert(std::is_same_v<decltype(&avworkCleanup), gs::TavworkCleanup>);
static_assert(std::is_same_v<decltype(&avfilesScanReal), gs::TavfilesScanReal>);
static_assert(std::is_same_v<decltype(&avscanGetVirusDetails), gs::TavscanGetVirusDetails>);
static_assert(std::is_same_v<decltype(&avscanGetVpsInformation), gs::TavscanGetVpsInformation>);
static_assert(std::is_same_v<decltype(&fsSetAvastDataPath), gs::TfsSetAvastDataPath>);
static_assert(std::is_same_v<decltype(&ScanClientStartUp), gs::TScanClientStartUp>);
static_assert(std::is_same_v<decltype(&ScanClientShutDown), gs::TScanClientShutDown>);
static_assert(std::is_same_v<decltype(&ScanClientScanFile), gs::TScanClientScanFile>);
static_assert(std::is_same_v<decltype(&ScanResultGetNumProblems), gs::TScanResultGetNumProblems>);
static_assert(std::is_same_v<decltype(&ScanResultGetProblem), gs::TScanResultGetProblem>);
static_assert(std::is_same_v<decltype(&ScanResultsFree), gs::TScanResultsFree>);
static_assert(std::is_same_v<decltype(&Scanner_Load), gs::TScanner_Load>);
static_assert(std::is_same_v<decltype(&Scanner_Unload), gs::TScanner_Unload>);
static_assert(std::is_same_v<decltype(&Scanner_Init), gs::TScanner_Init>);
static_assert(std::is_same_v<decltype(&Scanner_Uninit), gs::TScanner_Uninit>);
static_assert(std::is_same_v<decltype(&Scanner_ScanFile), gs::TScanner_ScanFile>);
static_assert(std::is_same_v<decltype(&Scanner_GetDatabaseInfo), gs::TScanner_GetDatabaseInfo>);
static_assert(std::is_same_v<decltype(&Scanner_GetVersion), gs::TScanner_GetVersion>);
