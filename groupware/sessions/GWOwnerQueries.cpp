/*
 * Turns addresses, owner ids and group ids into one another by running named statements through a
 * few small row readers that swallow database exceptions. Owner lookups go from an address to its
 * owner row, retrying with the account's primary address, and from an owner id back to an address
 * through lines kept in the session. Rights lookups rank the rows of a group by how closely each
 * one names the address. The remaining functions build service URLs from the settings and count
 * accepted attendees in an event's contact rows.
 */
#include "groupware/sessions/GWOwnerQueries.h"

#include <algorithm>
#include <exception>

#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/UserGroupsIndex.h"
#include "db/StructureUnit.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitText.h"
#include "runtime/CommandUnitCore.h"
#include "runtime/CommandUnitServer.h"

namespace gs {

namespace {

// The trimmed columns of the first row of a statement; empty when none.
std::vector<std::string> FirstRow(const std::string& SQL, std::initializer_list<const char*> Columns) {
  // The result is either empty or holds exactly one value per requested column, in the order asked
  // for, so callers may index it once they know it is not empty.
  std::vector<std::string> values;
  if (SQL.empty()) return values;
  TDBThreadSessionScope slot;
  TCDBQuery* q = nullptr;
  try {
    q = OpenGWQuery(SQL, nullptr, false);
    if (q && !q->Eof())
      for (const char* column : Columns) {
        // A column the result lacks still adds an empty string, which keeps the later values at
        // their places.
        const int32_t index = q->GetColumnIndex(column);
        values.push_back(index < 0 ? std::string() : Trim(q->GetString(index)));
      }
  } catch (const std::exception&) {
    // Values read before the failure are dropped, so a caller never sees a partly filled row.
    values.clear();
  }
  if (q) ReleaseGWQuery(q);
  return values;
}

std::string FirstValue(const std::string& SQL, const char* Column) {
  const std::vector<std::string> row = FirstRow(SQL, {Column});
  return row.empty() ? std::string() : row[0];
}

int32_t IntValue(const std::string& Text) {
  try {
    size_t used = 0;
    const int32_t value = std::stoi(Text, &used);
    // The whole text has to be a number: "90" gives 90, but "90x" stops after two characters and
    // gives 0. Empty and out-of-range texts make stoi throw and give 0 as well.
    return used == Text.size() ? value : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// The address inside a rights row's FrtEmail.
std::string RowAddress(const std::string& Value) { return ExtractAddress(Value, true); }

// The rows of a statement as (first column, second column).
std::vector<std::pair<std::string, std::string>> Rows(const std::string& SQL, const char* First, const char* Second) {
  // Unlike FirstRow, a failure midway keeps the rows already read.
  std::vector<std::pair<std::string, std::string>> rows;
  if (SQL.empty()) return rows;
  TCDBQuery* q = nullptr;
  try {
    q = OpenGWQuery(SQL, nullptr, false);
    if (q) {
      const int32_t a = q->GetColumnIndex(First);
      // With no second column asked for, or one the result lacks, b is -1 and each pair gets an
      // empty second part.
      const int32_t b = Second ? q->GetColumnIndex(Second) : -1;
      for (; !q->Eof(); q->Next())
        rows.emplace_back(Trim(q->GetString(a)), b < 0 ? std::string() : Trim(q->GetString(b)));
    }
  } catch (const std::exception&) {
  }
  if (q) ReleaseGWQuery(q);
  return rows;
}

// Scheme and host of a URL setting, no trailing slash.
std::string BaseURL(const std::string& URL) { return URLRootPart(URL, false, false); }

}  // namespace

std::string GetOwnerParams(const std::string& Email, TOwnerParams& Params, bool ResolveAlias) {
  // Cleared before anything else, so values from an earlier call never survive a failed lookup.
  Params = TOwnerParams();
  if (Email.empty()) return std::string();
  const std::vector<std::string> row =
      FirstRow(FormatGWStatement("OWNERID", {LowerCaseAscii(Email)}),
               {"OWN_ID", "OwnTZID", "OwnDateFormat", "OwnWeekStart", "OwnDayStart", "OwnDayEnd", "OwnAutoRevisionMode"});
  std::string result;
  if (!row.empty() && !row[0].empty()) {
    result = row[0];
    // Indexes up to 6 are valid here because a row that is not empty carries all seven requested
    // columns.
    Params.TZID = row[1];
    Params.DateFormat = row[2];
    Params.WeekStart = IntValue(row[3]);
    Params.DayStart = IntValue(row[4]);
    Params.DayEnd = IntValue(row[5]);
    Params.AutoRevisionMode = IntValue(row[6]);
  }
  if (result.empty() && ResolveAlias) {
    const std::string primary = GetAccountPrimaryEmail(Email);
    // The comparison stops a retry with the same address. The inner call fills the same Params, so
    // the preferences belong to the owner row that was finally found.
    if (!primary.empty() && primary != Email) result = GetOwnerParams(primary, Params, true);
  }
  return result;
}

std::string GetEmailOwnerID(const std::string& Email, bool ResolveAlias) {
  TOwnerParams scratch;
  return GetOwnerParams(Email, scratch, ResolveAlias);
}

std::string GetAccountPrimaryEmail(const std::string& Email) {
  try {
    TUserSetting account;
    std::string domain;
    if (!GetAccountSetting(Email, account, true, &domain)) return std::string();
    return LowerCaseAscii(CutAtSemicolon(account.Get(TUserSetting::Alias))) + "@" + domain;
  } catch (const std::exception&) {
    return std::string();
  }
}

TOwnerEmailCache::TOwnerEmailCache(TAnsiStringList& Lines) : FLines(Lines) {}

std::string TOwnerEmailCache::GetEmail(const std::string& OwnerID) const {
  const int32_t index = FLines.IndexOfName(OwnerID);
  return index < 0 ? std::string() : FLines.GetValueFromIndex(index);
}

void TOwnerEmailCache::AddEmail(const std::string& OwnerID, const std::string& Email) {
  // The first address stored for an owner stays; a later one for the same id is ignored, so no id
  // gets two lines.
  if (FLines.IndexOfName(OwnerID) < 0) FLines.Add(OwnerID + "=" + Email);
}

void TOwnerEmailCache::AddOwnerID(const std::string& OwnerID) { AddOwnerIDs({OwnerID}); }

void TOwnerEmailCache::AddOwnerIDs(const std::vector<std::string>& OwnerIDs) {
  std::vector<std::string> missing;
  // Empty ids and ids already cached are left out. With 9 cached, the request 7, 9, 7 leaves 7, 7
  // here, and the sort and unique below reduce it to a single 7.
  for (const std::string& id : OwnerIDs)
    if (!id.empty() && FLines.IndexOfName(id) < 0) missing.push_back(id);
  if (missing.empty()) return;
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::string list;
  for (const std::string& id : missing) list += (list.empty() ? "" : ", ") + GWSQLLiteral(id);
  const std::string definition = CalendarDefinition("OWNERLIST");
  if (definition.empty()) return;
  TDBThreadSessionScope slot;
  // An id without a row adds nothing to the cache, so it is looked up again next time.
  for (const auto& [id, email] : Rows(definition + " Where OWN_ID IN (" + list + ")", "OWN_ID", "OwnEmail"))
    if (!id.empty()) AddEmail(id, email);
}

std::string GetOwnerEmail(TGWSessionObject* Session, const std::string& OwnerID) {
  if (OwnerID.empty()) return std::string();
  if (Session) {
    // A session whose address is the superuser's does not answer with that address even when the
    // owner id matches; it goes on to the cache and the database.
    if (Session->OwnerID == OwnerID && Session->Email != GroupwareSessionsSettings().SuperUser) return Session->Email;
    const std::string cached = TOwnerEmailCache(Session->OwnerEmailCache).GetEmail(OwnerID);
    // GetEmail returns empty for an unknown id, so an empty answer counts as a miss.
    if (!cached.empty()) return cached;
  }
  const std::string email = FirstValue(FormatGWStatement("GROUPOWNEREMAIL", {OwnerID}), "OwnEmail");
  if (Session && !email.empty()) TOwnerEmailCache(Session->OwnerEmailCache).AddEmail(OwnerID, email);
  return email;
}

std::string GetGroupOwner(const std::string& GroupID, bool AsEmail) {
  if (GroupID.empty()) return std::string();
  // Both answers come from the same statement; AsEmail just picks the column.
  return FirstValue(FormatGWStatement("GROUPIDOWNEREMAIL", {GroupID}), AsEmail ? "OwnEmail" : "OWN_ID");
}

std::string GetGroupOwnerID(const std::string& GroupID) {
  return FirstValue(FormatGWStatement("GROUPOWNER", {GroupID}), "GrpOwn_ID");
}

bool IsGroupOwner(const std::string& SessionID, const std::string& GroupID) {
  if (GroupID.empty()) return true;
  const TGWSessionRef session = GetSessionObject(SessionID, false, false);
  if (!session) return false;
  // A Super session passes without a look at who owns the group.
  if (session->Super) return true;
  return GetGroupOwnerID(GroupID) == session->OwnerID;
}

std::string GetPrimaryGroupID(const std::string& Email, std::string OwnerID) {
  // Email matters only when no owner id is given, and it may then be an alias.
  if (OwnerID.empty()) OwnerID = GetEmailOwnerID(Email, true);
  if (OwnerID.empty()) return std::string();
  return FirstValue(FormatGWStatement("GROUPLIST", {OwnerID}), "GRP_ID");
}

namespace {

// Address (lower case) and a rights row's address: 3 the address itself, 2
// a group it belongs to, 1 "anyone", 0 no match.
int32_t MatchLevel(const std::string& Row, const std::string& Address) {
  const std::string e = RowAddress(Row);
  // A group reference is settled here with 2 or 0 and never reaches the comparisons below. Those
  // are exact, which is why Address must already be lower case.
  if (IsGroupReference(e)) return IsGroupMember(Address, e, false) ? 2 : 0;
  if (e == Address) return 3;
  return e == kGroupwareAnyone ? 1 : 0;
}

}  // namespace

bool HasGroupAccess(const std::string& GroupID, const std::string& Address) {
  for (const auto& row : Rows(FormatGWStatement("GROUPUSER", {GroupID}), "FrtEmail", nullptr))
    if (MatchLevel(row.first, Address) > 0) return true;
  return false;
}

bool GetGroupUserRights(const std::string& /*GroupOwnerID*/, const std::string& GroupID, const std::string& Address,
                        TGroupRights& Rights, TGWSessionObject* Session) {
  // Rights start out cleared, so every path returning false leaves none behind.
  ClearGroupRights(Rights);
  if (Address.empty()) return false;
  // Owner rights only on a group the session's owner owns: an address that
  // merely matches does not make a foreign group its own.
  if (Session && Session->Email == Address && !Session->OwnerID.empty() &&
      GetGroupOwnerID(GroupID) == Session->OwnerID) {
    SetGroupRightsLevel(Rights, kOwnerRightsValue, true);
    return true;
  }
  // Spans both statements below, since neither HasGroupAccess nor Rows opens a scope of its own.
  TDBThreadSessionScope slot;
  const std::string address = LowerCaseAscii(Address);
  // The GROUPUSER rows decide whether there is access at all; the GROUPUSERROOT rows read next
  // supply the rights. If none of those matches, the answer is still true, with cleared rights.
  if (!HasGroupAccess(GroupID, address)) return false;
  int32_t best = 0;
  for (const auto& [email, right] : Rows(FormatGWStatement("GROUPUSERROOT", {GroupID}), "FrtEmail", "FrtRight")) {
    const int32_t level = MatchLevel(email, address);
    // Strictly greater, so among rows of equal level the first one wins. Given "anyone" with right
    // 1 and then the address itself with right 7, level 1 sets 1, level 3 replaces it with 7, and
    // the loop ends because nothing can rank higher.
    if (level > best) {
      SetGroupRightsLevel(Rights, IntValue(right), false);
      best = level;
    }
    if (level == 3) break;
  }
  return true;
}

std::string GetWebDAVURL(const std::string& Email, const std::string& FolderPath, const std::string& ItemID,
                         const std::string& AttachmentName, bool AttachmentForm) {
  const std::string base = BaseURL(GroupwareSessionsSettings().WebDAVURL);
  std::string folder = FolderPath;
  // Has to happen before URLEncode, so that the encoder sees "/" between folder names:
  // "Team\Plans" becomes "Team/Plans" first.
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (!AttachmentName.empty() || AttachmentForm) {
    // Without a folder the URL stops at the owner's attachment root, and ItemID and AttachmentName
    // are not used.
    if (folder.empty()) return base + FormatAnsi(kWebDAVAttachmentFolderURL, {URLEncode(Email)});
    return base + FormatAnsi(kWebDAVAttachmentURL,
                             {URLEncode(Email), URLEncode(folder), URLEncode(ItemID), URLEncode(AttachmentName)});
  }
  return base + FormatAnsi(kWebDAVItemURL, {URLEncode(Email), URLEncode(folder), URLEncode(ItemID)});
}

std::string GetFreeBusyURL(const std::string& Email) {
  const TGroupwareSessionsSettings& s = GroupwareSessionsSettings();
  // Without a free/busy setting the WebDAV host serves instead; either way a path in the setting
  // is dropped.
  return BaseURL(s.FreeBusyURL.empty() ? s.WebDAVURL : s.FreeBusyURL) + FormatAnsi(kFreeBusyURL, {URLEncode(Email)});
}

void CountAcceptedAttendees(const TGWSessionObject& Session, size_t GroupIndex, const std::string& EventID,
                            bool& SessionAccepted, int32_t& Count) {
  // Both outputs are set before the range check, so an invalid GroupIndex reports no attendees.
  SessionAccepted = false;
  Count = 0;
  if (GroupIndex >= Session.GroupSessions.size()) return;
  THeaderIndexList index;
  const std::string accepted = CalendarDefinition("EVENTSTATUSCCEPTED");
  for (const std::string& row :
       ResultRows(GroupwareAPI().GetEventContacts(Session.GroupSessions[GroupIndex].GroupSessionID, EventID), index)) {
    if (GetResultField(row, "CntStatus", index) != accepted) continue;
    // Counts each accepted row, the session's own included.
    ++Count;
    if (GetResultField(row, "CntEmail", index) == Session.Email) SessionAccepted = true;
  }
}

}  // namespace gs
