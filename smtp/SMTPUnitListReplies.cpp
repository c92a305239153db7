/*
 * Composes the mails with which a list server answers requests and sends them as internal mail.
 * SendListServerReply fills a fresh connection with sender, message ID and temporary file, writes
 * the headers into that file and has WriteBody add the text for the reply kind. Bodies come from
 * the built-in help, configured text files, account enumerations or member sources. The file must
 * be closed before it is sent and is deleted afterwards. Printing members and testing membership
 * take separate paths: WriteMembers prints a member file's lines without expanding groups, while
 * WriteListLineIfMember searches the list that LoadListMembers has expanded.
 */
#include "smtp/SMTPUnitListReplies.h"

#include <fstream>
#include <sstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitCore.h"
#include "Components/Lib/StringUnitText.h"
#include "accounts/AccountUnitLookup.h"
#include "accounts/AccountUnitStore.h"
#include "accounts/DomainUnit.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitAddress.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitListMembers.h"
#include "smtp/SMTPUnitListServer.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kMailingListFilter = "U_Type = 1";
constexpr const char* kUserFilter = "U_Type = 0";
constexpr const char* kHelpNote =
    "The values inside the braces are optional. If no mail address is given, the known values will be used.";

// One command's section of the built-in help. SpacedHeading puts an empty line between heading and
// sentence; Note appends kHelpNote after the usage lines.
struct THelpBlock {
  const char* Heading;
  const char* Sentence;
  const char* Usage1;
  const char* Usage2;  // null: one usage line
  bool SpacedHeading;
  bool Note;
};

// MakeHelpLines prints the blocks in this order. Usage2 must be null, not an empty string, when
// there is a single usage, or a stray "or" is printed.
constexpr THelpBlock kHelpBlocks[] = {
    {"JOIN or SUBSCRIBE (JOIN-DIGEST or SUBSCRIBE-DIGEST)",
     "The join or subscribe commands are used by users, who want to join the list. This commands are only accepted "
     "if allowed by the list server. Otherwise, the owner gets a messages about the user request.",
     "join [password] {listname}, [mail address], [full name], [flags], [fields]",
     "subscribe [password] {listname}, [mail address], [full name], [flags], [fields]", false, true},
    {"LEAVE or UNSUBSCRIBE", "Users can leave the list automatically using the leave or unsubscribe command.",
     "leave [password] {listname}, [mail address]", "unsubscribe [password] {listname}, [mail address]", true, true},
    {"NORMAL or DIGEST", "Users can change the mode of their subscription either to normal or to digest.",
     "NORMAL [password] {listname}, [mail address]", "DIGEST [password] {listname}, [mail address]", true, false},
    {"VACATION or NOVACATION", "Users can change the vacation mode of their subscription either to on or off.",
     "VACATION [password] {listname}, [mail address]", "NOVACATION [password] {listname}, [mail address]", true,
     false},
    {"LISTS", "Use this command to get a list of all local public mailing lists that are served by this server.",
     "lists [password]", nullptr, false, false},
    {"WHICH", "This command gives you listing of all mailing lists to which you have subscribed.",
     "which [password] [mail address]", nullptr, false, true},
    {"RECIPIENTS or REVIEW", "Get a listing of all members of the specified mailing list.",
     "recipients [password] {list}", "review [password] {list}", false, false},
    {"BLACKLIST or WHITELIST (BL or WL)",
     "Use this command to add a new black or white list item to the user black & white list.",
     "blacklist [password] {email}, [sender], [\"remove\"]", "whitelist [password] {email}, [sender], [\"remove\"]",
     false, false},
    {"HELP", "Use this command to get a description of all listmanager commands (This file).", "help [password]",
     nullptr, false, false},
};

// Flattens the table into lines without line ends; WriteBody adds those. Each block closes with an
// empty line as separator, which is why one has to be taken off at the end.
std::vector<std::string> MakeHelpLines() {
  std::vector<std::string> lines = {"List server commands:", ""};
  for (const THelpBlock& b : kHelpBlocks) {
    lines.push_back(b.Heading);
    if (b.SpacedHeading) lines.push_back("");
    lines.insert(lines.end(), {b.Sentence, "", "Usage:", b.Usage1});
    if (b.Usage2) lines.insert(lines.end(), {"or", b.Usage2});
    lines.push_back("");
    if (b.Note) lines.insert(lines.end(), {kHelpNote, ""});
  }
  lines.pop_back();  // the last block ends with its usage line
  return lines;
}

