#include "testsupport/DBTestServers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

namespace gs::test {

namespace {

// The test account's password holds a blank and "key=" on purpose: it must
// stay one value on its way to the server.
constexpr const char* kPassword = "pa ss host=nowhere'x";
constexpr const char* kDatabase = "gsdb";
constexpr const char* kUser = "gsuser";

// Debian keeps PostgreSQL's programs in a folder per major version.
std::string PostgreSQLBin() {
  std::string best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    if (std::filesystem::exists(bin + "/initdb", ec) && (best.empty() || bin > best)) best = bin;
  }
  return best;
}

// Runs a client program until it succeeds (the server may still be
// finishing its start-up); bounded.
bool RunUntilOk(const TTestServer& server, const std::vector<std::string>& argv, std::string& output) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (server.RunAs(argv, &output, 20000) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string SQLQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

void Finish(TDBServer& db, bool ok, const std::string& what, std::chrono::steady_clock::time_point start) {
  db.Started = ok;
  db.StartMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (!ok) {
    db.Error = db.Server.Error().empty() ? what : db.Server.Error() + " " + what;
    db.Server.Stop();
  } else if (std::getenv("GS_SHOW_SERVER_TIMES")) {
    std::fprintf(stderr, "%s started in %d ms\n", what.c_str(), db.StartMs);
  }
}

// A self-signed certificate for the server's TLS ("tls.crt", "tls.key"),
// made as the server's account; the key readable by it alone.
bool MakeCertificate(TTestServer& s) {
  const std::string tool = FindTool("openssl");
  std::string out;
  if (tool.empty() ||
      s.RunAs({tool, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               s / "tls.key", "-out", s / "tls.crt", "-days", "2", "-subj", "/CN=localhost"},
              &out) != 0) {
    std::fprintf(stderr, "making the test certificate failed: %s\n", out.c_str());
    return false;
  }
  return chmod((s / "tls.key").c_str(), 0600) == 0;
}

// The test account of a server, for the connection texts of a kind.
std::chrono::steady_clock::time_point Begin(TDBServer& db, const char* kindAndDriver) {
  db.Database = kDatabase;
  db.User = kUser;
  db.Password = kPassword;
  db.KindAndDriver = kindAndDriver;
  return std::chrono::steady_clock::now();
}

void StartPostgreSQL(TDBServer& db) {
  const auto start = Begin(db, "8;7");
  const std::string bin = PostgreSQLBin();
  if (bin.empty()) {
    db.Error = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
    return;
  }
  TTestServer::TConfig config;
  config.Name = "PostgreSQL";
  config.Environment = {"LC_ALL=C", "TZ=UTC"};
  config.Prepare = [bin](TTestServer& s) {
    std::string out;
    // Password logins over TCP; the fixture's own set-up uses the socket.
    const int rc = s.RunAs({bin + "/initdb", "-D", s / "pg", "-U", "postgres", "-E", "UTF8", "--locale=C",
                            "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync", "--no-instructions"},
                           &out);
    if (rc != 0) std::fprintf(stderr, "initdb failed: %s\n", out.c_str());
    return rc == 0 && MakeCertificate(s);
  };
  config.Command = [bin](const TTestServer& s) {
    return std::vector<std::string>{bin + "/postgres", "-D", s / "pg", "-h", "127.0.0.1", "-p",
                                    std::to_string(s.Port()), "-k", s.DataDir(), "-F", "-c", "shared_buffers=16MB",
                                    "-c", "max_connections=40", "-c", "listen_addresses=127.0.0.1", "-c", "ssl=on",
                                    "-c", "ssl_cert_file=" + (s / "tls.crt"), "-c", "ssl_key_file=" + (s / "tls.key")};
  };
  if (!db.Server.Start(config)) {
    Finish(db, false, "", start);
    return;
  }
  db.SocketDir = db.Server.DataDir();
  const std::vector<std::string> psql = {bin + "/psql", "-h", db.SocketDir, "-p", std::to_string(db.Port()),
                                         "-U", "postgres", "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-q"};
  auto with = [&psql](std::initializer_list<std::string> more) {
    std::vector<std::string> argv = psql;
    argv.insert(argv.end(), more);
    return argv;
  };
  std::string out;
  const bool ok = RunUntilOk(db.Server, with({"-c", "SELECT 1"}), out) &&
                  db.Server.RunAs(with({"-c", "CREATE USER " + db.User + " PASSWORD " + SQLQuoted(db.Password),
                                        "-c", "CREATE DATABASE " + db.Database + " OWNER " + db.User}),
                                  &out) == 0;
  db.CreateDatabase = [psql](TDBServer& server, const std::string& name, std::string& path, std::string& error) {
    path = name;
    std::vector<std::string> argv = psql;
    argv.insert(argv.end(), {"-c", "CREATE DATABASE " + name + " OWNER " + server.User});
    return server.Server.RunAs(argv, &error) == 0;
  };
  Finish(db, ok, ok ? "PostgreSQL" : "creating the test database failed: " + out, start);
}

void StartMariaDB(TDBServer& db) {
  const auto start = Begin(db, "3;2");
  TTestServer::TConfig config;
  config.Name = "MariaDB";
  config.Environment = {"LC_ALL=C", "TZ=UTC"};
  config.Prepare = [](TTestServer& s) {
    std::string out;
    const std::string tool = FindTool("mariadb-install-db");
    if (tool.empty()) return false;
    // Temporary tables go to the server's own folder: in the shared /tmp
    // another suite's clean-up could take them from under a bootstrap.
    std::error_code ec;
    if (!std::filesystem::create_directory(s / "tmp", ec) || !s.GiveToServer(s / "tmp")) return false;
    const int rc = s.RunAs({tool, "--no-defaults", "--datadir=" + (s / "data"), "--tmpdir=" + (s / "tmp"),
                            "--skip-test-db", "--auth-root-authentication-method=normal", "--skip-name-resolve"},
                           &out);
    if (rc != 0) std::fprintf(stderr, "mariadb-install-db failed: %s\n", out.c_str());
    return rc == 0 && MakeCertificate(s);
  };
  config.Command = [](const TTestServer& s) {
    return std::vector<std::string>{"mariadbd", "--no-defaults", "--datadir=" + (s / "data"),
                                    "--tmpdir=" + (s / "tmp"), "--bind-address=127.0.0.1",
                                    "--port=" + std::to_string(s.Port()),
                                    "--socket=" + (s / "mysql.sock"), "--pid-file=" + (s / "mysql.pid"),
                                    "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=16M",
                                    "--innodb-log-file-size=8M", "--innodb-flush-log-at-trx-commit=0",
                                    // Throw-away data: nothing is synced, and tables share one
                                    // file, so that the suites' many CREATE and DROP TABLE
                                    // statements make and remove no files.
                                    "--innodb-flush-method=nosync", "--innodb-doublewrite=0",
                                    "--innodb-file-per-table=0",
                                    // A loaded machine can take longer than the default ten
                                    // seconds for a TLS handshake; the server then resets it.
                                    "--connect-timeout=60",
                                    "--ssl-cert=" + (s / "tls.crt"), "--ssl-key=" + (s / "tls.key")};
  };
  if (!db.Server.Start(config)) {
    Finish(db, false, "", start);
    return;
  }
  db.SocketDir = db.Server / "mysql.sock";
  // The account from anywhere (TCP) and from localhost (the socket).
  std::string sql = "CREATE DATABASE " + db.Database + ";";
  for (const char* from : {"%", "localhost"}) {
    const std::string user = "'" + db.User + "'@'" + from + "'";
    sql += " CREATE USER " + user + " IDENTIFIED BY " + SQLQuoted(db.Password) + "; GRANT ALL ON " + db.Database +
           ".* TO " + user + ";";
  }
  const std::string client = FindTool("mariadb");
  const std::vector<std::string> base = {client, "--no-defaults", "-uroot", "--socket=" + db.SocketDir};
  std::vector<std::string> ping = base, setup = base;
  ping.insert(ping.end(), {"-e", "SELECT 1"});
  setup.insert(setup.end(), {"-e", sql});
  std::string out;
  const bool ok = !client.empty() && RunUntilOk(db.Server, ping, out) && db.Server.RunAs(setup, &out) == 0;
  db.CreateDatabase = [base](TDBServer& server, const std::string& name, std::string& path, std::string& error) {
    path = name;
    std::string statements = "CREATE DATABASE " + name + ";";
    for (const char* from : {"%", "localhost"})
      statements += " GRANT ALL ON " + name + ".* TO '" + server.User + "'@'" + from + "';";
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), {"-e", statements});
    return server.Server.RunAs(argv, &error) == 0;
  };
  Finish(db, ok, ok ? "MariaDB" : "creating the test database failed: " + out, start);
}

