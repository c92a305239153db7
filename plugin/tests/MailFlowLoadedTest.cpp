// The mail flow in the started library: with local mail going through the
// queue, the SMTP engine's final delivery hands a message to the mail flow,
// which writes the file pair into the MDA queue folder that the settings
// published from the record name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "Components/Lib/FileUnit.h"
#include "db/StructureUnit.h"
#include "mailflow/MailFlowSettings.h"
#include "mailflow/MailQueueUnit.h"
#include "smtp/SMTPUnit.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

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
  c.FileName = dir / "msg.eml";
  std::ofstream(c.FileName, std::ios::binary) << "Subject: queued\r\n\r\nbody\r\n";
  c.From = "<alice@example.org>";
  c.Recipient = "<bob@example.org>;";
  c.Recipients = 1;
  c.State = stDataDone;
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

}  // namespace
}  // namespace gs
