/*
 * Keeps feed subscriptions and turns new feed items into message files in the subscribers' mailbox
 * folders. A refresh loads a TRSSFeed, downloads and parses its document, writes the unseen items
 * into a work folder and copies them from there to the subscriptions. The GUID list, saved in the
 * feed file, decides what counts as seen. TRSSMapping holds one mailbox's folders and their URLs;
 * its changes go through TRSSManagement into the feed files at once, while the map itself is
 * written only by SaveToFile. A feed needs its FFileName, set by Load or by hand, before Save or
 * Process.
 */
#include "imap/RSSUnit.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/HeaderText.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/StringUnitTrim.h"
#include "Components/Lib/UtilsUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "crypto/MD5.h"
#include "accounts/AccountUnitPaths.h"
#include "imap/FeedHTMLFilter.h"
#include "imap/IMAPFolderSettings.h"
#include "imap/IMAPShared.h"
#include "imap/IMAPStoreSettings.h"
#include "imap/IMAPUpdateQueue.h"
#include "mime/MimeUnitAddress.h"
#include "mime/MimeUnitDates.h"
#include "mime/MimeUnitHeaderWords.h"
#include "mime/MimeUnitText.h"
#include "net/HTTPUnit.h"
#include "net/IPHelper.h"
#include "net/ServiceCommand.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "smtp/SMTPUnitMailbox.h"
#include "smtp/SMTPUnitReceived.h"
#include "smtp/SMTPUnitServices.h"
#include "smtp/SMTPUnitSettings.h"
#include "versit/VersitValues.h"

namespace gs {

namespace {

constexpr const char* kRSSLineEnd = "\r\n";
// A request depth beyond the HTTP client's own redirect limit: the refresh
// follows redirects itself, so each target is checked like the first.
constexpr int32_t kNoClientRedirects = 1 << 20;
// The first request is not a redirect, so the download loop makes up to six requests.
constexpr int kMaxRedirects = 5;
// The notification of a delivered item: the SMTP service, an added item.
constexpr int32_t kNotifySMTPService = 0;
constexpr int32_t kNotifyAdd = 0;
constexpr int32_t kNotifyItem = 0;
// Archive modes that file copies into folders.
constexpr uint8_t kLastFolderArchiveMode = 3;

bool SameTextAscii(const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

// The lines of a list: split at CR and LF alike (so a lone CR inside a value
// cannot survive one save and not the next), other control bytes but the tab
// dropped (the file's XML cannot carry them), blanks at the ends trimmed and
// empty lines left out.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      line = Trim(line);
      if (!line.empty()) lines.push_back(std::move(line));
      // A moved-from string has no defined content, so it is cleared before the next line is
      // gathered.
      line.clear();
    } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
      line += c;
    }
  }
  line = Trim(line);
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// An item id as the seen list can keep it: one line without control bytes
// or blanks at its ends.
std::string OneLine(std::string text) {
  // A control byte becomes a blank instead of vanishing, so "a\nb" turns into "a b". An id in this
  // form passes through SplitLines unchanged, which lets ProcessFeed find it again after a save
  // and a load.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return Trim(text);
}

std::string SubscriptionOf(const std::string& Email, const std::string& Folder) {
  return LowerCaseAscii(Email) + "=" + Folder;
}

// An entry is cut at its first "=", so a folder name may contain more of them. Without any, the
// whole entry is the name and the value is empty.
std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }
std::string ValueOf(const std::string& entry) {
  const size_t eq = entry.find('=');
  return eq == std::string::npos ? std::string() : entry.substr(eq + 1);
}

std::string ChildText(const TXMLObject& node, const char* name) {
  const TXMLObject* child = node.Child(name);
  return child ? child->Value() : std::string();
}

// The deepest nesting below node, counted without recursion; stops once
// the limit is passed.
bool DepthWithin(const TXMLObject& root, int32_t limit) {
  // The stack is kept on the heap, so a deeply nested document cannot exhaust the call stack here.
  // The root counts as depth 1: with a limit of 3, a grandchild passes and its child does not.
  std::vector<std::pair<const TXMLObject*, int32_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return false;
    for (const TXMLObject* child : node->Children()) stack.emplace_back(child, depth + 1);
  }
  return true;
}

// The first element child of a parsed document node.
const TXMLObject* FirstElement(const TXMLObject& node) {
  for (const TXMLObject* child : node.Children())
    if (child->XMLType() == xtNone && !child->XMLTagView().empty()) return child;
  return nullptr;
}

// The date line's text: Atom dates (and missing ones) are read and written
// as RFC 822 local time, RSS dates are copied.
std::string FeedDateText(const std::string& Date_, bool Atom) {
  // Copied into a header: a date may not break its line.
  const std::string Date = Trim(OneLine(Date_));
  // An RSS date is passed on unparsed, in whatever form the feed wrote it. Only Atom dates and
  // empty ones reach the conversion below.
  if (!Atom && !Date.empty()) return Date;
  TDateTime value = Date.empty() ? 0 : VersitToDateTime(Date, vkDateTime);
  if (value < 0) value = -value;  // a date without time
  // A missing date, or one that converts to zero, becomes the current time, so the message still
  // gets a date.
  if (value == 0) value = NowLocal();
  std::string text = RFC822DateText(value, false);
  if (text.empty()) text = RFC822DateText(NowLocal(), false);
  return text;
}

