/*
 * Runs SQL on a PostgreSQL server through libpq, whose functions are reached through the table
 * PQ() returns once LoadPostgreSQL has succeeded. A database object owns one session, and query
 * objects borrow its handle, so Connect must come before they run anything. Plain statements go
 * straight to the server, while statements with bound values pass through a per-session cache that
 * prepares a text on its second run. Results arrive as text; a query keeps the current result and
 * turns one row at a time into its fields. Failures become exceptions that carry the SQLSTATE,
 * with one supplied here when the connection itself broke.
 */
#include "db/postgredb.h"

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/StringUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/DescriptorIO.h"

namespace gs {

// Must name the same mode as kSSLModes[kDefaultSSLModeIndex]; the two are written separately.
const char* const kDefaultPostgreSQLSSLMode = "prefer";

namespace {

constexpr const char* kNotLoaded = "Failed to load PostgreSQL library";
constexpr const char* kOpenFailed = "Failed to open database \"%s\" : %s";
constexpr const char* kConnectLine = "PostgreSQL Internal Connect (%s)";
constexpr const char* kDisconnectLine = "PostgreSQL Internal Disconnect (%s)";
constexpr const char* kExecFailed = "Error '%s' occured while executing SQL statement";
constexpr const char* kErrorExecuting = "Error executing SQL";
constexpr const char* kErrorForm = "%s \"%s\" : %s";
constexpr const char* kNoMessage = "No message";
constexpr const char* kTransactionOpen = "Transaction already open";
constexpr const char* kTransactionAborted =
    "The transaction was aborted by an earlier error and has been rolled back";
// SQLSTATE "in_failed_sql_transaction", what the server itself answers to a
// statement in an aborted transaction.
constexpr const char* kAbortedState = "25P02";

// True for a statement that ends a transaction by committing it ("COMMIT",
// "commit;", "END", with or without "WORK"/"TRANSACTION").
bool IsCommit(const std::string& sql) {
  // Leading blanks are skipped and the character after the word is checked, so "  commit;" matches
  // (the word ends at ';') while "COMMITTED" does not, because a letter follows.
  size_t at = sql.find_first_not_of(" \t\r\n");
  if (at == std::string::npos) return false;
  const auto startsWith = [&](const char* word) {
    const size_t n = std::strlen(word);
    if (sql.size() - at < n || strncasecmp(sql.c_str() + at, word, n) != 0) return false;
    const size_t end = at + n;
    return end == sql.size() || !std::isalnum(static_cast<unsigned char>(sql[end]));
  };
  return startsWith("COMMIT") || startsWith("END");
}

constexpr const char* kEscapeFailed = "String Escaping failed: %s";
constexpr const char* kBinaryEscapeFailed = "Binary Escaping failed";
constexpr const char* kWaitNoSocket = "WaitForActivity - PQsocket";
constexpr const char* kWaitFailed = "WaitForActivity - SocketWait";
constexpr const char* kNotConnected = "Database is not connected";
constexpr const char* kConnectionFailureState = "08006";
constexpr const char* kDefaultPort = "5432";
// Prepared statements kept per connection (the least recently used goes
// first), and texts remembered as run once before they are forgotten all.
constexpr size_t kMaxPrepared = 64;
constexpr size_t kMaxSeenOnce = 1024;
constexpr const char* kPreparedName = "gs_stmt_";
constexpr const char* kDeallocate = "DEALLOCATE ";
// "cached plan must not change result type": the statement's tables
// changed under it; it is prepared again.
constexpr const char* kOutdatedPlanState = "0A000";

// Type numbers as PQftype reports them. A type not listed here is treated as a string.
constexpr uint32_t kOidBool = 16;
constexpr uint32_t kOidBytea = 17;
constexpr uint32_t kOidInt8 = 20;
constexpr uint32_t kOidInt4 = 23;
constexpr uint32_t kOidTimestampTz = 1184;

// gSSLMode holds an index into this array, so reordering the entries changes what
// kDefaultSSLModeIndex selects.
constexpr const char* kSSLModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
constexpr int kDefaultSSLModeIndex = 2;
// Atomic, because the mode is shared by all connections in the process and may be set while
// another thread connects.
std::atomic<int> gSSLMode{kDefaultSSLModeIndex};

// Server notices (a COMMIT outside a transaction) are not errors; libpq
// would print them on stderr.
void QuietNotice(void*, const char*) {}

// The SQLSTATE of a failed result ("" without one).
std::string ResultSQLState(const PGresult* res) {
  if (!res) return "";
  const char* state = PQ().resultErrorField(res, PG_DIAG_SQLSTATE);
  return state ? state : "";
}

// libpq ends its messages with a newline. It is cut off so that the text can stand inside a larger
// message, and so that RaiseError can tell an empty one.
std::string ConnectionMessage(PGconn* db) {
  std::string msg = db ? PQ().errorMessage(db) : "";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
  return msg;
}

// The buffer has the size of an IPv6 address, which also holds the four bytes of an IPv4 one.
bool IsNumericAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// An empty text counts as no number, which lets ApplySettings fall back to the default port when
// none was given.
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads a run of digits at s[pos], at most maxDigits; -1 when none.
int64_t ReadNumber(const std::string& s, size_t& pos, size_t maxDigits, size_t* count = nullptr) {
  // With maxDigits 2, "2024" gives 20 and leaves pos at the second "2". When there is no digit,
  // pos does not move. The count tells "5" from "005", which matters for fractions.
  int64_t v = 0;
  size_t n = 0;
  while (pos < s.size() && n < maxDigits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos++] - '0');
    ++n;
  }
  if (count) *count = n;
  return n ? v : -1;
}

