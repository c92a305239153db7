// The world of the mailing-list suites: a list account over a member file
// in the configuration folder, the engine's own final delivery with a
// recorder in its delivery-entry table capturing every batch it hands to
// the remote spool (recipients, To header, file text, the journal as it
// stood), a content-security recorder and a clock of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/RawHeaders.h"
#include "Components/Lib/StringUnitText.h"
#include "db/AccountRecords.h"
#include "mime/MimeUnitAddress.h"
#include "mailflow/MailFlowContentSecurity.h"
#include "mailflow/MailingListUnit.h"
#include "mailflow/tests/MailFlowTestSupport.h"
#include "runtime/CommandUnitLog.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitEntries.h"
#include "smtp/SMTPUnitListMembers.h"

namespace gs::test {


// Runs list distribution with its outer hooks replaced by recorders that keep in memory what would
// have gone out. TListTest::SetUp saves and replaces the delivery entries, content security,
// account services and pacing; TearDown waits for the list threads before it restores them. Post
// hands a message to DistributeListMessage and waits, while RecordForward and RecordLocal append
// to Batches. The hooks are plain functions and captureless lambdas, so they reach the running
// test's TRecorder through gRecorder, which must stay set as long as a job can call them.
inline constexpr const char* kListDomain = "example.org";

// One hand-over of final delivery to the remote spool.
struct TBatch {
  std::string Recipients;
  // Stays empty for a local delivery, because RecordLocal does not fill it; take the header from
  // Text there.
  std::string To;
  std::string Text;
  std::string From;
  std::string Journal;  // the journal as it stood when the batch went out
  // Permission bits alone, and 0 when no journal was found.
  mode_t JournalMode = 0;
};

struct TRecorder {
  std::mutex Lock;
  std::vector<TBatch> Batches;
  std::string JournalFolder;
  std::vector<std::string> Expansions;
  int64_t NowMs = 0;
  std::atomic<int32_t> Sleeps = 0;  // counted on the list thread
};
inline TRecorder* gRecorder = nullptr;

// Gives the path of the first entry that is longer than the 8 characters of ".journal" and ends in
// them, or an empty string if there is none. The folder must end with a separator, as the name is
// appended directly.
inline std::string FirstJournal(const std::string& folder) {
  for (const std::string& name : Entries(folder))
    if (name.size() > 8 && name.compare(name.size() - 8, 8, ".journal") == 0) return folder + name;
  return std::string();
}

inline bool RecordForward(TSMTPConnection& c, const std::string& recipients, const std::string&, bool, bool, bool) {
  TBatch b;
  b.Recipients = recipients;
  b.To = GetFileHeader(c.FileName, "To: ");
  b.Text = ReadAll(c.FileName);
  b.From = c.From;
  // The journal has to be read during this call: it grows with the batches sent and is gone once
  // the job has finished.
  const std::string journal = FirstJournal(gRecorder->JournalFolder);
  if (!journal.empty()) {
    b.Journal = ReadAll(journal);
    struct stat st {};
    if (stat(journal.c_str(), &st) == 0) b.JournalMode = st.st_mode & 0777;
  }
  std::lock_guard<std::mutex> guard(gRecorder->Lock);
  gRecorder->Batches.push_back(std::move(b));
  return true;
}

// A local member's delivery, as a batch of its own named "local <address>".
inline bool RecordLocal(TSMTPConnection& c, const TUserSetting&, const std::string& address, uint16_t) {
  TBatch b;
  b.Recipients = "local " + ExtractAddress(address, true);
  b.Text = ReadAll(c.FileName);
  b.From = c.From;
  std::lock_guard<std::mutex> guard(gRecorder->Lock);
  gRecorder->Batches.push_back(std::move(b));
  return true;
}

// Expands "%%list%%" in the file as content security would, recording the
// mode it was asked for.
class TRecordingSecurity final : public IMailFlowContentSecurity {
public:
  // The constexpr constructor lets gSecurity be constant-initialised, so it is ready before
  // dynamic initialisation starts.
  constexpr TRecordingSecurity() = default;
  std::string ExpandVariables(TSMTPConnection&, const std::string& Text, bool NoExternal) override {
    gRecorder->Expansions.push_back("text " + Text + (NoExternal ? " noexternal" : ""));
    return Text == "%%member%%" ? std::string("Expanded") : Text;
  }
  bool ExpandMessageFileVariables(TSMTPConnection& c, const std::string& Backup, bool DotStuffed,
                                  bool NoExternal) override {
    gRecorder->Expansions.push_back(std::string("file") + (Backup == c.FileName + ".tmp" ? " backup" : "") +
                                    (DotStuffed ? " stuffed" : "") + (NoExternal ? " noexternal" : ""));
    std::string text = ReadAll(c.FileName);
    const size_t at = text.find("%%list%%");
    // Without the marker the message file stays as it is and no backup appears.
    if (at == std::string::npos) return false;
    text.replace(at, 8, "news list");
    // The original must move to Backup before the expanded text takes its name; writing first
    // would put the expanded text into the backup.
    if (!MoveFileUtf8(c.FileName, Backup, true)) return false;
    WriteAll(c.FileName, text);
    return true;
  }
};

class TTestListAccounts final : public ISMTPAccountServices {
public:
  constexpr TTestListAccounts() = default;
  std::string AccountAddress(const TUserSetting& Setting) override {
    return GetToken(Setting.Get(TUserSetting::Alias), 0, ';') + "@" + kListDomain;
  }
  // The account whose first alias is FullMailbox has no room.
  bool CheckMailboxQuota(const TUserSetting& Account, int32_t, const std::string&, const std::string&, bool,
                         bool) override {
    // A null FullMailbox gives everyone room, and testing it first keeps the string comparison
    // away from a null pointer.
    return !FullMailbox || GetToken(Account.Get(TUserSetting::Alias), 0, ';') != FullMailbox;
  }
  bool CheckInboxCountLimit(const TUserSetting&) override { return true; }
  // gAccounts outlives the single test and SetUp does not reset this, so a test that sets it must
  // put nullptr back.
  const char* FullMailbox = nullptr;
};

inline TRecordingSecurity gSecurity;
inline TTestListAccounts gAccounts;

class TListTest : public TMailFlowTest {
protected:
  void SetUp() override {
    TMailFlowTest::SetUp();
    // CountLog reads this log, so it has to be on before a job runs.
    MailServer().Set(TMailServer::QueueLogEnabled, true);
    PublishMailServerSettings();
    Flow.MDAQueuePath = Dir / "mda/";
    Publish();
    Recorder.JournalFolder = Flow.MDAQueuePath + kListJournalFolder;
    gRecorder = &Recorder;
    // Starting from the current table keeps the entries that are not replaced here.
    TSMTPDeliveryEntries entries = SMTPDeliveryEntries();
    entries.HandleForwards = RecordForward;
    entries.HandleUserMail = RecordLocal;
    FSavedEntries = SetSMTPDeliveryEntries(entries);
    FSavedSecurity = SetMailFlowContentSecurity(&gSecurity);
    FSavedAccounts = SetSMTPAccountServices(&gAccounts);
    // Time moves only by the length of the pauses asked for, so waiting out a minute takes no real
    // minute.
    FSavedPacing = SetListPacing(TListPacing{[] { return gRecorder->NowMs; },
                                             [](int32_t ms) {
                                               gRecorder->NowMs += ms;
                                               ++gRecorder->Sleeps;
                                             }});
    List.Set(TUserSetting::Attribute, aaMailingList);
    List.Set(TUserSetting::Alias, "news");
    List.Set(ListFields::SendAllLists, alListFile);
    List.Set(ListFields::MailingListFile, "news.txt");
    List.Set(ListFields::OwnerAddress, "owner@far.test");
    List.Set(ListFields::ListSender, lsOwner);
  }
  void TearDown() override {
    // A job still running past this point could call a recorder after gRecorder became null.
    WaitForListThreads();
    SetListPacing(FSavedPacing);
    SetSMTPAccountServices(FSavedAccounts);
    SetMailFlowContentSecurity(FSavedSecurity);
    SetSMTPDeliveryEntries(FSavedEntries);
    gRecorder = nullptr;
    TMailFlowTest::TearDown();
  }