std::string ReplaceBodyFields(const std::string& title, const std::string& link, const std::string& content) {
  const std::string tpl = kRSSBodyTemplate;
  std::string out;
  out.reserve(tpl.size() + title.size() + link.size() + content.size());
  // The template is walked once and the inserted values are not looked at again, so a "%1" inside
  // a title stays as text and is not replaced by the link.
  for (size_t i = 0; i < tpl.size(); ++i) {
    if (tpl.compare(i, 2, "%0") == 0 || tpl.compare(i, 2, "%1") == 0 || tpl.compare(i, 2, "%2") == 0) {
      const char which = tpl[i + 1];
      out += which == '0' ? title : which == '1' ? link : content;
      // With the loop's own step this passes four characters, the whole placeholder.
      i += 3;  // "%n:s"
      continue;
    }
    out += tpl[i];
  }
  return out;
}

// ---- the address check of feed URLs ------------------------------------------------

// The host of an http(s) URL; "" when the URL is not one.
std::string WebURLHost(const std::string& URL) {
  // Eight characters are enough to tell the longer of the two schemes, and only this copy is
  // lower-cased.
  const std::string lower = LowerCaseAscii(URL.substr(0, 8));
  size_t start;
  if (lower.rfind("http://", 0) == 0) start = 7;
  else if (lower.rfind("https://", 0) == 0) start = 8;
  else return "";
  std::string authority = URL.substr(start, URL.find_first_of("/?#", start) - start);
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 address has colons of its own, so its brackets are dealt with before the port is cut
  // off: "[::1]:80" gives "::1". A bracket left open gives no host.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? "" : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

// The target of a redirect answer; "" when there is none.
std::string RedirectTarget(const std::string& from, const std::string& head) {
  const int32_t code = HTTPStatusCode(head);
  // Other status codes give an empty target, which ends the download loop.
  if (code != 301 && code != 302 && code != 303 && code != 307 && code != 308) return "";
  std::string location;
  for (const std::string& line : SplitLines(head))
    if (LowerCaseAscii(line.substr(0, 9)) == "location:") location = Trim(line.substr(9));
  // The length is given because the set begins with a NUL byte, which would otherwise end the
  // literal at once.
  if (location.empty() || location.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return "";
  if (location.find("://") != std::string::npos) return location;
  if (location[0] != '/') return "";
  const size_t scheme = from.find("://");
  if (scheme == std::string::npos) return "";
  return from.substr(0, from.find('/', scheme + 3)) + location;
}

// Downloads the feed into memory; "" when it failed, was refused or is too large.
bool DownloadFeed(const std::string& URL, std::string& text) {
  std::string url = URL;
  // Each round checks the URL, requests it and either returns the text or moves on to the redirect
  // target. The check stands inside the loop because a redirect may lead to another host. Running
  // out of rounds is a failure.
  for (int hop = 0; hop <= kMaxRedirects; ++hop) {
    if (!FeedURLAllowed(url)) {
      IMAPStoreError(kRSSURLRefused + url);
      return false;
    }
    std::string headers, head;
    int32_t error = 0;
    const std::string file =
        DownloadURL(url, false, "GET", headers, kNoClientRedirects, "", nullptr, false, &error, false, 0, &head);
    if (!file.empty()) {
      std::error_code ec;
      // The size is taken from the file before anything is loaded, so a feed over the limit is not
      // brought into memory. A size that cannot be read counts as a failure too.
      const auto size = std::filesystem::file_size(file, ec);
      if (ec || size > kRSSMaxFeedBytes) {
        DeleteFileUtf8(file, true);
        return false;
      }
      text = LoadFileToString(file, true, true, true);
      return true;
    }
    url = RedirectTarget(url, head);
    if (url.empty()) return false;
  }
  return false;
}

void EmptyFolder(const std::string& folder) {
  if (DirectoryExistsUtf8(folder, true)) DeleteDirRec(folder, "*", true, true, false, false, false, nullptr);
}

}  // namespace

std::string RSSFeedsFolder() {
  const std::string root = IMAPFolderSettings().MailRoot;
  return root.empty() ? std::string() : root + kRSSFolder;
}

// The name follows from the URL alone, so all subscribers of one URL share one feed file and its
// seen list. The URL is hashed as given: a difference in case makes another feed.
std::string RSSFeedFileName(const std::string& URL) {
  return RSSFeedsFolder() + MD5String(URL, true) + kRSSFeedExtension;
}

// ---- the feed document --------------------------------------------------------------

void ReadFeedRoot(const TXMLObject& Root, TRSSDocument& Doc) {
  Doc = TRSSDocument();
  const std::string_view rootName = Root.XMLTagView();
  Doc.Atom = rootName == "feed";
  const bool rdf = rootName == "rdf:RDF";
  // Items sit in different places: an Atom root holds its entries directly, an rdf:RDF root holds
  // its items beside the channel, and any other root is taken as RSS, with the items inside its
  // first element, whatever that is called.
  const TXMLObject* container = &Root;
  if (!Doc.Atom && !rdf) {
    if (const TXMLObject* channel = FirstElement(Root)) container = channel;
  }
  if (rdf) {
    if (const TXMLObject* channel = Root.Child("channel")) Doc.ChannelTitle = ChildText(*channel, "title");
  } else {
    Doc.ChannelTitle = ChildText(*container, "title");
  }
  const std::string_view itemName = Doc.Atom ? "entry" : "item";
  for (const TXMLObject* child : container->Children()) {
    if (child->XMLTagView() != itemName) continue;
    // The limit counts items taken; those dropped for want of a title do not use it up.
    if (Doc.Items.size() >= kRSSMaxFeedItems) break;
    TRSSItem item;
    item.Title = ChildText(*child, "title");
    if (item.Title.empty()) continue;
    if (Doc.Atom) {
      if (const TXMLObject* link = child->Child("link")) item.Link = link->Attribute("href");
      item.Id = ChildText(*child, "id");
      item.Date = ChildText(*child, "updated");
      if (const TXMLObject* content = child->Child("content")) {
        item.Content = content->Value();
        // Content given as nested elements has no text value of its own, so its first element is
        // written back as markup.
        if (item.Content.empty())
          if (const TXMLObject* first = FirstElement(*content)) item.Content = first->XML(false, false, 0);
      }
      if (item.Content.empty()) item.Content = ChildText(*child, "summary");
    } else {
      item.Link = ChildText(*child, "link");
      item.Id = ChildText(*child, "guid");
      item.Date = ChildText(*child, "pubDate");
      item.Content = ChildText(*child, "content:encoded");
      if (item.Content.empty()) item.Content = ChildText(*child, "description");
    }
    // Ids go into the seen list one a line.
    item.Id = OneLine(item.Id);
    // The id falls back to the link and then to a hash of the title, so it is not empty when the
    // item is stored. The hash is taken before the title is converted below; moving it would give
    // untitled-id items new ids and deliver them again.
    if (item.Id.empty()) item.Id = OneLine(item.Link);
    if (item.Id.empty()) item.Id = MD5String(item.Title, true);
    item.Title = HTMLToUTF8Text(item.Title, "utf-8");
    Doc.Items.push_back(std::move(item));
  }
}

// Doc is reset first, so a failed read leaves an empty document and not the previous one. Size is
// tested before parsing and depth after it, ahead of ReadFeedRoot, which may write nested content
// back as markup.
bool ReadFeedDocument(const std::string& Text, TRSSDocument& Doc) {
  Doc = TRSSDocument();
  if (Text.size() > kRSSMaxFeedBytes) return false;
  TXMLObject xml;
  if (!xml.ParseXML(Text)) return false;
  const TXMLObject* root = FirstElement(xml);
  if (!root || !DepthWithin(*root, kRSSMaxFeedDepth)) return false;
  ReadFeedRoot(*root, Doc);
  return true;
}

bool IsWebLink(const std::string& Link) {
  const std::string lower = LowerCaseAscii(Link.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// Puts together a complete message, header and HTML body. Title and channel name are encoded for
// the header, the title is escaped again for the body, and the content goes through
// FilterFeedHTML.
std::string BuildFeedMessage(const std::string& ChannelTitle, const std::string& Id, const std::string& Link,
                             const std::string& Date, const std::string& Title, const std::string& Content,
                             bool Atom) {
  std::string text = BuildReceivedHeader(nullptr, "", "", nullptr, true);
  text += kRSSLineEnd;
  text += "Date: " + FeedDateText(Date, Atom) + kRSSLineEnd;
  text += "From: " + EncodeAddressList(ChannelTitle + " <" + kRSSSenderAddress + ">", meBase64, "utf-8") + kRSSLineEnd;
  text += "To: " + EncodeAddressList("", meBase64, "utf-8") + kRSSLineEnd;
  text += "Subject: " + EncodeHeaderValueIfNeeded(Title, "utf-8", meBase64) + kRSSLineEnd;
  // Derived from the item's id alone, so the copies of one item in different mailboxes carry the
  // same Message-Id, and so does an item converted a second time.
  text += "Message-Id: <" + MD5String(Id, true) + ">" + kRSSLineEnd;
  text += std::string(kRSSContentTypeLines) + kRSSLineEnd;
  text += kRSSLineEnd;
  // The link goes into an attribute: escaped, and only when it is a web link.
  const std::string link = IsWebLink(Link) ? XMLEncodeText(Link) : std::string();
  text += ReplaceBodyFields(XMLEncodeText(Title, xetXML, true), link, FilterFeedHTML(Content));
  text += kRSSLineEnd;
  return text;
}

// The form of the URL is checked first, so RSSAllowPrivateFeeds lifts only the address test:
// another scheme, or a host with blanks in it, is refused even then.
bool FeedURLAllowed(const std::string& URL) {
  const std::string host = WebURLHost(URL);
  if (host.empty() || host.find_first_of(std::string("\0 \t\r\n", 5)) != std::string::npos) return false;
  if (IMAPFolderSettings().RSSAllowPrivateFeeds) return true;
  return ResolvesToPublicAddresses(host);
}

// ---- the feed file ------------------------------------------------------------------

bool TRSSFeed::Load(const std::string& FileName) {
  GUID.clear();
  User_Folder.clear();
  URL.clear();
  // Set before parsing, so the name is known even when the load fails. The lists are cleared above
  // for the same case: a failed load leaves no subscriptions of an earlier file.
  FFileName = FileName;
  TXMLObject xml;
  if (!xml.ParseXMLFile(FileName)) return false;
  const TXMLObject* feed = FirstElement(xml);
  if (!feed || feed->XMLTagView() != "feed") return false;
  // One line, as the file can carry it back.
  const std::vector<std::string> url = SplitLines(ChildText(*feed, "url"));
  // A feed file without a URL counts as unreadable, and TRSSFeeds::Load leaves it out.
  if (url.empty()) return false;
  URL = url.front();
  GUID = SplitLines(ChildText(*feed, "guid"));
  User_Folder = SplitLines(ChildText(*feed, "user_folder"));
  return true;
}

// Each list goes into one element with one entry a line, which SplitLines takes apart again on
// load. An entry must therefore hold no line break, or it would come back as two.
std::string TRSSFeed::ToXML() const {
  // Written line by line: the values' own line breaks stay CR LF as they are.
  const auto element = [](const char* name, const std::vector<std::string>& lines) {
    std::string text = std::string("  <") + name + ">";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) text += kRSSLineEnd;
      text += XMLEncodeText(lines[i]);
    }
    return text + "</" + name + ">" + kRSSLineEnd;
  };
  return std::string("<feed>") + kRSSLineEnd + element("url", {URL}) + element("guid", GUID) +
         element("user_folder", User_Folder) + "</feed>" + kRSSLineEnd;
}

// Writes the feed file and, unless KeepFile is set, removes it again when no subscription is left.
// The result tells about the write only.
bool TRSSFeed::Save(bool KeepFile) {
  const std::string text = ToXML();
  bool saved = SaveStringToFile(text, FFileName, false, false, true, true);
  // WorkFolder() begins with the feed file's own folder, so cutting it after the last slash of
  // FFileName gives that folder: for "/r/ab.x" it is "/r/ab/" cut to "/r/". It is created only
  // after a first write has failed.
  if (!saved && ForceDirectory(WorkFolder().substr(0, FFileName.find_last_of("/\\") + 1), true))
    saved = SaveStringToFile(text, FFileName, false, false, true, true);
  if (!KeepFile && User_Folder.empty()) DeleteFileUtf8(FFileName, true);
  return saved;
}

bool TRSSFeed::Add(const std::string& Email, const std::string& Folder) {
  // Removing the entry first keeps a subscription from being listed twice; an existing one moves
  // to the end.
  Delete(Email, Folder);
  User_Folder.push_back(SubscriptionOf(Email, Folder));
  return true;
}

// An empty Folder removes all entries of the mailbox, otherwise only the exact one goes. The
// result tells whether anything was removed, which TRSSManagement::Delete uses to decide on
// saving.
bool TRSSFeed::Delete(const std::string& Email, const std::string& Folder) {
  const std::string entry = SubscriptionOf(Email, Folder);
  const std::string name = LowerCaseAscii(Email);
  const size_t before = User_Folder.size();
  std::erase_if(User_Folder, [&](const std::string& e) { return Folder.empty() ? NameOf(e) == name : e == entry; });
  return User_Folder.size() != before;
}

bool TRSSFeed::UserDomainAction(const std::string& Old, const std::string& New, TRSSAction Action) {
  const std::string oldName = LowerCaseAscii(Old), newName = LowerCaseAscii(New);
  // Runs from the end, so an erase shifts only entries that have been handled already. Old and New
  // are full addresses for the user actions and domains for the domain actions.
  for (size_t i = User_Folder.size(); i-- > 0;) {
    const std::string mailbox = NameOf(User_Folder[i]);
    const std::string folder = ValueOf(User_Folder[i]);
    const bool sameMailbox = mailbox == oldName;
    const bool sameDomain = LowerCaseAscii(GetAddressDomain(mailbox)) == oldName;
    switch (Action) {
      case rssDeleteUser:
        if (sameMailbox) User_Folder.erase(User_Folder.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      case rssRenameUser:
        if (sameMailbox) User_Folder[i] = newName + "=" + folder;
        break;
      case rssRenameDomain:
        if (sameDomain) User_Folder[i] = mailbox.substr(0, mailbox.rfind('@')) + "@" + newName + "=" + folder;
        break;
      case rssDeleteDomain:
        if (sameDomain) User_Folder.erase(User_Folder.begin() + static_cast<std::ptrdiff_t>(i));
        break;
    }
  }
  return true;
}

// The folder stands beside the feed file and has its name without the extension: "/r/ab.x" gives
// "/r/ab/". Each feed thus has a work folder of its own.
std::string TRSSFeed::WorkFolder() const {
  const size_t slash = FFileName.find_last_of("/\\");
  const std::string folder = slash == std::string::npos ? std::string() : FFileName.substr(0, slash + 1);
  std::string name = FFileName.substr(folder.size());
  name = name.substr(0, name.rfind('.'));
  return folder + name + "/";
}

// An empty Email sends the new items to all subscriptions. With an Email, that subscription first
// gets the whole feed, and a second pass gives the others what is new to them. A failed download
// or parse returns before GUID is touched.
bool TRSSFeed::Process(const std::string& Email) {
  const std::string work = WorkFolder();
  // Files left by a broken run would be delivered along with the new ones, since delivery takes
  // whatever messages it finds in the folder.
  EmptyFolder(work);
  std::string text;
  if (!DownloadFeed(URL, text)) return false;
  TRSSDocument doc;
  if (!ReadFeedDocument(text, doc)) return false;
  if (!Email.empty()) {
    std::vector<std::string> seen;
    // With the seen list set aside, each item counts as new, so the named subscription gets the
    // items delivered before it existed.
    seen.swap(GUID);
    if (ProcessFeed(doc, work)) {
      ProcessUsers(work, Email, false);
      // Emptied between the passes, or the other subscriptions would receive the whole feed as
      // well.
      EmptyFolder(work);
    }
    // ProcessFeed has replaced GUID, so the real list must be back before the second pass tells
    // new items from old ones.
    GUID.swap(seen);
  }
  if (ProcessFeed(doc, work)) {
    ProcessUsers(work, Email, true);
    EmptyFolder(work);
    // Saved after delivery, so a run that breaks off before this leaves the items unseen in the
    // file. When nothing was converted, the file stays as it is.
    Save(false);
  }
  EmptyFolder(work);
  RemoveDirUtf8(work, true);
  return true;
}

// Writes the unseen items and replaces GUID with the ids the document holds now. With "a" and "b"
// seen and "b" and "c" in the document, "c" is written and GUID becomes "b" and "c". The list thus
// stays as short as the feed, and an item that disappears and later returns is new again.
bool TRSSFeed::ProcessFeed(const TRSSDocument& Doc, const std::string& WorkFolder) {
  const std::unordered_set<std::string> seen(GUID.begin(), GUID.end());
  std::vector<std::string> current;
  current.reserve(Doc.Items.size());
  bool converted = false;
  for (const TRSSItem& item : Doc.Items) {
    if (!seen.count(item.Id)) {
      if (ConvertFeedToMail(WorkFolder, Doc.ChannelTitle, item.Id, item.Link, item.Date, item.Title, item.Content,
                            Doc.Atom)
              .empty()) {
        // Left out of the seen list: the next refresh writes it again.
        continue;
      }
      converted = true;
    }
    // Reached both by items seen before and by those just written, so old ids still in the feed
    // are kept.
    current.push_back(item.Id);
  }
  GUID = std::move(current);
  return converted;
}

std::string TRSSFeed::ConvertFeedToMail(const std::string& WorkFolder, const std::string& ChannelTitle,
                                        const std::string& Id, const std::string& Link, const std::string& Date,
                                        const std::string& Title, const std::string& Content, bool Atom) {
  // The name depends only on the id, so two items of one document with the same id share one file.
  std::string file = Id.empty() ? UniqueFileName(WorkFolder, kRSSMessageExtension, false, "")
                                : WorkFolder + MD5String(Id, true) + kRSSMessageExtension;
  if (file.empty()) return "";
  const std::string text = BuildFeedMessage(ChannelTitle, Id, Link, Date, Title, Content, Atom);
  bool written = SaveStringToFile(text, file, false, false, true, false);
  if (!written && ForceDirectory(WorkFolder, true)) written = SaveStringToFile(text, file, false, false, true, false);
  if (!written) return "";
  // The file gets the same date as the Date line. A date that converts to zero leaves the file's
  // own time alone.
  if (const int32_t fileDate = RFC822DateToFileDate(FeedDateText(Date, Atom), true, true); fileDate != 0)
    FileSetDateUtf8(file, fileDate, true);
  return file;
}

// Email is empty for all subscriptions, a plain address, or "address=folder" for one exact entry.
// Except turns the choice round: false serves only the named entry, true all others. If no entry
// matches, named stays -1, so the first form delivers nothing and the second to everyone.
bool TRSSFeed::ProcessUsers(const std::string& WorkFolder, const std::string& Email, bool Except) {
  // The subscription the refresh was asked for: the exact entry, or the
  // first of the mailbox.
  long named = -1;
  if (!Email.empty()) {
    const bool exact = Email.find('=') != std::string::npos;
    const std::string want = exact ? SubscriptionOf(NameOf(Email), ValueOf(Email)) : LowerCaseAscii(Email);
    for (size_t i = 0; i < User_Folder.size() && named < 0; ++i)
      if (exact ? User_Folder[i] == want : NameOf(User_Folder[i]) == want) named = static_cast<long>(i);
  }
  bool result = true;
  for (size_t i = 0; i < User_Folder.size(); ++i) {
    const bool isNamed = static_cast<long>(i) == named;
    if (!Email.empty() && (Except ? isNamed : !isNamed)) continue;
    // The delivery stands before the "&&", so it runs even when an earlier one has failed.
    result = DeliverToSubscription(WorkFolder, NameOf(User_Folder[i]), ValueOf(User_Folder[i])) && result;
  }
  return result;
}

bool TRSSFeed::DeliverToSubscription(const std::string& WorkFolder, const std::string& Mailbox,
                                     const std::string& Folder) {
  const std::string mailboxDir = MailboxPathOfAddress(Mailbox);
  // An address without a mailbox path is passed over and not counted as a failure.
  if (mailboxDir.empty()) return true;
  // A leading slash or backslash, or a colon anywhere, makes the folder a full path; anything else
  // is taken relative to the mailbox. Both forms then have to pass the test below.
  const bool absolute = !Folder.empty() && (Folder[0] == '/' || Folder[0] == '\\' || Folder.find(':') != std::string::npos);
  std::string target = absolute ? ConvertPathDelimiters(Folder, false)
                                : FolderWithDelimiter(mailboxDir) + NormalizePathDelimiters(Folder);
  target = FolderWithDelimiter(target);
  // A subscription names a folder of its own mailbox, nothing else.
  if (!PathIsBelow(mailboxDir, target, false)) {
    IMAPStoreError(kRSSFolderRefused + Mailbox + "=" + Folder);
    return false;
  }
  // A folder that no longer exists is not created again, and its subscription is passed over
  // without an error.
  if (!DirectoryExistsUtf8(target, true)) return true;

  std::vector<std::string> names;
  std::error_code ec;
  // A work folder that cannot be opened gives an empty listing through ec, so nothing is copied.
  for (const auto& entry : std::filesystem::directory_iterator(WorkFolder, ec))
    if (entry.is_regular_file(ec) && entry.path().extension() == kRSSMessageExtension)
      names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());

  const TServerSettings& server = ServerSettings();
  const bool archive = server.ArchiveEnabled && SMTPEngineSettings().ArchiveMode <= kLastFolderArchiveMode &&
                       IMAPFolderSettings().RSSArchiveItems;
  bool result = true;
  for (const std::string& name : names) {
    const std::string copy = target + name;
    // One failed copy makes the result false but does not keep the remaining files back.
    if (!CopyFileCached(WorkFolder + name, copy, false, true, true, false)) {
      result = false;
      continue;
    }
    // Every file that arrived is journalled and archived, whatever happened
    // to the ones before it.
    QueueIMAPUpdate(copy, false);
    if (archive) ArchiveMessage(nullptr, copy, 0, nullptr, Mailbox, 0, false);
  }
  // Sent once for each subscription served, after all its files have been handled, and not once a
  // file.
  if (SMTPEngineSettings().NewMessageNotice != 0)
    SMTPGroupware().SendNotificationMessage(kNotifySMTPService, Mailbox, kNotifyAdd, kNotifyItem,
                                            target + ";" + NormalizeIMAPFolderName(Folder, '\\', false), 0);
  return result;
}

bool TRSSFeeds::Load() {
  List.clear();
  const std::string folder = RSSFeedsFolder();
  if (folder.empty()) return true;
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The feeds' work folders lie in this same folder, so directories have to be skipped.
    if (entry.is_directory(ec) || name.empty() || name[0] == '.') continue;
    files.push_back(folder + name);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    TRSSFeed feed;
    if (feed.Load(file)) List.push_back(std::move(feed));
  }
  return true;
}

