// The mail flow in the started library: with local mail going through the
// queue, the SMTP engine's final delivery hands a message to the mail flow,
// which writes the file pair into the MDA queue folder that the settings
// published from the record name; a remote recipient's spool file is named
// by the process's spool manager, which hands it out again; the process's
// tarpit state is there for the services and the content filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/XMLUnit.h"
#include "config/ConfigServices.h"
#include "db/StructureUnit.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "mailflow/MailingListUnit.h"
#include "mailflow/SpoolManagerUnit.h"
#include "mailflow/TarpitUnit.h"
#include "runtime/CommandUnitHooks.h"
#include "security/ContentFilterUnitFiles.h"
#include "smtp/SMTPUnit.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// A received message from alice@example.org, ready for final delivery.
void ReceivedMessage(TSMTPConnection& c, const std::string& file, const std::string& header,
                     const std::string& recipient) {
  c.FileName = file;
  std::ofstream(c.FileName, std::ios::binary) << header << "\r\n\r\nbody\r\n";
  c.From = "<alice@example.org>";
  c.Recipient = recipient + ";";
  c.Recipients = 1;
  c.State = stDataDone;
}

TEST(MailFlowLoadedTest, FinalDeliveryQueuesThroughTheMailFlow) {
  test::TempDir dir;
  const TMailServer savedRecord = MailServer();
  const TMailFlowSettings savedFlow = MailFlowSettings();
  const TSMTPEngineSettings savedEngine = SMTPEngineSettings();
  MailServer().Set(TMailServer::MailPath, dir / "mail/");
  PublishMailServerSettings();
  PublishMailFlowSettings(MailServer());
  TSMTPEngineSettings engine = savedEngine;
  engine.DeliverThroughQueue = true;
  SetSMTPEngineSettings(engine);

  TSMTPConnection c;
  ReceivedMessage(c, dir / "msg.eml", "Subject: queued", "<bob@example.org>");
  EXPECT_TRUE(FinishAll(c, true, false, "", false, false, false));
  EXPECT_TRUE(c.MDAHandled);

  const std::string queue = dir / "mail/_mdaqueue/";
  std::vector<std::string> names;
  TSearchRecUTF8 rec;
  for (uint32_t r = FindFirstUtf8(queue + "*", 0, rec); r == 0; r = FindNextUtf8(rec)) names.push_back(rec.Name);
  FindCloseUtf8(rec);
  ASSERT_EQ(names.size(), 2u);
  std::sort(names.begin(), names.end());
  TSMTPConnection queued;
  ASSERT_TRUE(SerializeQueueEnvelope(queued, queue + names[0], true));
  EXPECT_EQ(queued.Recipient, "<bob@example.org>;");
  EXPECT_EQ(queued.From, "<alice@example.org>");
  if (queued.DedupeObject) TDedupeObject::Release(queued.DedupeObject);
  EXPECT_FALSE(FileExistsUtf8(dir / "msg.eml", true)) << "moved into the queue";

  SetSMTPEngineSettings(savedEngine);
  MailServer() = savedRecord;
  PublishMailServerSettings();
  PublishMailFlowSettings(savedRecord, savedFlow);
}

TEST(MailFlowLoadedTest, RemoteRecipientsGoThroughTheSpoolManager) {
  test::TempDir dir;
  const TMailServer savedRecord = MailServer();
  const TMailFlowSettings savedFlow = MailFlowSettings();
  MailServer().Set(TMailServer::MailPath, dir / "mail/");
  PublishMailServerSettings();
  PublishMailFlowSettings(MailServer());
  TSpoolManager* manager = SpoolManager();
  ASSERT_NE(manager, nullptr);

  TSMTPConnection c;
  ReceivedMessage(c, dir / "msg.eml", "X-Priority: 1\r\nSubject: spooled", "<bob@remote.example>");
  EXPECT_TRUE(FinishAll(c, true, false, "", false, false, false));
  EXPECT_EQ(SMTPMailFlow().ItemsToSend(), 1);
  std::unique_ptr<TSpoolItem> item = manager->GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->RecipientDomain, "remote.example");
  EXPECT_EQ(item->Priority, spHighest);
  EXPECT_EQ(item->MailItems[0].SenderDomain, "example.org");
  EXPECT_EQ(SpoolPathFolder(item->MailItems[0].FileName), manager->GetPriorityQueuePath(spHighest));

  TTarpitClass* tarpit = TarpitClass();
  ASSERT_NE(tarpit, nullptr);
  EXPECT_TRUE(tarpit->AddTarpit("192.0.2.77", kTarpitReasonContentFilter, 0));
  uint8_t reason = 0;
  EXPECT_TRUE(tarpit->IsTarpit("192.0.2.77", &reason));
  EXPECT_EQ(reason, 'C');

  MailServer() = savedRecord;
  PublishMailServerSettings();
  PublishMailFlowSettings(savedRecord, savedFlow);
}