// Moves pos only on a match, so a caller can also use it to test for an optional part.
bool Expect(const std::string& s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string PostgreSQLSSLMode() { return kSSLModes[gSSLMode.load()]; }

bool SetPostgreSQLSSLMode(const std::string& mode) {
  // An unknown mode leaves the current one in place. Connect reads the setting, so sessions
  // already open keep the mode they started with.
  const int32_t index = SettingIndex(kSSLModes, mode);
  if (index < 0) return false;
  gSSLMode = index;
  return true;
}

// The list holds one reference to each item and gives it back here.
TDBNotificationList::~TDBNotificationList() {
  for (TDBNotification* item : FItems) TRetainableObject::Release(item);
}

// ---- TVariantField --------------------------------------------------------------

namespace postgredb {

// The kind describes the column, not how the value is stored: a timestamp column is fkDateTime,
// yet Next stores its text and AsDateTime parses it on demand. Binary columns are fkString and
// hold the decoded bytes.
TVariantField::TVariantField(std::string name, uint32_t typeOid) : TField(std::move(name)) {
  switch (typeOid) {
    case kOidBool: FKind = fkBoolean; break;
    case kOidInt8: FKind = fkLargeInt; break;
    case kOidInt4: FKind = fkInteger; break;
    case kOidTimestampTz: FKind = fkDateTime; break;
    default: FKind = fkString; break;
  }
}

std::string TVariantField::AsString() const {
  switch (FValueKind) {
    case vkInt64: return Int64ToStrA(FInt);
    case vkBoolean: return FInt ? "True" : "False";
    case vkString: return FString;
    case vkEmpty: break;
  }
  return "";
}

// Numbers and booleans share FInt. A value beyond 32 bits does not fit here and needs AsLargeInt.
int32_t TVariantField::AsInteger() const {
  return FValueKind == vkString ? AnsiToLongInt(FString) : static_cast<int32_t>(FInt);
}

int64_t TVariantField::AsLargeInt() const { return FValueKind == vkString ? AnsiToLargeInt(FString) : FInt; }

double TVariantField::AsFloat() const {
  // A null column holds an empty text, so it gives 0 without going through the base conversion.
  if (FValueKind == vkString) return FIsNull ? 0 : TField::AsFloat();
  return static_cast<double>(FInt);
}

// Text is parsed as a server timestamp on each call, and text that cannot be read gives 0. A
// stored integer is taken as a number of days.
TDateTime TVariantField::AsDateTime() const {
  if (FValueKind == vkString) return TPostgreSQLDatabase::PostgreTimeToDateTime(FString);
  return static_cast<double>(FInt);
}

bool TVariantField::AsBoolean() const {
  // Only the first letter counts for 't' or 'T', so "true" and "t" both match, but "1" must be the
  // whole text: "10" is false.
  if (FValueKind == vkString) return !FString.empty() && (FString[0] == 't' || FString[0] == 'T' || FString == "1");
  return FInt != 0;
}

}  // namespace postgredb

// ---- TPostgreSQLDatabase --------------------------------------------------------

TPostgreSQLDatabase::TPostgreSQLDatabase() = default;

TPostgreSQLDatabase::~TPostgreSQLDatabase() {
  // Disconnect may send a ROLLBACK, which raises on failure, and an exception must not leave a
  // destructor.
  try {
    Disconnect();
  } catch (const std::exception& e) {
    LogError(e.what());
  }
}

void TPostgreSQLDatabase::ApplySettings(const TDBDriverSettings& settings) {
  DBName = settings.Name;
  User = settings.User;
  Password = settings.Pass;
  // "host", "host:port", "[v6]:port", a v6 address, or a socket folder
  // ("/run/postgresql" or "/run/postgresql:5433").
  std::string host = Trim(settings.Host), port;
  // For "[::1]:5433" the bracket closes at 4, the character at 5 is ':', so port becomes "5433"
  // and host "::1". The port has to be taken before host is overwritten.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close != std::string::npos) {
      if (host.compare(close + 1, 1, ":") == 0) port = host.substr(close + 2);
      host = host.substr(1, close - 1);
    }
  } else {
    const size_t colon = host.rfind(':');
    // The first and last colon being the same means there is exactly one, so it separates a port.
    // A bare "::1" has several and stays whole as an address.
    if (colon != std::string::npos && host.find(':') == colon) {
      port = host.substr(colon + 1);
      host.resize(colon);
    }
  }
  Host = host;
  // An empty or non-numeric port, as in "db:" or "db:x", becomes 5432 without an error.
  Port = AllDigits(port) ? port : kDefaultPort;
}