bool TRSSFeeds::Process() {
  // Each result is ignored, so one feed that cannot be refreshed does not stop those after it.
  for (TRSSFeed& feed : List) feed.Process("");
  return true;
}

// ---- subscriptions ----------------------------------------------------------------------

bool TRSSManagement::Add(const std::string& URL, const std::string& Email, const std::string& Folder, bool NoSync) {
  TRSSFeed feed;
  const std::string file = RSSFeedFileName(URL);
  if (!feed.Load(file)) {
    // Starts afresh when there is no readable feed file. FFileName has to be set by hand here,
    // because Save writes to it.
    feed = TRSSFeed();
    feed.FFileName = file;
  }
  feed.URL = URL;
  const std::string entry = SubscriptionOf(Email, Folder);
  const bool isNew = std::find(feed.User_Folder.begin(), feed.User_Folder.end(), entry) == feed.User_Folder.end();
  if (isNew) feed.Add(Email, Folder);
  // Saved before the command goes out, so that whoever reads the feed file for the sync finds the
  // new subscription in it.
  feed.Save(false);
  if (!NoSync) {
    TServiceCommandArgs args;
    args.A[0] = kRSSSyncCommand;
    args.A[1] = URL;
    // A new subscription is named in the "address=folder" form that ProcessUsers matches exactly.
    // For one that was there already the argument stays empty.
    args.A[2] = isNew ? Email + "=" + Folder : std::string();
    std::string reply;
    CallControlCommand(reply, args, 0, nullptr, true);
  }
  return true;
}

