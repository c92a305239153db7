// RSS folders: IMAP folders tied to feed URLs, whose new items arrive as
// small HTML messages. Three pieces live here: the per-mailbox map of
// folders to feed URLs (TRSSMapping, kept by the IMAP service and asked by
// the folder listing), one feed file per URL in the feeds folder with its
// subscribers and the ids already delivered (TRSSFeed, TRSSFeeds,
// TRSSManagement), and the refresh of a feed (TRSSFeed::Process): download,
// items to message files, copies into every subscribed folder.
//
// Feed text is outside input: the document is read with bounded size,
// depth and item count, links and feed HTML are filtered before they reach
// a message, and a feed URL may not point into the server's own network
// unless the settings allow it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/VclBase.h"

namespace gs {

class TXMLObject;

inline constexpr const char* kRSSFolder = "_rss/";
inline constexpr const char* kRSSFeedExtension = ".dat";
inline constexpr const char* kRSSNullURL = "null";
inline constexpr const char* kRSSSyncCommand = "RSSSync";
// The sender of every feed message (a local address nobody reads).
inline constexpr const char* kRSSSenderAddress = "no-reply@rss.localhost";
inline constexpr const char* kRSSMessageExtension = ".imap";
inline constexpr const char* kRSSContentTypeLines =
    "Content-Type: text/html; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 8bit";
inline constexpr const char* kRSSBodyTemplate =
    "<h1 style=\"font-size:14px\"><a style=\"color:#0088B5\" href=\"%1:s\">%0:s</a></h1>%2:s";
inline constexpr const char* kRSSFolderRefused = "RSS: subscription folder outside the mailbox refused: ";
inline constexpr const char* kRSSURLRefused = "RSS: feed URL refused: ";

// Bounds of one feed document.
inline constexpr size_t kRSSMaxFeedBytes = 32 * 1024 * 1024;
inline constexpr int32_t kRSSMaxFeedDepth = 100;
inline constexpr size_t kRSSMaxFeedItems = 10000;

enum TRSSAction : uint8_t { rssDeleteUser, rssRenameUser, rssRenameDomain, rssDeleteDomain };

// The feeds folder (the mail root and "_rss/"); "" without a mail root.
std::string RSSFeedsFolder();
// The feed file of a URL: the feeds folder, the MD5 of the URL in hex, ".dat".
std::string RSSFeedFileName(const std::string& URL);

// ---- the feed document --------------------------------------------------------------

struct TRSSItem {
  std::string Title;  // as in the feed (HTML); converted to text by the reader
  std::string Link;
  std::string Id;
  std::string Date;
  std::string Content;
};

struct TRSSDocument {
  bool Atom = false;
  std::string ChannelTitle;
  // The items that have a title, in document order (at most kRSSMaxFeedItems);
  // ids filled in (link, else the MD5 of the title) and titles as text.
  std::vector<TRSSItem> Items;
};

// Reads a feed's text (RSS 2.0, RDF or Atom). False when it is too large,
// nests too deep or holds no element.
bool ReadFeedDocument(const std::string& Text, TRSSDocument& Doc);
// The same over a parsed tree's root element.
void ReadFeedRoot(const TXMLObject& Root, TRSSDocument& Doc);

// Whether a link may go into a message: http or https only.
bool IsWebLink(const std::string& Link);

// The message text of one item, as ConvertFeedToMail writes it.
std::string BuildFeedMessage(const std::string& ChannelTitle, const std::string& Id, const std::string& Link,
                             const std::string& Date, const std::string& Title, const std::string& Content,
                             bool Atom);

// Whether a feed URL may be fetched: http or https, and (unless the settings
// allow private addresses) a host that resolves only to public addresses.
bool FeedURLAllowed(const std::string& URL);

// ---- the feed file ------------------------------------------------------------------

class TRSSFeed {
public:
  TRSSFeed() = default;

  bool Load(const std::string& FileName);
  bool Save(bool KeepFile);
  bool Add(const std::string& Email, const std::string& Folder);
  bool Delete(const std::string& Email, const std::string& Folder);
  bool UserDomainAction(const std::string& Old, const std::string& New, TRSSAction Action);

  // Refreshes the feed; Email is empty for the periodic refresh, or the
  // subscription ("mailbox=folder") or mailbox that asked for it.
  bool Process(const std::string& Email);
  // Turns the document's new items into message files in WorkFolder and
  // replaces the seen list; True when at least one was written.
  bool ProcessFeed(const TRSSDocument& Doc, const std::string& WorkFolder);
  // One item's message file; its path, "" when it could not be written.
  std::string ConvertFeedToMail(const std::string& WorkFolder, const std::string& ChannelTitle,
                                const std::string& Id, const std::string& Link, const std::string& Date,
                                const std::string& Title, const std::string& Content, bool Atom);
  // Copies the work folder's message files to the selected subscriptions.
  bool ProcessUsers(const std::string& WorkFolder, const std::string& Email, bool Except);

  // The work folder of the feed (exists only during a refresh).
  std::string WorkFolder() const;
  // The file text as Save writes it.
  std::string ToXML() const;

  std::string FFileName;
  std::string URL;
  std::vector<std::string> GUID;
  // "mailbox=folder" entries.
  std::vector<std::string> User_Folder;

private:
  bool DeliverToSubscription(const std::string& WorkFolder, const std::string& Mailbox, const std::string& Folder);
  // Items whose message file could not be written: kept out of the seen
  // list so the next refresh tries them again.
  std::unordered_set<std::string> FFailedIds;
};

class TRSSFeeds {
public:
  // Every feed file of the feeds folder that loads.
  bool Load();
  bool Process();
  std::vector<TRSSFeed> List;
};

class TRSSManagement {
public:
  static bool Add(const std::string& URL, const std::string& Email, const std::string& Folder, bool NoSync);
  static bool Delete(const std::string& URL, const std::string& Email, const std::string& Folder, bool KeepFile);
  static bool Rename(const std::string& URL, const std::string& Email, const std::string& OldFolder,
                     const std::string& NewFolder);
  static bool UserDomainAction(const std::string& Old, const std::string& New, TRSSAction Action);
};

// ---- the per-mailbox map ------------------------------------------------------------

class TRSSMapping : public TObject {
public:
  bool LoadFromFile(const std::string& FileName);
  bool SaveToFile(const std::string& FileName) const;
  std::string Get(const std::string& Folder) const;
  bool IsRSS(const std::string& Folder) const;
  // False for a name or URL the files could not give back: one holding a
  // control byte or a blank at either end, or an empty URL.
  bool Add(const std::string& Email, const std::string& Folder, const std::string& URL);
  bool MultiAdd(const std::string& Email, const std::string& Folder, const std::string& URLs);
  bool Delete(const std::string& Email, const std::string& Folder);
  bool Rename(const std::string& Email, const std::string& Folder, const std::string& NewFolder);

  // The file's text.
  std::string ToText() const;

  // Normalised folder name to its URLs, in the order folders came.
  std::vector<std::pair<std::string, std::vector<std::string>>> Folders;

private:
  std::vector<std::string>* Find(const std::string& Key);
  const std::vector<std::string>* Find(const std::string& Key) const;
};

// The mapping file's folder key: the IMAP form with "\" as separator.
std::string RSSFolderKey(const std::string& Folder);

}  // namespace gs