std::string FirstItem(const std::string& text) { return GetToken(text, 0, ';'); }

// Also used for user accounts: WriteMembers builds their addresses from the first alias in the
// same way, so "anna;a.smith" gives "anna".
std::string ListName(const TUserSetting& account) { return FirstItem(account.Get(TUserSetting::Alias)); }

std::string ListLine(const TUserSetting& list, const std::string& domain) {
  return FirstItem(list.Get(TUserSetting::Name)) + " <" + ListName(list) + "@" + domain + ">";
}

// Calls visit for every account of the domain that the filter keeps.
template <class F>
void ForEachAccount(const std::string& domain, const char* filter, F visit) {
  // NextAccountRecord answers true when there is no further record, hence the negated loop. The
  // enumeration is closed even when opening it failed. The visitor is handed the account of this
  // local enumeration, so it must copy whatever it wants to keep.
  TAccountEnumeration e;
  if (OpenAccountEnumeration(domain, e, filter, 0, false, 0, true))
    while (!NextAccountRecord(e)) visit(e.Account);
  CloseAccountEnumeration(e);
}

// The lines of a text file, "%%" variables expanded and SMTP dot-stuffed.
// False when it cannot be opened.
bool WriteTextFile(std::ostream& out, const std::string& name, TSMTPConnection& context) {
  // Both failures return before anything is written, so a caller can still put a text of its own
  // in place of the file.
  if (name.empty()) return false;
  std::ifstream in(ConfinedConfigFilePath(name), std::ios::binary);
  if (!in) return false;
  ISMTPContentSecurity& security = SMTPContentSecurity();
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Expansion comes before the dot test because a variable's value may itself begin with a dot.
    // A line "." goes out as "..", so it cannot be taken for the end of the message.
    line = security.ExpandVariables(context, line, false, false);
    out << (!line.empty() && line[0] == '.' ? "." : "") << line << kCRLF;
  }
  return true;
}

// Prints the address part of each member line, display name included, and then the total. Rights
// are parsed only to be dropped, and a group line appears as written and counts as one. A file
// that cannot be opened gives a total of 0.
void WriteMemberFile(std::ostream& out, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  int32_t count = 0;
  for (std::string line; std::getline(in, line);) {
    // The mark is removed before the line is cut and parsed, otherwise it would become part of the
    // first address. As count grows only with printed members, this is still tried after leading
    // empty lines.
    if (count == 0) StripUTF8BOM(line);
    std::string rights;
    const std::string member = ParseListMemberLine(line.substr(0, kMemberLineMax), rights, false);
    if (member.empty()) continue;
    out << member << kCRLF;
    ++count;
  }
  out << kCRLF << kMembersTotal << count << kCRLF;
}

// Account sources are read live from the domains, file and database sources through
// WriteMemberFile, which alone adds a total. The text is used for alDomain only and must then be
// an address in the wanted domain; the other account sources go through all domains.
void WriteMembers(std::ostream& out, const TUserSetting& list, const std::string& text) {
  const TAllList source = list.Get(ListFields::SendAllLists);
  switch (source) {
    case alDomain:
    case alAll:
    case alDomainAdmins:
    case alAdmins: {
      const std::string only = source == alDomain ? GetAddressDomain(text) : std::string();
      for (int32_t i = 0, n = GetDomainCount(); i < n; ++i) {
        const std::string domain = DomainByIndex(i);
        if (source == alDomain && !SameTextAscii(domain, only)) continue;
        ForEachAccount(domain, kUserFilter, [&](const TUserSetting& user) {
          if (source == alDomainAdmins && user.Get(UserFields::DomainAdminType) != 1) return;
          if (source == alAdmins && !user.Get(UserFields::Admin)) return;
          const std::string address = ListName(user) + "@" + domain;
          const std::string name = FirstItem(user.Get(TUserSetting::Name));
          out << (name.empty() ? address : name + " <" + address + ">") << kCRLF;
        });
      }
      return;
    }
    case alODBC: {
      // The export creates a temporary file that belongs to the caller, so it is deleted here once
      // printed.
      const std::string file = ExportDatabaseListMembers(list);
      WriteMemberFile(out, file);
      DeleteFileUtf8(file, true);
      return;
    }
    case alListFile:
      WriteMemberFile(out, ConfinedConfigFilePath(FirstItem(list.Get(ListFields::MailingListFile))));
      return;
  }
}

