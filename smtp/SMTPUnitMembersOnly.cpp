/*
 * Answers two questions about a mail's sender and a list: whether the list is restricted to
 * members, and whether this sender may post to it. MayPostToList chooses by the list's member
 * source: four sources are settled from the sender's own account, the others end in
 * IsPostingMember, which reads a member file line by line. Both ways compare bare lower-case
 * addresses and also look behind a rewritten sender. Whatever cannot be looked up or opened counts
 * as a refusal.
 */
#include "smtp/SMTPUnitMembersOnly.h"

#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/UserGroupsUnit.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitFiles.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

std::string BareLowerAddress(const std::string& address) { return LowerCaseAscii(ExtractAddress(address, true)); }

// The sender's account, also through the address an SRS or BATV sender
// stands for; Address receives the address the account was found by.
bool SenderAccount(const std::string& from, TUserSetting& account, std::string& address) {
  address = BareLowerAddress(from);
  if (!address.empty() && GetAccountSetting(address, account)) return true;
  // The address as written has priority; the one behind the rewriting is tried only when no
  // account was found. An unrewritten sender comes back unchanged, equals address and ends the
  // search without a second lookup.
  const std::string behind = BareLowerAddress(SenderBehindRewriting(from));
  if (behind.empty() || behind == address) return false;
  address = behind;
  return GetAccountSetting(address, account);
}

}  // namespace

std::string SenderBehindRewriting(const std::string& Sender) {
  ISMTPContentSecurity& security = SMTPContentSecurity();
  // SRS is tried before BATV, and an empty result means the sender was not an SRS address.
  const std::string decoded = security.SRSReverseAddress(Sender);
  if (!decoded.empty()) return decoded;
  std::string original;
  if (security.BATVOriginalAddress(Sender, original)) return original;
  return Sender;
}

bool IsPostingMember(TSMTPConnection& Connection, const TUserSetting& List, const std::string& MemberFile) {
  if (MemberFile.empty()) return false;
  std::string sender = Connection.From;
  // A local user is checked under the account's own alias, not the name given in From; only the
  // domain is taken from there.
  if (Connection.IsLocalUser)
    sender = CutAtSemicolon(Connection.LocalUser.Get(TUserSetting::Alias)) + "@" + GetAddressDomain(Connection.From);
  sender = BareLowerAddress(SenderBehindRewriting(sender));
  if (sender.empty()) return false;

  std::ifstream in(MemberFile, std::ios::binary);
  if (!in) return false;
  const bool group = List.Get(TUserSetting::Attribute) == aaGroup;
  const uint8_t defaultRights = List.Get(ListFields::DefaultRights);
  bool first = true;
  for (std::string line; std::getline(in, line);) {
    // A byte-order mark must not hide the first member.
    if (first) StripUTF8BOM(line);
    first = false;
    if (line.size() > kMemberLineMax) line.resize(kMemberLineMax);
    std::string rights;
    const std::string member = ParseListMemberLine(line, rights, false);
    if (member.empty()) continue;
    bool matches;
    // A member line may name a whole group; the sender then matches through that group's members.
    if (IsGroupReference(member)) {
      matches = SMTPAccountServices().ExpandGroupMembers(member, sender, false);
    } else {
      const std::string bare = BareLowerAddress(member);
      matches = bare.find('*') != std::string::npos ? WildcardMatch(sender, bare, false) : bare == sender;
    }
    // The first matching line decides, even when a later one would allow.
    if (matches) return group || ListMemberHasRight(rights, kMemberRightPost, defaultRights);
  }
  return false;
}

bool MayPostToList(TSMTPConnection& Connection, const TUserSetting& List, const std::string& ListAddress) {
  const TAllList source = List.Get(ListFields::SendAllLists);
  switch (source) {
    case alDomain:
    case alAll:
    case alDomainAdmins:
    case alAdmins: {
      TUserSetting account;
      std::string address;
      // All four sources need an account, so even alAll refuses a sender unknown to this server.
      if (!SenderAccount(Connection.From, account, address)) return false;
      // The domain compared is that of the address the account was found by, which for a rewritten
      // sender is the one behind it.
      if (source == alDomain) return SameTextAscii(GetAddressDomain(ListAddress), GetAddressDomain(address));
      if (source == alAll) return true;
      if (source == alDomainAdmins) return account.Get(UserFields::DomainAdminType) == 1;
      return account.Get(UserFields::Admin);
    }
    case alODBC: {
      // A failed export leaves no members: nobody may post.
      const std::string file = ExportDatabaseListMembers(List);
      const bool result = IsPostingMember(Connection, List, file);
      // The export is a temporary file and must outlive the check above, which reads it.
      if (!file.empty() && FileExistsUtf8(file, true)) DeleteFileUtf8(file, true);
      return result;
    }
    default:
      return IsPostingMember(
          Connection, List,
          ConfinedConfigFilePath(CutAtSemicolon(List.Get(ListFields::MailingListFile))));
  }
}

bool IsMembersOnlyList(const std::string& Address) {
  TUserSetting account;
  const std::string address = ExtractAddress(Address, true);
  if (address.empty() || !GetAccountSetting(address, account)) return false;
  const TAliasAttribute kind = account.Get(TUserSetting::Attribute);
  // Other account kinds are never members-only, even with the field set.
  return (kind == aaMailingList || kind == aaGroup) && account.Get(ListFields::MembersOnly);
}

// ---- the content filter's sender rewriting, while it is absent ----

bool ISMTPContentSecurity::BATVOriginalAddress(const std::string&, std::string&) { return false; }

}  // namespace gs