bool TRSSManagement::Delete(const std::string& URL, const std::string& Email, const std::string& Folder,
                            bool KeepFile) {
  TRSSFeed feed;
  // False stands both for a feed file that cannot be read and for a subscription that was not in
  // it; the file is written only when something was removed.
  if (!feed.Load(RSSFeedFileName(URL))) return false;
  const bool removed = feed.Delete(Email, Folder);
  if (removed) feed.Save(KeepFile);
  return removed;
}

bool TRSSManagement::Rename(const std::string& URL, const std::string& Email, const std::string& OldFolder,
                            const std::string& NewFolder) {
  // The file is kept even if this was its last subscription, because the seen list in it must
  // survive until Add puts the new entry in. Otherwise the feed would start again with all items
  // unseen. Add runs whatever Delete returned, and without a sync.
  const bool result = Delete(URL, Email, OldFolder, true);
  Add(URL, Email, NewFolder, true);
  return result;
}

bool TRSSManagement::UserDomainAction(const std::string& Old, const std::string& New, TRSSAction Action) {
  TRSSFeeds feeds;
  feeds.Load();
  for (TRSSFeed& feed : feeds.List) {
    feed.UserDomainAction(Old, New, Action);
    // Saving without KeepFile also removes feeds whose last subscription the action took away.
    feed.Save(false);
  }
  return true;
}

