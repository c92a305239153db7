/*
 * Wraps the bound OpenSSL functions for client contexts and single sessions.
 * SSLCreateClientContext starts the library on first use, then applies the level's options, the
 * client key and the CA and CRL settings. A session from SSLNewSession takes its server name
 * before the handshake, because the name is sent and checked during it; SSLWaitForData then bounds
 * the time before a read, and SSLTransfer carries both directions. The start flag, lock table and
 * cached RSA keys are shared by the whole process until FinalizeSSLUnit clears them.
 */
#include "crypto/SSLUnit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/Numbers.h"
#include "Components/Lib/RbStringBuilder.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/UtilsUnit.h"
#include "platform/DateTimeCore.h"
#include "platform/DescriptorIO.h"
#include "platform/PathLayer.h"
#include "platform/SocketWait.h"
#include "platform/SyncObjs.h"

namespace gs {

namespace {

// The session-id context of every client context.
constexpr char kSessionIdContext[] = "TarnvekServer";
constexpr char kTempCAFileSuffix[] = "$temp.cer";
constexpr int kPEMType = X509_FILETYPE_PEM;
// Command numbers for SSL_ctrl and SSL_CTX_ctrl. OpenSSL offers these settings as macros over
// those two calls, so there is no function of their own to bind.
constexpr int kSetSessCacheMode = 44;
constexpr int kSetMsgCallbackArg = 16;
constexpr int kSetTLSExtHostName = 55;
constexpr int kSetMinProtoVersion = 123;
constexpr int kClearMode = SSL_CTRL_CLEAR_MODE;
constexpr int kLookupAddDir = 2;
constexpr unsigned long kCRLCheckAll = 0x0C;
// Both verify bits, peer and fail-if-no-certificate. The second matters only to a server; a client
// ignores it.
constexpr int kVerifyPeerFailIfNoCert = 3;

std::atomic<bool> gInitialised{false};
// Constant-initialised and trivially destroyed: usable before the unit starts.
constinit std::mutex gStartLock;
// Set only between SSLInitLocking and SSLDoneLocking. The table holds one lock more than
// gLockCount, so the index gLockCount itself is still valid.
std::vector<TCriticalSection*>* gLocks = nullptr;
int32_t gLockCount = 0;
RSA* gTempRSA[4] = {nullptr, nullptr, nullptr, nullptr};

void SSLLockingCallback(int mode, int n, const char*, int) {
  // OpenSSL passes the lock's index in n, and bit 0 of mode tells lock from unlock. A call outside
  // the table's lifetime or range is ignored.
  if (!gLocks || n < 0 || n > gLockCount) return;
  if (mode & 1)
    (*gLocks)[n]->Acquire();
  else
    (*gLocks)[n]->Release();
}

unsigned long SSLThreadIdCallback() { return static_cast<unsigned long>(gettid()); }

void SSLInitLocking() {
  const int n = OpenSSLApi.CRYPTO_num_locks();
  if (n < 1) return;
  gLocks = new std::vector<TCriticalSection*>;
  for (int i = 0; i <= n; ++i) gLocks->push_back(new TCriticalSection);
  // The table is filled before the callbacks are installed, since the library may call them from
  // then on.
  gLockCount = n;
  OpenSSLApi.CRYPTO_set_locking_callback(SSLLockingCallback);
  OpenSSLApi.CRYPTO_set_id_callback(SSLThreadIdCallback);
}

void SSLDoneLocking() {
  if (gLockCount <= 0) return;
  // The callbacks are taken out before the locks are deleted, or the library could call into freed
  // memory. The pointer test covers a binding that is no longer loaded.
  if (OpenSSLApi.CRYPTO_set_locking_callback) {
    OpenSSLApi.CRYPTO_set_locking_callback(nullptr);
    OpenSSLApi.CRYPTO_set_id_callback(nullptr);
  }
  for (TCriticalSection* lock : *gLocks) delete lock;
  delete gLocks;
  gLocks = nullptr;
  gLockCount = 0;
}

// Binding, library start and locking, once; False (and tried again next
// time) while the libraries cannot be bound.
bool SSLStartUp() {
  // The fast path takes no lock. The acquire here pairs with the release store below, so a thread
  // that sees the flag also sees the finished lock table. The flag alone is not enough, because
  // the binding may have been unloaded since.
  if (gInitialised.load(std::memory_order_acquire) && OpenSSLLoaded()) return true;
  std::lock_guard<std::mutex> guard(gStartLock);
  // Bound again after an unload (the libraries stay mapped in the process).
  if (!LoadOpenSSL()) return false;
  // Another thread may have finished the start while this one waited for the lock, or only the
  // binding had to be renewed. Either way the library init and the lock table must not be made
  // twice.
  if (gInitialised.load(std::memory_order_relaxed)) return true;
  OpenSSLApi.SSL_library_init();
  SSLInitLocking();
  gInitialised.store(true, std::memory_order_release);
  return true;
}

// The lowest protocol a level accepts. Levels 0 to 2 allowed SSL 3.0 and up
// on the older library; they now start at TLS 1.2, and only the levels that
// name TLS 1.0 or 1.1 as their floor go below it.
int MinProtocolOfLevel(uint8_t level) {
  switch (level) {
    case 3:
      return TLS1_VERSION;
    case 4:
      return TLS1_1_VERSION;
    default:
      return TLS1_2_VERSION;
  }
}

void SSLApplyContextOptions(SSL_CTX* ctx, uint8_t level) {
  SSLCtxSetOptions(ctx, SSL_OP_NO_SSLv2);
  SSLCtxSetOptions(ctx, SSL_OP_NO_SSLv3);
  // Levels 0 to 3 set neither of these two options. For 0 to 2 it is the minimum version below
  // that keeps TLS 1.0 and 1.1 out. Level 4 sets the first, gets TLS 1.1 as its minimum and so
  // also security level 0.
  if (level >= 4) SSLCtxSetOptions(ctx, SSL_OP_NO_TLSv1);
  if (level >= 5) SSLCtxSetOptions(ctx, SSL_OP_NO_TLSv1_1);
  const int floor = MinProtocolOfLevel(level);
  OpenSSLApi.SSL_CTX_ctrl(ctx, kSetMinProtoVersion, floor, nullptr);
  // OpenSSL 3 refuses the MD5/SHA-1 handshake signatures of TLS 1.0 and 1.1
  // at every security level but 0, so a level that asks for them gets it.
  if (floor < TLS1_2_VERSION) OpenSSLApi.SSL_CTX_set_security_level(ctx, 0);
  OpenSSLApi.SSL_CTX_ctrl(ctx, kSetSessCacheMode, SSL_SESS_CACHE_OFF, nullptr);
  OpenSSLApi.SSL_CTX_set_tmp_rsa_callback(ctx, SSLTempRSACallback);
  // The older library needed a P-256 key here before it offered ECDHE;
  // OpenSSL 3 negotiates its key-exchange groups (P-256 among them) itself.
  OpenSSLApi.SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(kSessionIdContext),
                                            sizeof(kSessionIdContext) - 1);
}

// A private folder for the joined CA file: nobody else can read or replace
// the file between writing it and OpenSSL reading it.
std::string MakePrivateTempFolder() {
  std::string pattern = GetTempDir(false, true) + "gs-ca-XXXXXX";
  if (!mkdtemp(pattern.data())) return std::string();
  return pattern;
}

STACK_OF(X509_NAME) * SSLLoadClientCAList(const std::string& caFile, const std::string& caPath) {
  // OpenSSL's loader reads a single file, so the folder's files and caFile are joined into one
  // temporary PEM file. Without an existing folder caFile is loaded directly. The result is null
  // when the folder, the file or the load fails.
  if (!caPath.empty() && DirectoryExistsUtf8(caPath, true)) {
    const std::string dir = NormalizeDirPath(caPath, true, false, false, false);
    TAnsiStringList list;
    TSearchRecUTF8 rec;
    if (FindFirstUtf8(dir + "*.*", faAnyFile, rec) == 0) {
      do {
        if (!(rec.Attr & faDirectory)) list.Add(LoadFileToString(dir + rec.Name, false, true, false));
      } while (FindNextUtf8(rec) == 0);
      FindCloseUtf8(rec);
    }
    const std::string folder = MakePrivateTempFolder();
    if (folder.empty()) return nullptr;
    std::string name = folder + "/XXXXXX" + kTempCAFileSuffix;
    // The suffix length leaves out the closing NUL: 9 characters of a 10-byte array. mkstemps
    // replaces the X's just before the suffix and writes the real name back into name, which the
    // later calls use.
    const int fd = mkstemps(name.data(), static_cast<int>(sizeof(kTempCAFileSuffix) - 1));
    STACK_OF(X509_NAME)* result = nullptr;
    if (fd >= 0) {
      // Only the reserved name is needed from here on; SaveStringToFile opens the file by that
      // name.
      close(fd);
      const std::string text = list.Text() + "\r\n" + LoadFileToString(caFile, false, true, false);
      if (SaveStringToFile(text, name, false, false, true, false))
        result = OpenSSLApi.SSL_load_client_CA_file(name.c_str());
      // The file has to go first, because rmdir removes only an empty folder.
      unlink(name.c_str());
    }
    rmdir(folder.c_str());
    return result;
  }
  return OpenSSLApi.SSL_load_client_CA_file(caFile.c_str());
}

void SSLAddLookupDir(X509_LOOKUP* lookup, const std::string& folder, int type) {
  OpenSSLApi.X509_LOOKUP_ctrl(lookup, kLookupAddDir, folder.c_str(), type, nullptr);
}

void SSLSetupVerification(bool verifyPeer, SSL_CTX* ctx, const std::string& caFile, const std::string& caPath,
                          const std::string& crlFile, const std::string& crlPath) {
  if (!caFile.empty() || !caPath.empty()) {
    // The context takes over the list, so it is not freed here. It holds only the CA names
    // announced to a peer; the trusted certificates are loaded separately below.
    OpenSSLApi.SSL_CTX_set_client_CA_list(ctx, SSLLoadClientCAList(caFile, caPath));
    const bool fileThere = !caFile.empty() && FileExistsUtf8(caFile, true);
    // A missing file is passed as null, since OpenSSL tries the file first and would give up
    // before adding the folder.
    OpenSSLApi.SSL_CTX_load_verify_locations(ctx, fileThere ? caFile.c_str() : nullptr,
                                             caPath.empty() ? nullptr : caPath.c_str());
  } else if (verifyPeer) {
    // The system store is used only when neither a CA file nor a CA folder was named, so naming
    // one replaces the system's CAs instead of adding to them.
    OpenSSLApi.SSL_CTX_set_default_verify_paths(ctx);
  }
  X509_STORE* store = OpenSSLApi.SSL_CTX_get_cert_store(ctx);
  bool crlLoaded = false;
  if (!crlFile.empty()) {
    X509_LOOKUP* lookup = OpenSSLApi.X509_STORE_add_lookup(store, OpenSSLApi.X509_LOOKUP_file());
    if (lookup) crlLoaded = OpenSSLApi.X509_load_crl_file(lookup, crlFile.c_str(), kPEMType) == 1;
  }
  if (!crlPath.empty()) {
    X509_LOOKUP* lookup = OpenSSLApi.X509_STORE_add_lookup(store, OpenSSLApi.X509_LOOKUP_hash_dir());
    if (lookup) SSLAddLookupDir(lookup, crlPath, kPEMType);
    // The lookup opens folder entries on demand during verification, so nothing has been parsed at
    // this point. Having files in the folder is what counts as loaded.
    if (!crlLoaded) crlLoaded = !DirHasNoFiles(crlPath);
  }
  // With CRL checking on, a certificate whose issuer has no CRL at hand fails verification. The
  // flag is therefore set only when a CRL source was found.
  if (crlLoaded) OpenSSLApi.X509_STORE_set_flags(store, kCRLCheckAll);
  if (verifyPeer) OpenSSLApi.SSL_CTX_set_verify(ctx, kVerifyPeerFailIfNoCert, nullptr);
}

int32_t SSLTransfer(SSL* session, void* buffer, int32_t length, bool write) {
  try {
    TSigPipeGuard noSigPipe;
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // would be taken for this call's failure.
    OpenSSLApi.ERR_clear_error();
    const int n = write ? OpenSSLApi.SSL_write(session, buffer, length) : OpenSSLApi.SSL_read(session, buffer, length);
    // Only a positive count means bytes were moved. End of stream, an error and a call that must
    // be repeated all come back as 0, so a caller cannot tell them apart.
    if (n > 0) return n;
    return OpenSSLApi.SSL_get_error(session, n) == SSL_ERROR_NONE ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void SSLTraceCallback(int sent, int version, int contentType, const void* buf, size_t len, SSL* session, void* arg) {
  // The argument is the StringBuilder that SSLHandshake attaches for the length of one handshake.
  if (!arg) return;
  StringBuilder& trace = *static_cast<StringBuilder*>(arg);
  constexpr size_t kShown = 100;
  trace.Append(sent ? ">>> " : "<<< ");
  const std::string bytes(static_cast<const char*>(buf), len < kShown ? len : kShown);
  std::string data = StrToHex(bytes, false);
  // At most 100 bytes are shown, as hex. A 517-byte message gives 200 hex digits followed by
  // (517); one of exactly 100 bytes also gets its length.
  if (len >= kShown) data = FormatAnsi("%s (%d)", {data, static_cast<int32_t>(len)});
  trace.Append(FormatAnsi("(%s ,%d,%d) %s",
                          {std::string(OpenSSLApi.SSL_state_string_long(session)), version, contentType, data}));
  trace.Append("\r\n");
}

int32_t SSLHandshake(SSL* session, std::string* trace, bool accept) {
  StringBuilder* builder = nullptr;
  // Callback and builder are attached before the first message, so the trace covers the whole
  // handshake. Without a trace the session is left untouched.
  if (trace) {
    builder = new StringBuilder;
    OpenSSLApi.SSL_set_msg_callback(session, SSLTraceCallback);
    OpenSSLApi.SSL_ctrl(session, kSetMsgCallbackArg, 0, builder);
  }
  int32_t result = 0;
  int32_t errorCode = 0;
  {
    TSigPipeGuard noSigPipe;
    int r = 0;
    try {
      OpenSSLApi.ERR_clear_error();
      r = accept ? OpenSSLApi.SSL_accept(session) : OpenSSLApi.SSL_connect(session);
      result = r;
      if (r <= 0) {
        errorCode = OpenSSLApi.SSL_get_error(session, r);
        result = errorCode == SSL_ERROR_NONE ? 1 : 0;
      }
    } catch (...) {
      result = r;
    }
  }
  if (trace) {
    *trace = FormatAnsi("%d\r\n%s", {errorCode, builder->ToString()});
    // The session may outlive this call, so the callback and its argument are cleared before the
    // builder they point to is deleted.
    OpenSSLApi.SSL_set_msg_callback(session, nullptr);
    OpenSSLApi.SSL_ctrl(session, kSetMsgCallbackArg, 0, nullptr);
    delete builder;
  }
  return result;
}

constexpr int32_t kPartialRecordPollMs = 5;
constexpr size_t kRecordHeadSize = 5;

// True when a whole record (or an end of stream, or an error) waits in the
// socket's receive queue.
bool WholeRecordQueued(int fd) {
  unsigned char head[kRecordHeadSize];
  // Peeking leaves the bytes in the queue for OpenSSL, and the call does not block when fewer than
  // five have arrived.
  const ssize_t n = ReceiveSome(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  // An empty queue is not ready yet. Any other error counts as ready, so that the following read
  // meets and reports it.
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  if (static_cast<size_t>(n) < kRecordHeadSize) return false;
  int queued = 0;
  if (ioctl(fd, FIONREAD, &queued) != 0) return true;
  // Bytes 3 and 4 of the head hold the body length, high byte first. With 0x01 and 0x20 there the
  // body is 288 bytes, so 293 must be queued.
  return static_cast<size_t>(queued) >= kRecordHeadSize + (size_t(head[3]) << 8 | head[4]);
}

bool IsAddressText(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

RSA* SSLTempRSACallback(SSL*, int, int keyLength) {
  try {
    int slot = 3;
    if (keyLength == 512)
      slot = 0;
    else if (keyLength == 1024)
      slot = 1;
    else if (keyLength == 2048)
      slot = 2;
    // Keys are made at first request and stay owned by gTempRSA, so the caller must not free the
    // result. A failed generation leaves the slot null and the next request tries again.
    if (!gTempRSA[slot]) gTempRSA[slot] = OpenSSLApi.RSA_generate_key(keyLength, RSA_F4, nullptr, nullptr);
    return gTempRSA[slot];
  } catch (...) {
    return nullptr;
  }
}

bool SSLCreateClientContext(uint8_t Level, SSL_CTX*& ctx, const std::string& KeyFile, bool VerifyPeer,
                            const std::string& CAFile, const std::string& CAPath, const std::string& CRLFile,
                            const std::string& CRLPath) {
  // Cleared first, so that every failing path leaves the caller with null. The finished context is
  // handed out only at the end.
  ctx = nullptr;
  // Has to come before any other use of OpenSSLApi, since this is what binds the functions.
  if (!SSLStartUp()) return false;
  if (Level >= kSSLLevelCount) return false;
  const SSL_METHOD* method = OpenSSLApi.SSLv23_client_method();
  if (!method) return false;
  SSL_CTX* context = OpenSSLApi.SSL_CTX_new(method);
  if (!context) return false;
  SSLApplyContextOptions(context, Level);
  if (!KeyFile.empty()) {
    // One PEM file supplies both parts. The last check rejects a file whose key does not belong to
    // its certificate. On any failure the context is still owned here and is freed before
    // returning.
    if (OpenSSLApi.SSL_CTX_use_RSAPrivateKey_file(context, KeyFile.c_str(), kPEMType) <= 0 ||
        OpenSSLApi.SSL_CTX_use_certificate_chain_file(context, KeyFile.c_str()) <= 0 ||
        OpenSSLApi.SSL_CTX_check_private_key(context) <= 0) {
      OpenSSLApi.SSL_CTX_free(context);
      OpenSSLApi.ERR_clear_error();
      return false;
    }
  }
  SSLSetupVerification(VerifyPeer, context, CAFile, CAPath, CRLFile, CRLPath);
  // The CA and CRL steps may leave errors in the queue without failing the call; they are dropped
  // so that later calls do not report them.
  OpenSSLApi.ERR_clear_error();
  ctx = context;
  return true;
}

// Reads stop after a record that carries no data (a TLS 1.3 session ticket)
// instead of blocking for the next one, so waits stay within their time-out.
SSL* SSLNewSession(SSL_CTX* ctx) {
  try {
    SSL* session = ctx ? OpenSSLApi.SSL_new(ctx) : nullptr;
    if (session) OpenSSLApi.SSL_ctrl(session, kClearMode, SSL_MODE_AUTO_RETRY, nullptr);
    return session;
  } catch (...) {
    return nullptr;
  }
}

void SSLSetServerName(SSL* session, const std::string& hostName) {
  try {
    OpenSSLApi.SSL_ctrl(session, kSetTLSExtHostName, TLSEXT_NAMETYPE_host_name, const_cast<char*>(hostName.c_str()));
    SSL_CTX* ctx = OpenSSLApi.SSL_get_SSL_CTX(session);
    // The name check is added only on a verifying context, and an empty name sets none. The mode
    // is read from the context, so it must be set there before this call.
    if (hostName.empty() || !(OpenSSLApi.SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_PEER)) return;
    // An address is compared with the certificate's IP entries and a name with its DNS entries, so
    // each needs its own call.
    if (IsAddressText(hostName))
      OpenSSLApi.X509_VERIFY_PARAM_set1_ip_asc(OpenSSLApi.SSL_get0_param(session), hostName.c_str());
    else
      OpenSSLApi.SSL_set1_host(session, hostName.c_str());
  } catch (...) {
  }
}

int32_t SSLAcceptHandshake(SSL* session, std::string* trace) { return SSLHandshake(session, trace, true); }

int32_t SSLConnectHandshake(SSL* session, std::string* trace) { return SSLHandshake(session, trace, false); }

int32_t SSLRead(SSL* session, void* buffer, int32_t length) { return SSLTransfer(session, buffer, length, false); }

int32_t SSLWrite(SSL* session, const void* buffer, int32_t length) {
  return SSLTransfer(session, const_cast<void*>(buffer), length, true);
}

// A readable socket is not data: the record may carry none (a session
// ticket) or be only partly there, and a read would then block past the
// caller's time-out. Records are taken in only when whole, until one carries
// data or the time is up; an end or an error counts as ready, so that the
// read that follows reports it.
bool SSLWaitForData(SSL* session, int32_t timeoutMs) {
  try {
    const int fd = OpenSSLApi.SSL_get_fd(session);
    // The deadline is fixed once, so several records without data cannot stretch the wait. A
    // negative time-out counts as 0, which still checks the socket once.
    const uint64_t deadline = MonotonicMilliseconds() + static_cast<uint64_t>(std::max(timeoutMs, 0));
    for (;;) {
      // Bytes already decrypted sit inside OpenSSL and do not make the socket readable, so they
      // are looked for first.
      if (OpenSSLApi.SSL_pending(session) > 0) return true;
      const uint64_t now = MonotonicMilliseconds();
      const int32_t left = now >= deadline ? 0 : static_cast<int32_t>(deadline - now);
      if (WaitSocketReadable(fd, left, false) <= 0) return false;
      if (!WholeRecordQueued(fd)) {
        if (left == 0) return false;
        // A partly received record keeps the socket readable, so the wait above would return at
        // once. The short sleep keeps the loop from spinning while the rest arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kPartialRecordPollMs)));
        continue;
      }
      TSigPipeGuard noSigPipe;
      OpenSSLApi.ERR_clear_error();
      char byte;
      // Peeking makes OpenSSL process the record but leaves its data for the caller's read.
      const int r = OpenSSLApi.SSL_peek(session, &byte, 1);
      if (r > 0) return true;
      const int error = OpenSSLApi.SSL_get_error(session, r);
      OpenSSLApi.ERR_clear_error();
      // Want-read or want-write means the record held no data, so the loop goes on with the time
      // left.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return true;
    }
  } catch (...) {
    return false;
  }
}

void SSLShutdownSession(SSL* session) {
  try {
    TSigPipeGuard noSigPipe;
    // Called once, so it sends the closing alert without waiting for the peer's answer.
    OpenSSLApi.SSL_shutdown(session);
    OpenSSLApi.ERR_clear_error();
  } catch (...) {
  }
}

void InitializeSSLUnit() {}

void FinalizeSSLUnit() {
  SSLDoneLocking();
  for (RSA*& key : gTempRSA) {
    if (key && OpenSSLApi.RSA_free) OpenSSLApi.RSA_free(key);
    key = nullptr;
  }
  // The next SSLStartUp then initialises the library and builds the lock table again.
  gInitialised = false;
}

}  // namespace gs
