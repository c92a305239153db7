// The client session's reply reader: multi-line replies, replies cut at any
// byte, malformed and endless input.
#include <gtest/gtest.h>

#include "smtp/SMTPUnitClientReply.h"

namespace gs {
namespace {

TEST(SMTPReplyReaderTest, RepliesArrivingInPieces) {
  struct TCase {
    const char* Name;
    std::string Input;
    TSMTPReplyReader::TState State;
    std::string Working;
    int32_t Class;
  } cases[] = {
      {"one line", "220 mail.example.org ESMTP\r\n", TSMTPReplyReader::rsDone, "220 mail.example.org ESMTP\r\n", 2},
      {"multi-line", "250-mail.example.org\r\n250-STARTTLS\r\n250 AUTH LOGIN PLAIN\r\n", TSMTPReplyReader::rsDone,
       "250 AUTH LOGIN PLAIN\r\n", 2},
      // Ends with CR LF but the reply is not over yet.
      {"continuation only", "250-mail.example.org\r\n250-SIZE\r\n", TSMTPReplyReader::rsMore, "", 0},
      {"bare code", "354\r\n", TSMTPReplyReader::rsDone, "354\r\n", 3},
      {"not a number", "abc def\r\n", TSMTPReplyReader::rsDone, "abc def\r\n", 0},
      {"code glued to text", "550x no\r\n", TSMTPReplyReader::rsDone, "550x no\r\n", 0},
      {"line without CR LF yet", "550 no such user", TSMTPReplyReader::rsMore, "", 0},
      {"bare LF is not a line end", "550 no\n", TSMTPReplyReader::rsMore, "", 0},
      {"bytes after the reply", "221 bye\r\n250 extra\r\n", TSMTPReplyReader::rsDone, "221 bye\r\n", 2},
  };
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.Name);
    // Whole, and cut at every byte.
    for (size_t cut = 0; cut <= t.Input.size(); ++cut) {
      TSMTPReplyReader r;
      r.Feed(t.Input.data(), cut);
      r.Feed(t.Input.data() + cut, t.Input.size() - cut);
      EXPECT_EQ(r.State(), t.State) << cut;
      EXPECT_EQ(r.Working(), t.Working) << cut;
      EXPECT_EQ(r.ReplyClass(), t.Class) << cut;
    }
  }
  // The raw text keeps every line for the capability search.
  TSMTPReplyReader r;
  const std::string ehlo = "250-a\r\n250-STARTTLS\r\n250 OK\r\n";
  r.Feed(ehlo.data(), ehlo.size());
  EXPECT_EQ(r.Raw(), ehlo);
}

TEST(SMTPReplyReaderTest, EndlessContinuationIsCut) {
  TSMTPReplyReader r;
  const std::string line = "250-" + std::string(100, 'x') + "\r\n";
  TSMTPReplyReader::TState state = TSMTPReplyReader::rsMore;
  for (int i = 0; i < 2000 && state == TSMTPReplyReader::rsMore; ++i) state = r.Feed(line.data(), line.size());
  EXPECT_EQ(state, TSMTPReplyReader::rsTooLong);
  EXPECT_EQ(r.Raw().size(), kSMTPReplyMax);
}

}  // namespace
}  // namespace gs
