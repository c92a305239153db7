/*
 * Maps the phone system's texts to a phone's enum fields, unmatched text giving a fallback value
 * rather than an error, and collects device names.
 */
#include "sync/CiscoCUCMData.h"

namespace gs {

void TCiscoPhone::SetModel(const std::string& Text) {
  Model = Text == kCiscoModelThirdPartyBasic      ? cpmThirdPartyBasic
          : Text == kCiscoModelThirdPartyAdvanced ? cpmThirdPartyAdvanced
                                                  : cpmOther;
}

// Empty or unknown text gives cppSCCP, whereas a phone never set stays cppSIP.
void TCiscoPhone::SetProtocol(const std::string& Text) { Protocol = Text == kCiscoProtocolSIP ? cppSIP : cppSCCP; }

void TCiscoPhone::SetSecurityProfile(const std::string& Text) {
  SecurityProfileType = Text == kCiscoSecurityProfileName ? cspTarnvekDigest : cspOther;
}

void TCiscoUserDevices::AddDevice(const std::string& Name) {
  if (!Devices) Devices = std::make_unique<TAnsiStringList>();
  Devices->Add(Name);
}

}  // namespace gs