// Debian's Firebird 3 installation: the server, its embedded tools and the
// folder with its plugins and messages.
constexpr const char* kFirebirdHome = "/usr/lib/x86_64-linux-gnu/firebird/3.0";
constexpr const char* kFirebirdServer = "/usr/sbin/firebird";
constexpr const char* kFirebirdAdmin = "SYSDBA";

// A private Firebird root: links to the installed plugins and messages, its
// own configuration (the port, loopback only, its own security database).
bool PrepareFirebirdRoot(TTestServer& s) {
  const std::string root = s / "root";
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  std::filesystem::create_directories(s / "lock", ec);
  for (const char* part : {"firebird.msg", "intl", "plugins", "UDF", "lib", "plugins.conf"})
    std::filesystem::create_symlink(std::string(kFirebirdHome) + "/" + part, root + "/" + part, ec);
  const std::string security = s / "security3.fdb";
  std::FILE* conf = std::fopen((root + "/firebird.conf").c_str(), "w");
  if (!conf) return false;
  std::fprintf(conf,
               "RemoteServicePort = %d\nRemoteBindAddress = 127.0.0.1\nSecurityDatabase = %s\n"
               "ServerMode = Super\nAuthServer = Srp\nUserManager = Srp\nWireCrypt = Enabled\n"
               "DefaultDbCachePages = 256\n",
               s.Port(), security.c_str());
  std::fclose(conf);
  if (std::FILE* aliases = std::fopen((root + "/databases.conf").c_str(), "w")) {
    std::fprintf(aliases, "security.db = %s\n", security.c_str());
    std::fclose(aliases);
  }
  return !ec;
}

