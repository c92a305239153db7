// Settings changed for one test: restores the snapshot it found when it goes.
//   TScopedSettings settings;
//   settings->MailPath = "/srv/mail/";   // published at the end of the statement
// Each statement through -> publishes a copy of the current snapshot with
// that change, so code under test reads it at once.
#pragma once

#include "Components/Lib/ServerSettings.h"

namespace gs::test {

class TScopedSettings {
public:
  TScopedSettings() : FSaved(ServerSettings()) {}
  ~TScopedSettings() { PublishServerSettings(FSaved); }
  TScopedSettings(const TScopedSettings&) = delete;
  TScopedSettings& operator=(const TScopedSettings&) = delete;

  // A copy of the current snapshot, published when the statement ends.
  class TChange {
  public:
    TChange() : FSettings(ServerSettings()) {}
    ~TChange() { PublishServerSettings(FSettings); }
    TChange(const TChange&) = delete;
    TChange& operator=(const TChange&) = delete;
    TServerSettings* operator->() { return &FSettings; }

  private:
    TServerSettings FSettings;
  };
  TChange operator->() const { return TChange(); }

private:
  TServerSettings FSaved;
};

}  // namespace gs::test