std::unique_ptr<TDBDriverQuery> TPostgreSQLDatabase::CreateQuery() { return std::make_unique<TPostgreSQLQuery>(this); }

// Leaves the password out, because this text goes into the debug log and into error messages.
std::string TPostgreSQLDatabase::Description() const {
  return "dbname=" + DBName + " host=" + Host + " port=" + Port + " user=" + User;
}

void TPostgreSQLDatabase::Connect() {
  // A second call on an open session does nothing, so new settings take effect only after
  // Disconnect.
  if (fDB) return;
  if (!LoadPostgreSQL()) throw EPostgreSQLException(kNotLoaded);
  if (GetDebugLogLevel() == 3) LogDebug(FormatAnsi(kConnectLine, {Description()}));
  // Keyword and value arrays: a value holding blanks or "key=" stays one value.
  const bool address = IsNumericAddress(Host);
  // Kept in a local variable because the values array below points into its characters until the
  // connect call returns.
  const std::string sslMode = PostgreSQLSSLMode();
  // An address goes in as "hostaddr", which spares libpq a name lookup. Keywords and values are
  // paired by index, and the null pointer ends both arrays.
  const char* keywords[] = {"dbname", address ? "hostaddr" : "host", "port", "sslmode", "user", "password", nullptr};
  const char* values[] = {DBName.c_str(), Host.c_str(), Port.c_str(), sslMode.c_str(), User.c_str(),
                          Password.c_str(), nullptr};
  const TPQApi& pq = PQ();
  // The last argument 0 keeps libpq from expanding a database name that looks like a connection
  // string.
  fDB = pq.connectdbParams(keywords, values, 0);
  // libpq normally returns a handle even for a failed attempt, so the status decides. The message
  // belongs to that handle and must be read before finish.
  if (!fDB || pq.status(fDB) != CONNECTION_OK) {
    const std::string msg = FormatAnsi(kOpenFailed, {Description(), ConnectionMessage(fDB)});
    // The failed handle goes at once, so a later Connect tries again
    // instead of returning as if connected.
    pq.finish(fDB);
    fDB = nullptr;
    throw EPostgreSQLException(msg);
  }
  pq.setNoticeProcessor(fDB, QuietNotice, nullptr);
  // Prepared names exist only within one session, so nothing remembered from an earlier one may be
  // used on this one.
  ForgetPrepared();
  fPid = pq.backendPID(fDB);
  Connected = true;
}

void TPostgreSQLDatabase::Disconnect() {
  if (fInTrans && Connected) {
    fInTrans = false;
    ExecSQL("ROLLBACK;");
  }
  fInTrans = false;
  // The server's prepared statements end with the session.
  ForgetPrepared();
  if (!fDB) return;
  if (GetDebugLogLevel() == 3) LogDebug(FormatAnsi(kDisconnectLine, {Description()}));
  PQ().finish(fDB);
  fDB = nullptr;
  Connected = false;
}