// A Firebird program run with the private root and lock folders.
std::vector<std::string> FirebirdProgram(const TTestServer& s, const std::string& program) {
  return {"/usr/bin/env", "FIREBIRD=" + (s / "root"), "FIREBIRD_LOCK=" + (s / "lock"), "FIREBIRD_TMP=" + (s / "lock"),
          program};
}

// The embedded isql of the private root, fed a script through a file.
int FirebirdScript(const TTestServer& s, const std::string& database, const std::string& script, std::string& out) {
  const std::string file = s / "setup.sql";
  if (std::FILE* f = std::fopen(file.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  } else {
    return -1;
  }
  s.GiveToServer(file);
  std::vector<std::string> argv = FirebirdProgram(s, FindTool("isql-fb"));
  argv.insert(argv.end(), {"-q", "-b", "-user", kFirebirdAdmin, "-i", file});
  if (!database.empty()) argv.push_back(database);
  return s.RunAs(argv, &out);
}

void StartFirebird(TDBServer& db) {
  const auto start = Begin(db, "6;4");
  db.User = kFirebirdAdmin;
  TTestServer::TConfig config;
  config.Name = "Firebird";
  config.Environment = {"LC_ALL=C", "TZ=UTC"};
  const std::string password = db.Password;
  config.Prepare = [password](TTestServer& s) {
    if (FindTool("isql-fb").empty() || !std::filesystem::exists(kFirebirdHome)) return false;
    if (!PrepareFirebirdRoot(s) || !s.GiveToServer(s.DataDir())) return false;
    // The security database with a known administrator password, then the
    // test database, both made by the embedded engine before the server runs.
    std::string out;
    const std::string security = s / "security3.fdb";
    bool ok = FirebirdScript(s, "", "CREATE DATABASE " + SQLQuoted(security) + ";\n", out) == 0 &&
              FirebirdScript(s, security,
                             "CREATE USER " + std::string(kFirebirdAdmin) + " PASSWORD " + SQLQuoted(password) +
                                 " USING PLUGIN Srp;\nCOMMIT;\n",
                             out) == 0 &&
              FirebirdScript(s, "", "CREATE DATABASE " + SQLQuoted(s / "gsdb.fdb") + " DEFAULT CHARACTER SET UTF8;\n",
                             out) == 0;
    if (!ok) std::fprintf(stderr, "preparing Firebird failed: %s\n", out.c_str());
    return ok;
  };
  // The server takes its configuration from the root named in FIREBIRD
  // (its "-e" option comes too late for firebird.conf).
  config.Command = [](const TTestServer& s) { return FirebirdProgram(s, kFirebirdServer); };
  if (!db.Server.Start(config)) {
    Finish(db, false, "", start);
    return;
  }
  db.Database = db.Server / "gsdb.fdb";
  db.CreateDatabase = [](TDBServer& server, const std::string& name, std::string& path, std::string& error) {
    path = server.Server / (name + ".fdb");
    return FirebirdScript(server.Server, "", "CREATE DATABASE " + SQLQuoted(path) + " DEFAULT CHARACTER SET UTF8;\n",
                          error) == 0;
  };
  Finish(db, true, "Firebird", start);
}

TDBServer* gPostgreSQL = nullptr;
TDBServer* gMariaDB = nullptr;
TDBServer* gFirebird = nullptr;
TODBCSetup* gODBC = nullptr;
TempDir* gODBCDir = nullptr;

constexpr const char* kODBCDrivers = "/usr/lib/x86_64-linux-gnu/odbc";

// Writes the two files for what is ready; the PostgreSQL DSNs only once
// that server has been asked for.
void SetUpODBC(TODBCSetup& odbc, bool withPostgreSQL) {
  const std::string sqlite = std::string(kODBCDrivers) + "/libsqlite3odbc.so";
  const std::string pgWide = std::string(kODBCDrivers) + "/psqlodbcw.so";
  const std::string pgAnsi = std::string(kODBCDrivers) + "/psqlodbca.so";
  if (!std::filesystem::exists(sqlite)) {
    odbc.Error = "the SQLite ODBC driver is not installed (" + sqlite + ")";
    return;
  }
  if (!gODBCDir) gODBCDir = new TempDir();
  std::string drivers = "[GS SQLite3]\nDriver=" + sqlite + "\n";
  // Foreign keys on, as the native SQLite driver has them: the accounts
  // layout relies on them (UserAccess rows of an account).
  std::string sources =
      "[gs_sqlite]\nDriver=GS SQLite3\nDatabase=" + (*gODBCDir / "default.db") + "\nFKSupport=1\n";
  odbc.SQLiteDSN = "gs_sqlite";
  TDBServer* pg = withPostgreSQL ? &PostgreSQLServer() : nullptr;
  if (withPostgreSQL && !pg->Started) odbc.Error = "PostgreSQL: " + pg->Error;
  if (withPostgreSQL && !(std::filesystem::exists(pgWide) && std::filesystem::exists(pgAnsi)))
    odbc.Error = "the PostgreSQL ODBC driver is not installed (" + pgWide + ")";
  if (pg && pg->Started && std::filesystem::exists(pgWide) && std::filesystem::exists(pgAnsi)) {
    drivers += "[GS PostgreSQL Unicode]\nDriver=" + pgWide + "\n[GS PostgreSQL ANSI]\nDriver=" + pgAnsi + "\n";
    for (const char* kind : {"Unicode", "ANSI"})
      sources += std::string("[gs_pg_") + kind + "]\nDriver=GS PostgreSQL " + kind +
                 "\nServername=127.0.0.1\nPort=" + std::to_string(pg->Port()) + "\nDatabase=" + pg->Database +
                 "\nSSLmode=disable\n";
    odbc.PostgreSQLDSN = "gs_pg_Unicode";
    odbc.PostgreSQLAnsiDSN = "gs_pg_ANSI";
    odbc.PostgreSQLReady = true;
  }
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"odbcinst.ini", drivers},
                                   std::pair<std::string, std::string>{"odbc.ini", sources}}) {
    std::FILE* f = std::fopen((*gODBCDir / name).c_str(), "w");
    if (!f) {
      odbc.Error = "cannot write " + name;
      return;
    }
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  setenv("ODBCSYSINI", gODBCDir->Path().c_str(), 1);
  setenv("ODBCINI", (*gODBCDir / "odbc.ini").c_str(), 1);
  odbc.Ready = true;
}

}  // namespace

