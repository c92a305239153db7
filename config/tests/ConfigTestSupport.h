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

#include "mime/MailParser.h"

namespace gs::test {

inline TRetained<TMailParser> ParseMessage(const std::string& text) {
  return TRetained<TMailParser>(TMailParser::Parse(new TStreamReader(new TStringStream(text), true), true, false));
}

inline std::string DecodedBody(TMailStructure& part) {
  std::string body;
  if (part.MimeStream()) part.MimeStream()->SaveToString(body);
  return body;
}

// One line per part, indented by depth: type, charset, transfer encoding,
// disposition with file name, Content-ID.
inline void OutlineParts(TMailStructure& part, std::string& out, int depth = 0) {
  TContentTypeHeader* ct = part.ContentType(false);
  out += std::string(depth * 2, ' ') + (ct ? ct->MimeType() : "-");
  if (ct && !ct->Charset().empty()) out += " charset=" + ct->Charset();
  if (auto* cte = part.ContentTransferEncoding(false)) out += " " + cte->GetValue();
  if (auto* cd = part.ContentDisposition(false)) out += " " + cd->Type_() + ":" + cd->FileName();
  const std::string cid = part.GetHeaderFirstAnsiString("Content-ID: ");
  if (!cid.empty()) out += " id=" + cid;
  out += "\n";
  for (int32_t i = 0; i < part.PartCount(); ++i) OutlineParts(*part.Part(i), out, depth + 1);
}

}  // namespace gs::test