int64_t TPostgreSQLDatabase::ExecSQL(const std::string& sql) {
  if (!fDB) throw EPostgreSQLException(FormatAnsi(kErrorForm, {kNotConnected, sql, kNoMessage}));
  const TPQApi& pq = PQ();
  // The server answers COMMIT in a transaction that an error aborted with a
  // rollback, not an error: nothing was stored, so the caller must hear it.
  const bool abortedCommit = pq.transactionStatus(fDB) == PQTRANS_INERROR && IsCommit(sql);
  PGresult* res = pq.exec(fDB, sql.c_str());
  // Only a command without rows passes. A SELECT ends here as an error and has to go through Open
  // instead.
  if (pq.resultStatus(res) != PGRES_COMMAND_OK) {
    const std::string msg = FormatAnsi(kExecFailed, {ConnectionMessage(fDB)});
    // The state is copied out before clear, since the text libpq returned lives inside the result.
    const std::string state = ResultSQLState(res);
    pq.clear(res);
    RaiseError(msg, sql, state);
  }
  if (abortedCommit) {
    pq.clear(res);
    RaiseError(kTransactionAborted, sql, kAbortedState);
  }
  // The command's own row count ("INSERT 0 3" gives 3; empty for others).
  const int64_t affected = AnsiToInt64(pq.cmdTuples(res));
  pq.clear(res);
  return affected;
}

// The first run of a text goes out unprepared, the second prepares it, and later runs reuse the
// plan, so texts used once cost no extra round trip. The result may be a failed one: the caller
// checks its status and must clear it. The session must be open, which RunParams ensures through
// Handle.
PGresult* TPostgreSQLDatabase::ExecParams(const std::string& sql, const std::vector<const char*>& values) {
  const TPQApi& pq = PQ();
  const int count = static_cast<int>(values.size());
  const auto unprepared = [&] {
    // Without types the server infers them from the statement. Without lengths and formats the
    // values are zero-terminated text, and the final 0 asks for text results, the form Next
    // expects.
    return pq.execParams(fDB, sql.c_str(), count, nullptr, values.data(), nullptr, nullptr, 0);
  };
  auto found = FPrepared.find(sql);
  if (found == FPrepared.end()) {
    // Only the hash is remembered, to keep long texts out of memory. Two texts with the same hash
    // merely cause one to be prepared on its first run.
    const size_t hash = std::hash<std::string>{}(sql);
    if (FSeenOnce.insert(hash).second) {
      // The 1025th distinct hash empties the set and stays as its only entry, so the other
      // unprepared texts need two more runs before they are prepared.
      if (FSeenOnce.size() > kMaxSeenOnce) {
        FSeenOnce.clear();
        FSeenOnce.insert(hash);
      }
      return unprepared();
    }
    found = Prepare(sql);
    // A text the server will not prepare (an error in it, a failed
    // transaction) runs as before and gives the same error.
    if (found == FPrepared.end()) return unprepared();
  }
  // A counter instead of a clock gives each use its own rank, which Prepare compares to find the
  // oldest entry.
  found->second.LastUse = ++FUseClock;
  PGresult* res = pq.execPrepared(fDB, found->second.Name.c_str(), count, values.data(), nullptr, nullptr, 0);
  if (pq.resultStatus(res) == PGRES_FATAL_ERROR && ResultSQLState(res) == kOutdatedPlanState) {
    // The name is saved before the erase, which invalidates the iterator. The hash is still in
    // FSeenOnce, so unless that set is emptied the next run prepares the text again at once.
    FStale.push_back(found->second.Name);
    FPrepared.erase(found);
    // Outside a transaction nothing was lost: the text runs afresh.
    if (pq.transactionStatus(fDB) == PQTRANS_IDLE) {
      pq.clear(res);
      DeallocateStale();
      return unprepared();
    }
  }
  // Inside a transaction the outdated plan has already aborted it, so repeating the statement
  // would fail too; the error result goes to the caller.
  return res;
}

// Prepares sql under a new name, making room first; end() when the server
// refuses.
TPostgreSQLDatabase::TPreparedMap::iterator TPostgreSQLDatabase::Prepare(const std::string& sql) {
  // Keeps the cache at 64 entries or fewer. A linear search for the smallest LastUse is enough at
  // that size.
  if (FPrepared.size() >= kMaxPrepared) {
    auto oldest = FPrepared.begin();
    for (auto it = FPrepared.begin(); it != FPrepared.end(); ++it)
      if (it->second.LastUse < oldest->second.LastUse) oldest = it;
    FStale.push_back(oldest->second.Name);
    FPrepared.erase(oldest);
  }
  // If the server refuses, the evicted entry is gone from the map but its name stays in FStale, so
  // it can still be released later.
  if (!DeallocateStale()) return FPrepared.end();
  const TPQApi& pq = PQ();
  // The counter is not reset with the cache, so a new name cannot clash with one still waiting in
  // FStale.
  std::string name = kPreparedName + std::to_string(++FNameCounter);
  PGresult* res = pq.prepare(fDB, name.c_str(), sql.c_str(), 0, nullptr);
  const bool prepared = pq.resultStatus(res) == PGRES_COMMAND_OK;
  pq.clear(res);
  if (!prepared) return FPrepared.end();
  // LastUse 0 is only a placeholder; ExecParams stamps the entry before anything can be evicted
  // again.
  return FPrepared.emplace(sql, TPrepared{std::move(name), 0}).first;
}