// ---- the per-mailbox map ------------------------------------------------------------

std::string RSSFolderKey(const std::string& Folder) { return NormalizeIMAPFolderName(Folder, '\\', false); }

// The mapping file and the feed files are line-based and their readers trim
// each line: a line break or any other control byte in a name or URL would
// add a line of its own, and a blank at either end would not read back.
namespace {
bool StoresWhole(const std::string& Text) {
  const bool control = std::any_of(Text.begin(), Text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < ' ' || b == 0x7f;
  });
  return !control && (Text.empty() || (Text.front() != ' ' && Text.back() != ' '));
}
}  // namespace

// The pointer leads into Folders, so it must not be used after entries are added or removed. Key
// has to be in RSSFolderKey form already.
std::vector<std::string>* TRSSMapping::Find(const std::string& Key) {
  for (auto& [folder, urls] : Folders)
    if (folder == Key) return &urls;
  return nullptr;
}

const std::vector<std::string>* TRSSMapping::Find(const std::string& Key) const {
  return const_cast<TRSSMapping*>(this)->Find(Key);
}

bool TRSSMapping::LoadFromFile(const std::string& FileName) {
  Folders.clear();
  std::string text;
  bool read = false;
  // The cache is asked first and the disk read only when it has no answer, which is why SaveToFile
  // has to drop the file from it.
  if (ISmallFilesCache* cache = SmallFilesCache()) read = cache->GetFile(FileName, text);
  if (!read) text = LoadFileToString(FileName, false, true, false);
  for (const std::string& line : SplitLines(text)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string folder = RSSFolderKey(URLDecode(Trim(line.substr(0, eq))));
    const std::string url = Trim(line.substr(eq + 1));
    if (url.empty()) continue;
    std::vector<std::string>* urls = Find(folder);
    // Lines that give the same folder key are gathered under one entry, so a folder with several
    // URLs takes several lines.
    if (!urls) urls = &Folders.emplace_back(folder, std::vector<std::string>()).second;
    if (std::find(urls->begin(), urls->end(), url) == urls->end()) urls->push_back(url);
  }
  return true;
}

