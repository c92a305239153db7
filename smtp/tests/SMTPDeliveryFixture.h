// The world the delivery suites run in: a mail folder, a configuration
// folder and message files in a temporary folder; served domains (their
// settings as domain.cfg files) and accounts; recorders of the mail-flow and content-security calls and of
// the delivery steps' entry points; the engine's settings and the settings
// record restored after each test; the SMTP log read back from its file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Components/Lib/RuntimeHooks.h"
#include "accounts/AccountUnitPaths.h"
#include "platform/DateTimeCore.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "smtp/SMTPUnit.h"
#include "smtp/tests/SMTPTestServices.h"
#include "testsupport/TestSupport.h"

namespace gs::test {

// The names the recorder gives the account kinds' handlers.
// The message as a reader gets it: every "." that begins a line taken off,
// byte by byte.
inline std::string ReferenceUnstuffed(const std::string& text) {
  // Only the first "." of a line goes: once it is skipped lineStart is false, so "..a\r\n.b"
  // becomes ".a\r\nb". The flag starts as true because the text's first byte also begins a line.
  std::string out;
  bool lineStart = true;
  for (const char ch : text) {
    if (!(lineStart && ch == '.')) out += ch;
    lineStart = ch == '\n';
  }
  return out;
}

// These are arrays with linkage and not plain literals because Handler takes its name as a
// template argument. Each one is also the first word of the recorded line, so Only("etrn") finds
// the calls of that handler.
inline constexpr char kEtrnCall[] = "etrn", kExecutableCall[] = "executable", kNotificationCall[] = "notification",
                      kMailingListCall[] = "mailinglist", kListServerCall[] = "listserver", kCatalogCall[] = "catalog",
                      kResourceCall[] = "resource";

// Records every call of the delivery steps' entry points as one line and
// answers as told. Serves the table while it lives.
class TEntryRecorder {
public:
  // The table's functions capture nothing and reach the recorder through Current(), so only one
  // recorder may live at a time: a second one would take over the calls, and its destructor would
  // leave Current() null.
  TEntryRecorder() : FPrevious(SetSMTPDeliveryEntries(Table())) { Current() = this; }
  ~TEntryRecorder() {
    // The previous table goes back before Current() is cleared, so that no installed function is
    // left to follow a null pointer.
    SetSMTPDeliveryEntries(FPrevious);
    Current() = nullptr;
  }
  // A copy would restore the table a second time from its own destructor.
  TEntryRecorder(const TEntryRecorder&) = delete;
  TEntryRecorder& operator=(const TEntryRecorder&) = delete;

  // The calls whose line starts with prefix.
  std::vector<std::string> Only(const std::string& prefix) const { return test::Only(Calls, prefix); }

  // Kept in call order and not cleared by the recorder itself; a test that loops over cases clears
  // it between them.
  std::vector<std::string> Calls;
  bool Result = true;              // the answer of every delivery handler
  std::set<std::string> Failing;   // addresses whose delivery fails
  // The answer of HandleForwards alone, which looks at neither Result nor Failing.
  bool ForwardResult = true;
  // Handed back through the handled parameter of the group chat entry, apart from its return
  // value.
  bool GroupchatHandles = false;
  // Runs inside the named handler (after the call is recorded).
  std::function<void(TSMTPConnection&)> OnUser, OnForward, OnIM;

private:
  // Returns a reference so that the constructor and destructor can assign through it.
  static TEntryRecorder*& Current() {
    static TEntryRecorder* current = nullptr;
    return current;
  }
  // Addresses are matched as exact text, so case and angle brackets in Failing must be those the
  // handler is given.
  static bool Answer(const std::string& address) {
    return Current()->Result && Current()->Failing.count(address) == 0;
  }
  // The line is recorded before the answer is worked out, so a delivery that fails still shows up
  // in Calls. Only the base name is written, which keeps the temporary folder's path out of the
  // expected lines.
  static bool Kind(const char* kind, TSMTPConnection& c, const std::string& address) {
    Current()->Calls.push_back(std::string(kind) + " " + address + " file=" + BaseName(c.FileName));
    return Answer(address);
  }
  // Each name makes a separate function with the signature the table wants, which is how handlers
  // without captured state can still record different words.
  template <const char* Name>
  static bool Handler(TSMTPConnection& c, const TUserSetting&, const std::string& address) {
    return Kind(Name, c, address);
  }

