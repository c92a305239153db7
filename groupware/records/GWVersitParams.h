// Unit GWVersitParams: the request parameter string that every conversion
// between groupware records and versit objects takes from its caller.
//
// Field 1 (up to the first ";") selects the data type, optionally with "="
// and a number; every further ";"-field is a key: a flag ("MATCHUID") or a
// value key ("VERSION=..."), whose value runs to the next ";". Keys are told
// by their position: a field is the key when its name (the text before its
// first "=", letters compared without case) is the key's name, so text that
// only happens to contain a key's letters (a longer name, the selector) is no
// key. The string is cut at 255 characters before anything is looked up.
#pragma once

#include <cstdint>
#include <string>

namespace gs {

// Keys read by the versit conversions.
inline constexpr const char* kMatchUIDKey = ";MATCHUID";
inline constexpr const char* kSetUIDValueKey = ";SETUID=";
inline constexpr const char* kSetUIDKey = ";SETUID";
inline constexpr const char* kEASValueKey = ";EAS=";
inline constexpr const char* kEmbedAttKey = ";EMBEDATT";
inline constexpr const char* kVersionKey = ";VERSION=";
inline constexpr const char* kFilterKey = ";FILTER=";
inline constexpr const char* kExResultKey = ";EXRESULT";
inline constexpr const char* kParamsKey = ";PARAMS=";
inline constexpr const char* kRcrIDKey = ";RCRID=";
inline constexpr const char* kVerifyKey = ";VERIFY";
inline constexpr const char* kUniqueUIDKey = ";UNIQUEUID";
inline constexpr const char* kNoEditTagsKey = ";NOEDITTAGS";
inline constexpr const char* kForceReplaceKey = ";FORCEREPLACE";
inline constexpr const char* kAllowDuplicityKey = ";ALLOWDUPLICITY";
inline constexpr const char* kCIDFileKey = ";CIDFILE=";

// The room callers keep a parameter string in.
inline constexpr size_t kVersitParamsMax = 255;

enum TVersitDataType : uint8_t { vdtVersit, vdtSIF, vdtEAS, vdtLDIF, vdtXML, vdtPlainText };

// The calendar definition of the UID lookup filter (table, column prefix,
// UID literal).
inline constexpr const char* kGetUIDItemKey = "GETUIDITEM";

// 1-based position of the ";" that begins Key's field; 0 when absent or
// when Params is empty. A value key (ending in "=") needs its "="; a flag
// key is also found as a value key of its name (";SETUID" in ";SETUID=x").
int32_t FindParamKey(const std::string& Params, const std::string& Key);
// Get (SetMode false): Key's value, URL-decoded when Decode ("+" a space);
// empty when Key is absent. Set: Params with Key's value replaced by
// NewValue, or Key + NewValue appended when absent.
std::string GetOrSetParamValue(const std::string& Params, const std::string& Key, bool Decode, bool SetMode,
                               const std::string& NewValue);
bool HasVerifyParam(const std::string& Params);
// The data type the selector (or, without one, the root of XMLData) asks
// for; FormatNumber the number after the selector's "=" (0 when none).
TVersitDataType GetVersitDataType(const std::string& Params, int32_t& FormatNumber, const std::string& XMLData);
// Applies ";SETUID=", ";MATCHUID", ";SETUID" and ";EAS=" before an item
// write: with ";MATCHUID" the folder session's item of that UID is looked
// up (ItemID set, True when found); the UID column is appended to
// WriteParams when a key asks for it. TableName and ColumnPrefix name the
// item table ("EVN", "Evn" or "ITM", "Itm").
bool ResolveItemUID(bool IsEvent, const std::string& TableName, const std::string& ColumnPrefix,
                    const std::string& SessionID, std::string UID, const std::string& Params, std::string& ItemID,
                    std::string& WriteParams);

}  // namespace gs
