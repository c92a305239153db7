/*
 * Decides whether a text file lists a message by its sender, recipients, client address or local
 * port, directly or through included files. CheckListFile answers true when the file does not list
 * the message and false when it does; a missing or empty file lists nothing. It reads the text,
 * gets the lines in prepared form, tests the fixed client entries together and then walks the
 * lines, calling itself for includes. Prepared lines are shared between checks through a cache
 * that lives from CreateListFileCache to FreeListFileCache; without it each check prepares the
 * file anew.
 */
#include "smtp/SMTPUnitListFiles.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "crypto/PatternUnit.h"
#include "accounts/AccountUnitPaths.h"
#include "accounts/DomainUnit.h"
#include "mime/MimeUnit.h"
#include "net/DNSQueryUnit.h"
#include "net/SocketsUnit.h"
#include "runtime/CommandUnitAccess.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitRecipients.h"
#include "smtp/SMTPUnitServices.h"

namespace gs {

namespace {

// Files held at once; past it the cache starts afresh.
constexpr size_t kMaxCachedListFiles = 256;

// Text is the exact source Lines was made from; the cache compares it with the current text to
// notice a changed file.
struct TPreparedListFile {
  std::string Text;
  std::vector<TListFileLine> Lines;
  // The client-address entries of every line whose entry is fixed, as one
  // list: the order of lines does not change whether a file lists.
  TIPList ClientEntries;
  // Lets a check skip the client address test when no line needs it.
  bool HasClientEntries = false;
};

std::shared_ptr<const TPreparedListFile> PrepareListFile(const std::string& text) {
  auto prepared = std::make_shared<TPreparedListFile>();
  prepared->Text = text;
  size_t start = 0;
  // A final line without a line feed still counts, and a trailing one adds no empty line: for
  // "a\nb" the ends are 1 and 3, and start stops at 4.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    TListFileLine line;
    if (PrepareListFileLine(text.substr(start, end - start), line)) {
      if (line.ClientEntry && !line.Text.empty()) {
        prepared->ClientEntries.AddList(line.Text);
        prepared->HasClientEntries = true;
      }
      // Kept even when its text went into ClientEntries, because ParseListFileLine still runs the
      // "l", "t" and "w" tests line by line.
      prepared->Lines.push_back(std::move(line));
    }
    start = end + 1;
  }
  prepared->ClientEntries.Finish();
  return prepared;
}

class TListFileCache {
public:
  std::shared_ptr<const TPreparedListFile> Get(const std::string& fileName, const std::string& text) {
    std::shared_ptr<const TPreparedListFile> found;
    {
      std::lock_guard<std::mutex> guard(FLock);
      const auto it = FFiles.find(fileName);
      if (it != FFiles.end()) found = it->second;
    }
    // Comparing outside the lock is possible because a prepared file is const once stored, and the
    // shared pointer keeps it alive if another thread replaces or clears the entry.
    if (found && found->Text == text) return found;
    // Prepared without the lock, so a long file does not hold up other checks. Two threads may
    // prepare the same file; the later one's result stays in the map.
    found = PrepareListFile(text);
    std::lock_guard<std::mutex> guard(FLock);
    if (FFiles.size() >= kMaxCachedListFiles) FFiles.clear();
    FFiles[fileName] = found;
    return found;
  }

private:
  std::mutex FLock;
  std::unordered_map<std::string, std::shared_ptr<const TPreparedListFile>> FFiles;
};

// Made and freed by the unit's start-up and shut-down, when no check runs.
constinit std::atomic<TListFileCache*> gListFileCache{nullptr};

std::shared_ptr<const TPreparedListFile> PreparedListFile(const std::string& fileName, const std::string& text) {
  if (TListFileCache* cache = gListFileCache.load(std::memory_order_acquire)) return cache->Get(fileName, text);
  return PrepareListFile(text);
}

// The file's text: from the small-files cache when there is one. False
// for a missing or empty file.
bool ListFileText(const std::string& fileName, std::string& text) {
  if (ISmallFilesCache* cache = SmallFilesCache()) {
    if (!cache->GetFile(fileName, text)) return false;
  } else {
    if (!FileExistsUtf8(fileName, true)) return false;
    text = LoadFileToString(fileName, false, true, false);
  }
  return !text.empty();
}

struct TListAddress {
  std::string Address;  // mailbox "@" domain, lower case, without brackets
  std::string Mailbox;
  std::string Domain;
};

// A recipient as the list sees it: without its address detail, with the
// primary domain when it has none.
TListAddress RecipientEntry(const std::string& raw) {
  const std::string address = LowerCaseAscii(ExtractAddress(raw, true));
  TListAddress entry;
  SplitMailboxDomain(address, entry.Mailbox, entry.Domain, false);
  SplitAddressDetail(entry.Mailbox);
  // Joined only after SplitAddressDetail has worked on the mailbox, so a line is compared with the
  // address without its detail.
  entry.Address = (entry.Mailbox + "@" + entry.Domain).substr(0, kListAddressMax);
  entry.Domain = entry.Domain.substr(0, kListAddressMax);
  return entry;
}

// The sender keeps its detail; without "@" it has no domain.
TListAddress SenderEntry(const std::string& raw) {
  TListAddress sender;
  sender.Address = LowerCaseAscii(ExtractAddress(raw, true));
  SplitMailboxDomain(sender.Address, sender.Mailbox, sender.Domain, true);
  return sender;
}

// What one CheckListFile call tests its lines against. An included file gets a TListCheck of its
// own.
struct TListCheck {
  TSMTPConnection& Connection;
  std::vector<TListAddress> Recipients;
  TListAddress Sender;
  // The client's address and local port, read once per check.
  bool HaveIP = false, HavePort = false;
  std::string IP, Port;