// A list message handed to the mail flow by the engine's seam: the list
// thread of the started unit serves the members of the list file, and
// their spool files are named by the spool manager.
TEST(MailFlowLoadedTest, ListMessagesAreDistributedToTheMembers) {
  test::TempDir dir;
  const TMailServer savedRecord = MailServer();
  const TMailFlowSettings savedFlow = MailFlowSettings();
  const std::string savedConfig = ConfigPath();
  MailServer().Set(TMailServer::MailPath, dir / "mail/");
  PublishMailServerSettings();
  PublishMailFlowSettings(MailServer());
  ForceDirectory(dir / "config/", true);
  SetConfigPath(dir / "config/");
  std::ofstream(dir / "config/news.txt", std::ios::binary) << "ann@remote.example\r\nbob@far.example;4\r\n";
  TSpoolManager* manager = SpoolManager();
  ASSERT_NE(manager, nullptr);
  const int32_t before = SMTPMailFlow().ItemsToSend();

  TUserSetting list;
  list.Set(TUserSetting::Attribute, aaMailingList);
  list.Set(TUserSetting::Alias, "news");
  list.Set(ListFields::MailingListFile, "news.txt");
  list.Set(ListFields::AddToSubject, "[news]");
  TSMTPConnection c;
  ReceivedMessage(c, dir / "msg.eml", "Subject: hello", "<news@example.org>");
  ASSERT_TRUE(SMTPMailFlow().DistributeListMessage(c, list, "example.org"));
  WaitForListThreads();
  // Bob takes digests only.
  EXPECT_EQ(SMTPMailFlow().ItemsToSend(), before + 1);
  std::unique_ptr<TSpoolItem> item = manager->GetFirstItem(true, false);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->RecipientDomain, "remote.example");
  std::ifstream in(item->MailItems[0].FileName, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Subject: [news] hello"), std::string::npos);
  DeleteFileUtf8(c.FileName, true);

  SetConfigPath(savedConfig);
  MailServer() = savedRecord;
  PublishMailServerSettings();
  PublishMailFlowSettings(savedRecord, savedFlow);
}

// The account rules in the started library: the SMTP engine's rules call
// runs an account's shared rule set, whose content test the content filter
// answers; the property query's rules XML carries the folder names the IMAP
// services decode, and the account conditions still reach the expression
// engine.
TEST(MailFlowLoadedTest, AccountRulesReachTheirNeighbours) {
  test::TempDir dir;
  const std::string savedConfig = ConfigPath();
  SetConfigPath(dir / "config/");
  ForceDirectory(dir / "config/antispam/", true);
  std::ofstream(dir / "config/antispam/00007.dat", std::ios::binary) << "0:B~cheap pills\r\n";
  TUserSetting account;
  account.Set(TUserSetting::Attribute, aaMailingList);
  account.Set(TUserSetting::Alias, "news");
  account.Set(TUserSetting::BW, 7);
  TSMTPConnection c;
  ReceivedMessage(c, dir / "msg.eml", "Subject: offer", "<news@example.org>");
  std::ofstream(c.FileName, std::ios::binary) << "Subject: offer\r\n\r\nBuy cheap pills\r\n";
  EXPECT_EQ(SMTPMailFlow().RunAccountRules(c, account, "example.org", "", true, 0), 2);
  TSMTPConnection d;
  ReceivedMessage(d, dir / "msg.eml", "Subject: minutes", "<news@example.org>");
  EXPECT_EQ(SMTPMailFlow().RunAccountRules(d, account, "example.org", "", true, 0), 0);

  TXMLObject document;
  ASSERT_TRUE(document.ParseXML(ConfigMailFlow().RulesTextToXML("4(O=Entw&APw-rfe):S=a@b.example")));
  TContentFilters filters;
  ASSERT_TRUE(ParseContentFiltersXML(document, filters, false));
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].Action.FolderText, "Entw\xc3\xbcrfe");
  EXPECT_EQ(ConfigMailFlow().EvaluateExpression("2 * 3"), 6);
  SetConfigPath(savedConfig);
}

}  // namespace
}  // namespace gs
