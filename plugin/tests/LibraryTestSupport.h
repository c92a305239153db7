// The plug-in suite's library in a configuration of its own: a temporary
// configuration folder and run-time folder named in the host's environment,
// the library restarted as its load hook starts it, and everything put back
// (environment, settings, library) when the test ends.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "db/StructureUnit.h"
#include "platform/PrivateFile.h"
#include "platform/RuntimeFolder.h"
#include "plugin/LibraryHost.h"
#include "runtime/HostProcess.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

// Every log file under the folder, one after the other.
inline std::string LogFolderText(const std::string& folder) {
  std::string text;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return text;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    if (entry->d_type == DT_DIR) {
      text += LogFolderText(path);
    } else {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream all;
      all << in.rdbuf();
      text += all.str();
    }
  }
  closedir(dir);
  return text;
}

inline size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedRuntimeFolder = RuntimeFolder();
    setenv(kConfigFolderVariable, FConfig.Path().c_str(), 1);
    setenv(kRuntimeFolderVariable, FRun.Path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kConfigFolderVariable);
    setenv(kRuntimeFolderVariable, test::SuiteRuntimeFolder().c_str(), 1);
    unsetenv(kServiceVariable);
    Restart();
    SetRuntimeFolder(FSavedRuntimeFolder);
  }

  // The library stopped and started again, as unload and load do.
  static void Restart() {
    StopLibrary();
    StartLibrary();
  }

  // A settings record: the defaults with the change applied.
  template <typename Change>
  static TMailServer Settings(Change change) {
    TMailServer record;
    record.SetDefaults();
    change(record);
    return record;
  }
  // Writes "settings.cfg" of the configuration folder, scrambled as the
  // settings save writes it.
  void WriteSettings(const TMailServer& record) {
    std::string image(record.Bytes());
    XorScrambleBuffer(image.data(), static_cast<int64_t>(image.size()), 0);
    ASSERT_TRUE(WritePrivateFile(Config("settings.cfg"), image));
  }
  // Writes "domains.cfg": the names, in order, the first the primary domain.
  void WriteDomains(std::initializer_list<std::string_view> names) {
    std::string data;
    for (std::string_view name : names) {
      std::string entry(96, '\0');
      entry[0] = static_cast<char>(name.size());
      entry.replace(1, name.size(), name);
      data += entry;
    }
    ASSERT_TRUE(WritePrivateFile(Config("domains.cfg"), data));
  }

  std::string Config(const std::string& name) const { return FConfig / name; }
  const std::string& ConfigFolder() const { return FConfig.Path(); }

private:
  TempDir FConfig, FRun;
  std::string FSavedRuntimeFolder;
};

}  // namespace gs::test
