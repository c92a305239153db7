// Unit GWWriteParams: the option string of the write, delete, move and
// export calls, and the request options of the read calls. Options that
// skip a check (extra system columns with the lock override, the same-name
// test, folder rights) come only from the in-process caller's own argument
// or from a super-user session: the text a client sends cannot carry them.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

inline constexpr const char* kNowOption = ";NOW=";
inline constexpr const char* kNoEditCounterOption = ";NOEDITCOUNTER";
inline constexpr const char* kNotifOption = ";NOTIF=";
inline constexpr const char* kCopyRenameToOption = ";COPYRENAMETO=";
inline constexpr const char* kItemListOption = ";ITEMLIST";
inline constexpr const char* kExpandOption = ";EXPAND";
inline constexpr const char* kNoGALOption = ";NOGAL";
inline constexpr const char* kIgnoreRightsOption = ";IGNORERIGHTS";
inline constexpr const char* kReadRightIsEnoughOption = ";READRIGHTISENOUGH";

// Request options of the read calls.
inline constexpr const char* kTZExpDateOption = "_TZExpDate";
inline constexpr const char* kRevisionExtendedOption = "revision_extended";
inline constexpr const char* kLockInfoOption = "lockinfo";
inline constexpr const char* kExceptionEventIDOption = "expEvnID";

struct TGWWriteOptions {
  // The extra field list, decoded once (its values are decoded again when
  // it is parsed).
  std::string XParams;
  // Creation and modification stamp; 0: now.
  int64_t Now = 0;
  bool ForceReplace = false;
  bool AllowDuplicity = false;
  bool NoEditCounter = false;
  bool NoRecovery = false;
  bool ItemList = false;
  bool Expand = false;
  bool NoGAL = false;
  bool IgnoreRights = false;
  bool ReadRightIsEnough = false;
  std::string Notif;
  std::string CopyRenameTo;
};

// Reads Options (the caller's text). Trusted is option text the calling
// code wrote itself; it and, for a super-user session, Options may carry
// the check-skipping keys. Keys of Trusted win over those of Options.
TGWWriteOptions ReadWriteOptions(const std::string& Options, const std::string& Trusted, bool Super);
// A request option's value, URL-decoded; names match in any case unless
// ExactCase.
std::string RequestOption(const std::string& Options, const std::string& Name, bool ExactCase = false);

}  // namespace gs
