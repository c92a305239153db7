// The groupware twin of group and resource accounts: a groupware owner named
// after the account's address with one group that carries the account's
// title and lists the account itself, kept in step by named commands to the
// groupware service.
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnit.h"
#include "accounts/AccountUnitSave.h"
#include "accounts/UserGroupsUnit.h"
#include "mime/MimeUnitText.h"
#include "net/PipeObjs.h"
#include "net/ServiceCommand.h"
#include "runtime/CommandUnitFiles.h"

namespace gs {

namespace {

// Put before the address to form a resource's title, with a single backslash between them.
constexpr const char* kResourceTitlePrefix = "@@resources@@\\";
constexpr const char* kDefaultEventsFolder = "@@DEFAULT@@#E";
constexpr const char* kGroupChatType = "Y";
constexpr const char* kGroupChatFolder = "GroupChat";
constexpr const char* kGroupChatRoom = "GroupChat\\#groupchat";
constexpr const char* kGroupChatRoomType = "I";
// The flags are single bits and combine: 0x81 is a shared group with chat folders.
constexpr uint8_t kGroupShared = 0x01;
constexpr uint8_t kGroupSyncContacts = 0x02;
constexpr uint8_t kGroupChatFolders = 0x80;
constexpr int32_t kResourceOwnerType = 3;
constexpr int32_t kGroupOwnerType = 0;

// Adds the account's own reference to the group unless a member row already
// holds it. False when the member list could not be read (nothing added:
// a second member row is worse than a missing one the next save adds).
bool EnsureSelfMember(TGroupwareSession& session, const std::string& handle, const std::string& address,
                      int32_t rights) {
  const std::string reference = MakeGroupReference(address);
  TGroupwareResultTable members;
  // The column is checked as well, because Field answers a missing column with an empty text:
  // every row would then look foreign and a second member row would be added.
  if (!members.Parse(session.Call("GetGroupUsers", handle)) || !members.HasColumn("UsrEmail")) return false;
  for (size_t row = 0; row < members.Rows(); ++row)
    if (members.Field(row, "UsrEmail") == reference) return true;
  // The reference is compared in plain form above, as Field decodes it, but has to be encoded here
  // to travel inside the "&"-separated text.
  session.Call("AddGroupUser", handle,
               "UsrEmail=" + URLEncode(reference) + "&UsrFriend=" + std::to_string(rights) + "&");
  return true;
}

// Gives the resource's events folder the resource's name.
void NameEventsFolder(TGroupwareSession& session, const std::string& handle, const std::string& name) {
  const std::string folder = session.Call("OpenFolder", handle, kDefaultEventsFolder);
  if (folder.empty()) return;
  TGroupwareResultTable info;
  if (!info.Parse(session.Call("GetFolderInfo", folder))) return;
  const std::string id = info.Field(0, "FDR_ID");
  // The comparison keeps a repeated save from renaming a folder that already has its name. An info
  // table without rows gives an empty id and ends here too.
  if (!id.empty() && id != name) session.Call("RenameFolder", handle, id, name);
}

// Adds the group-chat folders unless a folder of their type exists. False
// when the folder list could not be read.
bool EnsureGroupChat(TGroupwareSession& session, const std::string& handle) {
  TGroupwareResultTable folders;
  if (!folders.Parse(session.Call("GetFolderList", handle)) || !folders.HasColumn("FdrType")) return false;
  for (size_t row = 0; row < folders.Rows(); ++row)
    if (folders.Field(row, "FdrType") == kGroupChatType) return true;
  // The parent goes first, since the room's path lies inside it.
  session.Call("AddFolder", handle, kGroupChatFolder, kGroupChatType);
  session.Call("AddFolder", handle, kGroupChatRoom, kGroupChatRoomType);
  return true;
}

// The Base64 alphabet of RFC 3501 mailbox names, with "," in the place of "/"; the index is always
// a six-bit value.
const char kModifiedBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

}  // namespace

// ---- result tables -----------------------------------------------------------------------

bool TGroupwareResultTable::Parse(const std::string& reply) {
  // The first line names the columns and the others are rows, split at "&" and left encoded until
  // Field reads them. "UsrEmail&UsrFriend\r\na%40b&1" gives one row, whose usremail is "a@b".
  // Clearing first means a failed parse leaves an empty table, not the previous reply.
  FColumns.clear();
  FRows.clear();
  std::vector<std::string> lines = SplitText(reply, '\n');
  for (std::string& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  if (lines.empty() || lines[0].empty()) return false;
  const std::vector<std::string> names = SplitText(lines[0], '&');
  // An empty name is skipped but still counts in i, so the later columns stay lined up with the
  // row fields. Of two equal names the first one holds.
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty()) FColumns.emplace(LowerCaseAscii(names[i]), i);
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty()) FRows.push_back(SplitText(lines[i], '&'));
  // A header without rows is a success, which lets callers tell an empty list from an unreadable
  // one.
  return true;
}

