/*
 * Runs SQL on a Firebird server through the client library's C interface. The database object
 * builds the attach string and owns the attachment; queries register with it, so that Disconnect
 * can release their handles before it detaches. Run opens a transaction if none is open, prepares
 * the text when it differs from the last one, and lets Execute bind the parameters and either open
 * a cursor or finish the statement at once. Rows arrive in buffers the output area points to and
 * are converted from there into typed fields. A transaction is either the statement's own, ended
 * by Execute or Close, or the caller's, which both leave open.
 */
#include "db/FBLSimple.h"

#include <algorithm>
#include <cstring>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"
#include "db/FBLibrary.h"

namespace gs {

namespace {

constexpr const char* kNotConnected = "Database is not connected";
constexpr const char* kUnknownParameter = "Unknown parameter %d";
constexpr const char* kTooLong = "%s is longer than 255 bytes";
constexpr const char* kValueTooLong = "Parameter %d is longer than 32767 bytes";
constexpr const char* kAttachFailed = "Cannot attach to %s as %s: %s";
constexpr const char* kCharacterSet = "UTF8";
constexpr const char* kProviders = "Providers = Remote";
constexpr unsigned short kDialect = SQL_DIALECT_V6;
// Days from the client's day 0 (17 November 1858) to 30 December 1899.
constexpr int64_t kDateOffset = 15018;
constexpr double kTimeUnitsPerDay = 864000000.0;  // 1/10000 s
// Must fit the unsigned short that the segment calls take as a length, so it cannot exceed 65535.
constexpr size_t kBlobSegment = 32768;

// Read committed, waiting a bounded time for a lock (the connection's lock
// time-out), so a conflict becomes an error instead of a hang.
std::string TransactionParameters(int32_t lockTimeout) {
  // The closing 4 is the length of the time-out value, so exactly four bytes have to follow it: a
  // time-out of 10 adds 10, 0, 0, 0.
  constexpr char kHead[] = {isc_tpb_version3,
                            isc_tpb_write,
                            isc_tpb_read_committed,
                            isc_tpb_rec_version,
                            isc_tpb_wait,
                            isc_tpb_lock_timeout,
                            4};
  std::string tpb(kHead, sizeof kHead);
  // The value's four bytes, least significant first.
  for (int shift = 0; shift < 32; shift += 8)
    tpb += static_cast<char>((static_cast<uint32_t>(lockTimeout) >> shift) & 0xFF);
  return tpb;
}

// The status vector as one text: the SQLSTATE first (when the client tells
// it), then the client's messages.
std::string StatusText(const ISC_STATUS* status) {
  const TFBApi& fb = FB();
  std::string text;
  if (fb.sqlstate) {
    char state[8] = {0};
    fb.sqlstate(state, status);
    text = std::string(state) + " ";
  }
  const ISC_STATUS* vector = status;
  char line[1024];
  bool first = true;
  // Each call writes one message and moves the local pointer past it, until 0 says that none is
  // left; the caller's status array is only read.
  while (fb.interpret(line, sizeof(line), &vector) > 0) {
    if (!first) text += " - ";
    text += line;
    first = false;
  }
  return text;
}

// The SQLSTATE and the first error code of the status vector go with the text.
[[noreturn]] void Raise(const ISC_STATUS* status) {
  const TFBApi& fb = FB();
  char state[8] = {0};
  if (fb.sqlstate) fb.sqlstate(state, status);
  // The second element is an error code only when the first one announces it; otherwise the
  // exception carries 0.
  const int32_t code = status[0] == isc_arg_gds ? static_cast<int32_t>(status[1]) : 0;
  throw EFirebirdError(StatusText(status), state, code);
}

// The status must be the array handed to the very call whose result is checked, since the error
// text is read from it.
void Check(ISC_STATUS rc, const ISC_STATUS* status) {
  if (rc) Raise(status);
}

// The area's size as this architecture lays it out (XSQLDALength is the
// 64-bit figure).
static_assert(sizeof(void*) != 8 || XSQLDA_LENGTH(3) == static_cast<size_t>(XSQLDALength(3)));

// Lays out an empty descriptor area with room for at least one entry. sqln states the room and has
// to be set before a describe call, which reports the number really needed in sqld. Reassigning
// the buffer invalidates earlier pointers into it, so callers take the returned one.
XSQLDA* Area(std::vector<char>& buffer, int32_t columns) {
  buffer.assign(XSQLDA_LENGTH(std::max(columns, 1)), 0);
  auto* area = reinterpret_cast<XSQLDA*>(buffer.data());
  area->version = SQLDA_VERSION1;
  area->sqln = static_cast<ISC_SHORT>(std::max(columns, 1));
  return area;
}

XSQLDA* AreaOf(std::vector<char>& buffer) { return reinterpret_cast<XSQLDA*>(buffer.data()); }

int64_t Vax(const char* p, short length) { return FB().vax_integer(p, length); }

// Day 15018 is 0. Six in the morning on day 15017 is 216000000 units, a fraction of 0.25, and
// gives -1 - 0.25 = -1.25; adding the fraction would give -0.75, a different time of day.
TDateTime ToDateTime(ISC_DATE date, ISC_TIME time) {
  const double days = static_cast<double>(static_cast<int64_t>(date) - kDateOffset);
  const double fraction = static_cast<double>(time) / kTimeUnitsPerDay;
  // Before day 0 the time of day counts away from zero.
  return days < 0 ? days - fraction : days + fraction;
}

// A CHAR column in UTF-8 has room for four bytes a character; its value is
// its declared number of characters, padding included.
size_t FixedTextLength(const char* data, const XSQLVAR& var) {
  constexpr int32_t kUTF8 = 4;
  const auto length = static_cast<size_t>(var.sqllen);
  // The low byte of the subtype is the character set, the high byte the collation; outside UTF-8
  // the full declared length is the value.
  if ((var.sqlsubtype & 0xFF) != kUTF8) return length;
  // A CHAR(3) has a length of 12 here. With a two-byte letter followed by blanks, three characters
  // take 2 + 1 + 1 = 4 bytes, and the other eight are dropped.
  size_t characters = length / 4, i = 0;
  while (i < length && characters > 0) {
    ++i;
    while (i < length && (static_cast<unsigned char>(data[i]) & 0xC0) == 0x80) ++i;
    --characters;
  }
  return i;
}

// An entry is the item, one length byte and the value, hence the limit of 255. The error names the
// value by its description, so a password does not end up in the text.
void AddDPB(std::string& dpb, char item, const std::string& value, const char* what) {
  if (value.size() > 255) throw EFirebirdError(FormatAnsi(kTooLong, {what}));
  dpb += item;
  dpb += static_cast<char>(value.size());
  dpb += value;
}

}  // namespace

// ---- TFireBirdDatabase --------------------------------------------------------------

TFireBirdDatabase::~TFireBirdDatabase() {
  // An exception must not leave a destructor, so a failing detach is logged instead.
  try {
    Disconnect();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  // A copy is walked because SetDatabase calls RemoveQuery, which erases from FQueries during the
  // loop. Queries may outlive the database; afterwards they raise the not-connected error when
  // they need a handle.
  const std::vector<TFireBirdQuery*> queries = FQueries;
  for (TFireBirdQuery* q : queries) q->SetDatabase(nullptr);
}

void TFireBirdDatabase::ApplySettings(const TDBDriverSettings& settings) {
  FUser = settings.User;
  FPassword = settings.Pass;
  // Paths take "\\" and "/" alike; the server gets "/".
  std::string host = settings.Host, path = settings.Name;
  // The client expects the port after a slash and the path after the colon: host "db1:3051" with
  // "C:\data\a.fdb" becomes "db1/3051:C:/data/a.fdb".
  std::replace(host.begin(), host.end(), ':', '/');
  std::replace(path.begin(), path.end(), '\\', '/');
  FDBFile = host + ":" + path;
}

std::unique_ptr<TDBDriverQuery> TFireBirdDatabase::CreateQuery() { return std::make_unique<TFireBirdQuery>(this); }

void TFireBirdDatabase::RemoveQuery(TFireBirdQuery* query) {
  FQueries.erase(std::remove(FQueries.begin(), FQueries.end(), query), FQueries.end());
}

void TFireBirdDatabase::Connect() {
  // Connecting twice keeps the existing attachment.
  if (FHandle) return;
  CheckFirebirdClient();
  std::string dpb(1, static_cast<char>(isc_dpb_version1));
  AddDPB(dpb, isc_dpb_user_name, FUser, "The user name");
  AddDPB(dpb, isc_dpb_password, FPassword, "The password");
  AddDPB(dpb, isc_dpb_lc_ctype, kCharacterSet, "The character set");
  // Always a server ("host/port:path"): a failed logon must not fall back to
  // loading the embedded engine into this process.
  AddDPB(dpb, isc_dpb_config, kProviders, "The configuration");
  ISC_STATUS_ARRAY status;
  ISC_STATUS rc;
  {
    // The lock covers the attach call alone and is released before the error text is built.
    std::lock_guard<std::mutex> attaching(FirebirdAttachLock());
    rc = FB().attach_database(status, 0, FDBFile.c_str(), &FHandle, static_cast<short>(dpb.size()), dpb.data());
  }
  if (rc) {
    // With a zero handle the next Connect tries again instead of returning early.
    FHandle = 0;
    throw EFirebirdError(FormatAnsi(kAttachFailed, {FDBFile, FUser, StatusText(status)}));
  }
}

void TFireBirdDatabase::Disconnect() {
  if (!FHandle) return;
  // Open transactions would make the server refuse the detach, so the queries let go of theirs
  // first. Their uncommitted work is rolled back, explicit transactions included.
  for (TFireBirdQuery* q : FQueries) q->Detach();
  ISC_STATUS_ARRAY status;
  const ISC_STATUS rc = FB().detach_database(status, &FHandle);
  // A lost attachment cannot be detached; it is gone either way.
  FHandle = 0;
  // Codes that mean the connection is already gone count as a successful disconnect; other
  // failures are raised, though by then the handle has been forgotten.
  if (rc && status[1] != isc_network_error && status[1] != isc_net_write_err && status[1] != isc_net_read_err &&
      status[1] != isc_lost_db_connection && status[1] != isc_att_shutdown)
    Raise(status);
}

// ---- TFireBirdQuery -----------------------------------------------------------------

TFireBirdQuery::TFireBirdQuery(TFireBirdDatabase* database) : FDatabase(nullptr) { SetDatabase(database); }

TFireBirdQuery::~TFireBirdQuery() {
  // An explicit transaction left open is not committed.
  try {
    // A transaction that the statement opened itself is committed, as Close would do.
    if (FTransaction) EndTransaction(!FExplicit);
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  DropStatement();
  // Without this the database would keep a pointer to a destroyed query and call it on Disconnect.
  if (FDatabase) FDatabase->RemoveQuery(this);
}

void TFireBirdQuery::SetDatabase(TFireBirdDatabase* database) {
  if (FDatabase == database) return;
  if (FDatabase) FDatabase->RemoveQuery(this);
  FDatabase = database;
  if (FDatabase) FDatabase->AddQuery(this);
}

// Lets go of the server handles without raising, since the attachment may already be lost: results
// are ignored and handles zeroed regardless. The empty FPreparedSQL makes a later Run prepare anew
// on the next attachment. The registration with the database stays, so Disconnect can call this
// while walking its list.
void TFireBirdQuery::Detach() {
  if (FTransaction) {
    ISC_STATUS_ARRAY status;
    FB().rollback_transaction(status, &FTransaction);
  }
  FTransaction = 0;
  FExplicit = false;
  if (FStatement) {
    ISC_STATUS_ARRAY status;
    FB().dsql_free_statement(status, &FStatement, DSQL_drop);
  }
  FStatement = 0;
  FPreparedSQL.clear();
  FCursor = false;
  FEof = true;
}

isc_db_handle* TFireBirdQuery::DBHandle() {
  if (!FDatabase || !FDatabase->IsConnected()) throw EFirebirdError(kNotConnected);
  return FDatabase->Handle();
}

// At most one transaction is open per query. With one open, a call with false changes nothing, so
// statements run inside a caller's transaction leave FExplicit set and are not committed on their
// own.
void TFireBirdQuery::Begin(bool explicitly) {
  if (!FTransaction) {
    ISC_STATUS_ARRAY status;
    isc_db_handle* handle = DBHandle();
    const std::string tpb = TransactionParameters(FDatabase->LockTimeout());
    Check(FB().start_transaction(status, &FTransaction, 1, handle, static_cast<unsigned short>(tpb.size()), tpb.data()),
          status);
    FExplicit = explicitly;
  } else if (explicitly) {
    // A statement's own transaction becomes the caller's.
    FExplicit = true;
  }
}

void TFireBirdQuery::EndTransaction(bool commit) {
  if (!FTransaction) return;
  // Ending the transaction closes its cursor on the server, so only the flags need resetting. They
  // are set before the call, so they hold even if it raises. The prepared statement survives and
  // can be run again.
  FCursor = false;
  FEof = true;
  FExplicit = false;
  ISC_STATUS_ARRAY status;
  const ISC_STATUS rc =
      commit ? FB().commit_transaction(status, &FTransaction) : FB().rollback_transaction(status, &FTransaction);
  if (rc) {
    // A refused commit (the deferred work of a DDL statement failing) leaves
    // the transaction open on the server, where it would keep its locks and
    // fail the next change of the tables: it is rolled back. One that cannot
    // end at all is forgotten here.
    if (commit) {
      // A separate array keeps the commit's error intact for the Raise below.
      ISC_STATUS_ARRAY ignored;
      FB().rollback_transaction(ignored, &FTransaction);
    }
    FTransaction = 0;
    Raise(status);
  }
}

bool TFireBirdQuery::StartTransaction() {
  Begin(true);
  return true;
}

bool TFireBirdQuery::CommitTransaction() {
  EndTransaction(true);
  return true;
}

bool TFireBirdQuery::RollbackTransaction() {
  EndTransaction(false);
  return true;
}

// Gives up the prepared statement itself, whereas FreeStatement only closes its cursor. Without a
// connection there is nothing to tell the server, and the handle is just forgotten.
void TFireBirdQuery::DropStatement() {
  if (FStatement && FDatabase && FDatabase->IsConnected()) {
    ISC_STATUS_ARRAY status;
    FB().dsql_free_statement(status, &FStatement, DSQL_drop);
  }
  FStatement = 0;
  FPreparedSQL.clear();
  FCursor = false;
}

void TFireBirdQuery::FreeStatement() {
  // Closing is requested only for an open cursor, because the client reports an error for one that
  // is not open. The statement stays prepared, which lets RunStatement reuse it for the same text.
  if (FCursor && FStatement) {
    ISC_STATUS_ARRAY status;
    FB().dsql_free_statement(status, &FStatement, DSQL_close);
  }
  FCursor = false;
  FEof = true;
}

// Sends nothing to the server; the text is prepared in RunStatement. Call it before the Bind
// methods, because it discards the values bound so far.
void TFireBirdQuery::Prepare() {
  FreeStatement();
  FParams.clear();
}

void TFireBirdQuery::BindString(int32_t position, const std::string& value) {
  if (position < 1) throw EFirebirdError(FormatAnsi(kUnknownParameter, {position}));
  // Positions start at 1 and may be bound in any order: binding 3 first creates slots 1 and 2 as
  // well. Binding a position again replaces its value.
  if (FParams.size() < static_cast<size_t>(position)) FParams.resize(static_cast<size_t>(position));
  TParam& p = FParams[static_cast<size_t>(position - 1)];
  p = TParam{true, false, 0, value};
}

void TFireBirdQuery::BindInt64(int32_t position, int64_t value) {
  if (position < 1) throw EFirebirdError(FormatAnsi(kUnknownParameter, {position}));
  if (FParams.size() < static_cast<size_t>(position)) FParams.resize(static_cast<size_t>(position));
  // The number is kept as such, so BindInput sends it as eight bytes and not as text.
  FParams[static_cast<size_t>(position - 1)] = TParam{true, true, value, {}};
}

void TFireBirdQuery::Run(bool withParams) {
  try {
    RunStatement(withParams);
  } catch (const EFirebirdError&) {
    // A failed statement outside a caller's transaction leaves none open.
    if (FTransaction && !FExplicit) {
      // A failing rollback is swallowed so that the caller sees the statement's own error. After a
      // refused commit FTransaction is already 0 and this block is skipped.
      try {
        EndTransaction(false);
      } catch (const EFirebirdError&) {
      }
    }
    throw;
  }
}

void TFireBirdQuery::RunStatement(bool withParams) {
  FreeStatement();
  FAffectedRows = 0;
  FFetchCount = 0;
  // Remembered because MoveBy calls Execute again later, and it has to bind the same parameters.
  FLastWithParams = withParams;
  const std::string sql = SQLText(FSQL);
  const TFBApi& fb = FB();
  ISC_STATUS_ARRAY status;
  // Comes before the prepare, which needs a transaction handle.
  Begin(false);
  if (!FStatement || sql != FPreparedSQL) {
    DropStatement();
    Check(fb.dsql_allocate_statement(status, DBHandle(), &FStatement), status);
    // One entry is a first guess. For five columns the prepare reports sqld 5 against sqln 1, and
    // the area is rebuilt with five entries and described again, without a second prepare.
    XSQLDA* out = Area(FOutArea, 1);
    // Length 0: the text is read up to its zero byte, so no 64 KiB limit.
    Check(fb.dsql_prepare(status, &FTransaction, &FStatement, 0, sql.c_str(), kDialect, out), status);
    if (out->sqld > out->sqln) {
      out = Area(FOutArea, out->sqld);
      Check(fb.dsql_describe(status, &FStatement, kDialect, out), status);
    }
    FPreparedSQL = sql;
    const char items[] = {isc_info_sql_stmt_type};
    char info[16] = {0};
    Check(fb.dsql_sql_info(status, &FStatement, sizeof(items), items, sizeof(info), info), status);
    // The reply is the item byte, a two-byte length and then the value, low byte first: a length
    // of 4 arrives as 4, 0 and the type starts at offset 3.
    int64_t type = 0;
    if (info[0] == isc_info_sql_stmt_type) {
      const short length = static_cast<short>(Vax(info + 1, 2));
      type = Vax(info + 3, length);
    }
    // Decides in Execute between a cursor and a single execution; a procedure call has output
    // columns too, but is not a select.
    FSelect = type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd;
    // Row buffers and fields, one per output column.
    const int32_t count = out->sqld;
    // Sized in one go, as the area will hold addresses inside these elements and a later growth
    // would move them.
    FColumns.assign(static_cast<size_t>(count), TColumn());
    FFields.Clear();
    for (int32_t i = 0; i < count; ++i) {
      XSQLVAR& var = out->sqlvar[i];
      TColumn& column = FColumns[static_cast<size_t>(i)];
      // The lowest bit of sqltype only says that the column may be NULL.
      const int32_t base = var.sqltype & ~1;
      // The length prefix of a VARYING value is not counted in sqllen: a length of 40 needs 40 + 2
      // + 1 = 43 bytes. The extra byte keeps the buffer from being empty when sqllen is 0.
      column.Data.assign(static_cast<size_t>(var.sqllen) + (base == SQL_VARYING ? sizeof(ISC_USHORT) : 0) + 1, 0);
      var.sqldata = column.Data.data();
      var.sqlind = &column.Null;
      FFields.Add(
          std::make_unique<TFireBirdField>(std::string(var.aliasname, static_cast<size_t>(var.aliasname_length))));
    }
    out->sqln = static_cast<ISC_SHORT>(std::max(count, 1));
  } else {
    // The same text again: the prepared statement is reused with fresh
    // row buffers pointers.
    XSQLDA* out = AreaOf(FOutArea);
    for (int32_t i = 0; i < out->sqld; ++i) {
      out->sqlvar[i].sqldata = FColumns[static_cast<size_t>(i)].Data.data();
      out->sqlvar[i].sqlind = &FColumns[static_cast<size_t>(i)].Null;
    }
  }
  Execute();
}

// The input area receives raw pointers into both vectors, so the caller has to keep them alive and
// unchanged until the statement has been executed.
void TFireBirdQuery::BindInput(std::vector<std::vector<char>>& inputData, std::vector<ISC_SHORT>& inputNull) {
  const TFBApi& fb = FB();
  ISC_STATUS_ARRAY status;
  XSQLDA* in = Area(FInArea, static_cast<int32_t>(std::max<size_t>(FParams.size(), 1)));
  Check(fb.dsql_describe_bind(status, &FStatement, kDialect, in), status);
  if (in->sqld > in->sqln) {
    in = Area(FInArea, in->sqld);
    Check(fb.dsql_describe_bind(status, &FStatement, kDialect, in), status);
  }
  inputData.assign(static_cast<size_t>(in->sqld), {});
  inputNull.assign(static_cast<size_t>(in->sqld), 0);
  // The statement's markers lead, not FParams: a marker without a value gets NULL, and a value
  // beyond the last marker is ignored.
  for (int32_t i = 0; i < in->sqld; ++i) {
    XSQLVAR& var = in->sqlvar[i];
    std::vector<char>& data = inputData[static_cast<size_t>(i)];
    ISC_SHORT& null = inputNull[static_cast<size_t>(i)];
    var.sqlind = &null;
    const bool bound = static_cast<size_t>(i) < FParams.size() && FParams[static_cast<size_t>(i)].Set;
    if (!bound) {
      // Not bound: NULL of the described type.
      var.sqltype = static_cast<ISC_SHORT>(var.sqltype | 1);
      null = -1;
      data.assign(static_cast<size_t>(std::max<ISC_SHORT>(var.sqllen, 8)), 0);
      var.sqldata = data.data();
      continue;
    }
    const TParam& p = FParams[static_cast<size_t>(i)];
    if (p.IsInt) {
      data.resize(sizeof(ISC_INT64));
      const ISC_INT64 v = p.Int;
      std::memcpy(data.data(), &v, sizeof(v));
      var.sqltype = SQL_INT64 + 1;
      // The description may carry a column's scale; with -2 left in place, a bound 5 would be
      // taken as 0.05.
      var.sqlscale = 0;
      var.sqllen = sizeof(ISC_INT64);
    } else if ((var.sqltype & ~1) == SQL_BLOB) {
      // Text for a blob column goes in as a new blob.
      ISC_QUAD id{};
      isc_blob_handle blob = 0;
      Check(fb.create_blob2(status, DBHandle(), &FTransaction, &blob, &id, 0, nullptr), status);
      // 70000 bytes go out as 32768, 32768 and 4464. An empty string skips the loop and leaves an
      // empty blob, not NULL.
      for (size_t done = 0; done < p.Str.size(); done += kBlobSegment) {
        const size_t n = std::min(kBlobSegment, p.Str.size() - done);
        if (fb.put_segment(status, &blob, static_cast<unsigned short>(n), p.Str.data() + done)) {
          ISC_STATUS_ARRAY ignored;
          fb.close_blob(ignored, &blob);
          Raise(status);
        }
      }
      Check(fb.close_blob(status, &blob), status);
      data.resize(sizeof(ISC_QUAD));
      // The parameter's value is the id of the new blob, not its text.
      std::memcpy(data.data(), &id, sizeof(id));
      var.sqltype = SQL_BLOB + 1;
    } else {
      // sqllen is a signed 16-bit number, so a longer text cannot be described.
      if (p.Str.size() > 32767) throw EFirebirdError(FormatAnsi(kValueTooLong, {i + 1}));
      data.assign(p.Str.begin(), p.Str.end());
      // The zero byte is not part of the value, as sqllen leaves it out; it gives an empty string
      // a real address to point to.
      data.push_back(0);
      const int32_t described = var.sqltype & ~1;
      // A non-text column takes the text without a character set.
      if (described != SQL_TEXT && described != SQL_VARYING) var.sqlsubtype = 0;
      var.sqltype = SQL_TEXT + 1;
      var.sqllen = static_cast<ISC_SHORT>(p.Str.size());
    }
    var.sqldata = data.data();
  }
}

// Runs the prepared statement from its start, for RunStatement and again for MoveBy. The input
// buffers are local, which is why each execution binds anew.
void TFireBirdQuery::Execute() {
  const TFBApi& fb = FB();
  ISC_STATUS_ARRAY status;
  FreeStatement();
  FFetchCount = 0;
  Begin(false);
  std::vector<std::vector<char>> inputData;
  std::vector<ISC_SHORT> inputNull;
  XSQLDA* in = nullptr;
  if (FLastWithParams) {
    BindInput(inputData, inputNull);
    in = AreaOf(FInArea);
  }
  XSQLDA* out = AreaOf(FOutArea);
  if (FSelect) {
    Check(fb.dsql_execute(status, &FTransaction, &FStatement, kDialect, in), status);
    // Set only once the server has opened the cursor, and before Fetch, which returns false
    // without it.
    FCursor = true;
    FEof = !Fetch();
    return;
  }
  if (out->sqld > 0) {
    // A procedure or RETURNING clause: one row, no cursor.
    Check(fb.dsql_execute2(status, &FTransaction, &FStatement, kDialect, in, out), status);
    // Has to precede the commit below, because reading a blob column needs the transaction still
    // open.
    StoreRow();
    FFetchCount = 1;
    FEof = false;
  } else {
    Check(fb.dsql_execute(status, &FTransaction, &FStatement, kDialect, in), status);
    FEof = true;
  }
  ReadAffectedRows();
  // A statement outside a caller's transaction is committed at once, so
  // other connections see it without waiting for the query's Close.
  if (!FExplicit) EndTransaction(true);
}

// Adds up the inserted, updated and deleted rows, so a statement that inserts 2 and updates 3
// counts 5. If the client cannot tell, the count stays 0 and no error is raised.
void TFireBirdQuery::ReadAffectedRows() {
  const char items[] = {isc_info_sql_records};
  char info[64] = {0};
  ISC_STATUS_ARRAY status;
  FAffectedRows = 0;
  if (FB().dsql_sql_info(status, &FStatement, sizeof(items), items, sizeof(info), info) ||
      info[0] != isc_info_sql_records)
    return;
  // Skips the outer item and its two-byte length; the counters inside have the same layout, so one
  // with a four-byte value takes 7 bytes.
  const char* p = info + 3;
  const char* end = info + sizeof(info);
  while (p + 3 <= end && *p != isc_info_end) {
    const char item = *p;
    const short length = static_cast<short>(Vax(p + 1, 2));
    // A length that is negative or runs past the buffer ends the scan before the value is read.
    if (length < 0 || p + 3 + length > end) break;
    const int64_t value = Vax(p + 3, length);
    if (item == isc_info_req_insert_count || item == isc_info_req_update_count || item == isc_info_req_delete_count)
      FAffectedRows += value;
    p += 3 + length;
  }
}

bool TFireBirdQuery::Fetch() {
  if (!FCursor) return false;
  ISC_STATUS_ARRAY status;
  const ISC_STATUS rc = FB().dsql_fetch(status, &FStatement, kDialect, AreaOf(FOutArea));
  // 100 is the client's answer when the cursor has no more rows, not an error. FFetchCount then
  // stays at the number of rows read, and the callers set FEof from the result.
  if (rc == 100) return false;
  Check(rc, status);
  ++FFetchCount;
  StoreRow();
  return true;
}

std::string TFireBirdQuery::ReadBlob(const ISC_QUAD& id) {
  const TFBApi& fb = FB();
  ISC_STATUS_ARRAY status;
  isc_blob_handle blob = 0;
  ISC_QUAD quad = id;
  Check(fb.open_blob2(status, DBHandle(), &FTransaction, &blob, &quad, 0, nullptr), status);
  std::string out;
  char buffer[kBlobSegment];
  for (;;) {
    unsigned short got = 0;
    const ISC_STATUS rc = fb.get_segment(status, &blob, &got, sizeof(buffer), buffer);
    // isc_segment means that the buffer held only part of a segment: the bytes count and the next
    // call continues. Other codes end the loop, the regular end of the blob among them.
    if (rc && rc != isc_segment) break;
    out.append(buffer, got);
  }
  // Separates the regular end from a real failure. The blob is closed in both cases, with its own
  // status array so that the read error is kept for Raise.
  const bool failed = status[1] && status[1] != isc_segstr_eof && status[1] != isc_segment;
  ISC_STATUS_ARRAY closing;
  fb.close_blob(closing, &blob);
  if (failed) Raise(status);
  return out;
}

// Blob contents come through the function passed in, so the conversion itself needs neither a
// query nor a connection.
void StoreFirebirdColumn(const XSQLVAR& var, TDBValueField& field,
                         const std::function<std::string(const ISC_QUAD&)>& readBlob) {
  if ((var.sqltype & 1) && *var.sqlind < 0) {
    field.SetNull();
    return;
  }
  const char* data = var.sqldata;
  // Copies the bytes because the buffer promises no alignment for the type; the argument only
  // selects that type.
  auto read = [data](auto value) {
    std::memcpy(&value, data, sizeof(value));
    return value;
  };
  // Scaled whole numbers (NUMERIC, DECIMAL) keep their fraction.
  auto whole = [&](int64_t v) {
    if (var.sqlscale >= 0) {
      field.SetInt64(v);
      return;
    }
    // A NUMERIC(9,2) holding 12.34 arrives as 1234 with scale -2 and is divided by 10 twice. The
    // result is a double, so long values may lose their last digits.
    double d = static_cast<double>(v);
    for (int s = var.sqlscale; s < 0; ++s) d /= 10;
    field.SetDouble(d);
  };
  switch (var.sqltype & ~1) {
    case SQL_VARYING: {
      const ISC_USHORT length = read(ISC_USHORT());
      // The smaller length keeps the read inside the column's buffer.
      field.SetString(data + sizeof(ISC_USHORT), std::min<size_t>(length, static_cast<size_t>(var.sqllen)));
      break;
    }
    case SQL_TEXT:
      field.SetString(data, FixedTextLength(data, var));
      break;
    case SQL_BLOB:
      field.SetString(readBlob(read(ISC_QUAD())));
      break;
    case SQL_SHORT:
      whole(read(ISC_SHORT()));
      break;
    case SQL_LONG:
      whole(read(ISC_LONG()));
      break;
    case SQL_INT64:
      whole(read(ISC_INT64()));
      break;
    case SQL_FLOAT:
      field.SetDouble(read(float()));
      break;
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
      field.SetDouble(read(double()));
      break;
    case SQL_BOOLEAN:
      field.SetInt64(read(FB_BOOLEAN()) ? 1 : 0);
      break;
    case SQL_TIMESTAMP: {
      const ISC_TIMESTAMP ts = read(ISC_TIMESTAMP());
      field.SetDateTime(ToDateTime(ts.timestamp_date, ts.timestamp_time));
      break;
    }
    case SQL_TYPE_DATE:
      field.SetDateTime(ToDateTime(read(ISC_DATE()), 0));
      break;
    case SQL_TYPE_TIME:
      // Passing the offset as the date makes the day part 0, so 06:00 reads as 0.25.
      field.SetDateTime(ToDateTime(static_cast<ISC_DATE>(kDateOffset), read(ISC_TIME())));
      break;
    default:
      field.SetInt64(0);
      break;
  }
}

void TFireBirdQuery::StoreRow() {
  XSQLDA* out = AreaOf(FOutArea);
  const auto readBlob = [this](const ISC_QUAD& id) { return ReadBlob(id); };
  // Fields and area entries match by index, and the cast holds because RunStatement adds one
  // TFireBirdField per output column.
  for (int32_t i = 0; i < out->sqld; ++i)
    StoreFirebirdColumn(out->sqlvar[i], *static_cast<TFireBirdField*>(FFields[i]), readBlob);
}

// Run has already loaded the first row of a select, so the first call moves to the second.
bool TFireBirdQuery::Next() {
  if (FEof) return false;
  FEof = !Fetch();
  return !FEof;
}

int32_t TFireBirdQuery::MoveBy(int32_t index) {
  // Only a cursor moves: running a procedure again would repeat its work.
  if (!FCursor) return FFetchCount;
  // Computed before Execute resets the count. From row 4, an index of -2 gives 2: the select runs
  // again, which loads row 1, and one fetch reaches row 2. A target past the end stops at the last
  // row, and one below 1 stays on the first.
  const int32_t target = FFetchCount + index;
  // Cursors only go forward: anything but moving on from row 1 starts over.
  if (FFetchCount != 1) Execute();
  for (int32_t i = 1; i < target && !FEof; ++i) FEof = !Fetch();
  return FFetchCount;
}

void TFireBirdQuery::Close() {
  // Closes only the cursor, so running the same text again needs no new prepare.
  FreeStatement();
  // The statement's own transaction ends with it; a caller's transaction
  // stays until its Commit or Rollback.
  if (FTransaction && !FExplicit) EndTransaction(true);
}

// The unit table calls this pair, but the driver has nothing to set up or release at program
// level.
void InitializeFBLSimple() {}

void FinalizeFBLSimple() {}

}  // namespace gs