  const std::string& ClientIP() {
    // A separate flag rather than a test for an empty IP, so that an empty answer is not asked for
    // again.
    if (!HaveIP) IP = GetRemoteIP(Connection);
    HaveIP = true;
    return IP;
  }
  const std::string& LocalPort() {
    if (!HavePort) Port = GetLocalPort(Connection);
    HavePort = true;
    return Port;
  }
};

bool InChain(const std::string& visited, const std::string& name) {
  // The chain has the form ";a.txt;b.txt". With a ";" on both sides only whole names match:
  // "a.txt" is found, "a" is not.
  return (visited + ";").find(";" + name + ";") != std::string::npos;
}

// False when the included file lists the message.
bool CheckInclude(TListCheck& check, const TListFileLine& line, const std::string& current,
                  const std::string& address, const std::string& visited) {
  if (line.IncludeName.empty()) return true;
  // Each level adds one ";" and a file name, so the count is the depth: 0 in a first file started
  // with an empty chain, 1 in a file it includes.
  if (std::count(visited.begin(), visited.end(), ';') >= kMaxListIncludeDepth) return true;
  std::string name = ConvertPathDelimiters(line.IncludeName, false);
  if (!IsAbsolutePath(name)) name = ConfigPath() + name;
  std::string canonical;
  if (!CanonicalPath(name, canonical)) return true;
  const std::string lowerName = LowerCaseAscii(canonical);
  // A file that includes itself, directly or through others, is skipped here, which ends the
  // recursion. Names are compared in lower case, but the file is opened under its canonical name.
  if (lowerName == current || InChain(visited, lowerName) || !FileExistsUtf8(canonical, true)) return true;
  return CheckListFile(check.Connection, canonical, address, visited + ";" + current);
}

// MatchListPattern with what the line knows of its pattern: a plain
// pattern is the whole value (both are in lower case).
bool LineMatches(const TListFileLine& line, const std::string& value) {
  if (line.Group) return MatchListPattern(value, line.Text);
  return line.Wild ? WildcardMatch(value, line.Text, true) : value == line.Text;
}

// True when the line lists the message. Fixed client-address entries were
// tested with the whole file.
bool LineListsMessage(TListCheck& check, const TListFileLine& line, const std::string& ipText) {
  if (!line.Sender && !line.Recipient) {
    if (line.Port) return !check.LocalPort().empty() && check.LocalPort() == line.Text;
    if (line.Prefix != 'a') return false;
    const std::string& ip = check.ClientIP();
    return !ip.empty() && IPInList(ip, ipText, false);
  }
  if (line.Recipient) {
    for (const TListAddress& entry : check.Recipients) {
      if (LineMatches(line, line.HasAt ? entry.Address : entry.Domain)) return true;
    }
  }
  return line.Sender && LineMatches(line, line.HasAt ? check.Sender.Address : check.Sender.Domain);
}

}  // namespace