// Writes the folder again for each of its URLs. A folder with no URL left writes no line, so it is
// absent after the next load.
std::string TRSSMapping::ToText() const {
  std::string text;
  for (const auto& [folder, urls] : Folders)
    for (const std::string& url : urls) text += URLEncode(folder) + "=" + url + kRSSLineEnd;
  return text;
}

bool TRSSMapping::SaveToFile(const std::string& FileName) const {
  const std::string text = ToText();
  bool saved = SaveStringToFile(text, FileName, false, false, true, true);
  if (!saved && ForceDirectory(ParentDirectory(FileName), true))
    saved = SaveStringToFile(text, FileName, false, false, true, true);
  if (ISmallFilesCache* cache = SmallFilesCache()) cache->DropFile(FileName);
  return saved;
}

// Each URL is followed by a bar, the last one too, as in "u1|u2|". MultiAdd takes this form back,
// since it skips empty parts.
std::string TRSSMapping::Get(const std::string& Folder) const {
  std::string text;
  if (const std::vector<std::string>* urls = Find(RSSFolderKey(Folder)))
    for (const std::string& url : *urls) text += url + "|";
  return text;
}

bool TRSSMapping::IsRSS(const std::string& Folder) const { return Find(RSSFolderKey(Folder)) != nullptr; }

