#include "groupware/sessions/GWItemQueries.h"

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "db/DBInterface.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWFolderPaths.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitLog.h"

namespace gs {

namespace {

constexpr const char* kSearchTagsKey = "SEARCHTAGS";
// Longest part of a refused condition that reaches the log.
constexpr size_t kRefusedShown = 255;

uint32_t ListNumber(const std::string& Value) {
  const int32_t n = AnsiToInt(Trim(Value));
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace

void ReadListOptions(const std::string& ListOptions, const std::vector<std::string>& OrderColumns,
                     TResultAttributes& Attributes) {
  size_t from = 0;
  while (from <= ListOptions.size()) {
    size_t end = ListOptions.find(';', from);
    if (end == std::string::npos) end = ListOptions.size();
    const std::string item = Trim(std::string_view(ListOptions).substr(from, end - from));
    from = end + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    const std::string key = LowerCaseAscii(Trim(item.substr(0, eq)));
    if (key.empty()) break;
    const std::string value = eq == std::string::npos ? std::string() : Trim(item.substr(eq + 1));
    if (key == kListOrderKey)
      Attributes.Order = SafeOrderBy(value, OrderColumns);
    else if (key == kListLimitKey)
      Attributes.Limit = ListNumber(value);
    else if (key == kListPositionKey)
      Attributes.Index = ListNumber(value);
    else if (key == kListTZKey)
      Attributes.TZHandling = value == "1";
    else if (key == kListPrivateBusyKey)
      Attributes.PrivateBusy = value == "1";
  }
}

bool CheckSessionFilter(TGWSessionObject& Session, std::string& Filter, const TItemFilterGrammar& Grammar) {
  std::string out, why;
  if (RewriteItemFilter(Filter, Grammar, out, why)) {
    Filter = out;
    return true;
  }
  WriteLogFmt(ltError, kLogSystemSource, kItemFilterRefusedText,
              {why, MaskGWLiterals(Filter).substr(0, kRefusedShown)}, llSummary, 0);
  Filter.clear();
  Session.LastError = kItemErrParams;
  return false;
}

bool PrepareItemFilter(TGWSessionObject& Session, int32_t GroupIndex, bool IsEvent, std::string& Filter,
                       const std::string& ListOptions, TResultAttributes& Attributes, bool Reset) {
  const std::vector<std::string> columns = TableColumns(IsEvent ? kEventItemTableName : kContactItemTableName);
  if (Reset) {
    Attributes = TResultAttributes();
    if (!ListOptions.empty()) ReadListOptions(ListOptions, columns, Attributes);
  }
  if (Filter.empty()) return true;
  TItemFilterGrammar grammar;
  grammar.Columns = columns;
  grammar.DBType = GWDBType();
  const bool inGroup = GroupIndex >= 0 && static_cast<size_t>(GroupIndex) < Session.GroupSessions.size();
  grammar.BitAnd = inGroup;
  if (inGroup) {
    const std::string groupID = Session.GroupSessions[GroupIndex].GroupID;
    const std::string idColumn = IsEvent ? "EVN_ID" : "ITM_ID";
    grammar.TagCondition = [groupID, idColumn](const std::string& Tag) {
      const std::string tagged = FormatGWStatement(kSearchTagsKey, {groupID, Tag});
      return tagged.empty() ? std::string() : idColumn + " IN (" + tagged + ")";
    };
  }
  if (!CheckSessionFilter(Session, Filter, grammar)) return false;
  Filter = SQLAndCondition(Filter, true);
  return true;
}

}  // namespace gs
