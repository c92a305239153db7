// The antivirus tests' fixture: an installation folder of the test's own
// (logs, temporary folder and run-time folder below it), engine folders
// holding the engines' stand-in library (security/tests/engines) with its
// script, the engine settings changed through Engines(), and every engine
// taken down again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "platform/RuntimeFolder.h"
#include "runtime/CommandUnit.h"
#include "security/AVPluginUnit.h"
#include "security/AV_Avast.h"
#include "security/AV_Kaspersky.h"
#include "security/AV_Symantec.h"
#include "security/ContentSecuritySettings.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteAll(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class AVEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedEngines = ContentSecuritySettings();
    FSavedRuntime = RuntimeFolder();
    FSettings->InstallPath = Install();
    FSettings->TempPath = FRoot / "temp/";
    FSettings->KasperskyEnabled = false;
    FSettings->LogTexts[lxLogPath] = FRoot / "logs/";
    FSettings->Log[lsAVLogMode] = 1;
    SetRuntimeFolder(FRoot / "run");
    Engines(TContentSecuritySettings());
  }

  void TearDown() override {
    AVDoneEngines();
    // The adapters start afresh for the next test (kept handle, server
    // list, attempt counts), as at a new load.
    FinalizeAVKaspersky();
    FinalizeAVSymantec();
    FinalizeAVAvast();
    InitializeAVAvast();
    InitializeAVSymantec();
    InitializeAVKaspersky();
    SetKasperskyClock(nullptr);
    PublishContentSecuritySettings(MailServer(), FSavedEngines);
    SetRuntimeFolder(FSavedRuntime);
  }

  // Publishes these engine settings.
  static void Engines(const TContentSecuritySettings& settings) { PublishContentSecuritySettings(MailServer(), settings); }

  std::string Install() const { return FRoot.Path() + "/install/"; }

  // Puts the stand-in into the engine folder under the installation folder
  // under the library name; the folder, ending in "/".
  std::string InstallEngine(const std::string& subFolder, const std::string& libraryName,
                            const std::string& script = std::string()) {
    const std::string folder = Install() + subFolder + "/";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(StandIn(), folder + libraryName, std::filesystem::copy_options::overwrite_existing);
    Script(folder, script);
    return folder;
  }
  static void Script(const std::string& folder, const std::string& script) {
    WriteAll(folder + "standin.script", script);
  }
  // The calls the stand-in in the folder got, one a line.
  static std::vector<std::string> Calls(const std::string& folder) { return Lines(ReadAll(folder + "standin.calls")); }
  static int CountCalls(const std::string& folder, const std::string& prefix) {
    int count = 0;
    for (const std::string& call : Calls(folder)) count += call.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  // A file to scan in the test's folder.
  std::string File(const std::string& name) {
    const std::string path = FRoot / ("files/" + name);
    WriteAll(path, "data of " + name);
    return path;
  }

  // What the antivirus log and the error log hold.
  std::string AVLog() {
    FlushLogBuffers();
    return Logs("antivirus");
  }
  std::string ErrorLog() { return Logs("e"); }

  static std::string StandIn() {
    return (std::filesystem::path(SelfExecutable()).parent_path() / "libgs_test_av_engine.so").string();
  }

  TempDir FRoot;
  TScopedSettings FSettings;

private:
  std::string Logs(const std::string& prefix) const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(FRoot / "logs", ec)) {
      if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
      if (entry.is_directory()) {
        for (const auto& inner : std::filesystem::directory_iterator(entry.path(), ec)) all += ReadAll(inner.path());
      } else {
        all += ReadAll(entry.path());
      }
    }
    return all;
  }

  TContentSecuritySettings FSavedEngines;
  std::string FSavedRuntime;
};

}  // namespace gs::test