  // The name must match the MailingListFile set in SetUp, or the job reads another file.
  void Members(const std::string& lines) { WriteAll(ConfigFolder + "news.txt", lines); }
  static std::string RemoteMembers(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "m" + std::to_string(i) + "@far.test\r\n";
    return lines;
  }

  // Posts a message to the list and waits for the distribution.
  void Post(const std::string& message, const std::string& from = "<author@far.test>") {
    const std::string file = Dir / ("post" + std::to_string(++FPosts) + ".eml");
    WriteAll(file, message);
    TSMTPConnection c;
    c.FileName = file;
    c.From = from;
    c.State = stDataDone;
    c.Recipient = "<news@example.org>;";
    c.Recipients = 1;
    c.MsgID = "incoming1";
    // A failed ASSERT returns from Post alone: the calling test goes on, without the wait below.
    ASSERT_TRUE(DistributeListMessage(c, List, kListDomain));
    WaitForListThreads();
    Prepared = c.FileName;
  }
  // An empty subjectLine gives a message without a Subject. Several header lines may be passed,
  // but each needs its own CRLF.
  static std::string Simple(const std::string& subjectLine = "Subject: news\r\n") {
    return "From: Author <author@far.test>\r\nTo: news@example.org, Carl <carl@far.test>\r\n" + subjectLine +
           "\r\nHello list\r\n";
  }
  std::vector<std::string> QueueLogLines() {
    // Lines still buffered would be missing from the file read below.
    FlushLogBuffers();
    std::string stem;
    LogFileStem(ltMailQueue, stem, 1, false, false);
    std::vector<std::string> lines;
    for (const std::string& line : SplitFileLines(ReadAll(DailyLogFileName(stem, std::floor(NowLocal())))))
      lines.push_back(line);
    return lines;
  }
  int CountLog(const std::string& text) {
    int n = 0;
    for (const std::string& line : QueueLogLines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  TRecorder Recorder;
  TUserSetting List;
  std::string Prepared;

private:
  int FPosts = 0;
  TSMTPDeliveryEntries FSavedEntries;
  IMailFlowContentSecurity* FSavedSecurity = nullptr;
  ISMTPAccountServices* FSavedAccounts = nullptr;
  TListPacing FSavedPacing;
};

}  // namespace gs::test