std::string TDBServer::SuiteDatabase() {
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  if (!suite || !CreateDatabase) return Database;
  // "Kinds/AccountsRowsTest" becomes gs_kinds_accountsrowstest: a plain
  // lower-case identifier on every server.
  std::string name = "gs_";
  for (const char* p = suite->name(); *p && name.size() < 60; ++p) {
    const char c = *p;
    if (std::isalnum(static_cast<unsigned char>(c)))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (name.back() != '_')
      name += '_';
  }
  std::lock_guard<std::mutex> guard(FLock);
  if (const auto made = FMade.find(name); made != FMade.end()) return made->second;
  std::string path, error;
  if (!CreateDatabase(*this, name, path, error)) {
    std::fprintf(stderr, "cannot make the suite's database %s: %s\n", name.c_str(), error.c_str());
    return path;
  }
  FMade.emplace(name, path);
  return path;
}

std::string TDBServer::ConnectionText(const std::string& host) {
  return SuiteDatabase() + ";" + User + ";" + Password + ";" + host + ";" + KindAndDriver;
}

TDBServer& PostgreSQLServer() {
  if (!gPostgreSQL) {
    gPostgreSQL = new TDBServer();
    StartPostgreSQL(*gPostgreSQL);
  }
  return *gPostgreSQL;
}