bool TRSSMapping::Add(const std::string& Email, const std::string& Folder, const std::string& URL) {
  // An empty URL is a line the reader skips.
  if (!StoresWhole(Email) || !StoresWhole(Folder) || !StoresWhole(URL) || URL.empty()) return false;
  const std::string key = RSSFolderKey(Folder);
  std::vector<std::string>* urls = Find(key);
  if (!urls) urls = &Folders.emplace_back(key, std::vector<std::string>()).second;
  // A URL the folder already has is a success, but it causes no feed write and no sync.
  if (std::find(urls->begin(), urls->end(), URL) != urls->end()) return true;
  urls->push_back(URL);
  // The null URL is kept in the map, so the folder still counts as an RSS folder, but no feed file
  // is made for it.
  if (!SameTextAscii(URL, kRSSNullURL)) TRSSManagement::Add(URL, Email, Folder, false);
  return true;
}

// Makes the folder's URLs match the given list: missing ones are added first, then those not
// wanted are removed. A URL that Add refuses makes the result false, but the rest of the work
// still goes on.
bool TRSSMapping::MultiAdd(const std::string& Email, const std::string& Folder, const std::string& URLs) {
  std::vector<std::string> wanted;
  size_t start = 0;
  while (start < URLs.size()) {
    size_t bar = URLs.find('|', start);
    if (bar == std::string::npos) bar = URLs.size();
    if (bar > start) wanted.push_back(URLs.substr(start, bar - start));
    start = bar + 1;
  }
  bool result = true;
  const std::string key = RSSFolderKey(Folder);
  for (const std::string& url : wanted) {
    // Looked up anew each time, because Add may have extended Folders since the last round.
    const std::vector<std::string>* urls = Find(key);
    if (!urls || std::find(urls->begin(), urls->end(), url) == urls->end()) result = Add(Email, Folder, url) && result;
  }
  if (std::vector<std::string>* urls = Find(key)) {
    // Runs from the end, so erasing does not disturb the positions still to be visited.
    for (size_t i = urls->size(); i-- > 0;) {
      if (std::find(wanted.begin(), wanted.end(), (*urls)[i]) != wanted.end()) continue;
      TRSSManagement::Delete((*urls)[i], Email, Folder, false);
      urls->erase(urls->begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return result;
}

// Takes the folder and those below it: "news" also removes "news/tech". The subscription is taken
// out of each feed file before the map entry goes.
bool TRSSMapping::Delete(const std::string& Email, const std::string& Folder) {
  const std::string key = RSSFolderKey(Folder);
  std::erase_if(Folders, [&](const auto& entry) {
    if (!IsPathPrefix(key, entry.first, '/')) return false;
    for (const std::string& url : entry.second) TRSSManagement::Delete(url, Email, entry.first, false);
    return true;
  });
  return true;
}

bool TRSSMapping::Rename(const std::string& Email, const std::string& Folder, const std::string& NewFolder) {
  if (!StoresWhole(Email) || !StoresWhole(NewFolder)) return false;
  const std::string key = RSSFolderKey(Folder);
  const std::string newKey = RSSFolderKey(NewFolder);
  // The renamed entries are gathered apart, because Folders cannot be added to while erase_if is
  // walking through it.
  std::vector<std::pair<std::string, std::vector<std::string>>> moved;
  std::erase_if(Folders, [&](const auto& entry) {
    if (!IsPathPrefix(key, entry.first, '/')) return false;
    // Only the leading part is exchanged: renaming "news" to "press" turns "news/tech" into
    // "press/tech". For the folder itself nothing follows the key, and the target is the new key
    // alone.
    const std::string target = newKey + entry.first.substr(std::min(key.size(), entry.first.size()));
    auto it = std::find_if(moved.begin(), moved.end(), [&](const auto& m) { return m.first == target; });
    if (it == moved.end()) it = moved.insert(moved.end(), {target, {}});
    for (const std::string& url : entry.second) {
      // The feed files change here, ahead of the map, which gets its new entries only in the loop
      // below.
      TRSSManagement::Rename(url, Email, entry.first, target);
      if (std::find(it->second.begin(), it->second.end(), url) == it->second.end()) it->second.push_back(url);
    }
    return true;
  });
  for (auto& [folder, urls] : moved) {
    std::vector<std::string>* list = Find(folder);
    if (!list) {
      Folders.emplace_back(folder, std::move(urls));
      continue;
    }
    // The target folder may exist already; the two URL lists are then joined and a URL in both is
    // kept once.
    for (const std::string& url : urls)
      if (std::find(list->begin(), list->end(), url) == list->end()) list->push_back(url);
  }
  return true;
}

}  // namespace gs
