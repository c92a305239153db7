// Notification accounts: the filter decision, the split of the body into
// numbered notices, the subject forms and the forward copy.
#include <gtest/gtest.h>

#include "smtp/SMTPUnitNotification.h"
#include "smtp/tests/SMTPDeliveryFixture.h"

namespace gs {
namespace {

using test::MakeAccount;

class NotificationTest : public test::TDeliveryTest {
protected:
  // The base class sets up first, since the hook is placed on its Entries.
  void SetUp() override {
    TDeliveryTest::SetUp();
    // Each notice relayed to the pager is kept as the text it carried.
    Entries.OnForward = [this](TSMTPConnection& n) {
      // Forward copies go to another address and are not collected. The text is read inside the
      // hook, while the notice's file is sure to exist.
      if (n.Recipient.find("pager@remote.net") != std::string::npos)
        Notices.push_back(test::TTestContentSecurity::LoadFileText(n.FileName));
    };
  }
  // The defaults notify on all mail with subject and body. The count limits the notices per mail,
  // the size the body bytes in one notice.
  TUserSetting Notifier(uint8_t count, int32_t size, bool body = true) {
    TUserSetting a = MakeAccount(aaNotification, "notify@example.org");
    a.Set(NotifyFields::MailAddress, "pager@remote.net");
    a.Set(NotifyFields::SMSCount, count);
    a.Set(NotifyFields::Size, size);
    a.Set(NotifyFields::SendBody, body);
    a.Set(NotifyFields::SendSubject, true);
    a.Set(NotifyFields::FilterType, ftAll);
    return a;
  }
  // Writes a real message file, since the notices are built from its content. The CR LF added
  // after the body is not part of the text the tests expect to be split.
  TSMTPConnection WithBody(const std::string& from, const std::string& body) {
    TSMTPConnection c = Message(from, {"<notify@example.org>"});
    c.FileName = WriteFile("msg.eml", "From: " + from + "\r\nTo: notify@example.org\r\nSubject: Alert\r\n\r\n" +
                                          body + "\r\n");
    return c;
  }
  static std::string Header(const std::string& text, const std::string& name) {
    // The name is searched after a CR LF, so a header on the very first line is not found. Callers
    // pass the name with its colon and space, and "(none)" tells a missing header from an empty
    // one.
    const size_t at = text.find("\r\n" + name);
    if (at == std::string::npos) return "(none)";
    const size_t start = at + 2 + name.size();
    return text.substr(start, text.find("\r\n", start) - start);
  }
  static std::string Body(const std::string& text) {
    const size_t at = text.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : text.substr(at + 4);
  }
  std::vector<std::string> Notices;
};

TEST_F(NotificationTest, BodySplitIntoNumberedNotices) {
  std::string body;
  // The alphabet repeats every 26 letters, which does not divide 100: the parts start with a, w
  // and s, so a part taken from the wrong offset is noticed.
  for (int i = 0; i < 500; ++i) body += static_cast<char>('a' + i % 26);
  struct TCase {
    // With a size of 100, 250 bytes give parts of 100, 100 and 50. A count of 2 sends the first
    // 200 of 500 bytes and drops the other 300. A single notice carries no number, so "1/1" is not
    // expected.
    const char* Name;
    uint8_t Count;
    size_t BodySize;
    bool SendBody;
    std::vector<std::string> Subjects;
    std::vector<std::pair<size_t, size_t>> Parts;  // body range of each notice
  } cases[] = {
      {"three parts", 3, 250, true, {"Alert 1/3", "Alert 2/3", "Alert 3/3"}, {{0, 100}, {100, 100}, {200, 50}}},
      {"fits one", 3, 50, true, {"Alert"}, {{0, 50}}},
      {"rest dropped", 2, 500, true, {"Alert 1/2", "Alert 2/2"}, {{0, 100}, {100, 100}}},
      {"no body", 3, 500, false, {"Alert"}, {}},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Notices.clear();
    const std::string text = body.substr(0, t.BodySize);
    TSMTPConnection c = WithBody("<ann@remote.net>", text);
    EXPECT_TRUE(HandleNotificationMail(c, Notifier(t.Count, 100, t.SendBody), "<notify@example.org>"));
    // Stops the test on a wrong count, since the loop below indexes Subjects and Parts by notice.
    ASSERT_EQ(Notices.size(), t.Subjects.size());
    for (size_t i = 0; i < Notices.size(); ++i) {
      EXPECT_EQ(Header(Notices[i], "Subject: "), t.Subjects[i]);
      const std::string part = t.Parts.empty() ? std::string() : text.substr(t.Parts[i].first, t.Parts[i].second);
      // The "S: Alert " lead is not counted in the 100 bytes. Without a body it stands alone, its
      // trailing space included.
      EXPECT_EQ(Body(Notices[i]), "S: Alert " + part + "\r\n");
      EXPECT_EQ(Header(Notices[i], "Content-Type: "), "text/plain; charset=\"utf-8\"");
    }
  }
}

TEST_F(NotificationTest, SubjectCarriesTheNotice) {
  TUserSetting a = Notifier(3, 100);
  a.Set(NotifyFields::SMSIntoSubject, true);
  // The placeholder takes the domain of the notification account, example.org, and not that of the
  // sender, remote.net.
  a.Set(NotifyFields::SMSBody, "From %%domain%%");
  TSMTPConnection c = WithBody("<ann@remote.net>", std::string(150, 'x'));
  HandleNotificationMail(c, a, "<notify@example.org>");
  ASSERT_EQ(Notices.size(), 2u);
  // The number comes first and the text follows it without a space. The 150 bytes split into 100
  // and 50 as they do in a body, so the lead-in again takes nothing from the limit.
  EXPECT_EQ(Header(Notices[0], "Subject: "), "1/2From example.org S: Alert " + std::string(100, 'x'));
  EXPECT_EQ(Header(Notices[1], "Subject: "), "2/2From example.org S: Alert " + std::string(50, 'x'));
  // The original subject line must not be carried along beside the new one.
  for (const std::string& n : Notices) EXPECT_EQ(n.find("Subject: ", n.find("Subject: ") + 1), std::string::npos);
  EXPECT_TRUE(Logged("Notification sent to pager@remote.net"));
}

TEST_F(NotificationTest, FilterAndForwardCopy) {
  struct TCase {
    const char* Name;
    const char* From;
    // A notice goes out when Send equals Matches: true with true and false with false give one,
    // false with true gives none. The copy does not follow this rule and is made even when no
    // notice is sent; a null sender suppresses just the copy.
    bool Send;
    bool Matches;
    size_t Notices;
    size_t Copies;
  } cases[] = {
      {"condition met", "<ann@remote.net>", true, true, 1, 1},
      {"notify when not met, but met", "<ann@remote.net>", false, true, 0, 1},
      {"notify when not met", "<ann@remote.net>", false, false, 1, 1},
      {"null sender: notice, no copy", "<>", true, true, 1, 0},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // The rows share one fixture, so what the previous row recorded is cleared first.
    Notices.clear();
    Entries.Calls.clear();
    Security.Calls.clear();
    Security.ConditionMatch = t.Matches;
    TUserSetting a = Notifier(1, 100);
    a.Set(NotifyFields::FilterType, ftFilter);
    a.Set(NotifyFields::FilterSend, t.Send);
    a.Set(NotifyFields::FilterContain, "urgent");
    a.Set(NotifyFields::SMSForwardCopy, "copy@remote.net");
    TSMTPConnection c = WithBody(t.From, "body");
    // The result is true even when the filter stops the notice: it does not tell whether one was
    // sent.
    EXPECT_TRUE(HandleNotificationMail(c, a, "<notify@example.org>"));
    // The whole list is compared, so the condition has to be evaluated exactly once per mail.
    EXPECT_EQ(test::Only(Security.Calls, "condition"), std::vector<std::string>{"condition urgent"});
    EXPECT_EQ(Notices.size(), t.Notices);
    size_t copies = 0;
    // The notice to the pager is a "forward" call as well, so the copies are told apart by
    // address.
    for (const std::string& call : Entries.Only("forward"))
      if (call.find("copy@remote.net") != std::string::npos) ++copies;
    EXPECT_EQ(copies, t.Copies);
  }
}

// By IM the notices go to the same target, none by mail; a notice the IM
// side did not take is not left behind.
TEST_F(NotificationTest, NoticesByInstantMessage) {
  TUserSetting a = Notifier(3, 100);
  a.Set(NotifyFields::IMNotify, true);
  // The failing pass has to come second, because the address put into Failing is not taken out
  // again.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "IM fails" : "IM takes it");
    Entries.Calls.clear();
    Notices.clear();
    if (fails) Entries.Failing.insert("pager@remote.net");
    std::vector<std::string> texts, files;
    // Set anew in both passes, because it refers to the vectors of the current one. The text is
    // read at once: a notice that was not taken is deleted before the checks below run.
    Entries.OnIM = [&](TSMTPConnection& n) {
      files.push_back(n.FileName);
      texts.push_back(test::TTestContentSecurity::LoadFileText(n.FileName));
    };
    TSMTPConnection c = WithBody("<ann@remote.net>", std::string(150, 'x'));
    EXPECT_TRUE(HandleNotificationMail(c, a, "<notify@example.org>"));
    // Two calls are expected in the failing pass too, so the first failure does not stop the
    // second notice.
    ASSERT_EQ(Entries.Only("im ").size(), 2u);
    for (const std::string& call : Entries.Only("im ")) EXPECT_EQ(call.rfind("im pager@remote.net file=", 0), 0u);
    // Notices is filled by mail alone; staying empty after a failure shows that mail is not used
    // as a fallback.
    EXPECT_TRUE(Notices.empty());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(Header(texts[0], "Subject: "), "Alert 1/2");
    EXPECT_EQ(Body(texts[1]), "S: Alert " + std::string(50, 'x') + "\r\n");
    // A notice that was taken keeps its file; one that failed has it removed.
    for (const std::string& file : files) EXPECT_EQ(Exists(file), !fails) << file;
  }
}

// A filter file, when it exists, decides in place of the single condition;
// a file that loads no filter never matches.
TEST_F(NotificationTest, FilterFile) {
  struct TCase {
    const char* Name;
    bool FileExists;
    bool Loaded;
    bool Matches;
    size_t Notices;
    const char* Call;
  } cases[] = {
      {"file matches", true, true, true, 1, "filterfile notify.xml"},
      {"file does not match", true, true, false, 0, "filterfile notify.xml"},
      {"file loads no filter", true, false, true, 0, "filterfile notify.xml"},
      {"file missing: the condition", false, true, true, 1, "condition urgent"},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    Notices.clear();
    Security.Calls.clear();
    // The file of an earlier row would otherwise still be there in the last one, which needs it
    // missing.
    DeleteFileUtf8(ConfigFolder + "notify.xml", true);
    // The content plays no part in the outcome, which the Security fields set below decide; what
    // counts is that the file exists.
    if (t.FileExists) WriteFile("config/notify.xml", "<filters/>");
    Security.FilterLoaded = t.Loaded;
    Security.FilterMatch = t.Matches;
    // Both answers are set alike, so the number of notices cannot show which of the two was asked.
    // The recorded calls do that.
    Security.ConditionMatch = t.Matches;
    TUserSetting a = Notifier(1, 100);
    a.Set(NotifyFields::FilterType, ftFilter);
    a.Set(NotifyFields::FilterSend, true);
    a.Set(NotifyFields::FilterContain, "urgent");
    a.Set(NotifyFields::SMSFilterFile, "notify.xml");
    TSMTPConnection c = WithBody("<ann@remote.net>", "body");
    EXPECT_TRUE(HandleNotificationMail(c, a, "<notify@example.org>"));
    std::vector<std::string> decisions = test::Only(Security.Calls, "filterfile");
    for (const std::string& call : test::Only(Security.Calls, "condition")) decisions.push_back(call);
    // One entry in all: a file that fails to load or match must not lead on to the condition.
    EXPECT_EQ(decisions, std::vector<std::string>{t.Call});
    EXPECT_EQ(Notices.size(), t.Notices);
  }
}

}  // namespace
}  // namespace gs
