/*
 * Turns the option text of a call into a TGWWriteOptions record and looks up single request
 * options by name. Plain options are read from Options alone. The check-skipping ones are gathered
 * in a loop over both texts, Options first and Trusted last, and that order decides which text
 * wins.
 */
#include "groupware/sessions/GWWriteParams.h"

#include "Components/Lib/Numbers.h"
#include "groupware/records/GWFolders.h"
#include "groupware/records/GWItemLocks.h"
#include "groupware/records/GWVersitParams.h"
#include "mime/MimeUnitText.h"

namespace gs {

namespace {

bool Has(const std::string& Options, const char* Key) { return FindParamKey(Options, Key) != 0; }

}  // namespace

TGWWriteOptions ReadWriteOptions(const std::string& Options, const std::string& Trusted, bool Super) {
  TGWWriteOptions o;
  o.Now = AnsiToInt64(GetOrSetParamValue(Options, kNowOption, false, false, std::string()));
  o.ForceReplace = Has(Options, kForceReplaceKey);
  o.NoEditCounter = Has(Options, kNoEditCounterOption);
  o.NoRecovery = Has(Options, kNoRecoveryOption);
  o.ItemList = Has(Options, kItemListOption);
  o.Expand = Has(Options, kExpandOption);
  o.NoGAL = Has(Options, kNoGALOption);
  o.Notif = GetOrSetParamValue(Options, kNotifOption, false, false, std::string());
  o.CopyRenameTo = GetOrSetParamValue(Options, kCopyRenameToOption, true, false, std::string());
  // The check-skipping keys: from the caller's own argument, and from the
  // sent text only for a super-user session.
  for (const std::string* text : {Super ? &Options : nullptr, &Trusted}) {
    // A null entry stands for the Options of an ordinary session, so such a call reads these keys
    // from Trusted only.
    if (!text) continue;
    // Without this test a Trusted text lacking the key would overwrite the list just taken from
    // Options with an empty one. The flags below are or-ed for the same reason.
    if (Has(*text, kExtraColumnsParam))
      o.XParams = GetOrSetParamValue(*text, kExtraColumnsParam, true, false, std::string());
    o.AllowDuplicity = o.AllowDuplicity || Has(*text, kAllowDuplicityKey);
    o.IgnoreRights = o.IgnoreRights || Has(*text, kIgnoreRightsOption);
    o.ReadRightIsEnough = o.ReadRightIsEnough || Has(*text, kReadRightIsEnoughOption);
  }
  return o;
}

std::string RequestOption(const std::string& Options, const std::string& Name, bool ExactCase) {
  return URLParamValue(Name, Options, '&', false, std::string(), !ExactCase);
}

}  // namespace gs
