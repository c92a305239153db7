// The start-up the harnesses share: the unit table started once before the
// first input, in a fixed time zone where local times are converted, and a
// scratch folder of the process's own for harnesses that work on files.
#pragma once

#include <errno.h>  // program_invocation_short_name
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "fuzz/FuzzCheck.h"
#include "net/IPHelper.h"
#include "platform/RuntimeFolder.h"
#include "plugin/UnitTable.h"
#include "runtime/CommandUnitHooks.h"

namespace gs::fuzz {

// The project's source folder (written by fuzz/CMakeLists.txt), for the
// harnesses that read a file shipped with it.
extern const char* const kSourceDir;

// A folder made on first use, named after the harness and the kind, in
// GS_FUZZ_SCRATCH when that is set (the fuzz scripts set it, and remove it
// when they end, also after a crash that skips the exit handlers), else in
// /dev/shm where it may be written and /tmp otherwise; the path ends in "/".
// It is removed with all it holds when the process ends (links in it are
// removed, not followed).
inline std::string ExitScopedFolder(const char* kind) {
  const char* root = getenv("GS_FUZZ_SCRATCH");
  std::string pattern = root && *root                      ? std::string(root) + "/"
                        : access("/dev/shm", W_OK) == 0 ? "/dev/shm/"
                                                           : "/tmp/";
  pattern += program_invocation_short_name;
  pattern += kind;
  pattern += ".XXXXXX";
  FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
  static std::vector<std::string>* const made = [] {
    auto* folders = new std::vector<std::string>;
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& folder : *made) std::filesystem::remove_all(folder, ignored);
    });
    return folders;
  }();
  made->push_back(pattern);
  return pattern + "/";
}

// The harness's scratch folder, for harnesses that work on files (most
// write a file per input).
inline const std::string& ScratchFolder() {
  static const std::string* const folder = new std::string(ExitScopedFolder(""));
  return *folder;
}

// Starts the unit table. A time zone is set first, so that local-time
// conversions, and thus the checks on them, are the same on every machine.
// The code's own temporary files (a reply the list server makes and hands
// to a queue the harness does not run, say) go to the scratch folder, which
// goes at exit, not to /tmp; so do the log files of the lines the code
// logs (a dropped malformed command, say), which would otherwise land in
// the folder the harness was started from; and the lock files and pipes
// go to a folder of their own, not to the machine's run-time folder, with
// the resolver configuration the harness's name look-ups read.
inline void StartUnits(const char* timeZone = nullptr) {
  if (timeZone) {
    setenv("TZ", timeZone, 1);
    tzset();
  }
  setenv("TMPDIR", ScratchFolder().c_str(), 1);
  // Apart from the scratch folder, which some harnesses list.
  const std::string runtime = ExitScopedFolder(".run");
  SetRuntimeFolder(runtime);
  // Names an input asks for go to a name server on loopback, where none
  // answers: a harness never sends its inputs to the machine's resolver.
  static const std::string* const resolver = new std::string(runtime + "resolv.conf");
  std::ofstream(*resolver) << "nameserver 127.0.0.1\n";
  ResolverConfigFile = resolver->c_str();
  InitializeUnits();
  MailServer().Set(TMailServer::LogPath, ScratchFolder());
  PublishMailServerSettings();
}

// StartUnits, with the configuration folder in the scratch folder and paths
// written with "/", as on this platform, for harnesses whose code reads or
// writes configuration files. Further server settings are published by the
// harness after its own changes.
inline void StartUnitsWithScratchConfig(const char* timeZone = nullptr) {
  StartUnits(timeZone);
  SetConfigPath(ScratchFolder());
  MailServer().Set(TMailServer::PathStyle, 1);
  PublishMailServerSettings();
}

// A file's whole content; "" when it cannot be read.
inline std::string FileText(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The parts of an input that several peers or files share, cut at each
// "\n--\n"; at most the first `most` of them.
inline std::vector<std::string> CutAtMarks(const std::string& text, size_t most) {
  std::vector<std::string> parts;
  for (size_t pos = 0; parts.size() < most;) {
    const size_t cut = text.find("\n--\n", pos);
    parts.push_back(text.substr(pos, cut == std::string::npos ? std::string::npos : cut - pos));
    if (cut == std::string::npos) break;
    pos = cut + 4;
  }
  return parts;
}

// Whether the text is a whole decimal number, with an optional "-".
inline bool IsIntegerText(const std::string& text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

}  // namespace gs::fuzz

// The start-up of a harness that needs the unit table and nothing more; the
// optional argument is the time zone to run in.
#define GS_FUZZ_START_UNITS(...)                       \
  extern "C" int LLVMFuzzerInitialize(int*, char***) { \
    gs::fuzz::StartUnits(__VA_ARGS__);                 \
    return 0;                                          \
  }