// Splits a raw line into its tests once, so that checks need not parse it again. False means that
// nothing is left after comments and blanks. The lower-case copy serves for matching; the written
// one keeps the case for an include's file name.
bool PrepareListFileLine(const std::string& Raw, TListFileLine& Line) {
  Line = TListFileLine();
  std::string written = Trim(StripComments(Raw, 0));
  if (written.size() > kListLineMax) written.resize(kListLineMax);
  const std::string lower = LowerCaseAscii(written);
  if (lower.empty()) return false;

  std::string rest = lower;
  if (lower.size() >= 2 && lower[1] == ':') {
    Line.Prefix = lower[0];
    Line.Sender = Line.Prefix == 's';
    Line.Recipient = Line.Prefix == 'r';
    Line.Port = Line.Prefix == 'p';
    rest = lower.substr(2);
    written = written.substr(2);
    // "f:Lists/VIP.txt" becomes "{Lists/VIP.txt}", so both ways of writing an include share the
    // code below.
    if (Line.Prefix == 'f') {
      rest = "{" + rest + "}";
      written = "{" + written + "}";
    }
  } else {
    // Without a prefix, an address, mask or pattern group name tests the client; anything else
    // tests both sender and recipients.
    Line.Sender = Line.Recipient = !(IsIPAddressOrMask(lower) || IsPatternGroupName(lower));
  }
  Line.Value = rest;
  if (Line.Prefix == 'a') {
    // The host's address takes the place of the rest at check time.
    Line.Text = rest;
    // Returns before ClientEntry is set: the host's address is not fixed, so it must stay out of
    // the prepared ClientEntries.
    return true;
  }
  Line.Text = !rest.empty() && rest[0] == '@' ? rest.substr(1) : rest;
  // Cut in step with Line.Text, since the braces found there give the positions used on the
  // written copy.
  if (!written.empty() && written[0] == '@') written.erase(0, 1);
  if (Line.Text.size() >= 2 && Line.Text.front() == '{' && Line.Text.back() == '}') {
    Line.Include = true;
    Line.IncludeName = Trim(std::string_view(written).substr(1, written.size() - 2));
    return true;
  }
  Line.HasAt = Line.Text.find('@') != std::string::npos;
  Line.Group = IsPatternGroupName(Line.Text);
  Line.Wild = Line.Text.find_first_of("*?") != std::string::npos;
  Line.ClientEntry = !Line.Sender && !Line.Recipient && !Line.Port;
  return true;
}

// False means that the line already lists the message; true means that the caller goes on with its
// other tests. IPText is filled only for an "a" line.
bool ParseListFileLine(TSMTPConnection& Connection, const TListFileLine& Line, const std::string& SenderDomain,
                       std::string& IPText) {
  IPText.clear();
  switch (Line.Prefix) {
    case 'a':
      if (!Line.Value.empty()) IPText = ResolveHostIPv4(Line.Value);
      return true;
    case 'l':
      return !IsLocalDomain(SenderDomain);
    case 't':
      return !(Connection.IsLocalIP || Connection.Auth);
    case 'w': {
      const std::string ip = GetRemoteIP(Connection);
      std::string zone;
      // A client without an address does not count as listed, and no lookup is made.
      return ip.empty() || CheckDNSBL(ip, zone, 255, std::string(), Line.Value, std::string());
    }
    default:
      return true;
  }
}

