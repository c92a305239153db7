// The IMAP store harnesses' start: the mail root in the scratch folder and
// the store's retry waits off, so that a locked or damaged file costs no
// sleep per input.
#pragma once

#include <string>

#include "Components/Lib/ServerSettings.h"
#include "db/StructureUnit.h"
#include "imap/IMAPStoreSettings.h"

namespace gs::fuzz {

inline void UseMailRootWithoutRetryWaits(const std::string& Root) {
  TServerSettings settings = ServerSettings();
  settings.MailPath = Root;
  PublishServerSettings(settings);
  TIMAPStoreSettings store;
  store.LoadRetryWaitMs = 0;
  store.SaveRetryStepMs = 0;
  store.StampRetryStepMs = 0;
  PublishIMAPStoreSettings(MailServer(), store);
}

}  // namespace gs::fuzz
