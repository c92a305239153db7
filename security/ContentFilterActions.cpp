#include "security/ContentFilterActions.h"

#include <memory>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnitProcess.h"
#include "db/AccountRecords.h"
#include "db/DBInterface.h"
#include "mime/MailParser.h"
#include "mime/MailParserHelperUnit.h"
#include "platform/ProcessSpawn.h"
#include "runtime/CommandUnit.h"
#include "runtime/CommandUnitFiles.h"
#include "runtime/CommandUnitLog.h"
#include "security/SystemVariableUnit.h"
#include "smtp/SMTPUnitConnection.h"
#include "smtp/SMTPUnitExecutable.h"
#include "smtp/SMTPUnitFilterPlugin.h"

namespace gs {

namespace {

constexpr const char* kVariableMarker = "%%";

void ExecutableLine(const std::string& text) {
  WriteLogLine(CurrentLogThreadId(), ltSMTP, kLogSystemSource, text, 1, 0);
}

// The argument vector as the log shows it; a control character cannot
// start a line of its own.
std::string ShownCommand(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  for (char& ch : text)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = '?';
  return text;
}

bool RunFilterProgram(TSMTPConnection& c, const std::string& target) {
  std::string line = target;
  const bool variables = target.find('%') != std::string::npos;
  if (!variables) {
    const size_t bar = target.find('|');
    if (bar != std::string::npos) line = target.substr(0, bar);
  }
  // The program and its words as an executable account holds them, so the
  // engine's own builder splits and expands them.
  TUserSetting account;
  std::string program;
  const size_t rest = NextCmdLineToken(line, 0, program);
  account.Set(ExecFields::Application, program);
  account.Set(ExecFields::Parameters, rest < line.size() ? line.substr(rest) : std::string());
  std::vector<std::string> args;
  const bool clean = !program.empty() && BuildExecutableArguments(c, account, args);
  if (clean && !variables && target.find('|') == std::string::npos) args.push_back(c.FileName);
  TSpawnedProcess process;
  if (!clean || !process.Spawn(args)) {
    ExecutableLine(FormatAnsi(kExecutableFailureFormat, {ShownCommand(args)}));
    return false;
  }
  process.Wait(-1);
  ExecutableLine(FormatAnsi(kExecutableSuccessFormat, {ShownCommand(args), std::to_string(process.ExitCode())}));
  return process.ExitCode() != 0;
}

// The SQL as a template of the query builder: every "%%name%%" marker
// becomes a "%s" parameter with its expanded value (quotes written around
// the marker go, the value is bound whole), and a lone "%" of the text is
// doubled so the builder keeps it.
void BuildFilterSQL(TSMTPConnection& c, const std::string& sql, std::string& templ, std::vector<TVarRec>& params) {
  size_t pos = 0;
  while (pos < sql.size()) {
    const size_t open = sql.find(kVariableMarker, pos);
    const size_t close = open == std::string::npos ? std::string::npos : sql.find(kVariableMarker, open + 2);
    const size_t literalEnd = close == std::string::npos ? sql.size() : open;
    std::string literal = sql.substr(pos, literalEnd - pos);
    if (close == std::string::npos) {
      templ += ReplaceFlags(literal, "%", "%%", rfReplaceAll);
      break;
    }
    const std::string token = sql.substr(open, close + 2 - open);
    size_t next = close + 2;
    if (!literal.empty() && literal.back() == '\'' && next < sql.size() && sql[next] == '\'') {
      literal.pop_back();
      ++next;
    }
    templ += ReplaceFlags(literal, "%", "%%", rfReplaceAll) + "%s";
    params.emplace_back(ExpandVariablesEx(c, token, true, false, false));
    pos = next;
  }
}

struct TQueryCloser {
  void operator()(TDBQuery* query) const { TDBQueryCache::CloseQueryWithoutCache(query); }
};

}  // namespace

bool RunExternalFilter(TSMTPConnection& Connection, TExternalFilterType Kind, const std::string& Target) {
  try {
    switch (Kind) {
      case eftStdCall:
      case eftCdecl: {
        bool verdict = false;
        return CallFilterPlugin(Connection, ConfigFilePath(Target, std::string(), false), Kind == eftCdecl, verdict) &&
               verdict;
      }
      case eftExecutable:
        return RunFilterProgram(Connection, Target);
      case eftURL:
        return ExecuteURL(Connection, Target, ltSMTP, 1);
      default:
        return false;
    }
  } catch (const std::exception&) {
    return false;
  }
}

bool RunContentFilterSQL(TSMTPConnection& Connection, const std::string& ConnectionString, const std::string& SQL,
                         bool Query) {
  if (!DBThreadSession(true)) return false;
  bool result = false;
  try {
    std::string templ;
    std::vector<TVarRec> params;
    BuildFilterSQL(Connection, SQL, templ, params);
    TDBQueryBuilder builder;
    builder.AppendVariantArray(templ, params);
    std::unique_ptr<TDBQuery, TQueryCloser> query(
        TDBQueryCache::GetQueryWithoutCache(ServerSettings().ConfigPath, ConnectionString));
    if (query) {
      if (Query) {
        result = TDBQueryCache::GeneralProcessExistsQueryWithTemplate(builder, *query, false);
      } else {
        std::string err;
        result = builder.ProcessQuery(*query, err, false, nullptr, false, true);
      }
    }
  } catch (const std::exception&) {
    result = false;
  }
  DBThreadSession(false);
  return result;
}

std::string ApplyRenameMask(const std::string& Mask, const std::string& Name) {
  const size_t star = Mask.find('*');
  if (star == std::string::npos) return Mask;
  return Mask.substr(0, star) + Name + Mask.substr(star + 1);
}

bool StripOrRenameAttachments(const std::string& FileName, const std::string& Name, const std::string& NewNameMask) {
  const std::string saved = FileName + ".tmp";
  try {
    TRetained<TMailParser> mail(TMailParser::ParseFile(FileName, false));
    if (!mail) return false;
    TMimeFindAttributes named;
    named.MatchFileName = ".*";
    TMailParserAttachments list(mail.get(), std::string(), &named);
    for (int32_t i = list.Count() - 1; i >= 0; --i) {
      TMailParserAttachment* item = list.Item(i);
      // The top part is the message itself, never an attachment to drop.
      if (item->Part == mail.get() || (!Name.empty() && item->Name != Name)) continue;
      if (!NewNameMask.empty())
        list.RenameItem(item, ApplyRenameMask(NewNameMask, item->Name));
      else
        list.RemoveItemFromMail(item);
    }
    mail->SaveToFile(saved, false);
    mail.reset();
    if (MoveFileUtf8(saved, FileName, true)) return true;
  } catch (const std::exception& e) {
    LogException(e);
  }
  DeleteFileUtf8(saved, true);
  return false;
}

}  // namespace gs
