// Fixtures of the configuration suites: an installation folder of their own
// with language files and templates, and a fresh localisation per test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/MailTemplate.h"
#include "config/ServerLocalization.h"
#include "runtime/CommandUnitHooks.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A language file holding the given entries (already XML).
inline std::string LangXML(const std::string& entries, const std::string& root = "STRINGS") {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + root + ">\n" + entries + "\n</" + root + ">\n";
}

// The installation folder is a temporary one; the localisation reads it
// afresh in each test.
class InstallFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    FSavedInstall = InstallPath();
    SetInstallPath(FInstall.Path() + "/");
    RestartLocalization();
  }
  void TearDown() override {
    SetInstallPath(FSavedInstall);
    RestartLocalization();
  }
  static void RestartLocalization() {
    FinalizeServerLocalization();
    InitializeServerLocalization();
  }
  void WriteLanguage(const std::string& code, const std::string& entries) {
    WriteFile(FInstall / ("xml/server/" + code + "/lang.xml"), LangXML(entries));
  }

  TempDir FInstall;
  std::string FSavedInstall;
};

}  // namespace gs::test