// False while the server takes no command (a failed transaction): the
// names wait for the next attempt.
bool TPostgreSQLDatabase::DeallocateStale() {
  const TPQApi& pq = PQ();
  while (!FStale.empty()) {
    // The names consist of lower-case letters, underscores and digits, so they need no quoting.
    PGresult* res = pq.exec(fDB, (kDeallocate + FStale.back()).c_str());
    const bool done = pq.resultStatus(res) == PGRES_COMMAND_OK;
    pq.clear(res);
    if (!done) return false;
    // A name is dropped only after the server confirmed it, so an interrupted run resumes with the
    // same one.
    FStale.pop_back();
  }
  return true;
}

void TPostgreSQLDatabase::ForgetPrepared() {
  FPrepared.clear();
  FSeenOnce.clear();
  FStale.clear();
}

// fInTrans follows only the transaction methods of this class; a BEGIN sent as plain SQL does not
// set it. It is set after the server accepted the command, so a failed start leaves no open state
// behind.
void TPostgreSQLDatabase::BeginTransaction() {
  if (fInTrans) throw EPostgreSQLException(kTransactionOpen);
  ExecSQL("BEGIN TRANSACTION;");
  fInTrans = true;
}

void TPostgreSQLDatabase::Commit() {
  // When this raises, fInTrans stays set and BeginTransaction refuses until Rollback has been
  // called. That holds even if the server has already rolled back: a ROLLBACK outside a
  // transaction only draws a notice.
  ExecSQL("COMMIT;");
  fInTrans = false;
}

void TPostgreSQLDatabase::Rollback() {
  ExecSQL("ROLLBACK;");
  fInTrans = false;
}

int32_t TPostgreSQLDatabase::Version() const { return fDB ? PQ().serverVersion(fDB) : 0; }

void TPostgreSQLDatabase::RaiseError(const std::string& msg, const std::string& sql, const std::string& sqlState) const {
  // Read from the connection, so it describes the last failed operation there, and must be fetched
  // before another command runs.
  std::string detail = ConnectionMessage(fDB);
  if (detail.empty()) detail = kNoMessage;
  // A connection that libpq found broken carries no server SQLSTATE; its
  // texts differ with TLS and versions, so the state is given here.
  const bool broken = fDB && PQ().status(fDB) == CONNECTION_BAD;
  throw EPostgreSQLException(FormatAnsi(kErrorForm, {msg, sql, detail}),
                             sqlState.empty() && broken ? kConnectionFailureState : sqlState, 0);
}