  static TSMTPDeliveryEntries Table() {
    TSMTPDeliveryEntries e;
    // Nothing is copied: the call is only written down, and it succeeds whatever Result and
    // Failing say. Tests therefore look at the lines and not for files in the mailbox.
    e.CopyToMailbox = [](const std::string& source, const std::string& folder, const std::string&,
                         const std::string& extension, bool notify, TDateTime) {
      Current()->Calls.push_back("copy " + BaseName(source) + " -> " + folder + " " + extension +
                                 (notify ? " notify" : ""));
      return true;
    };
    // The account may be null and is then written as "-". The flag for removing dots appears as 0
    // or 1.
    e.ArchiveMessage = [](TSMTPConnection*, const std::string& file, int32_t direction, const TUserSetting* account,
                          const std::string& address, TDateTime, bool removeDots) {
      Current()->Calls.push_back("archive " + address + " dir=" + std::to_string(direction) + " account=" +
                                 (account ? account->Get(TUserSetting::Name) : "-") +
                                 " dots=" + std::to_string(removeDots) + " file=" + BaseName(file));
      return true;
    };
    e.HandleUserMail = [](TSMTPConnection& c, const TUserSetting&, const std::string& address, uint16_t action) {
      Current()->Calls.push_back("user " + address + " file=" + BaseName(c.FileName) +
                                 " action=" + std::to_string(action) + " depth=" + std::to_string(c.RecurseCount));
      // The callback runs before the answer is taken, so it can change Result or Failing for this
      // very call.
      if (Current()->OnUser) Current()->OnUser(c);
      return Answer(address);
    };
    e.HandleETRNMail = Handler<kEtrnCall>;
    e.HandleExecutableMail = Handler<kExecutableCall>;
    e.HandleNotificationMail = Handler<kNotificationCall>;
    e.HandleMailingListMail = Handler<kMailingListCall>;
    e.HandleListServer = Handler<kListServerCall>;
    e.HandleCatalog = Handler<kCatalogCall>;
    e.HandleResource = Handler<kResourceCall>;
    e.HandleGroupchatMessage = [](TSMTPConnection& c, const TUserSetting&, const std::string& address,
                                  bool& handled) {
      handled = Current()->GroupchatHandles;
      return Kind("groupchat", c, address);
    };
    e.ForwardMessageToIM = [](TSMTPConnection& c, const std::string& target, const std::string&, bool) {
      // Here the answer is fixed before the callback runs, so a change it makes to Result counts
      // from the next call on.
      const bool result = Kind("im", c, target);
      if (Current()->OnIM) Current()->OnIM(c);
      return result;
    };
    e.ForwardMessageToSMS = [](TSMTPConnection& c, const std::string& target) { return Kind("sms", c, target); };
    e.HandleForwards = [](TSMTPConnection& c, const std::string& list, const std::string& statistics, bool noSRS,
                          bool noStatistics, bool logForwarding) {
      std::string line = "forward " + list + " file=" + BaseName(c.FileName) + " from=" + c.From;
      if (c.ForwardToHost) line += " host=" + c.DynamicHost;
      if (c.PriorityModifiers != pmDefault) line += " priority=" + std::to_string(c.PriorityModifiers);
      if (!statistics.empty()) line += " statistics=" + statistics;
      line += " flags=" + std::to_string(noSRS) + std::to_string(noStatistics) + std::to_string(logForwarding);
      Current()->Calls.push_back(line);
      // The record's message file is still in place at this point, so the callback can read what
      // is being forwarded even if the caller deletes the file afterwards.
      if (Current()->OnForward) Current()->OnForward(c);
      return Current()->ForwardResult;
    };
    e.LoadTags = [](TSMTPConnection&, TRecipientTags& tags) {
      Current()->Calls.push_back("tags loaded");
      // Nonzero, because TagsApply below refuses every recipient while the flags are 0.
      tags.Flags = 15;
    };
    // Recipients whose address holds "tag" get the tags.
    e.TagsApply = [](TSMTPConnection& c, int32_t n, const TRecipientTags& tags) {
      return tags.Flags != 0 && GetListItem(c.Recipient, n).find("tag") != std::string::npos;
    };
    e.TagMessage = [](TSMTPConnection&, const TRecipientTags&, const std::string& source) {
      Current()->Calls.push_back("tag " + BaseName(source));
      const std::string copy = source + ".tag";
      // Unlike the other entries this one makes a real file, beside the source with ".tag" added.
      // An empty name tells the caller that the copy failed.
      return CopyFileUtf8(source, copy, false, true, false) ? copy : std::string();
    };
    e.Autorespond = [](TSMTPConnection&, const TUserSetting&, const std::string& address) {
      Current()->Calls.push_back("autorespond " + address);
    };
    e.SendDSN = [](TSMTPConnection&, int32_t kind, const std::string& lines, const std::string&,
                   const std::string&) { Current()->Calls.push_back("dsn " + std::to_string(kind) + " " + lines); };
    return e;
  }