bool TGroupwareResultTable::HasColumn(const std::string& name) const {
  return FColumns.count(LowerCaseAscii(name)) > 0;
}

std::string TGroupwareResultTable::Field(size_t row, const std::string& name) const {
  const auto column = FColumns.find(LowerCaseAscii(name));
  // A missing column, a row past the end and a row shorter than the header all read as empty.
  if (column == FColumns.end() || row >= FRows.size() || column->second >= FRows[row].size()) return {};
  return URLDecode(FRows[row][column->second]);
}

// ---- the session ------------------------------------------------------------------------

TGroupwareSession::TGroupwareSession() : FTimeout(AccountSaveSettings().GroupwareTimeout) {}

TGroupwareSession::~TGroupwareSession() {
  // Runs while FPipe still exists, since members are destroyed after this body. A session that
  // never logged in sends nothing.
  if (!FSession.empty()) Call("LogoutUser", FSession);
}

bool TGroupwareSession::Open() {
  const TAccountSaveSettings settings = AccountSaveSettings();
  // Call returns an empty text when the command fails, so a broken pipe and a refused login both
  // end as false.
  FSession = Call("LoginUser", settings.GroupwareAdminUser, settings.GroupwareAdminPassword);
  return !FSession.empty();
}

std::string TGroupwareSession::Call(const std::string& name, const std::string& a1, const std::string& a2,
                                    const std::string& a3) {
  std::string reply;
  bool pipeError = false;
  if (!CallGroupWareCommandOnPipe(FPipe, reply, name, a1, a2, a3, "", "", FTimeout, &pipeError)) return {};
  return reply;
}

// ---- groups -------------------------------------------------------------------------------

std::string ModifiedUTF7FolderName(const std::string& utf8) {
  const std::u16string wide = UTF8ToUTF16(utf8);  // outside the BMP: its surrogate pair, as RFC 3501 has it
  std::string out;
  size_t i = 0;
  while (i < wide.size()) {
    const char16_t c = wide[i];
    if (c >= 0x20 && c <= 0x7e) {
      // "&" opens an encoded run, so a literal one has to be written "&-".
      out += c == u'&' ? std::string("&-") : std::string(1, static_cast<char>(c));
      ++i;
      continue;
    }
    // A run of other characters: their UTF-16 big-endian bytes in the
    // modified Base64, between "&" and "-".
    std::string bytes;
    // Takes the whole run, so neighbouring characters share one encoded section. "Für" becomes
    // "F&APw-r": the bytes 00 FC are cut into the six-bit values 0, 15 and 48, which are A, P and
    // w.
    while (i < wide.size() && (wide[i] < 0x20 || wide[i] > 0x7e)) {
      bytes += static_cast<char>(wide[i] >> 8);
      bytes += static_cast<char>(wide[i] & 0xff);
      ++i;
    }
    out += '&';
    uint32_t bits = 0;
    int count = 0;
    for (const char b : bytes) {
      // Old bits fall off the top of the unsigned value; only the lowest count bits matter, and
      // count is at most 13 here.
      bits = (bits << 8) | static_cast<uint8_t>(b);
      count += 8;
      while (count >= 6) {
        count -= 6;
        out += kModifiedBase64[(bits >> count) & 0x3f];
      }
    }
    // The last two or four bits are filled up with zeros on the right; this form has no "="
    // padding.
    if (count > 0) out += kModifiedBase64[(bits << (6 - count)) & 0x3f];
    out += '-';
  }
  return out;
}

