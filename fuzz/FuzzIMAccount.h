// The IM harnesses' account: peter@example.org with a mailbox under the
// scratch folder's mail root and his IM folder made.
#pragma once

#include <filesystem>
#include <string>

#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnitCore.h"
#include "db/AccountRecords.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "im/IMUnitFiles.h"

namespace gs::fuzz {

inline constexpr const char* kIMDomain = "example.org";

// Returns the account's IM folder (ending in "/").
inline std::string MakeIMScratchAccount(const std::string& DisplayName = std::string()) {
  MailServer().Set(TMailServer::MailPath, ScratchFolder() + "mail/");
  MailServer().Set(TMailServer::AccountStorage, 0);
  PublishMailServerSettings();
  AddDomain(kIMDomain, 1);
  TUserSetting peter;
  peter.Set(TUserSetting::Attribute, aaUser);
  peter.Set(TUserSetting::Alias, "peter");
  if (!DisplayName.empty()) peter.Set(TUserSetting::Name, DisplayName);
  peter.Set(UserFields::MailBoxPath, "example.org/peter/");
  FUZZ_CHECK(WriteAccountRecord(kIMDomain, peter, -1) >= 0);
  const std::string folder = GetIMAccountPath("example.org/peter/");
  FUZZ_CHECK(!folder.empty());
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace gs::fuzz