// Reads "yyyy-mm-dd", optionally followed by a time, a fraction and a zone. Text of another shape
// gives 0, while the two infinities map to the infinite doubles.
TDateTime TPostgreSQLDatabase::PostgreTimeToDateTime(const std::string& s) {
  if (s == "infinity") return std::numeric_limits<double>::infinity();
  if (s == "-infinity") return -std::numeric_limits<double>::infinity();
  size_t pos = 0;
  const int64_t year = ReadNumber(s, pos, 6);
  if (year < 0 || !Expect(s, pos, '-')) return 0;
  const int64_t month = ReadNumber(s, pos, 2);
  if (month < 0 || !Expect(s, pos, '-')) return 0;
  const int64_t day = ReadNumber(s, pos, 2);
  TDateTime date = 0;
  if (day < 0 || !TryEncodeDate(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), date))
    return 0;
  // A date column ends here, with midnight as its time.
  if (pos == s.size()) return date;
  if (s[pos] != ' ' && s[pos] != 'T') return 0;
  ++pos;
  const int64_t hour = ReadNumber(s, pos, 2);
  if (hour < 0 || !Expect(s, pos, ':')) return 0;
  const int64_t minute = ReadNumber(s, pos, 2);
  if (minute < 0 || !Expect(s, pos, ':')) return 0;
  const int64_t second = ReadNumber(s, pos, 2);
  if (second < 0) return 0;
  int64_t ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    // At most nine digits are used, so fraction * 1000 stays below 10^12 and fits easily.
    const int64_t fraction = ReadNumber(s, pos, 9, &digits);
    if (fraction < 0) return 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;  // beyond nanoseconds
    int64_t scale = 1;
    for (size_t i = 0; i < digits; ++i) scale *= 10;
    // Rounded to the nearest millisecond, halves to even.
    const int64_t num = fraction * 1000;
    // For ".0015" fraction is 15 and scale 10000: num is 15000, ms 1 and rest 5000, exactly half,
    // and since 1 is odd ms becomes 2. For ".0025" ms is 2 with the same rest and stays 2.
    ms = num / scale;
    const int64_t rest = num % scale;
    if (rest * 2 > scale || (rest * 2 == scale && (ms & 1))) ++ms;
  }
  TDateTime time = 0;
  if (ms == 1000 || !TryEncodeTime(static_cast<int>(hour), static_cast<int>(minute), static_cast<int>(second),
                                   static_cast<int>(ms), time))
    return 0;
  TDateTime result = ComposeDateTime(date, time);
  // Without a zone the time is returned as written, with no shift.
  if (pos == s.size()) return result;
  // The zone: "+hh", "-hh", "+hh:mm" or "+hh:mm:ss"; the result is
  // universal time.
  const char sign = s[pos++];
  if (sign != '+' && sign != '-') return 0;
  const int64_t zh = ReadNumber(s, pos, 2);
  if (zh < 0) return 0;
  int64_t zm = 0, zs = 0;
  // Minutes and seconds of the zone are optional, and a colon must be followed by digits.
  if (Expect(s, pos, ':')) {
    zm = ReadNumber(s, pos, 2);
    if (zm < 0) return 0;
    if (Expect(s, pos, ':')) {
      zs = ReadNumber(s, pos, 2);
      if (zs < 0) return 0;
    }
  }
  // Leftover text after the zone makes the whole value unreadable rather than being ignored.
  if (pos != s.size()) return 0;
  // "+05:30" is 5 * 3600 + 30 * 60 = 19800 seconds, about 0.229 days. Zones east of universal time
  // are ahead of it, so a plus sign is subtracted: 01:30+02 becomes 23:30 of the day before.
  const double offsetDays = static_cast<double>(zh * 3600 + zm * 60 + zs) / 86400.0;
  result += sign == '+' ? -offsetDays : offsetDays;
  return result;
}

// ---- TPostgreSQLQuery -----------------------------------------------------------

TPostgreSQLQuery::~TPostgreSQLQuery() { ClearResult(); }

// The handle is looked up on each use instead of being stored, so a query notices when its
// connection has been closed.
PGconn* TPostgreSQLQuery::Handle() const {
  if (!Connection || !Connection->fDB) throw EPostgreSQLException(FormatAnsi(kErrorForm, {kNotConnected, SQLText(FSQL), kNoMessage}));
  return Connection->fDB;
}

void TPostgreSQLQuery::ClearResult() {
  if (Stmt) PQ().clear(Stmt);
  // Resetting the pointer lets Close, Prepare and the destructor follow one another without
  // freeing a result twice.
  Stmt = nullptr;
}

// Keeps a result with rows and builds the fields; anything else raises.
void TPostgreSQLQuery::TakeResult(PGresult* result, const std::string& sql) {
  ClearResult();
  // The query owns the result before its status is checked, so it is still freed later when the
  // next line raises.
  Stmt = result;
  const TPQApi& pq = PQ();
  // A command that succeeds without returning rows raises here as well, although the server has
  // already carried it out.
  if (pq.resultStatus(Stmt) != PGRES_TUPLES_OK) Connection->RaiseError(kErrorExecuting, sql, ResultSQLState(Stmt));
  FFields.Clear();
  fRowCount = pq.ntuples(Stmt);
  FAffectedRows = fRowCount;
  const int count = pq.nfields(Stmt);
  // ColTypes and FFields are filled in step, and Next relies on equal indexes and on each field
  // being a TVariantField.
  ColTypes.assign(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    ColTypes[static_cast<size_t>(i)] = pq.ftype(Stmt, i);
    FFields.Add(std::make_unique<postgredb::TVariantField>(pq.fname(Stmt, i), ColTypes[static_cast<size_t>(i)]));
  }
  // Loads the first row, so after opening the fields hold row 0 and fRowIndex is already 1. With
  // no rows it is 1 as well, beyond the count of 0.
  Next();
}

