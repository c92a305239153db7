// Access tickets read from outside bytes, against a small group on SQLite
// (a calendar holding event e1, a contacts folder holding c1, and one
// stored ticket). The first byte picks the layer the rest reaches: 0 the
// ticket as sent, 1 the bytes as the compressed stream (Base64 and the
// URL-safe mapping around them), 2 the bytes as the ticket text, 3 the text
// signed with the current key, 4 the text stored and named by a short
// ticket. An unsigned ticket never opens anything; an opened ticket session
// never owns its folder and grants no more than its rights value says.
#include <cstdint>
#include <string>

#include "Components/Lib/Base64.h"
#include "Components/Lib/Zlibex.h"
#include "fuzz/FuzzGroupwareDefinitions.h"
#include "fuzz/FuzzHarness.h"
#include "groupware/records/CalendarCore.h"
#include "groupware/records/CalendarDB.h"
#include "groupware/records/GWFolderPaths.h"
#include "groupware/sessions/GWHelperUnit.h"
#include "groupware/sessions/GWTickets.h"
#include "mime/MimeUnitText.h"

namespace {

constexpr const char* kDefinitions =
    "<calendar><codes><CONTACTCLASSCONTACT>C</CONTACTCLASSCONTACT><UNIONCLASS>U</UNIONCLASS></codes><schema>"
    "<CREATETABLE>CREATE TABLE GW_Folders (FDR_ID VARCHAR(255) NOT NULL, FDRGRP_ID VARCHAR(12) NOT NULL, "
    "FDR_PARENT VARCHAR(255), Fdr_Created INTEGER, FdrType VARCHAR(31), FdrParam VARCHAR(2000), "
    "FdrDesc VARCHAR(255), Fdr_Default INTEGER, FdrGAL INTEGER, FdrHAB INTEGER, PRIMARY KEY (FDRGRP_ID, FDR_ID))"
    "</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_Events (EVN_ID VARCHAR(12) NOT NULL PRIMARY KEY, EvnGrp_ID VARCHAR(12), "
    "EvnFolder VARCHAR(255))</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_ContactItems (ITM_ID VARCHAR(12) NOT NULL PRIMARY KEY, ItmGRP_ID VARCHAR(12), "
    "ItmFolder VARCHAR(255))</CREATETABLE>"
    "<CREATETABLE>CREATE TABLE GW_Tickets (TCK_ID VARCHAR(32) NOT NULL PRIMARY KEY, Tck_Params VARCHAR(4000), "
    "Tck_Created INTEGER, Tck_Accessed INTEGER)</CREATETABLE>"
    "</schema><statements>"
    "<FOLDERLIST>SELECT FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, Fdr_Default, FdrParam, FdrGAL, FdrHAB, FDR_ID AS "
    "FdrDisplay, '' AS FrtEmail, 0 AS FrtRight FROM GW_Folders WHERE FDRGRP_ID = %s ORDER BY FDR_ID</FOLDERLIST>"
    "<ITEMGROUPFOLDER>SELECT EvnGrp_ID, EvnFolder FROM GW_Events WHERE EVN_ID = %s UNION ALL SELECT ItmGRP_ID, "
    "ItmFolder FROM GW_ContactItems WHERE ITM_ID = %s</ITEMGROUPFOLDER>"
    "<OPENTICKET>SELECT Tck_Params FROM GW_Tickets WHERE TCK_ID = %s LIMIT 1</OPENTICKET>"
    "<TOUCHTICKET>UPDATE GW_Tickets SET Tck_Accessed = %s WHERE TCK_ID = %s</TOUCHTICKET>"
    "</statements></calendar>";

void Exec(const std::string& SQL) { FUZZ_CHECK(gs::ExecGWSQL(SQL, nullptr, "")); }

std::string Wrap(const std::string& Bytes) { return gs::TicketURLSafe(gs::Base64EncodeStr(Bytes), false); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace gs;
  fuzz::StartUnitsWithScratchConfig();
  fuzz::LoadGroupwareDefinitions(kDefinitions, fuzz::ScratchFolder() + "gw.db;;;;7;3");
  for (const std::string& create : CalendarDefinitions()->CreateTable) Exec(create);
  Exec("INSERT INTO GW_Folders (FDR_ID, FDRGRP_ID, FDR_PARENT, FdrType, Fdr_Default) VALUES "
       "('Calendar', 'a0000000000a', '', 'E', 1), ('Contacts', 'a0000000000a', '', 'C', 1)");
  Exec("INSERT INTO GW_Events VALUES ('e1', 'a0000000000a', 'Calendar')");
  Exec("INSERT INTO GW_ContactItems VALUES ('c1', 'a0000000000a', 'Contacts')");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size == 0) return 0;
  const uint8_t layer = data[0] % 5;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string ticket;
  switch (layer) {
    case 0: ticket = rest; break;
    case 1: ticket = Wrap(rest); break;
    case 2: ticket = Wrap(ZCompressString(rest)); break;
    case 3: ticket = Wrap(ZCompressString(rest + "&k=" + TicketKey(rest))); break;
    default:
      Exec("DELETE FROM GW_Tickets");
      Exec("INSERT INTO GW_Tickets (TCK_ID, Tck_Params) VALUES ('s1', " + GWSQLLiteral(URLEncode(rest)) + ")");
      ticket = Wrap(ZCompressString("t=s1&k=" + TicketKey(rest).substr(0, 32)));
      break;
  }

  TGWSessionRef s = NewSessionObject();
  FUZZ_CHECK(s);
  const std::string info = GetTicketInfo(s->SessionID, ticket, kTicketInfoMode);
  const std::string opened = GetTicketInfo(s->SessionID, ticket, "");
  FUZZ_CHECK(s->LastError == 0 || s->LastError == kTicketErrKey || s->LastError == kTicketErrItem);
  // Only a signed text opens: a forged key here would take 2^128 tries.
  if (layer < 3) FUZZ_CHECK(info.empty() && opened.empty());
  FUZZ_CHECK(opened.empty() || info.starts_with("<info>"));
  for (const TGroupSession& g : s->GroupSessions) {
    FUZZ_CHECK(!g.Rights.Owner);
    FUZZ_CHECK((g.Rights.Value & 1u) == 0);
    FUZZ_CHECK(g.GroupType == gtFolder);
  }
  FUZZ_CHECK(opened.empty() || !s->GroupSessions.empty());
  return 0;
}