void StopDBServers() {
  // Deleting a server stops it and removes its data folder.
  delete gPostgreSQL;
  gPostgreSQL = nullptr;
  delete gMariaDB;
  gMariaDB = nullptr;
  delete gFirebird;
  gFirebird = nullptr;
  delete gODBC;
  gODBC = nullptr;
  delete gODBCDir;
  gODBCDir = nullptr;
}

TODBCSetup& ODBCSetup(bool withPostgreSQL) {
  if (!gODBC) {
    gODBC = new TODBCSetup();
    SetUpODBC(*gODBC, withPostgreSQL);
  } else if (withPostgreSQL && !gODBC->PostgreSQLReady && gODBC->Error.empty()) {
    SetUpODBC(*gODBC, true);
  }
  return *gODBC;
}

TDBServer& FirebirdServer() {
  if (!gFirebird) {
    gFirebird = new TDBServer();
    StartFirebird(*gFirebird);
  }
  return *gFirebird;
}

TDBServer& MariaDBServer() {
  if (!gMariaDB) {
    gMariaDB = new TDBServer();
    StartMariaDB(*gMariaDB);
  }
  return *gMariaDB;
}

}  // namespace gs::test

// Leaks of the client libraries, not ours: the ODBC drivers read their DSN
// through odbcinst and never free its profile cache; the Firebird client
// keeps its logon's big numbers and its character-set converters. (The db
// suites link both libraries, so they stay mapped and are known by name.)
// The loader's own lists of a loaded library's dependencies are reached
// only through thread-local state, which the Firebird shards leave out of
// the check (see the shards in cmake/GsSubsystem.cmake).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libodbcinst.so\nleak:libfbclient.so\nleak:libtommath.so\nleak:_dl_map_object_deps\n";
}

// The Firebird client takes two of its own mutexes in one order while it
// attaches and in the other while fb_shutdown ends its threads: both stacks
// end inside libfbclient. Our attaches and the shut-down are serialised
// (FirebirdAttachLock), so the cycle cannot close; the report stays.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libfbclient.so\n"; }
