#include "security/SecurityUnits.h"

#include "security/AVPluginUnit.h"
#include "security/AntiSpamCalls.h"
#include "security/AV_Avast.h"
#include "security/AV_Kaspersky.h"
#include "security/AV_Symantec.h"
#include "security/AntiVirusUnit.h"
#include "security/AsianBayes.h"
#include "security/ContentFilterUnit.h"
#include "security/ContentSecuritySMTPCalls.h"
#include "security/ContentSecuritySettings.h"
#include "security/DomainKeysUnit.h"
#include "security/NTLMUnit.h"
#include "security/PackedArchiveList.h"
#include "security/SpamAssassinProcessUnit.h"
#include "security/SpamAssassinUnit.h"
#include "security/SystemVariableUnit.h"

namespace gs {

namespace {

// A unit comes after every unit of this subsystem that it uses.
constexpr TUnitEntry kUnits[] = {
    // Content security's settings snapshot (published from the settings record).
    {"ContentSecuritySettings", InitializeContentSecuritySettings, FinalizeContentSecuritySettings},
    // The register of DKIM key files reported as open to other users.
    {"DomainKeysUnit", InitializeDomainKeysUnit, FinalizeDomainKeysUnit},
    // The NTLM response check, served to the accounts' authentication.
    {"NTLMUnit", InitializeNTLMUnit, FinalizeNTLMUnit},
    // Content security's calls served to the SMTP engine.
    {"ContentSecuritySMTPCalls", InitializeContentSecuritySMTPCalls, FinalizeContentSecuritySMTPCalls},
    // The antispam answers served to the property query and the account saves.
    {"AntiSpamCalls", InitializeAntiSpamCalls, FinalizeAntiSpamCalls},
    // The CJK character ranges of the Bayesian word extraction.
    {"AsianBayes", InitializeAsianBayes, FinalizeAsianBayes},
    // The holder of the server-wide content-filter rule set.
    {"ContentFilterUnit", InitializeContentFilterUnit, FinalizeContentFilterUnit},
    // The SpamAssassin rule data's broken-rules register, locks and Razor2 session.
    {"SpamAssassinUnit", InitializeSpamAssassinUnit, FinalizeSpamAssassinUnit},
    {"SpamAssassinProcessUnit", InitializeSpamAssassinProcessUnit, FinalizeSpamAssassinProcessUnit},
    // The antivirus engines' adapters (AVG's keeps no state), then the
    // dispatcher, whose finalisation takes the engines down.
    {"AV_Avast", InitializeAVAvast, FinalizeAVAvast},
    {"AV_Symantec", InitializeAVSymantec, FinalizeAVSymantec},
    {"AV_Kaspersky", InitializeAVKaspersky, FinalizeAVKaspersky},
    {"AVPluginUnit", InitializeAVPluginUnit, FinalizeAVPluginUnit},
    // The scan driver over the dispatcher, with the archive lister it uses.
    {"PackedArchiveList", InitializePackedArchiveList, FinalizePackedArchiveList},
    {"AntiVirusUnit", InitializeAntiVirusUnit, FinalizeAntiVirusUnit},
    // The variable language (it asks the engines for their database date),
    // served to the welcome messages.
    {"SystemVariableUnit", InitializeSystemVariableUnit, FinalizeSystemVariableUnit},
};

}  // namespace

TUnitList SecurityUnits() { return kUnits; }

}  // namespace gs