  TSMTPDeliveryEntries FPrevious;
};

class TDeliveryTest : public ::testing::Test {
protected:
  // The services are registered while the fixture is built, before SetUp runs, so code called from
  // SetUp already meets the test's own accounts and mail flow.
  TDeliveryTest()
      : Domains{"example.org", "other.org"},
        FServedAccounts(SetSMTPAccountServices, &Accounts),
        FServedSecurity(SetSMTPContentSecurity, &Security),
        FServedFlow(SetSMTPMailFlow, &Flow),
        FServedStore(SetSMTPIMAPStore, &Store),
        FServedGroupware(SetSMTPGroupware, &Groupware) {}

  void SetUp() override {
    // The global state has to be saved before the first change below, since TearDown puts back
    // exactly what is read here.
    FSavedSettings = SMTPEngineSettings();
    FSavedServer = MailServer();
    FSavedConfig = ConfigPath();
    MailRoot = Dir / "mail/";
    ConfigFolder = Dir / "config/";
    ForceDirectory(MailRoot, true);
    ForceDirectory(ConfigFolder, true);
    MailServer().Set(TMailServer::MailPath, MailRoot);
    MailServer().Set(TMailServer::LogPath, Dir / "log/");
    MailServer().Set(TMailServer::SMTPLogMode, 4);
    MailServer().Set(TMailServer::QueueLogEnabled, true);
    // Paths are written with "/".
    MailServer().Set(TMailServer::PathStyle, 1);
    // The record is published after the last Set, so that its readers get the complete group of
    // values and not a part of them.
    PublishMailServerSettings();
    // The group file is read from the configuration folder of the settings.
    SetConfigPath(ConfigFolder);
    FSavedArchive = ArchivePath();
    ArchiveRoot = Dir / "archive/";
    SetArchivePath(ArchiveRoot);
    SpoolFolder = Dir / "spool/";
    ForceDirectory(SpoolFolder, true);
    // The recorded mail flow needs the folder's name as well, and the folder has just been created
    // for it.
    Flow.SpoolFolder = SpoolFolder;
    // "+" separates the address detail ("bob+news").
    FSavedMailbox = MailboxSettings();
    TMailboxSettings mailbox = FSavedMailbox;
    mailbox.AddressDetailSeparator = '+';
    SetMailboxSettings(mailbox);
  }
  void TearDown() override {
    // Buffered lines are written out first, while the log path still leads into this test's
    // folder.
    FlushLogBuffers();
    SetSMTPEngineSettings(FSavedSettings);
    MailServer() = FSavedServer;
    // Putting the record back is not enough; it is published again just as after the changes in
    // SetUp.
    PublishMailServerSettings();
    SetConfigPath(FSavedConfig);
    SetMailboxSettings(FSavedMailbox);
    SetArchivePath(FSavedArchive);
  }