void TPostgreSQLQuery::Open() {
  // Both must be reset before TakeResult, whose call to Next reads the row at fRowIndex.
  fRowCount = 0;
  fRowIndex = 0;
  if (!Connection) return;
  const std::string sql = SQLText(FSQL);
  TakeResult(PQ().exec(Handle(), sql.c_str()), sql);
}

void TPostgreSQLQuery::ExecSQL() {
  if (!Connection) return;
  FAffectedRows = Connection->ExecSQL(SQLText(FSQL));
}

// fRowIndex is the row to read next, so the row in the fields is fRowIndex - 1. False means there
// was no row to read, and the fields keep their previous contents.
bool TPostgreSQLQuery::Next() {
  if (!Stmt) return false;
  const bool inside = fRowIndex >= 0 && fRowIndex < fRowCount;
  if (inside) {
    const TPQApi& pq = PQ();
    const int count = static_cast<int>(ColTypes.size());
    for (int i = 0; i < count; ++i) {
      auto* field = static_cast<postgredb::TVariantField*>(FFields[i]);
      const bool isNull = pq.getisnull(Stmt, fRowIndex, i) != 0;
      field->SetNull(isNull);
      // For a null value libpq returns an empty text, so the string branch below needs no case of
      // its own.
      const char* text = pq.getvalue(Stmt, fRowIndex, i);
      switch (ColTypes[static_cast<size_t>(i)]) {
        case kOidInt8:
        case kOidInt4: field->SetInt64(isNull ? 0 : AnsiToLargeInt(text)); break;
        case kOidBool: field->SetBoolean(!isNull && text[0] == 't'); break;
        case kOidBytea: {
          if (isNull) {
            field->SetString("", 0);
            break;
          }
          size_t length = 0;
          // Decodes the server's text form into a buffer allocated by libpq, which must go back
          // through freemem. The length is passed on because the bytes may include zeros.
          unsigned char* bytes = pq.unescapeBytea(reinterpret_cast<const unsigned char*>(text), &length);
          if (bytes) {
            field->SetString(reinterpret_cast<const char*>(bytes), length);
            pq.freemem(bytes);
          }
          break;
        }
        default: field->SetString(text, static_cast<size_t>(pq.getlength(Stmt, fRowIndex, i))); break;
      }
    }
  }
  // Advances even when no row was read. With two rows, fRowIndex is 1 after opening, 2 after the
  // second row and 3 after the call that returns false, so a value above fRowCount means past the
  // end.
  ++fRowIndex;
  return inside;
}

int32_t TPostgreSQLQuery::MoveBy(int32_t index) {
  if (!Stmt) return fRowIndex;
  // A move before the first row lands on the first row, as on the other
  // drivers.
  fRowIndex = std::max<int32_t>(0, fRowIndex - 1 + index);
  // On row 4 fRowIndex is 5; moving by -2 sets it to 2, this call loads row 2 and leaves 3, and
  // the method returns 2.
  Next();
  return fRowIndex - 1;
}

// The bound values in FParams survive, so a prepared query can be opened again without binding;
// Prepare is what drops them.
void TPostgreSQLQuery::Close() {
  FFields.Clear();
  ClearResult();
}

// Sends nothing to the server: it only discards the old result and values. ExecParams decides by
// the text when to prepare there.
void TPostgreSQLQuery::Prepare() {
  Close();
  FParams.clear();
}

void TPostgreSQLQuery::BindString(int32_t position, const std::string& value) {
  if (position < 1) throw EPostgreSQLException(FormatAnsi(kErrorForm, {"Unknown parameter", SQLText(FSQL), position}));
  // Positions start at 1 and may be bound in any order. Binding 3 first makes three slots, and
  // slots not bound yet hold empty text.
  if (FParams.size() < static_cast<size_t>(position)) FParams.resize(static_cast<size_t>(position));
  // libpq takes text parameters up to their first zero byte (TDBQuery
  // refuses such text); bytea values go through EscapeBinaryData.
  FParams[static_cast<size_t>(position - 1)] = value;
}

// Numbers travel as decimal text too, and the server converts them to the type the statement calls
// for.
void TPostgreSQLQuery::BindInt64(int32_t position, int64_t value) { BindString(position, Int64ToStrA(value)); }

PGresult* TPostgreSQLQuery::RunParams(const std::string& sql) {
  // Called only for its check: it raises when there is no open session, which ExecParams does not
  // test itself.
  Handle();
  std::vector<const char*> values(FParams.size());
  // The pointers refer to the strings in FParams, which must not change until the call returns.
  // None of them is null, so a bound value is sent as text and not as SQL NULL.
  for (size_t i = 0; i < FParams.size(); ++i) values[i] = FParams[i].c_str();
  return Connection->ExecParams(sql, values);
}

