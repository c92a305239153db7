// Rule sets the content-filter suites write and read.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/ProcessSpawn.h"
#include "security/ContentFilterUnit.h"

namespace gs::test {

// Two filters: the first with every field set away from its default (texts
// with characters the XML writer escapes), the second with none.
inline TContentFilters FullRuleSet() {
  TContentFilterItem f;
  f.Active = true;
  f.Title = "Spam <\"offers\"> & 'more'\twith tab";
  f.ReadOnly = true;
  f.ContentID = 4000000000u;
  for (int i = 0; i < 3; ++i) {
    TContentFilterCondition c;
    c.OperatorAnd = i % 2 == 0;
    c.LogicalNot = i == 1;
    c.BracketsLeft = static_cast<uint16_t>(i + 1);
    c.BracketsRight = static_cast<uint16_t>(300 + i);
    c.Expression = static_cast<TContentExpression>(sreFolder - i);
    c.HeaderType = static_cast<THeaderType>(htRBL - i);
    c.ContainType = static_cast<TContainType>(ctNoContainFile - i);
    c.Contain = "pattern " + std::to_string(i) + " \xE4\xB8\xAD & <b>\r\nline";
    c.StringAttrib = static_cast<uint8_t>(saCaseSensitive | saWholeWords | (i << 3));
    c.MessageSizeSmaller = i == 2;
    c.MessageSize = -1000 * (i + 1);
    c.Value = "second=" + std::to_string(i);
    f.Conditions.push_back(c);
  }
  TContentFilterActions& a = f.Action;
  a.Accept = a.Delete = a.Reject = true;
  a.Spam = kContentSpamQuarantine;
  a.NextFilter = true;
  a.Encrypt = a.Execute = true;
  a.ExternalFilterFile = "/opt/filters/check";
  a.ExternalFilterType = eftURL;
  a.Priority = 5;
  a.ForwardMessageTo = "copy@example.org";
  a.Score = -250;
  a.TarpitIP = a.FixRFC822 = a.SMTPResponse = true;
  a.SMTPMessage = "550 5.7.1 refused";
  a.StripAll = a.SkipArchive = a.MoveToArchive = a.CopyToArchive = true;
  a.RespondWith = true;
  a.RespondFrom = "postmaster@example.org";
  a.RespondSubject = "Re: %%Subject%%";
  a.RespondType = true;
  a.RespondMsg = "Your message\r\nwas refused.";
  a.SendMessage = true;
  a.SendMessageFrom = "filter@example.org";
  a.SendMessageTo = "admin@example.org";
  a.SendMessageSubject = "Matched";
  a.SendMessageType = true;
  a.SendMessageMsg = "See <attached>";
  a.SendSendType = sstEmailIM;
  a.EditHeader = true;
  a.EditHeaders = "X-Filter: \"hit\"";
  a.HeaderFooter = true;
  a.HeaderFile = "header.txt";
  a.FooterFile = "footer.txt";
  a.TopTextFile = "top.txt";
  a.CopyMessage = true;
  a.CopyMessageTo = "archive@example.org";
  a.Append = true;
  a.AppendText = "appended";
  a.AppendFile = "append.txt";
  a.AppendRewrite = true;
  a.ExtractAttachments = true;
  a.ExtractTo = "/var/extract/";
  a.ExtractFlags = kExtractUnpackArchives | kExtractOverwrite;
  a.Folder = true;
  a.FolderText = "Junk";
  a.CopyToFolder = true;
  a.CopyToFolderText = "Copies";
  a.MoveToFolder = true;
  a.MoveToFolderText = "Moved";
  a.DB = true;
  a.DBConn = "sqlite:rules.db";
  a.DBSQL = "INSERT INTO hits VALUES (1)";
  a.MessageFlags = 0x41;
  TContentFilterParcelLink& p = a.ParcelLink;
  p.Active = true;
  p.Account = "links@example.org";
  p.Folder = "Parcels";
  p.Expiration = 30;
  p.Anonymous = true;
  p.HeaderFile = "link-header.html";
  p.FooterFile = "link-footer.html";
  p.GWParams = "EvnNote=Custom";

  TContentFilterItem empty;
  empty.Action.NextFilter = true;  // as a file without "STOP" reads
  return {f, empty};
}

// Active filters named by titles, each with one condition.
inline TContentFilters TitledRuleSet(const std::vector<std::string>& titles) {
  TContentFilters filters;
  for (const std::string& title : titles) {
    TContentFilterItem item;
    item.Active = true;
    item.Title = title;
    item.Conditions.emplace_back();
    item.Action.NextFilter = true;
    filters.push_back(item);
  }
  return filters;
}

// A text as the lxml reader of the files suite prints it.
inline std::string EscapedForLxml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// Debian's interpreter, where python3-lxml lives (a python3 earlier in PATH
// may be another installation without it).
inline constexpr char kPython[] = "/usr/bin/python3";

// What python3's lxml finds in a file: "f<index>/<path>=<text>" for every
// element with text, and "f<index>/conditions=<count>".
inline std::map<std::string, std::string> ReadWithLxml(const std::string& file) {
  static const char* const kProgram = R"(
import sys
from lxml import etree
def esc(t):
    return t.replace('\\', '\\\\').replace('\r', '\\r').replace('\n', '\\n').replace('\t', '\\t')
root = etree.parse(sys.argv[1]).getroot()
assert root.tag == 'CONTENTFILTER'
out = []
for i, f in enumerate(root):
    out.append('f%d/conditions=%d' % (i, len(f.findall('CONDITION'))))
    for e in f.iter():
        if e is f or e.text is None or len(e):
            continue
        path = root.getroottree().getpath(e).split('/', 3)[3]
        out.append('f%d/%s=%s' % (i, path, esc(e.text)))
sys.stdout.buffer.write(('\n'.join(out) + '\n').encode('utf-8'))
)";
  std::string output;
  const int code = RunProgram({kPython, "-c", kProgram, file}, &output, 60000);
  EXPECT_EQ(code, 0) << output;
  std::map<std::string, std::string> found;
  size_t at = 0;
  for (size_t nl; (nl = output.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = output.substr(at, nl - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) found[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return found;
}

}  // namespace gs::test
