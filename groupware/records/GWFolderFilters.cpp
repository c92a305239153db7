/*
 * Turns one session entry into the SQL restriction for its items. AddFolderFilter checks the
 * entry, takes the condition from FolderCondition or, for a virtual folder, from
 * VirtualFolderCondition, and joins it with the caller's Where. VirtualFolderCondition resolves
 * each member to a session and entry and calls FolderCondition on that, so the rights that count
 * are those of the member's entry. Sessions are only read here, and both condition functions
 * answer an unusable entry with a term that matches nothing.
 */
#include "groupware/records/GWFolderFilters.h"

#include "db/DBTypes.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/GWFolderPaths.h"

namespace gs {

namespace {

constexpr const char* kFolderDefaultKey = "FOLDERDEFAULT";
constexpr const char* kFolderDefaultExKey = "FOLDERDEFAULTEX";
constexpr const char* kEventPrivateKey = "EVENTPRIVATE";
constexpr const char* kEventConfidentialKey = "EVENTCONFIDENTIAL";
// Others' private events without the hidden bit; the letter is fixed.
constexpr const char* kPrivateEventsFormat = " Or ( EvnShareType = 'P' And  Not (%s) )";
constexpr const char* kEventFlagsColumn = "EvnFlags";
constexpr const char* kHiddenPrivateBit = "4";
// A term no row satisfies: a virtual folder without a resolvable member.
constexpr const char* kNoRows = "1=0";

}  // namespace

// Gives the bare folder test for an administrator or with kFilterNoOwnerCheck, otherwise "(folder)
// And (owner)". The bare form is not parenthesised, so a caller has to wrap the result, as both
// callers here do.
std::string FolderCondition(TGWSessionObject* Session, size_t GroupIndex, bool IsEvent, int32_t Flags) {
  if (!Session || GroupIndex >= Session->GroupSessions.size()) return kNoRows;
  const TItemPrefix& prefix = kItemPrefixes[IsEvent ? 1 : 0];
  const TGroupSession& group = Session->GroupSessions[GroupIndex];
  std::string condition = std::string(prefix.Mixed) + "Folder=" + GWSQLLiteral(group.GroupFolder);
  if (IsDefaultFolderName(group.GroupFolder)) {
    const std::string clause = IsEvent ? FormatGWStatement(kFolderDefaultKey, {group.FolderType})
                                       : FormatGWStatement(kFolderDefaultExKey,
                                                           {CalendarDefinition(kContactClassContactKey),
                                                            CalendarDefinition(kContactClassListKey)});
    // Only a space is put before the clause, so the template has to bring its own operator.
    if (!clause.empty()) condition += " " + clause;
  }
  if (group.Rights.Admin || (Flags & kFilterNoOwnerCheck) != 0) return condition;

  std::string owner = "(" + std::string(prefix.Upper) + "OWN_ID = " + GWSQLLiteral(Session->OwnerID) + ")";
  // Folder read rights widen the owner test to items of others whose share type is neither of the
  // two. The tests need And: with Or, each share type would differ from at least one of them and
  // pass.
  if (group.Rights.FolderRead) {
    const std::string shareType = std::string(prefix.Mixed) + "ShareType <> ";
    owner = "(" + shareType + GWSQLLiteral(CalendarDefinition(kEventPrivateKey)) + " And " + shareType +
            GWSQLLiteral(CalendarDefinition(kEventConfidentialKey)) + ") Or " + owner;
  }
  if (IsEvent && (Flags & kFilterPrivateEvents) != 0) {
    std::string clause = kPrivateEventsFormat;
    clause.replace(clause.find("%s"), 2, SQLBitTest(kEventFlagsColumn, kHiddenPrivateBit, GWDBType()));
    owner += clause;
  }
  return "(" + condition + ") And (" + owner + ")";
}

std::string VirtualFolderCondition(TGWSessionObject* Session, size_t GroupIndex, bool IsEvent, int32_t Flags) {
  if (!Session || GroupIndex >= Session->GroupSessions.size()) return kNoRows;
  const TItemPrefix& prefix = kItemPrefixes[IsEvent ? 1 : 0];
  IGroupwareAPI& api = GroupwareAPI();
  // A copy: resolving members may reach this session's entries.
  const TVirtualFolders members = Session->GroupSessions[GroupIndex].Folders;
  std::string text, tagClause;
  for (const TVirtualFolder& member : members) {
    // Group ids are written as literals and must have the id form.
    if (!IsGroupwareIDText(member.GroupID)) continue;
    TGWSessionObject* memberSession = nullptr;
    size_t memberIndex = 0;
    if (!api.GetGroupSession(member.GroupSessionID, memberSession, memberIndex) || !memberSession ||
        memberIndex >= memberSession->GroupSessions.size())
      continue;
    if (!text.empty()) text += " Or ";
    const std::string groupID = GWSQLLiteral(member.GroupID);
    if ((Flags & kFilterMemberTagGroup) != 0) tagClause = " And TAGGRP_ID = " + groupID;
    // FolderCondition compares the folder but not the group, so GRP_ID is needed to keep an
    // equally named folder of another group out.
    text += "(" + std::string(prefix.Upper) + "GRP_ID = " + groupID + " And (" +
            FolderCondition(memberSession, memberIndex, IsEvent, Flags) + ")" + tagClause + ")";
  }
  // Empty parentheses are a syntax error on every database.
  return text.empty() ? kNoRows : text;
}

bool AddFolderFilter(TGWSessionObject* Session, size_t GroupIndex, bool IsEvent, std::string& Where, int32_t Flags) {
  if (!Session || GroupIndex >= Session->GroupSessions.size() ||
      Session->GroupSessions[GroupIndex].GroupType != gtFolder) {
    if (!Where.empty()) Where = "(" + Where + ")";
    return false;
  }
  const bool isVirtual = Session->GroupSessions[GroupIndex].VirtualFolder;
  const std::string condition =
      "(" + (isVirtual ? VirtualFolderCondition(Session, GroupIndex, IsEvent, Flags)
                       : FolderCondition(Session, GroupIndex, IsEvent, Flags)) +
      ")";
  // The old text is wrapped because And binds tighter than Or: "A Or B" becomes "(folder) And (A
  // Or B)", not "(folder) And A Or B".
  Where = Where.empty() ? condition : condition + " And (" + Where + ")";
  // The false term changes no result, but leaves an Or at the top level, so a condition put in
  // front with And needs this text in parentheses.
  if (isVirtual) Where = "(" + std::string(kNoRows) + ") Or (" + Where + ")";
  return true;
}

}  // namespace gs