void TPostgreSQLQuery::OpenPrepared() {
  fRowCount = 0;
  fRowIndex = 0;
  const std::string sql = SQLText(FSQL);
  TakeResult(RunParams(sql), sql);
}

void TPostgreSQLQuery::ExecPrepared() {
  const std::string sql = SQLText(FSQL);
  const TPQApi& pq = PQ();
  PGresult* res = RunParams(sql);
  const ExecStatusType status = pq.resultStatus(res);
  // Rows are accepted here, unlike in ExecSQL of the connection, so "INSERT ... RETURNING" works;
  // the rows are counted and then discarded.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string msg = FormatAnsi(kExecFailed, {ConnectionMessage(Connection->fDB)});
    const std::string state = ResultSQLState(res);
    pq.clear(res);
    Connection->RaiseError(msg, sql, state);
  }
  FAffectedRows = status == PGRES_TUPLES_OK ? pq.ntuples(res) : AnsiToInt64(pq.cmdTuples(res));
  pq.clear(res);
}

std::string TPostgreSQLQuery::EscapeStringData(const std::string& data) {
  // In the worst case each byte is doubled, plus a closing zero: "O'Brien" has 7 bytes, gets 15,
  // and uses 8 as "O''Brien". The result has no surrounding quotes.
  std::string out(data.size() * 2 + 1, '\0');
  int error = 0;
  // Needs an open session because the right escaping depends on its encoding and string settings.
  const size_t n = PQ().escapeStringConn(Handle(), out.data(), data.data(), data.size(), &error);
  if (error) throw EPostgreSQLException(FormatAnsi(kEscapeFailed, {data}));
  out.resize(n);
  return out;
}

std::string TPostgreSQLQuery::EscapeBinaryData(const std::string& data) {
  size_t length = 0;
  unsigned char* text =
      PQ().escapeByteaConn(Handle(), reinterpret_cast<const unsigned char*>(data.data()), data.size(), &length);
  if (!text) throw EPostgreSQLException(kBinaryEscapeFailed);
  // The text form contains no zero bytes, so it can be copied up to the terminator; the length
  // libpq reports counts that terminator too.
  std::string out(reinterpret_cast<const char*>(text));
  PQ().freemem(text);
  return out;
}

std::string TPostgreSQLQuery::UnEscapeBinaryData(const std::string& stringData) {
  // Decoding needs no session, only the library, so it may be the first use of it.
  if (!LoadPostgreSQL()) throw EPostgreSQLException(kNotLoaded);
  size_t length = 0;
  unsigned char* bytes = PQ().unescapeBytea(reinterpret_cast<const unsigned char*>(stringData.c_str()), &length);
  if (!bytes) return "";
  std::string out(reinterpret_cast<const char*>(bytes), length);
  PQ().freemem(bytes);
  return out;
}

std::unique_ptr<TDBNotificationList> TPostgreSQLQuery::PickupNotifications() {
  const TPQApi& pq = PQ();
  PGconn* db = Handle();
  auto list = std::make_unique<TDBNotificationList>();
  // Takes in what has already arrived on the socket; notifies only hands out notifications that
  // libpq has read.
  pq.consumeInput(db);
  while (PGnotify* n = pq.notifies(db)) {
    auto* item = new TDBNotification();
    item->Channel = n->relname ? n->relname : "";
    item->Pid = n->be_pid;
    item->Extra = n->extra ? n->extra : "";
    // The channel and payload texts lie in the same block as the notification, so they are copied
    // before it is freed.
    pq.freemem(n);
    list->Add(item);
  }
  return list;
}

void TPostgreSQLQuery::WaitForActivity() {
  const int fd = Connection && Connection->fDB ? PQ().socket(Connection->fDB) : -1;
  if (fd < 0) throw EPostgreSQLException(kWaitNoSocket);
  // Only waits until the socket is readable and reads nothing; PickupNotifications then collects
  // what arrived.
  if (WaitDescriptor(fd, POLLIN, -1) < 0) throw EPostgreSQLException(kWaitFailed);
}

// Puts the process-wide mode back to "prefer", so a mode chosen before this call is lost.
void InitializePostgreDB() { gSSLMode = kDefaultSSLModeIndex; }

void FinalizePostgreDB() {}

}  // namespace gs
