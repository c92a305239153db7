/*
 * Sends named commands to the groupware and splits its result texts into rows whose fields are
 * read by column name. Failed calls come back as an empty text, which the row reader refuses just
 * like "-1", so callers can pass an answer straight on.
 */
#include "imap/IMAPGWCommands.h"

#include "Components/Lib/StringUnitText.h"
#include "net/ServiceCommand.h"
#include "smtp/SMTPUnit.h"

namespace gs {

// The groupware's own definition wins over the built-in table; 0 means that the key has a code in
// neither.
char GWClassCode(const char* Key) {
  ISMTPGroupware& groupware = SMTPGroupware();
  groupware.LoadCalendarDefinitions();
  const std::string code = groupware.CalendarDefinition(Key);
  if (!code.empty()) return code[0];
  for (const auto& entry : kCalendarClassKeys)
    if (std::string(entry[0]) == Key) return entry[1][0];
  return 0;
}

std::string GWCommand(std::unique_ptr<TPipeClient>* Pipe, const std::string& Name, const std::string& A1,
                      const std::string& A2, const std::string& A3, const std::string& A4, const std::string& A5) {
  std::string reply;
  const uint32_t timeout = SMTPEngineSettings().GroupwareTimeout;
  const bool answered = Pipe ? CallGroupWareCommandOnPipe(*Pipe, reply, Name, A1, A2, A3, A4, A5, timeout, nullptr)
                             : CallGroupWareCommand(reply, Name, A1, A2, A3, A4, A5, timeout, nullptr);
  // Text left behind by a failed call is dropped, so a caller never takes it for an answer.
  if (!answered) reply.clear();
  return reply;
}

std::string TGWResultRows::Field(const std::string& Row, const std::string& Column) const {
  return SMTPGroupware().GetResultField(Row, Column, Index);
}

bool ReadGWResult(const std::string& Answer, TGWResultRows& Result) {
  // Emptied first, so a refused answer leaves no rows of an earlier one.
  Result = TGWResultRows();
  if (Answer.empty() || Answer == "-1") return false;
  std::string rows = Answer;
  SMTPGroupware().ParseResultHeader(rows, Result.Index, false);
  TAnsiStringArray lines;
  SplitToArray(rows, '\n', lines, true);
  for (std::string& line : lines)
    if (!line.empty()) Result.Rows.push_back(std::move(line));
  return true;
}

}  // namespace gs