bool MatchListPattern(const std::string& Value, const std::string& Pattern) {
  if (!IsPatternGroupName(Pattern)) return WildcardMatch(Value, Pattern, true);
  TAnsiStringArray members;
  SplitToArray(GetPatternGroupMembers(Pattern, ';'), ';', members, true);
  for (const std::string& member : members) {
    // Group members are put in lower case because the values from a check already are.
    if (WildcardMatch(Value, LowerCaseAscii(member), true)) return true;
  }
  return false;
}

bool CheckListFile(TSMTPConnection& Connection, const std::string& FileName, const std::string& Address,
                   const std::string& Visited) {
  std::string text;
  if (!ListFileText(FileName, text)) return true;

  TListCheck check{Connection, {}, {}, false, false, {}, {}};
  // A given Address stands for both sender and recipient; otherwise both come from the connection.
  if (!Address.empty()) {
    check.Recipients.push_back(RecipientEntry(Address));
    check.Sender = SenderEntry(Address);
  } else {
    for (int32_t i = 0; i < Connection.Recipients; ++i)
      check.Recipients.push_back(RecipientEntry(GetListItem(Connection.Recipient, i)));
    // Queued and generated mail has no recipient being accepted.
    if (!Connection.LastRecipient.empty()) check.Recipients.push_back(RecipientEntry(Connection.LastRecipient));
    check.Sender = SenderEntry(Connection.From);
  }

  // The companion file lists all mail between two addresses of one served
  // domain.
  if (!check.Recipients.empty() && FileExistsUtf8(FileName + kLocalSenderListSuffix, true)) {
    const TListAddress& last = check.Recipients.back();
    if (!check.Sender.Mailbox.empty() && !last.Mailbox.empty() && check.Sender.Domain == last.Domain &&
        IsLocalDomain(check.Sender.Domain))
      return false;
  }

  std::string current;
  if (!CanonicalPath(ConvertPathDelimiters(FileName, false), current)) current = FileName;
  // Lower case to agree with the names that CheckInclude compares and adds to the chain.
  current = LowerCaseAscii(current);
  const std::shared_ptr<const TPreparedListFile> list = PreparedListFile(FileName, text);
  if (list->HasClientEntries && !check.ClientIP().empty() && list->ClientEntries.Matches(check.ClientIP()))
    return false;
  std::string ipText;
  for (const TListFileLine& line : list->Lines) {
    // The first line that lists the message ends the walk, so later lines cost no lookups.
    if (!ParseListFileLine(Connection, line, check.Sender.Domain, ipText)) return false;
    if (line.Include) {
      if (!CheckInclude(check, line, current, Address, Visited)) return false;
    } else if (LineListsMessage(check, line, ipText)) {
      return false;
    }
  }
  return true;
}

// Passes on CheckListFile's answer, so false means that the file lists Address. An exception gives
// true, the same as a file that does not list it.
bool AddressInListFile(const std::string& Address, const std::string& FileName) {
  try {
    TSMTPConnection connection;
    connection.From = Address;
    connection.Recipient = Address;
    connection.Recipients = 1;
    const bool result = CheckListFile(connection, FileName, Address, std::string());
    ClearSMTPConnection(connection, false, true);
    return result;
  } catch (...) {
    return true;
  }
}

void CreateListFileCache() {
  // A second call keeps the cache already there.
  if (!gListFileCache.load()) gListFileCache.store(new TListFileCache);
}

// The pointer is emptied before the delete, so later calls prepare files without a cache and a
// repeated call deletes nothing.
void FreeListFileCache() { delete gListFileCache.exchange(nullptr); }

}  // namespace gs
