/*
 * Reads and edits parameter strings, a selector followed by fields that each start with ";", and
 * uses them to choose a data format and to match an imported object with a stored item by its UID.
 * Key lookups share one locator that compares whole field names, so text inside a value is not
 * mistaken for a key. The string is cut to one maximum length before it is searched, which makes
 * the functions agree on what it contains. No state is kept between calls.
 */
#include "groupware/records/GWVersitParams.h"

#include <climits>

#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/records/GroupwareAPI.h"
#include "versit/VersitConvert.h"

namespace gs {

namespace {

constexpr const char* kEASSelector = "eas";
constexpr const char* kXMLSelector = "xml";
constexpr const char* kLDIFSelector = "ldif";
constexpr const char* kPlainTextSelector = "text/plain";
constexpr const char* kSIFSelector = "sif";
constexpr const char* kS4JSelectorPart = "s4j";
constexpr const char* kOMADSFileSelector = "application/vnd.omads-file+xml";
constexpr const char* kAnyApplicationSelector = "application/*";
constexpr const char* kEASRootElement = "ApplicationData";
// The flag the item lists of the UID lookup are asked with.
constexpr int32_t kUIDLookupListFlags = 1;

// Folds ASCII letters only, so the result does not depend on the locale.
char KeyCharUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (KeyCharUpper(a[i]) != KeyCharUpper(b[i])) return false;
  return true;
}

// Where Key's field lies in Params (already cut): the index of its ";", the
// start and end of its value (the value of a flag field without "=" is
// empty, at the field's end). False when Key is no field of Params.
struct TKeySpot {
  size_t Semicolon = 0, ValueStart = 0, ValueEnd = 0;
};

// Key is ";" and a name, with "=" at the end when the field must have a value. In "sif;A;B=5" the
// key ";B=" gives Semicolon 5 and the value range 8 to 9, while ";A" gives Semicolon 3 and the
// empty range at 5. ";A=" finds nothing, as that field has no "=".
bool LocateKey(std::string_view Params, std::string_view Key, TKeySpot& Spot) {
  if (Params.empty() || Key.size() < 2 || Key[0] != ';') return false;
  std::string_view name = Key.substr(1);
  const bool valueKey = name.back() == '=';
  if (valueKey) name.remove_suffix(1);
  // Field 1 is the selector, never a key.
  for (size_t semi = Params.find(';'); semi != std::string_view::npos;) {
    const size_t start = semi + 1;
    size_t end = Params.find(';', start);
    if (end == std::string_view::npos) end = Params.size();
    const std::string_view field = Params.substr(start, end - start);
    const size_t eq = field.find('=');
    const std::string_view fieldName = field.substr(0, eq);
    // The first matching field wins; a later duplicate is not looked at.
    if (SameNameNoCase(fieldName, name) && (eq != std::string_view::npos || !valueKey)) {
      Spot.Semicolon = semi;
      Spot.ValueStart = eq == std::string_view::npos ? end : start + eq + 1;
      Spot.ValueEnd = end;
      return true;
    }
    semi = end < Params.size() ? end : std::string_view::npos;
  }
  return false;
}

// The view points into Params and must not outlive it. Whatever lies past the limit counts as
// absent.
std::string_view CutParams(const std::string& Params) {
  return std::string_view(Params).substr(0, std::min(Params.size(), kVersitParamsMax));
}

// Digits at the start of Text (after blanks), 0 when none; saturates.
int32_t LeadingNumber(const std::string& Text) {
  const std::string t = Trim(Text);
  // The 64-bit value is checked after each digit, so it cannot overflow itself. "12ab" gives 12,
  // "-5" gives 0 and "99999999999" gives INT32_MAX.
  int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// ResolveItemUID uses this for names that go into a filter unquoted; an empty name does not pass.
bool IsPlainIdentifier(const std::string& Text) {
  if (Text.empty()) return false;
  for (char c : Text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The selector field asks for an ActiveSync form with a number ("eas=").
bool SelectorIsEASWithNumber(std::string_view Params) {
  const std::string_view selector = Params.substr(0, Params.find(';'));
  return selector.size() >= 4 && SameNameNoCase(selector.substr(0, 4), "EAS=");
}

}  // namespace

int32_t FindParamKey(const std::string& Params, const std::string& Key) {
  TKeySpot spot;
  // The position is counted from 1 so that 0 can mean absent: ";B=" in "sif;B=5" gives 4.
  return LocateKey(CutParams(Params), Key, spot) ? static_cast<int32_t>(spot.Semicolon) + 1 : 0;
}

std::string GetOrSetParamValue(const std::string& Params, const std::string& Key, bool Decode, bool SetMode,
                               const std::string& NewValue) {
  const std::string_view cut = CutParams(Params);
  TKeySpot spot;
  const bool found = LocateKey(cut, Key, spot);
  if (SetMode) {
    // A missing key is added at the end, and NewValue goes in as it stands, so the caller must
    // encode a ";" in it. Since the result is built from the cut string, text past the limit is
    // dropped.
    if (!found) return std::string(cut) + Key + NewValue;
    std::string out(cut.substr(0, spot.ValueStart));
    out += NewValue;
    out += cut.substr(spot.ValueEnd);
    return out;
  }
  // An absent key and an empty value both give an empty string; FindParamKey tells them apart.
  if (!found) return std::string();
  std::string value(cut.substr(spot.ValueStart, spot.ValueEnd - spot.ValueStart));
  if (Decode && !value.empty()) value = URLDecode(value);
  return value;
}

bool HasVerifyParam(const std::string& Params) { return FindParamKey(Params, kVerifyKey) != 0; }

TVersitDataType GetVersitDataType(const std::string& Params, int32_t& FormatNumber, const std::string& XMLData) {
  FormatNumber = 0;
  const std::string_view cut = CutParams(Params);
  std::string selector = LowerCaseAscii(Trim(cut.substr(0, cut.find(';'))));
  // Without a selector the XML decides: no data or no root element means versit, the ActiveSync
  // root means that format, and another root means SIF.
  if (selector.empty()) {
    if (XMLData.empty()) return vdtVersit;
    std::string xml = XMLData, root;
    GetXMLItemClass(xml, root, false);
    if (root.empty()) return vdtVersit;
    return root == kEASRootElement ? vdtEAS : vdtSIF;
  }
  const size_t eq = selector.find('=');
  if (eq != std::string::npos) {
    // Only the text between the first and second "=" is the number: "eas=2=1" gives 2. The
    // selector is then cut at the first "=" so the comparisons below see the bare name.
    const size_t second = selector.find('=', eq + 1);
    FormatNumber = LeadingNumber(selector.substr(eq + 1, second == std::string::npos ? std::string::npos
                                                                                      : second - eq - 1));
    selector.erase(eq);
  }
  if (selector == kEASSelector) return vdtEAS;
  if (selector == kXMLSelector) return vdtXML;
  if (selector == kLDIFSelector) return vdtLDIF;
  if (selector == kPlainTextSelector) return vdtPlainText;
  if (selector == kSIFSelector || selector.find(kS4JSelectorPart) != std::string::npos ||
      selector == kOMADSFileSelector || selector == kAnyApplicationSelector)
    return vdtSIF;
  // An unknown selector is not an error; it is treated as versit, with FormatNumber still set when
  // a number was given.
  return vdtVersit;
}

bool ResolveItemUID(bool IsEvent, const std::string& TableName, const std::string& ColumnPrefix,
                    const std::string& SessionID, std::string UID, const std::string& Params, std::string& ItemID,
                    std::string& WriteParams) {
  const std::string_view cut = CutParams(Params);
  const std::string setUID = GetOrSetParamValue(Params, kSetUIDValueKey, false, false, std::string());
  // The override comes before the lookup, so the search and the written UID use the same value.
  if (!setUID.empty()) UID = setUID;
  bool found = false;
  if (FindParamKey(Params, kMatchUIDKey)) {
    // An empty UID would match every item stored without one; nothing is
    // looked up for it.
    const std::string pattern = CalendarDefinition(kGetUIDItemKey);
    // The table and column names enter the template unquoted and must be plain identifiers,
    // whereas the UID is passed as an SQL literal.
    if (!UID.empty() && !pattern.empty() && IsPlainIdentifier(TableName) && IsPlainIdentifier(ColumnPrefix)) {
      std::string filter;
      try {
        filter = FormatAnsi(pattern, {TableName, ColumnPrefix, GWSQLLiteral(UID)});
      } catch (...) {
        filter.clear();  // a customised template with other slots
      }
      if (!filter.empty()) {
        std::string list = IsEvent ? GroupwareAPI().GetEventList(SessionID, filter, std::string(), std::string(),
                                                                 kUIDLookupListFlags)
                                   : GroupwareAPI().GetContactList(SessionID, filter, std::string(), std::string());
        THeaderIndexList index;
        if (ParseResultHeader(list, index, false)) {
          // Only the first row is used, even when several items share the UID. ItemID changes only
          // when a row is found.
          const std::string row = list.substr(0, list.find('\n'));
          if (!Trim(row).empty()) {
            ItemID = GetResultField(row, TableName + "_ID", index);
            found = true;
          }
        }
      }
    }
  } else if (!FindParamKey(Params, kSetUIDKey) && !SelectorIsEASWithNumber(cut) && !FindParamKey(Params, kEASValueKey)) {
    // No option asks for the UID here, so WriteParams stays as it was.
    return false;
  }
  // This is reached without a match too, so an item about to be created also gets the UID; the
  // return value alone tells whether ItemID names an existing one.
  AppendEncodedParam(WriteParams, ColumnPrefix + "UID", UID);
  return found;
}

}  // namespace gs
