/*
 * Makes folder tickets and turns them back into folder sessions. CreateTicket writes the open
 * folder, its rights, expiry and item as URL-encoded pairs, signs that text with an HMAC, then
 * compresses it and encodes it for a URL. In the short form the text stays in a database table and
 * the ticket carries just its id and a shorter key. GetTicketInfo reverses these steps and checks
 * key, expiry and item in that order before it describes the ticket or appends sessions. Both
 * directions depend on the signed text staying identical to the byte, and on one secret, cached
 * under a lock, that outlives the process when its file can be written.
 */
#include "groupware/sessions/GWTickets.h"

#include <cstdint>
#include <cctype>
#include <ctime>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "Components/Lib/Base64.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/XMLTextWriter.h"
#include "Components/Lib/Zlibex.h"
#include "accounts/AccountUnitCalls.h"
#include "crypto/MD5.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarCoreRights.h"
#include "groupware/records/CalendarCoreSQL.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/records/GWResultText.h"
#include "groupware/sessions/GWFolderList.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWSessionTransactions.h"
#include "groupware/sessions/GroupwareSessionsSettings.h"
#include "mime/MimeUnitText.h"
#include "platform/PrivateFile.h"
#include "platform/RandomSource.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"

namespace gs {

namespace {

constexpr size_t kSecretBytes = 32;
// A SHA-256 value has 32 bytes and so 64 hex digits; the short key is the first half of them.
constexpr size_t kFullKeyChars = 64;
constexpr size_t kShortKeyChars = 32;
// Keys of tickets from older releases: the short one of the current names
// and the full one of the older names.
constexpr size_t kOldShortKeyChars = 10;
constexpr const char* kTicketTable = "GW_Tickets";
constexpr const char* kTicketIDColumn = "TCK_ID";
constexpr const char* kTicketParamsColumn = "Tck_Params";
constexpr const char* kOpenTicketKey = "OPENTICKET";
constexpr const char* kTouchTicketKey = "TOUCHTICKET";

// The parameter names of a ticket: the current ones and those of tickets
// from older releases.
struct TTicketNames {
  // The issuer ("s"), virtual members ("v") and stored id ("t") have no entry here because
  // GetTicketInfo reads them under the current names only.
  const char *Key, *Expire, *Group, *Folder, *Class, *Item, *Rights;
};
constexpr TTicketNames kNewNames{"k", "e", "g", "f", "c", "i", "r"};
constexpr TTicketNames kOldNames{"key", "expire", "group", "folder", "class", "id", "rights"};

// One "name=value" pair of a ticket, the value as written (URL-encoded).
struct TTicketPair {
  std::string Name, Value;
};
using TTicketPairs = std::vector<TTicketPair>;

// Splits at "&" and then at the first "=", leaving values encoded so that TextWithout can rebuild
// the signed text. Empty parts are dropped and a name without "=" gets an empty value: "a=1&&b"
// gives (a, 1) and (b, "").
TTicketPairs SplitPairs(const std::string& Text) {
  TTicketPairs pairs;
  size_t start = 0;
  while (start <= Text.size()) {
    size_t end = Text.find('&', start);
    if (end == std::string::npos) end = Text.size();
    const std::string pair = Text.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      pairs.push_back(eq == std::string::npos ? TTicketPair{pair, std::string()}
                                              : TTicketPair{pair.substr(0, eq), pair.substr(eq + 1)});
    }
    // When no "&" is left, end is the text's size, so start passes it and the loop ends.
    start = end + 1;
  }
  return pairs;
}

// The decoded value of the first pair of that name; "" when absent.
std::string PairValue(const TTicketPairs& Pairs, std::string_view Name, bool* Found = nullptr) {
  for (const TTicketPair& p : Pairs)
    if (p.Name == Name) {
      if (Found) *Found = true;
      return URLDecode(p.Value, true);
    }
  if (Found) *Found = false;
  return std::string();
}

// Encoding the value keeps an "&" or "=" in a folder name from being read as a new pair. Names are
// written as they are, so they must need no encoding.
void AppendPair(std::string& Text, std::string_view Name, const std::string& Value) {
  if (!Text.empty()) Text += '&';
  Text.append(Name);
  Text += '=';
  Text += URLEncode(Value);
}

std::string Hex(const std::string& Bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(Bytes.size() * 2);
  // The unsigned type matters: a signed byte above 127 would give a negative index into the
  // digits.
  for (unsigned char c : Bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Guards gSecret, which TicketSecret fills and ResetTicketSecret clears. An empty gSecret means
// not loaded yet.
std::mutex gSecretLock;
std::string gSecret;

// The secret of the settings, else the one kept beside them, made on first
// use.
std::string TicketSecret() {
  // A configured secret is looked up on each call and not cached, so a changed setting takes
  // effect at once, and tickets signed under the previous secret stop matching.
  const std::string configured = GroupwareSessionsSettings().TicketSecret;
  if (!configured.empty()) return configured;
  // Held through reading and writing the file, so two first callers in this process cannot each
  // make a different secret.
  std::lock_guard<std::mutex> guard(gSecretLock);
  if (!gSecret.empty()) return gSecret;
  const std::string path = FolderWithDelimiter(ConfigPath()) + kTicketSecretFile;
  std::string data;
  // A file with fewer than 32 bytes counts as missing and is replaced below. A longer one is used
  // whole as the key.
  if (ReadSmallFile(path, data, 1024, true) && data.size() >= kSecretBytes) {
    gSecret = data;
    return gSecret;
  }
  data.resize(kSecretBytes);
  RandomBytes(data.data(), data.size());
  // Unwritten, the secret still holds until the process ends.
  WritePrivateFile(path, data);
  gSecret = data;
  return gSecret;
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The text without the pairs of that name, joined as it was.
std::string TextWithout(const TTicketPairs& Pairs, std::string_view Name) {
  std::string text;
  // Values are joined still encoded and in their old order, which gives back the text CreateTicket
  // signed. Decoding or sorting here would make every key fail.
  for (const TTicketPair& p : Pairs)
    if (p.Name != Name) text += (text.empty() ? "" : "&") + p.Name + "=" + p.Value;
  return text;
}

// Whether Key signs Text: the keys made now (full, or the short one of a
// stored ticket), and while the settings allow, the older password-chain
// keys. A key of another length never matches.
bool KeySigns(const std::string& Key, const std::string& Text, bool Stored, bool OldForm) {
  // Two cases take the older path: a ticket with the older names, which needs a 64-character key,
  // and one with the current names whose key has 10 characters.
  if (OldForm || Key.size() == kOldShortKeyChars) {
    if (!GroupwareSessionsSettings().TicketOldKeys) return false;
    const bool full = OldForm;
    if (Key.size() != (full ? kFullKeyChars : kOldShortKeyChars)) return false;
    const std::string expected = OldTicketKey(Text, full);
    return !expected.empty() && SecretsEqual(Key, expected);
  }
  // The length is tied to the ticket's kind: a 32-character key is accepted for a stored text
  // only, and a ticket that carries its own text must have all 64.
  const size_t chars = Stored ? kShortKeyChars : kFullKeyChars;
  return Key.size() == chars && SecretsEqual(Key, TicketKey(Text).substr(0, chars));
}

// Keeps the ticket text in the tickets table; its new id, empty when it
// could not be stored.
std::string StoreTicket(TGWSessionObject& S, const std::string& Text) {
  const std::string now = std::to_string(UnixNow());
  std::string id, sql;
  // The text is encoded twice so that its own "&" and "=" cannot be taken for further columns of
  // this list; LoadStoredTicket undoes one layer itself.
  BuildItemSQL(sql, std::string(), id, kTicketTable, kTicketIDColumn,
               std::string(kTicketParamsColumn) + "=" + URLEncode(URLEncode(Text)) + "&Tck_Created=" + now +
                   "&Tck_Accessed=" + now,
               true, std::string());
  if (sql.empty() || !BeginSessionTransaction(S)) return std::string();
  const bool stored = ExecSessionSQL(S, sql, false);
  // The commit is called even if the insert failed, so the transaction begun above is ended either
  // way. The id is given out only when both succeeded.
  const bool committed = CommitSessionTransaction(S, false);
  return stored && committed ? id : std::string();
}

// The text of a stored ticket; empty when the row is gone.
std::string LoadStoredTicket(const std::string& ID) {
  const std::string sql = FormatGWStatement(kOpenTicketKey, {ID});
  if (sql.empty()) return std::string();
  THeaderIndexList index;
  const std::vector<std::string> rows = ResultRows(GWQueryToText(sql), index);
  if (rows.empty()) return std::string();
  std::string text = Trim(GetResultField(rows.front(), kTicketParamsColumn, index));
  // At this point the text is still encoded and an "&" of its own would be escaped, so a trailing
  // one is not part of it. Left in, it would change the text and the key would not match.
  if (text.ends_with('&')) text.pop_back();
  return URLDecode(text, true);
}

// Whether the item lies in the ticket's folder or in one of its members.
bool TicketCoversItem(const std::string& ItemID, const std::string& Class, const std::string& Group,
                      const std::string& Folder, const std::vector<std::string>& Members) {
  std::string upper = Class;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The lookup takes a flag that tells contacts from other items, so the class is compared in
  // upper case first.
  const bool contact = upper == CalendarDefinition(kContactClassContactKey);
  std::string itemGroup, itemFolder;
  if (!GetItemGroupAndFolder(ItemID, !contact, itemGroup, itemFolder)) return false;
  // Group and folder must both match exactly, so an item in a subfolder is not covered by a ticket
  // to its parent.
  if (itemGroup == Group && itemFolder == Folder) return true;
  for (const std::string& m : Members) {
    // A member reads "group;folder" and is cut at the first ";", so a later one belongs to the
    // folder name. An entry without ";" matches nothing.
    const size_t semi = m.find(';');
    if (semi != std::string::npos && m.substr(0, semi) == itemGroup && m.substr(semi + 1) == itemFolder) return true;
  }
  return false;
}

// A ticket folder session appended to the session; its id.
std::string AppendTicketSession(TGWSessionObject& S, int32_t Rights, const std::string& Group,
                                const std::string& Folder, const std::string& Class, const std::string& Item,
                                const std::string& Issuer) {
  TGroupSession entry;
  // The session id comes first, so if the limit cuts the result it is the end of the unique token
  // that is lost.
  entry.GroupSessionID = (S.SessionID + "-" + NewUniqueToken()).substr(0, kGroupSessionIDMax);
  SetGroupRightsLevel(entry.Rights, Rights, false);
  // Must follow SetGroupRightsLevel, which fills the rights. Whatever level the ticket names, its
  // session is not an owner and the lowest rights bit is off: a value of 7 becomes 6.
  entry.Rights.Owner = false;
  entry.Rights.Value &= ~1u;
  entry.GroupType = gtFolder;
  entry.GroupID = Group;
  entry.GroupFolder = Folder;
  entry.FolderType = Class.substr(0, kFolderTypeMax);
  entry.TicketID = Item;
  entry.TicketZip = Item.find('|') != std::string::npos;
  entry.GroupGlobal = false;
  entry.TicketIssuer = Issuer;
  // Appending can move the whole vector, so references to its entries do not survive this call.
  // That is why the id is returned and callers look the entry up again.
  S.GroupSessions.push_back(std::move(entry));
  return S.GroupSessions.back().GroupSessionID;
}

}  // namespace

// Swaps the three Base64 characters that have a meaning in URLs: "ab+/=" becomes "ab.,_". The
// replacements are not in the Base64 alphabet, so the way back is exact.
std::string TicketURLSafe(std::string Text, bool Reverse) {
  for (char& c : Text) {
    if (!Reverse) {
      if (c == '+') c = '.';
      else if (c == '=') c = '_';
      else if (c == '/') c = ',';
    } else {
      if (c == '.') c = '+';
      else if (c == '_') c = '=';
      else if (c == ',') c = '/';
    }
  }
  return Text;
}

std::string TicketKey(const std::string& Text) { return Hex(HMACSHA256(TicketSecret(), Text)); }

std::string OldTicketKey(const std::string& Text, bool Full) {
  const std::string password = GroupwareSuperUserPassword();
  // Without a password anyone could make the key: nothing matches it.
  if (password.empty()) return std::string();
  const std::string user = GroupwareSessionsSettings().SuperUser;
  // The order in which the parts are joined, here and in the next three steps, is part of the
  // older ticket format. Any change makes those tickets unreadable.
  const std::string h1 = SHA1String(Text + password + user, true);
  const std::string h2 = SHA1String(password + h1, true);
  const std::string h3 = SHA1String(password, true);
  const std::string key = SHA256String(h2 + Text + user + h3, true);
  return Full ? key : key.substr(0, kOldShortKeyChars);
}

// The next TicketSecret call reads the file again, or makes a new secret if there is none, in
// which case earlier tickets no longer match.
void ResetTicketSecret() {
  std::lock_guard<std::mutex> guard(gSecretLock);
  gSecret.clear();
}

std::string CreateTicket(const std::string& GroupSessionID, const std::string& Params) {
  TGWSessionRef session;
  int32_t index = -1;
  if (!GetGroupSession(GroupSessionID, session, index)) return std::string();
  const TGroupSession& g = session->GroupSessions[index];
  const TTicketPairs params = SplitPairs(Params);
  // The requested rights are cut to those the session itself holds, so a ticket cannot pass on
  // more: asking for bits 110 with 011 held gives 010.
  const uint32_t rights = RightsValueForLevel(AnsiToInt(PairValue(params, "rights"))) & g.Rights.Value;
  std::string members;
  // Each member ends with "|", as in "G1;Work|G2;Plans|"; GetTicketInfo skips the empty part after
  // the last one.
  if (g.VirtualFolder)
    for (const TVirtualFolder& m : g.Folders) members += m.GroupID + ";" + m.GroupFolder + "|";
  std::string text;
  AppendPair(text, "g", g.GroupID);
  AppendPair(text, "f", g.GroupFolder);
  AppendPair(text, "c", g.FolderType);
  AppendPair(text, "s", session->OwnerID);
  if (g.VirtualFolder) AppendPair(text, "v", members);
  AppendPair(text, "r", std::to_string(static_cast<int32_t>(rights)));
  AppendPair(text, "e", PairValue(params, "expire"));
  AppendPair(text, "i", PairValue(params, "id"));
  std::string signed_;
  // The key is appended after signing in both forms, so it is not part of the text it signs.
  // GetTicketInfo has to take it out before it checks.
  if (PairValue(params, "short") == "1") {
    // The short form names the stored text; its key still signs that text.
    const std::string id = StoreTicket(*session.Get(), text);
    if (id.empty()) return std::string();
    signed_ = "t=" + URLEncode(id) + "&k=" + TicketKey(text).substr(0, kShortKeyChars);
  } else {
    signed_ = text + "&k=" + URLEncode(TicketKey(text));
  }
  return TicketURLSafe(Base64EncodeStr(ZCompressString(signed_)), false);
}

std::string GetTicketInfo(const std::string& SessionID, const std::string& Ticket, const std::string& Mode) {
  TGWSessionRef session = GetSessionObject(SessionID, false, false);
  if (!session) return std::string();
  TGWSessionObject& s = *session.Get();
  // Set before any check, so each early return up to the item check reports a wrong key or an
  // expired ticket without setting it again.
  s.LastError = kTicketErrKey;
  // Undoes CreateTicket's last steps in reverse order. The limit keeps a small ticket from
  // unpacking into a huge text.
  const std::string decoded =
      ZDecompressString(Base64DecodeStr(TicketURLSafe(Ticket, true)), false, kTicketTextMax);
  TTicketPairs pairs = SplitPairs(decoded);
  bool hasKey = false, stored = false, oldForm = false;
  std::string key = PairValue(pairs, kNewNames.Key, &hasKey);
  // The key's name decides the form: "k" means the current names, otherwise "key" the older ones.
  // A ticket with neither is refused.
  if (!hasKey) {
    key = PairValue(pairs, kOldNames.Key, &oldForm);
    if (!oldForm) return std::string();
  }
  const TTicketNames& names = oldForm ? kOldNames : kNewNames;
  std::string text = TextWithout(pairs, names.Key);
  const std::string storedID = oldForm ? std::string() : PairValue(pairs, "t", &stored);
  if (stored) {
    // From here text and pairs come from the table, so nothing else written in a short ticket
    // counts. A changed id loads another row, whose text the key does not sign, or none, which
    // leaves the text empty and is refused below.
    text = LoadStoredTicket(storedID);
    pairs = SplitPairs(text);
  }
  if (text.empty() || !KeySigns(key, text, stored, oldForm)) return std::string();
  if (stored) {
    // Runs only after the key matched, so a wrong key leaves the row alone. Its result is ignored:
    // a failed update does not refuse the ticket.
    const std::string touch = FormatGWStatement(kTouchTicketKey, {std::to_string(UnixNow()), storedID});
    if (!touch.empty()) ExecSessionSQL(s, touch, false);
  }
  const int64_t expire = AnsiToInt64(PairValue(pairs, names.Expire));
  // Zero or an empty value means no expiry. A ticket for second 1000 still works at 1000 and is
  // refused at 1001. A negative value turns into a huge unsigned number and so does not run out
  // either.
  if (expire != 0 && static_cast<uint64_t>(expire) < static_cast<uint64_t>(UnixNow())) return std::string();
  const std::string group = PairValue(pairs, names.Group), folder = PairValue(pairs, names.Folder),
                    cls = PairValue(pairs, names.Class), item = PairValue(pairs, names.Item),
                    rights = PairValue(pairs, names.Rights),
                    issuer = oldForm ? std::string() : PairValue(pairs, "s");
  std::vector<std::string> members;
  const std::string memberList = oldForm ? std::string() : PairValue(pairs, "v");
  for (size_t start = 0, end; start < memberList.size(); start = end + 1) {
    end = memberList.find('|', start);
    if (end == std::string::npos) end = memberList.size();
    if (end > start) members.push_back(memberList.substr(start, end - start));
  }
  if (!item.empty()) {
    // The id looked up is the part before the first "|" and then before the first "/": "A1/b|C2"
    // gives "A1". A ticket without an item skips this check and stands for the folder as a whole.
    std::string id = item.substr(0, item.find('|'));
    id = id.substr(0, id.find('/'));
    if (!TicketCoversItem(id, cls, group, folder, members)) {
      s.LastError = kTicketErrItem;
      return std::string();
    }
  }
  s.LastError = 0;
  // Describing a ticket returns here, before any folder session is appended.
  if (Mode == kTicketInfoMode) {
    TXMLTextWriter xml;
    xml.Open("info");
    xml.Leaf("item_id", item.ends_with('/') ? item.substr(0, item.size() - 1) : item);
    xml.Leaf("expire", std::to_string(expire));
    xml.Leaf("ticket", text);
    xml.Leaf("group_id", group);
    xml.Leaf("folder", folder);
    xml.Leaf("folder_type", cls);
    xml.Leaf("rights", rights);
    xml.Leaf("zip", item.find('|') != std::string::npos ? "1" : "0");
    xml.Close();
    return xml.Take();
  }
  // An unknown mode gives an empty result and appends no session.
  if (!Mode.empty()) return std::string();
  const int32_t level = AnsiToInt(rights);
  const std::string id = AppendTicketSession(s, level, group, folder, cls, item, issuer);
  GetFolderInfo(id, true);
  if (members.empty()) return id;
  std::vector<TVirtualFolder> entries;
  for (const std::string& m : members) {
    const size_t semi = m.find(';');
    if (semi == std::string::npos) continue;
    const std::string memberGroup = m.substr(0, semi), memberFolder = m.substr(semi + 1);
    // Each member gets a folder session of its own with the same rights, item and issuer; the
    // virtual folder refers to it by id.
    const std::string memberID = AppendTicketSession(s, level, memberGroup, memberFolder, cls, item, issuer);
    GetFolderInfo(memberID, true);
    entries.push_back(TVirtualFolder{memberFolder, memberGroup, memberID});
  }
  // The first session is searched by id because appending the members may have moved it. Its type
  // becomes the union class only now, while the member sessions keep the class of the ticket.
  for (TGroupSession& g : s.GroupSessions)
    if (g.GroupSessionID == id) {
      g.VirtualFolder = true;
      g.FolderType = CalendarDefinition(kUnionClassKey);
      g.Folders = std::move(entries);
      break;
    }
  return id;
}

}  // namespace gs