bool SyncGroupwareGroup(const std::string& domain, const TUserSetting& account, bool remove, bool wasShared,
                        bool noReminders) {
  const bool resource = account.Get(TUserSetting::Attribute) == aaResource;
  const uint8_t flags = resource ? 0 : account.Get(ListFields::GroupwareFlags);
  // From here on wasShared means that a group has just lost its sharing; for a resource or a group
  // still shared it has no meaning.
  if (resource || (flags & kGroupShared)) wasShared = false;
  // A group that is not shared and was not shared before has no twin to keep in step, which counts
  // as success.
  if (!resource && !(flags & kGroupShared) && !wasShared) return true;

  const std::string address = LowerCaseAscii(CutAtSemicolon(account.Get(TUserSetting::Alias)) + "@" + domain);
  const std::string name = CutAtSemicolon(account.Get(TUserSetting::Name));
  const std::string title = resource ? kResourceTitlePrefix + address : name.empty() ? address : name;
  const std::string global = resource || (flags & kGroupShared) ? "1" : "0";

  const TAccountSaveSettings settings = AccountSaveSettings();
  bool result = true;
  // Mode 1 leaves out the service commands alone; the shared folder below is still set.
  if (settings.GroupwareMode != 1) {
    TGroupwareSession session;
    if (!session.Open()) {
      // Without a session nothing was synchronised: that is a failure.
      result = false;
    } else if (remove) {
      session.Call("DeleteOwner", session.Id(), address);
    } else {
      // The order matters: the owner is created, the session then acts as that owner, and
      // OpenGroup opens the group from there. The first two replies are not looked at; an empty
      // group handle is what reports a failure.
      session.Call("CreateUser", session.Id(), address, std::to_string(resource ? kResourceOwnerType : kGroupOwnerType));
      session.Call("SubstituteUser", session.Id(), address);
      const std::string handle = session.Call("OpenGroup", session.Id());
      if (handle.empty()) {
        result = false;
      } else {
        // A non-empty reply is the sign of success. The steps below can still turn the result to
        // false, but they run whatever it is.
        result = !session.Call("AddGroup", handle, "GrpTitle=" + URLEncode(title) + "&GrpGlobal=" + global + "&")
                      .empty();
        if (resource) {
          if (!noReminders) {
            std::string reminder = AccountAddress(account);
            // An address that is empty or ends in "@" lacks a part, so the twin's own address
            // takes the reminders.
            if (reminder.empty() || reminder.back() == '@') reminder = address;
            const std::string encoded = URLEncode(reminder);
            session.Call("AddGroup", handle, "GrpReminderEmail=" + encoded + "&GrpDailyEventsEmail=" + encoded + "&");
          }
          // A resource enters itself with level 3 rights, a group with level 0.
          if (!EnsureSelfMember(session, handle, address, kGroupwareRightsLevel3)) result = false;
          if (!settings.KeepResourceFolderName) NameEventsFolder(session, handle, name.empty() ? address : name);
          session.Call("SyncGroupUsersContacts", handle, address);
        } else {
          if (!EnsureSelfMember(session, handle, address, kGroupwareRightsLevel0)) result = false;
          if (flags & kGroupSyncContacts) session.Call("SyncGroupUsersContacts", handle, address);
          if ((flags & kGroupChatFolders) && !EnsureGroupChat(session, handle)) result = false;
        }
      }
    }
  }
  // Runs even when the session failed. The last argument is true when the group goes away or has
  // stopped being shared.
  if (!resource) AccountSaveCalls().SetSharedGroupFolder(address, ModifiedUTF7FolderName(title), remove || wasShared);
  return result;
}

void SyncGroupsOfAccount(const std::string& address) {
  const std::string lines = GetMemberOfGroups(address, false, false);
  // Each line begins with a group's address, up to the first ";". Groups whose account is not
  // found are passed over, and a failed sync does not stop the rest.
  for (std::string line : SplitText(lines, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string group = CutAtSemicolon(line);
    if (group.empty()) continue;
    TUserSetting account;
    std::string domain;
    if (!GetAccountSetting(group, account, true, &domain, false, true)) continue;
    SyncGroupwareGroup(domain, account, false, false, false);
  }
}

}  // namespace gs