// The domain's mailing lists that are not list servers.
template <class F>
void ForEachPublicList(const std::string& domain, F visit) {
  // The type filter alone is not enough: the attribute test keeps out other accounts of that type,
  // such as groups, and the flag keeps out the list servers.
  ForEachAccount(domain, kMailingListFilter, [&](const TUserSetting& list) {
    if (list.Get(TUserSetting::Attribute) == aaMailingList && !list.Get(ListFields::ListServer)) visit(list);
  });
}

// Decides for both the "lists" and the "which" reply whether lists come from the configured file
// or from the domain's accounts. A file name left in the settings has no effect unless the member
// source is alListFile too.
bool UsesListFile(const TUserSetting& listServer) {
  return !ListServerListFile(listServer).empty() && listServer.Get(ListFields::SendAllLists) == alListFile;
}

// Empty lines are kept, and a file that cannot be opened gives no lines. The CR goes before the
// cut, so it does not count towards kMemberLineMax.
std::vector<std::string> ListFileLines(const TUserSetting& listServer) {
  std::vector<std::string> lines;
  std::ifstream in(ListServerListFile(listServer), std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line.substr(0, kMemberLineMax));
  }
  return lines;
}

// The meaning of text depends on kind: the subscriber's address for lrWhich, the list's address
// for lrMembers, and otherwise wording to be printed as it is. An unknown kind adds nothing,
// leaving a message of headers only.
void WriteBody(std::ostream& out, TListServerRequest& r, uint8_t kind, const std::string& text,
               const std::string& fromAddress, TSMTPConnection& context) {
  const std::string domain = DomainOrPrimary(r.Address);
  switch (kind) {
    case lrHelp:
      if (!FirstItem(r.ListServer.Get(ListFields::HelpFile)).empty()) {
        WriteTextFile(out, FirstItem(r.ListServer.Get(ListFields::HelpFile)), context);
      } else {
        for (const std::string& line : ListServerHelpLines()) out << line << kCRLF;
      }
      return;
    case lrLists:
      out << kPublicListsHeading << fromAddress << kCRLF << kCRLF;
      if (!UsesListFile(r.ListServer)) {
        ForEachPublicList(domain, [&](const TUserSetting& list) { out << ListLine(list, domain) << kCRLF; });
      } else {
        for (const std::string& line : ListFileLines(r.ListServer)) out << line << kCRLF;
      }
      return;
    case lrWhich: {
      out << kSubscribedListsHeading << text << kCRLF << kCRLF;
      const std::string address = ExtractAddress(text, true);
      if (!UsesListFile(r.ListServer)) {
        ForEachPublicList(domain, [&](const TUserSetting& list) { WriteListLineIfMember(out, list, address, domain); });
        return;
      }
      for (const std::string& line : ListFileLines(r.ListServer)) {
        // A line counts only if it names an existing account that is a mailing list. The domain is
        // taken from each line, so lists outside the request's domain can appear here, unlike in
        // the enumeration above.
        TUserSetting list;
        if (GetAccountSetting(Trim(line), list) && list.Get(TUserSetting::Attribute) == aaMailingList)
          WriteListLineIfMember(out, list, address, DomainOrPrimary(Trim(line)));
      }
      return;
    }
    case lrMembers:
      out << kMembersHeading << text << kCRLF << kCRLF;
      WriteMembers(out, r.List, text);
      return;
    case lrSubscribed:
    case lrUnsubscribed: {
      out << text << kCRLF;
      // The file goes into a buffer first so that the separating empty line is written only if the
      // file could be opened. With SubListFile "hello.txt;bye.txt", a subscription takes hello.txt
      // and a removal bye.txt.
      std::ostringstream file;
      const std::string name = GetToken(r.List.Get(ListFields::SubListFile), kind == lrSubscribed ? 0 : 1, ';');
      if (WriteTextFile(file, name, context)) out << kCRLF << file.str();
      return;
    }
    case lrConfirmation:
      // The second item of HelpFile is the confirmation text; the first is the help text used for
      // lrHelp.
      if (!WriteTextFile(out, GetToken(r.ListServer.Get(ListFields::HelpFile), 1, ';'), context))
        out << text << kCRLF << kConfirmationPlea << kCRLF;
      return;
    case lrReport:
    case lrRights:
    case lrPassword:
    case lrRules:
      out << text << kCRLF;
      return;
    default:
      return;
  }
}

std::string HeaderList(const std::string& recipients) {
  std::string list;
  for (const std::string& item : SplitText(recipients, ';')) {
    if (Trim(item).empty()) continue;
    if (!list.empty()) list += ", ";
    list += Trim(item);
  }
  return list;
}

}  // namespace