  // Changes to Settings have no effect until this is called. It replaces the engine's whole
  // settings with the member, which starts from default values, and not only the field a test has
  // just changed.
  void Apply() { SetSMTPEngineSettings(Settings); }

  // A message file and a complete record for it; recipients as given.
  std::string WriteFile(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // when its path is returned. Binary mode keeps CR LF as given, and an existing file of that
    // name is overwritten.
    std::ofstream(Dir / name, std::ios::binary) << text;
    return Dir / name;
  }
  // The record looks like one whose data has arrived. Recipients {"<a>", "<b>"} become "<a>;<b>;"
  // with a count of 2. Size is a fixed 100 and does not follow the file. Two calls with the same
  // name share one file, so the earlier record then points at the later text.
  TSMTPConnection Message(const std::string& from, const std::vector<std::string>& recipients,
                          const std::string& name = "msg.eml") {
    TSMTPConnection c;
    c.FileName = WriteFile(name, "From: " + from + "\r\nTo: Bob <bob@example.org>\r\nSubject: hi\r\n\r\nbody\r\n");
    c.From = from;
    c.State = stDataDone;
    c.Size = 100;
    c.RemoteAddress = "192.0.2.7";
    for (const std::string& r : recipients) {
      c.Recipient += r + ";";
      ++c.Recipients;
    }
    return c;
  }
  static bool Exists(const std::string& path) { return FileExistsUtf8(path, true); }
  // The files (not folders) of a folder, in name order.
  static std::vector<std::string> Files(const std::string& folder) {
    // The folder must end with its separator, because the "*" is appended directly. Names are
    // sorted since a directory search promises no order and the tests compare whole lists.
    std::vector<std::string> names;
    TSearchRecUTF8 rec;
    for (uint32_t r = FindFirstUtf8(folder + "*", 0, rec); r == 0; r = FindNextUtf8(rec))
      if ((rec.Attr & faDirectory) == 0) names.push_back(rec.Name);
    FindCloseUtf8(rec);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The messages of this test's SMTP log lines.
  std::vector<std::string> LogLines() {
    // Lines still in the buffer would be missing from the file. The file is then found by the day,
    // the whole part of the current date and time; if it cannot be opened the result is an empty
    // list.
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltSMTP, stem, kDeliveryLogLevel, false, false);
    std::ifstream in(DailyLogFileName(stem, std::floor(NowLocal())), std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // getline removes only the line feed, so the carriage return of a CR LF line is taken off
      // here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  bool Logged(const std::string& text) {
    // Only the end of a line is compared, so a test need not know what the log writes in front of
    // its message. Text after the expected words makes the comparison fail.
    for (const std::string& line : LogLines())
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    return false;
  }

  // Declared first and so destroyed last: the folder outlives the members below that may still
  // refer to files in it.
  TempDir Dir;
  std::string MailRoot, ConfigFolder;
  TServedDomains Domains;
  TTestAccounts Accounts;
  TTestContentSecurity Security;
  TTestMailFlow Flow;
  TTestIMAPStore Store;
  TTestGroupware Groupware;
  TTestServiceRequests Services;
  TEntryRecorder Entries;
  TSMTPEngineSettings Settings;
  std::string ArchiveRoot, SpoolFolder;

private:
  // Declared after the objects they serve. Members are destroyed in reverse order, so these
  // registrations end while the accounts, stores and recorders they point to still exist.
  TServed<ISMTPAccountServices> FServedAccounts;
  TServed<ISMTPContentSecurity> FServedSecurity;
  TServed<ISMTPMailFlow> FServedFlow;
  TServed<ISMTPIMAPStore> FServedStore;
  TServed<ISMTPGroupware> FServedGroupware;
  TSMTPEngineSettings FSavedSettings;
  TMailServer FSavedServer;
  std::string FSavedConfig;
  TMailboxSettings FSavedMailbox;
  std::string FSavedArchive;
};

}  // namespace gs::test
