#include "testsupport/DBTestServers.h"

#include <sys/stat.h>

#include <algorithm>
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
    const int rc = s.RunAs({tool, "--no-defaults", "--datadir=" + (s / "data"), "--skip-test-db",
                            "--auth-root-authentication-method=normal", "--skip-name-resolve"},
                           &out);
    if (rc != 0) std::fprintf(stderr, "mariadb-install-db failed: %s\n", out.c_str());
    return rc == 0 && MakeCertificate(s);
  };
  config.Command = [](const TTestServer& s) {
    return std::vector<std::string>{"mariadbd", "--no-defaults", "--datadir=" + (s / "data"),
                                    "--bind-address=127.0.0.1", "--port=" + std::to_string(s.Port()),
                                    "--socket=" + (s / "mysql.sock"), "--pid-file=" + (s / "mysql.pid"),
                                    "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=16M",
                                    "--innodb-log-file-size=8M", "--innodb-flush-log-at-trx-commit=0",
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
  Finish(db, ok, ok ? "MariaDB" : "creating the test database failed: " + out, start);
}

TDBServer* gPostgreSQL = nullptr;
TDBServer* gMariaDB = nullptr;

}  // namespace

std::string TDBServer::ConnectionText(const std::string& host) const {
  return Database + ";" + User + ";" + Password + ";" + host + ";" + KindAndDriver;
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
}

TDBServer& MariaDBServer() {
  if (!gMariaDB) {
    gMariaDB = new TDBServer();
    StartMariaDB(*gMariaDB);
  }
  return *gMariaDB;
}

}  // namespace gs::test