const std::vector<std::string>& ListServerHelpLines() {
  // Built on the first call and deliberately not freed, so the returned reference stays valid even
  // while other static objects are destroyed at exit.
  static const std::vector<std::string>* lines = new std::vector<std::string>(MakeHelpLines());
  return *lines;
}

// Address must be a bare mailbox, since members are reduced to theirs before comparing.
void WriteListLineIfMember(std::ostream& Output, const TUserSetting& List, const std::string& Address,
                           const std::string& Domain) {
  TAnsiStringList members;
  LoadListMembers(List, Domain, &members);
  const uint8_t defaults = List.Get(ListFields::DefaultRights);
  for (int32_t i = 0; i < members.GetCount(); ++i) {
    std::string rights;
    const std::string member = ParseListMemberLine(members.Get(i), rights, true);
    // The receive bit is required: rights "5" pass (5 & 1 = 1), "4" do not, and empty rights with
    // a list default of 0 count as 3 and pass. An entry without the bit does not end the search,
    // so a later duplicate can still match; the first match returns, giving one line per list.
    if (SameTextAscii(member, Address) && ListMemberHasRight(rights, kMemberRightReceive, defaults)) {
      Output << ListLine(List, Domain) << kCRLF;
      return;
    }
  }
}

void SendListServerReply(TListServerRequest& Request, uint8_t Kind, const std::string& Text, bool Quiet) {
  TSMTPConnection* command = Request.Connection;
  const TUserSetting& server = Request.ListServer;
  TSMTPConnection n;
  // The reply continues with the recursion count of the message that caused it instead of starting
  // afresh.
  if (command) n.RecurseCount = command->RecurseCount;
  // This sets the envelope sender only; the From header is chosen separately below. Without a
  // causing connection, lsSender falls back to the null sender.
  switch (server.Get(ListFields::ListSender)) {
    case lsEmpty: n.From = kNullSender; break;
    case lsSender: n.From = command ? command->From : std::string(kNullSender); break;
    case lsOwner: n.From = FirstItem(server.Get(ListFields::OwnerAddress)); break;
  }
  n.MsgID = NewUniqueID().substr(0, kVeryVeryVeryShortStringCapacity);
  n.FileName = ServiceTempFileName(".tmp", false);

  std::string from;
  if (server.Get(ListFields::SetValue) != mhsOff) {
    from = server.Get(ListFields::HeaderValue);
    if (from.find('<') == std::string::npos) from = "<" + from + ">";
  } else {
    from = "<" + ListName(server) + "@" + DomainOrPrimary(Request.Address) + ">";
    const std::string name = FirstItem(server.Get(TUserSetting::Name));
    if (!name.empty()) from = "\"" + name + "\" " + from;
  }

  std::string recipients = Request.Notify;
  // Bit 1 of ListNotify tells the owner of subscriptions, bit 2 of removals, so 3 does both. The
  // owner joins the recipients of this same message and therefore shows in its header as well.
  const uint8_t notify = Request.List.Get(ListFields::ListNotify);
  if ((Kind == lrSubscribed && (notify & 1)) || (Kind == lrUnsubscribed && (notify & 2)))
    recipients += ";" + Request.List.Get(ListFields::OwnerAddress);

  std::ofstream out(n.FileName, std::ios::binary);
  if (!out) {
    ClearSMTPConnection(n, false, false);
    return;
  }
  // Variables in text files are expanded against the causing connection where there is one, else
  // against the reply's own.
  TSMTPConnection& context = command ? *command : n;
  const std::string received =
      BuildReceivedHeader(command ? command->ClientSocket : nullptr, std::string(), std::string(), nullptr, true);
  out << received << kCRLF
      << SMTPContentSecurity().WriteComposedHeaders(n, std::string(), false, command, from, HeaderList(recipients),
                                                    kListServerSubject + Text)
      << kCRLF;
  WriteBody(out, Request, Kind, Text, ExtractAddress(from, true), context);
  // Closing flushes the stream; without it the mail could be sent from an incomplete file.
  out.close();
  // Quiet holds back the mail but not its composition, and help is sent regardless because it is
  // the answer itself.
  if (!Quiet || Kind == lrHelp) {
    SendInternalMail(n, recipients, true, false, false);
  }
  if (FileExistsUtf8(n.FileName, true)) DeleteFileUtf8(n.FileName, true);
  ClearSMTPConnection(n, false, false);
}

}  // namespace gs
