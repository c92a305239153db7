/*
 * Builds DNS queries, sends them by UDP or TCP, decodes the replies and caches them. A cached
 * lookup tries the hosts table, then the cache, then the network, where QueryServers walks the
 * servers and SendQuery hands each reply to ProcessResponse. Results are read through FBuf and
 * FView, which point either at the query's own buffers or at an answer shared with the cache, so
 * writing code must take ownership first. A breaker common to all queries suspends network lookups
 * after a spell of failures. InitializeDNSQueryUnit must run before the hosts table is used,
 * because it creates the lock.
 */
#include "net/DNSQueryUnit.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "Components/Lib/RegEx.h"
#include "Components/Lib/StringUnit.h"
#include "Components/Lib/StringUnitText.h"
#include "Components/Lib/UtilsUnit.h"
#include "net/IPHelper.h"
#include "platform/RandomSource.h"

namespace gs {

TDNSLogHook DNSLogHook = nullptr;
// Owned by this unit once set: FinalizeDNSQueryUnit deletes it, so it must come from new. Queries
// hold it as a plain pointer.
TDNSQueryProperties* DNSDefaultProperties = nullptr;
// Replaces the default servers in ServerHostToInAddrOver only. It is not deleted here.
TDNSQueryProperties* DNSOverrideProperties = nullptr;
// Counts the keys that can be found, not the replaced items still waiting in the cache's list.
int32_t DNSCacheMaxEntries = 128;
const char* DNSHostsFile = "/etc/hosts";
// Clock reading, in days, of the first failure in the present run. 0 means that no failure is
// pending.
std::atomic<double> DNSFailureSince{0.0};

// Time in days from the steady clock, so changes of the system time neither expire nor revive
// cached answers. It is not a date. The added day keeps a reading away from 0, which IsExpired,
// AgeAnswers and DNSFailureSince use for "no time".
double DNSClockDays() {
  // One multiplication instead of two divisions (to seconds, then to days):
  // every cache hit reads the clock.
  constexpr double kDaysPerNanosecond = 1.0 / (86400.0 * 1e9);
  const auto ns = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count()) * kDaysPerNanosecond +
         1.0;
}

namespace {

constexpr char kPerfLogFormat[] = "DNS - %s(%s) [%s]";
constexpr char kHookLogFormat[] = "%s %s(%s)-> res=%u, responsecode=%u, ancount=%u, length=%u, %u ms";
constexpr char kCouldNotConnect[] = "Could not connect to DNS server %s";
constexpr char kCommunicationError[] = "Communication error with DNS server %s %s";
constexpr char kWriteFailed[] = "Could not write data to socket, err=%d";
constexpr char kTimeoutText[] = "Timeout";
constexpr char kQueryServerStep[] = "queryserver_%d_%d_%d";
constexpr char kLocalhostLine[] = "127.0.0.1 localhost";
constexpr char kReverseV4Suffix[] = ".in-addr.arpa";
constexpr char kReverseV6Suffix[] = ".ip6.arpa";

constexpr int32_t kRCodeServerFailure = 2;
constexpr int32_t kRCodeRefused = 5;
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kFlagsResponse = 0x8000;
constexpr int32_t kHostsTTL = 60;
constexpr int32_t kDefaultCacheTTL = 60;
// Compression pointers followed per name; each must also point backwards.
constexpr int kMaxPointerDepth = 32;
constexpr double kDaySeconds = 86400.0;
// A failure noted more than 15 and up to 25 seconds after the first one suspends lookups; a later
// one lifts the suspension.
constexpr double kBreakerStartDays = 15.0 / kDaySeconds;
constexpr double kBreakerEndDays = 25.0 / kDaySeconds;

// Guards loading and clearing the hosts table. Exists only between InitializeDNSQueryUnit and
// FinalizeDNSQueryUnit.
TCriticalSection* gUnitLock = nullptr;
std::atomic<bool> gDNSSuspended{false};

double MonotonicDays() { return DNSClockDays(); }

// The bounds check behind the decoders. It subtracts instead of computing pos + count, which could
// wrap around. With 12 bytes, position 11 and count 2, one byte is left and it throws.
void Need(const std::string& msg, size_t pos, size_t count) {
  if (pos > msg.size() || msg.size() - pos < count) throw EDNSDecodeError("DNS message ends early");
}

uint16_t Read16(const std::string& msg, size_t pos) {
  Need(msg, pos, 2);
  // Network byte order, high byte first. The casts stop a char above 127 from being sign-extended:
  // 81 80 must give 0x8180.
  return static_cast<uint16_t>(uint8_t(msg[pos]) << 8 | uint8_t(msg[pos + 1]));
}

uint32_t Read32(const std::string& msg, size_t pos) {
  return uint32_t(Read16(msg, pos)) << 16 | Read16(msg, pos + 2);
}

// Writes the low 16 bits, high byte first; anything above them is dropped, which Put32 relies on
// for its lower half.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// Writes each label as a length byte followed by its text: "mx.test" becomes 2 "mx" 4 "test". The
// closing zero is left to EncodeName.
std::string Labels(const std::string& Name) {
  std::string out;
  size_t start = 0;
  while (start <= Name.size()) {
    size_t dot = Name.find('.', start);
    if (dot == std::string::npos) dot = Name.size();
    // The cap keeps the length byte and the copied text in step, as one byte can hold no more than
    // 255.
    const size_t len = std::min<size_t>(dot - start, 255);
    out += static_cast<char>(len);
    out.append(Name, start, len);
    start = dot + 1;
  }
  return out;
}

size_t ExtractNameAt(const std::string& Base, size_t From, std::string& Name, bool Part, bool CharacterString,
                     int depth) {
  Name.clear();
  Need(Base, From, 1);
  if (Base[From] == 0) return From + 1;
  size_t zero = Base.find('\0', From);
  // Distance to the next zero byte, or to the end of the message. It limits how long the name may
  // grow from labels read here.
  const size_t bound = (zero == std::string::npos ? Base.size() : zero) - From;
  size_t pos = From;
  while (true) {
    Need(Base, pos, 1);
    const uint8_t b = static_cast<uint8_t>(Base[pos]);
    // Two set top bits mark a compression pointer whose other 14 bits are an offset from the start
    // of the message. C0 0C points to 12, where the question's name begins just after the header.
    if (b >= 192 && !CharacterString) {
      Need(Base, pos, 2);
      const size_t target = size_t(b & 0x3F) << 8 | uint8_t(Base[pos + 1]);
      // A pointer must lead backwards, so a chain of them always ends.
      if (target >= pos || depth >= kMaxPointerDepth) throw EDNSDecodeError("bad DNS compression pointer");
      std::string rest;
      ExtractNameAt(Base, target, rest, Part, CharacterString, depth + 1);
      Name += rest;
      // A pointer ends the name. Reading goes on behind its two bytes, not behind the place it led
      // to.
      return pos + 2;
    }
    if (b == 0) return pos + 1;
    // A label that would carry the name past the bound is not read: the name stands as gathered,
    // and the position returned is that of the label's length byte.
    if (Name.size() + b > bound) return pos;
    Need(Base, pos + 1, b);
    Name.append(Base, pos + 1, b);
    pos += 1 + b;
    if (Part) return pos;
    // The dot is added only if something follows. A pointer counts as something, so the part it
    // leads to can be appended directly.
    if (!CharacterString && pos < Base.size() && Base[pos] != 0) Name += '.';
  }
}

// Takes the address in network order, just as DecodeAData leaves it, so no byte swap is needed.
std::string DottedIPv4(uint32_t networkOrder) {
  in_addr a{};
  a.s_addr = networkOrder;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

void HookLog(const std::string& text) {
  if (DNSLogHook) DNSLogHook(text.c_str());
}

}  // namespace

std::string DNSTypeName(int32_t QType) {
  switch (QType) {
    case kDNSTypeA: return "A";
    case kDNSTypeNS: return "NS";
    case kDNSTypeCNAME: return "CNAME";
    case kDNSTypeSOA: return "SOA";
    case kDNSTypePTR: return "PTR";
    case kDNSTypeMX: return "MX";
    case kDNSTypeTXT: return "TXT";
    case kDNSTypeAAAA: return "AAAA";
    case kDNSTypeSRV: return "SRV";
    case kDNSTypeNAPTR: return "NAPTR";
    case kDNSTypeALL: return "ALL";
    default: return std::string();
  }
}

// ---- TDNSQueryProperties ---------------------------------------------------------------

TDNSQueryProperties::TDNSQueryProperties() = default;
TDNSQueryProperties::~TDNSQueryProperties() = default;

void TDNSQueryProperties::Clear() {
  if (CacheObject) CacheObject->Clear();
}

// ---- TDnsQuery: messages -------------------------------------------------------------

TDnsQuery::TDnsQuery() = default;
TDnsQuery::~TDnsQuery() = default;

std::string TDnsQuery::BuildRequestHeader(uint16_t ID, uint8_t OPCode, bool Recursion, uint16_t QDCount,
                                          uint16_t ANCount, uint16_t NSCount, uint16_t ARCount) {
  std::string out;
  Put16(out, ID);
  // Multiplying by 2048 moves the opcode to bit 11, and 256 is the "recursion desired" bit. An
  // ordinary query has opcode 0 and recursion, which gives 0x0100.
  Put16(out, uint32_t(OPCode) * 2048 + (Recursion ? 256 : 0));
  Put16(out, QDCount);
  Put16(out, ANCount);
  Put16(out, NSCount);
  Put16(out, ARCount);
  return out;
}

std::string TDnsQuery::BuildQuestionSection(const std::string& QName, uint16_t QType, uint16_t QClass) {
  std::string out = EncodeName(QName);
  Put16(out, QType);
  Put16(out, QClass);
  return out;
}

// Adds the zero-length root label that ends a name: "a.b" becomes 1 "a" 1 "b" 0.
std::string TDnsQuery::EncodeName(const std::string& Name) {
  std::string out = Labels(Name);
  out += '\0';
  return out;
}

// Builds one resource record with its name written out in full, without compression. LoadHosts
// uses it to make answers from the hosts file.
std::string TDnsQuery::BuildAnswer(const std::string& Name, int32_t QType, int32_t QClass, int32_t TTL,
                                   const std::string& Data) {
  std::string out = EncodeName(Name);
  Put16(out, static_cast<uint32_t>(QType));
  Put16(out, static_cast<uint32_t>(QClass));
  Put32(out, static_cast<uint32_t>(TTL));
  Put16(out, static_cast<uint32_t>(Data.size()));
  out += Data;
  return out;
}

// Prepares the query bytes and remembers what a reply has to match: the random ID in FIDCount, and
// the name and type of the question. Nothing is sent until QueryServers runs.
void TDnsQuery::InitDNSLookup(const std::string& Value, int32_t QType) {
  uint16_t id = 0;
  do {
    id = RandomValue<uint16_t>();
  } while (id == 65535);
  FIDCount = id;
  FQueryBuf = BuildRequestHeader(FIDCount, 0, true, 1, 0, 0, 0) +
              BuildQuestionSection(Value, static_cast<uint16_t>(QType), kClassIN);
  // The question as it went out, which a reply must repeat.
  int32_t cls = 0;
  try {
    // Decodes the question back from position 12, just after the header, instead of keeping Value.
    // The name then has the same form as one decoded from a reply, and AnswersQuery can compare
    // the two.
    DecodeQuestion(FQueryBuf, 12, FQueryName, FQueryType, cls);
  } catch (const EDNSDecodeError&) {
    FQueryName.clear();
  }
}

// True when the reply repeats our question: same type, class IN and same name, ASCII case ignored.
// It reads the decoded question, so ProcessResponse may call it only after DecodeQuestion.
bool TDnsQuery::AnswersQuery() const {
  return FView->ResponseQDCount > 0 && FView->QuestionType == FQueryType && FView->QuestionClass == kClassIN &&
         SameTextAscii(FView->QuestionName, FQueryName);
}

// 0 stands for "not a usable reply": shorter than the 12-byte header, or without the response bit.
// A reply whose ID really is 0 looks the same to the caller.
uint16_t TDnsQuery::GetResponseId(const std::string& Data) {
  if (Data.size() < 12 || !(Read16(Data, 2) & kFlagsResponse)) return 0;
  return Read16(Data, 0);
}

size_t TDnsQuery::ExtractName(const std::string& Base, size_t From, std::string& Name, bool Part,
                              bool CharacterString) {
  return ExtractNameAt(Base, From, Name, Part, CharacterString, 0);
}

size_t TDnsQuery::DecodeQuestion(const std::string& Base, size_t From, std::string& Name, int32_t& QType,
                                 int32_t& QClass) {
  size_t pos = ExtractName(Base, From, Name, false, false);
  QType = Read16(Base, pos);
  QClass = Read16(Base, pos + 2);
  // Type and class take two bytes each, so this is where the first answer record starts.
  return pos + 4;
}

// Reads one record's name and the ten fixed bytes after it: type 2, class 2, TTL 4, data length 2.
// The data itself is only located and checked to lie inside the message. The result is the start
// of the next record, whatever the data turns out to hold.
size_t TDnsQuery::DecodeAnswer(const std::string& Base, size_t From, std::string& Name, int32_t& QType,
                               int32_t& QClass, int32_t& TTL, size_t& RDataPos, size_t& RDataLen) {
  size_t pos = ExtractName(Base, From, Name, false, false);
  QType = Read16(Base, pos);
  QClass = Read16(Base, pos + 2);
  TTL = static_cast<int32_t>(Read32(Base, pos + 4));
  RDataLen = Read16(Base, pos + 8);
  RDataPos = pos + 10;
  Need(Base, RDataPos, RDataLen);
  return RDataPos + RDataLen;
}

size_t TDnsQuery::DecodeAData(const std::string& Base, size_t From, uint32_t& Address) {
  Need(Base, From, 4);
  std::memcpy(&Address, Base.data() + From, 4);  // kept in network order
  return From + 4;
}

size_t TDnsQuery::DecodeAAAAData(const std::string& Base, size_t From, TInAddr6& Address) {
  Need(Base, From, 16);
  std::copy_n(Base.begin() + static_cast<std::ptrdiff_t>(From), 16, Address.begin());
  return From + 16;
}

size_t TDnsQuery::DecodeMXData(const std::string& Base, size_t From, int32_t& Preference, std::string& Exchange) {
  Preference = Read16(Base, From);
  return ExtractName(Base, From + 2, Exchange, false, false);
}

size_t TDnsQuery::DecodePTRData(const std::string& Base, size_t From, std::string& Name) {
  return ExtractName(Base, From, Name, false, false);
}

// Joins the character-strings of a TXT record without a separator: 3 "abc" 2 "de" gives "abcde".
// An empty string, or one that would run past the record, ends the text, and the position returned
// is the record's end in either case.
size_t TDnsQuery::DecodeTXTData(const std::string& Base, size_t From, size_t Len, std::string& Text) {
  Text.clear();
  Need(Base, From, Len);
  size_t pos = From;
  const size_t end = From + Len;
  while (pos < end) {
    const size_t n = uint8_t(Base[pos]);
    if (n == 0 || end - pos - 1 < n) break;
    Text.append(Base, pos + 1, n);
    pos += 1 + n;
  }
  return end;
}

// Three 16-bit numbers at offsets 0, 2 and 4, then the target name at 6.
size_t TDnsQuery::DecodeSRVData(const std::string& Base, size_t From, int32_t& Priority, int32_t& Weight,
                                int32_t& Port, std::string& Target) {
  Priority = Read16(Base, From);
  Weight = Read16(Base, From + 2);
  Port = Read16(Base, From + 4);
  return ExtractName(Base, From + 6, Target, false, false);
}

// Two 16-bit numbers, three character-strings and a domain name, one after the other. Since each
// string's length decides where the next begins, they must be read in this order.
size_t TDnsQuery::DecodeNAPTRData(const std::string& Base, size_t From, int32_t& Order, int32_t& Preference,
                                  std::string& Flags, std::string& Service, std::string& RegExp,
                                  std::string& Replacement) {
  Order = Read16(Base, From);
  Preference = Read16(Base, From + 2);
  size_t pos = From + 4;
  // An empty character-string is one zero length byte.
  for (std::string* s : {&Flags, &Service, &RegExp}) {
    Need(Base, pos, 1);
    if (Base[pos] == 0) {
      s->clear();
      ++pos;
    } else {
      pos = ExtractName(Base, pos, *s, true, true);
    }
  }
  return ExtractName(Base, pos, Replacement, false, false);
}

// Empties the answer lists but leaves the record counts alone; ProcessResponse and DecodeStored
// set those themselves. OwnDecoded comes first because the current view may be an answer shared
// with the cache.
void TDnsQuery::ClearData() {
  OwnDecoded();
  FDecoded.AnswerNameArray.clear();
  FDecoded.AnswerTypeArray.clear();
  FDecoded.AnswerClassArray.clear();
  FDecoded.AnswerTTLArray.clear();
  FDecoded.AnswerTagArray.clear();
  FDecoded.MXPreferenceArray.clear();
  FDecoded.MXExchangeArray.clear();
  FDecoded.AddressArray.clear();
  FDecoded.IPv6AddressArray.clear();
  FDecoded.HostnameArray.clear();
}

// Decodes a reply into FDecoded. Empty Data means the message already in the buffer. IDIgnore is
// for stored messages, which answer no pending query: it skips both the ID and the question check.
// False means not a reply, not ours, or not decodable; decoding errors do not leave this method.
bool TDnsQuery::ProcessResponse(bool IDIgnore, const std::string& Data) {
  if (!Data.empty())
    SetBuffer(Data);
  else
    OwnBuffer();
  // Everything below writes into FDecoded, so the view must be the query's own before the first
  // field is set.
  OwnDecoded();
  const std::string& msg = FResponseBufStr;
  try {
    // Flags of 0x8180, for example, mean a response with recursion available and response code 0.
    const uint16_t flags = Read16(msg, 2);
    if (!(flags & kFlagsResponse)) return false;
    FDecoded.ResponseID = Read16(msg, 0);
    if (!IDIgnore && FDecoded.ResponseID != FIDCount) return false;
    FDecoded.ResponseCode = flags & 0xF;
    FDecoded.ResponseOpCode = (flags >> 11) & 0xF;
    FDecoded.ResponseAuthoritative = flags & 0x400;
    FDecoded.ResponseTruncation = flags & 0x200;
    FDecoded.ResponseRecursionAvailable = flags & 0x80;
    FDecoded.ResponseQDCount = Read16(msg, 4);
    FDecoded.ResponseANCount = Read16(msg, 6);
    FDecoded.ResponseNSCount = Read16(msg, 8);
    FDecoded.ResponseARCount = Read16(msg, 10);
    size_t pos = 12;
    if (FDecoded.ResponseQDCount > 0) {
      pos = DecodeQuestion(msg, pos, FDecoded.QuestionName, FDecoded.QuestionType, FDecoded.QuestionClass);
    } else {
      FDecoded.QuestionName.clear();
      FDecoded.QuestionType = FDecoded.QuestionClass = 0;
    }
    // A matching ID is not enough: a reply to another question is refused too. This has to precede
    // the truncation branch, which would otherwise start a TCP query for a foreign reply.
    if (!IDIgnore && !AnswersQuery()) return false;
    if (FDecoded.ResponseTruncation) {
      // A truncated reply gives no answers at all, rather than part of them.
      FDecoded.ResponseANCount = 0;
      // Over UDP the question is asked again by TCP, which has room for the full reply. The socket
      // test holds only during an exchange: a stored message is decoded without a socket and
      // returns true with no answers.
      if (FSocketType == stUDP && FSocket) {
        FSocket.reset();
        FSocketType = stTCP;
        // Runs a whole new exchange inside the current one and decodes into the same FDecoded. It
        // leaves FSocket empty, which ends the retry loop of the outer QueryServer.
        const bool result = QueryServers(FDecoded.QuestionType);
        FSocketType = stUDP;
        return result;
      }
      return true;
    }
    FDecoded.MXRecordCount = FDecoded.ARecordCount = FDecoded.PTRRecordCount = FDecoded.AAAARecordCount = 0;
    ClearData();
    for (int32_t i = 0; i < FDecoded.ResponseANCount; ++i) {
      std::string name;
      int32_t type = 0, cls = 0, ttl = 0;
      size_t rdata = 0, rlen = 0;
      const size_t next = DecodeAnswer(msg, pos, name, type, cls, ttl, rdata, rlen);
      // Index of the record's data in the list of its kind, or -1 if that list is full and the
      // data was not kept. A reply with CNAME, A, A gets the tags 0, 0, 1, as the CNAME goes to
      // the host names and the others to the addresses.
      int32_t tag = -1;
      if (type == kDNSTypeA) {
        if (FDecoded.ARecordCount < kDNSMaxAddressRecords) {
          uint32_t a = 0;
          DecodeAData(msg, rdata, a);
          FDecoded.AddressArray.push_back(a);
          tag = FDecoded.ARecordCount++;
        }
      } else if (type == kDNSTypeMX) {
        if (FDecoded.MXRecordCount < kDNSMaxAddressRecords) {
          int32_t pref = 0;
          std::string exchange;
          DecodeMXData(msg, rdata, pref, exchange);
          FDecoded.MXPreferenceArray.push_back(pref);
          FDecoded.MXExchangeArray.push_back(exchange);
          tag = FDecoded.MXRecordCount++;
        }
      } else if (type == kDNSTypeAAAA) {
        if (FDecoded.AAAARecordCount < kDNSMaxAddressRecords) {
          TInAddr6 a{};
          DecodeAAAAData(msg, rdata, a);
          FDecoded.IPv6AddressArray.push_back(a);
          tag = FDecoded.AAAARecordCount++;
        }
      } else if (FDecoded.PTRRecordCount < kDNSMaxNameRecords) {
        std::string text;
        // TXT texts and the names from PTR and CNAME records share one list and one count, which
        // is why GetHostname serves both.
        if (type == kDNSTypeTXT)
          DecodeTXTData(msg, rdata, rlen, text);
        else
          DecodePTRData(msg, rdata, text);
        FDecoded.HostnameArray.push_back(text);
        tag = FDecoded.PTRRecordCount++;
      }
      // These lists grow together, also for a record whose data was dropped, so one index means
      // the same record in each.
      FDecoded.AnswerNameArray.push_back(name);
      FDecoded.AnswerTypeArray.push_back(type);
      FDecoded.AnswerClassArray.push_back(cls);
      FDecoded.AnswerTTLArray.push_back(ttl);
      FDecoded.AnswerTagArray.push_back(tag);
      // The next record is found from the length in this one, not from where its data decoder
      // stopped.
      pos = next;
    }
    return true;
  } catch (const std::exception&) {
    // Records decoded before the error stay in FDecoded, so the caller must go by the result and
    // not by the counts.
    return false;
  }
}

// ---- TDnsQuery: the exchange ---------------------------------------------------------

void TDnsQuery::InitPerformanceMeassure(const std::string& Desc) {
  PerformanceAnalyzer = std::make_unique<TPerformenceAnalyzer>(Desc);
}

std::string TDnsQuery::GetPerformanceReport() {
  if (!PerformanceAnalyzer) return std::string();
  PerformanceAnalyzer->Stop();
  return PerformanceAnalyzer->Report(0);
}

// Runs one network lookup without looking at any cache. SkipPerfLog is set by LookupCacheItem,
// whose caller does the measuring: then only a step is added to the running analysis, and nothing
// is logged twice.
bool TDnsQuery::DNSLookup(const std::string& Value, int32_t QType, bool SkipPerfLog) {
  InitDNSLookup(Value, QType);
  const bool perf = IsPerfLogLevel(0);
  const uint32_t start = TickCount();
  if (perf) {
    if (!SkipPerfLog)
      InitPerformanceMeassure("initial lookup");
    else
      AnalyzerStep("initial lookup");
  }
  const bool result = QueryServers(QType);
  const uint32_t elapsed = TickCount() - start;
  if (!SkipPerfLog && perf && IsPerfThresholdExceeded(static_cast<int32_t>(elapsed)))
    LogPerformance(static_cast<int32_t>(elapsed),
                   FormatAnsi(kPerfLogFormat, {Value, DNSTypeName(QType), GetPerformanceReport()}), true);
  if (DNSLogHook) {
    // One star per second, rounded, at most 100, and padded to a width of three: 1600 ms gives two
    // stars and a space.
    const int32_t stars = std::min<int32_t>(100, static_cast<int32_t>(std::lround(elapsed / 1000.0)));
    std::string bar(static_cast<size_t>(stars), '*');
    if (bar.size() < 3) bar.resize(3, ' ');
    HookLog(FormatAnsi(kHookLogFormat, {bar, Value, DNSTypeName(QType), uint32_t(result ? 1 : 0),
                                        uint32_t(FView->ResponseCode), uint32_t(FView->ResponseANCount),
                                        uint32_t(FBuf->size()), elapsed}));
  }
  return result;
}

bool TDnsQuery::MXLookup(const std::string& Domain) { return DNSLookup(Domain, kDNSTypeMX, false); }
bool TDnsQuery::ALookup(const std::string& Host) { return DNSLookup(Host, kDNSTypeA, false); }
bool TDnsQuery::AAAALookup(const std::string& Host) { return DNSLookup(Host, kDNSTypeAAAA, false); }
bool TDnsQuery::TXTLookup(const std::string& Domain) { return DNSLookup(Domain, kDNSTypeTXT, false); }

bool TDnsQuery::PTRLookup(const std::string& IP, bool ReverseIP_) {
  std::string name;
  if (ReverseIP_)
    name = LooksLikeIPv6(IP) ? IPv6ReverseName(IP) + kReverseV6Suffix : ReverseLabels(IP) + kReverseV4Suffix;
  return DNSLookup(name, kDNSTypePTR, false);
}

// Starts with the server that answered last time, then tries the others in order until one
// succeeds. With three servers and Last = 1 the order is 1, 0, 2. With no server list, the server
// set on the query itself is asked, under index -1.
bool TDnsQuery::QueryServers(int32_t QType) {
  if (!Properties || Properties->ServerCount <= 0) return QueryServer(-1, QType);
  FRetry = Properties->Retry;
  FTimeOut = Properties->Timeout;
  const int32_t count = std::min(Properties->ServerCount, kDNSMaxServers);
  const int32_t last = Properties->Last;
  bool result = QueryServer(last, QType);
  for (int32_t i = 0; !result && i < count; ++i) {
    if (i == last) continue;
    result = QueryServer(i, QType);
    // Kept in the shared properties, so the next query starts with the server that works and does
    // not wait for the dead one again.
    if (result) Properties->Last = i;
  }
  return result;
}

// Asks one server: opens a socket, sends up to FRetry times and closes the socket again. Index -1
// leaves FServer as the caller set it.
bool TDnsQuery::QueryServer(int32_t Index, int32_t QType) {
  if (PerformanceAnalyzer)
    PerformanceAnalyzer->Start(FormatAnsi(
        kQueryServerStep, {FRetry, FTimeOut, Properties ? Properties->ServerCount - 1 : int32_t(0)}));
  if (Index != -1 && Properties && Index >= 0 && Index < std::min(Properties->ServerCount, kDNSMaxServers))
    FServer = Properties->Server[static_cast<size_t>(Index)];
  FSocket = std::make_unique<TCustomWinSocket>(-1);
  FSocket->SetSocketType(FSocketType);
  // A server given by name is turned into an address first. The check below refuses 0.0.0.0.
  if (IsHostName(FServer)) FServer = DottedIPv4(HostToInAddr(FServer, true));
  std::string ip, host;
  uint16_t port = FPort;
  ParseAddressPort(FServer, FPort, ip, host, port, false);
  FPort = port;
  bool result = false;
  std::string errorText;
  const bool v6 = LooksLikeIPv6(ip);
  // No server means no query: an empty address would reach the local host.
  bool opened = !ip.empty() && ip != "0.0.0.0" && FSocket->WinsockOpen(host, ip, FPort, v6) == 0;
  if (opened && FSocketType == stUDP) {
    // A connected UDP socket: the kernel drops datagrams from other senders.
    // Without address reuse the automatic local port can never be the
    // server's own, which would connect the socket to itself.
    TSockAddrStorage addr{};
    bool ok = false;
    const socklen_t len = FillSockAddr(host, ip, FPort, true, v6, addr, &ok);
    const int noReuse = 0;
    setsockopt(FSocket->SocketHandle(), SOL_SOCKET, SO_REUSEADDR, &noReuse, sizeof noReuse);
    // Connecting a UDP socket sends nothing; it only fixes the peer for later reads and writes.
    opened = ok && connect(FSocket->SocketHandle(), &addr.sa, len) == 0;
  }
  if (opened) {
    // The socket is tested too because ProcessResponse releases it when it repeats a truncated
    // reply by TCP. Another SendQuery would then work on a null pointer.
    for (int32_t attempt = 0; attempt < FRetry && !result && FSocket; ++attempt) result = SendQuery(errorText);
  } else {
    HookLog(FormatAnsi(kCouldNotConnect, {ip}));
  }
  if (!result) HookLog(FormatAnsi(kCommunicationError, {ip, errorText}));
  FSocket.reset();
  // The reply was valid but of no use: server failure, refusal, or no records for an A query.
  // Reporting failure makes QueryServers try the next server. "No such name", code 3, stays a
  // success, because another server would not know better. The decoded reply remains readable
  // either way.
  if (result && (FView->ResponseCode == kRCodeServerFailure || FView->ResponseCode == kRCodeRefused ||
                 (FView->ResponseCode == 0 && FView->ResponseANCount == 0 && QType == kDNSTypeA)))
    result = false;
  return result;
}

// One attempt: write the query, wait for data, read the reply and decode it. ErrorText is set only
// for a failed write and a timeout; other failures leave it as it was.
bool TDnsQuery::SendQuery(std::string& ErrorText) {
  AnalyzerStep("socketdataavailable");
  std::string out;
  // DNS over TCP puts a two-byte length before the message: 00 1C for a query of 28 bytes. It goes
  // out in one write with the query.
  if (FSocketType == stTCP) Put16(out, static_cast<uint32_t>(FQueryBuf.size()));
  out += FQueryBuf;
  if (FSocket->WriteData(out.data(), static_cast<intptr_t>(out.size())) != static_cast<intptr_t>(out.size())) {
    ErrorText = FormatAnsi(kWriteFailed, {WSAGetLastError()});
    return false;
  }
  // FTimeOut is in seconds, the socket calls take milliseconds.
  const int32_t ms = FTimeOut * 1000;
  if (!FSocket->WaitForData(ms)) {
    ErrorText = kTimeoutText;
    return false;
  }
  // Makes the buffer the query's own before it is written, as it may still be reading a cached
  // message. Left empty, it tells the check below that nothing arrived.
  OwnBuffer().clear();
  if (FSocketType == stTCP) {
    // The announced length is read whole, however many pieces it comes in.
    uint8_t len[2];
    if (SocketReadExact(len, 2, *FSocket, static_cast<uint32_t>(ms))) {
      std::string body(size_t(len[0]) << 8 | len[1], '\0');
      // The body is taken over only when all of it came. A connection that breaks midway leaves
      // the buffer empty, and the attempt fails.
      if (SocketReadExact(body.data(), static_cast<int32_t>(body.size()), *FSocket, static_cast<uint32_t>(ms)))
        FResponseBufStr = std::move(body);
    }
  } else {
    AnalyzerStep("acceptdata");
    FSocket->AcceptData(FResponseBufStr, 0);
  }
  if (FResponseBufStr.empty()) return false;
  AnalyzerStep("processresponse");
  // The empty argument means "decode the buffer in place". ID and question are checked, so a stray
  // reply counts as a failed attempt and the query is sent again.
  return ProcessResponse(false, std::string());
}

// ---- answer access ---------------------------------------------------------------------

namespace {

// Element i, or an empty value when i is out of range. Both limits matter: the count comes from
// the reply's header and can be higher than the number of records decoded before an error.
template <typename T>
T At(const std::vector<T>& v, int32_t i, int32_t limit) {
  if (i < 0 || i >= limit || static_cast<size_t>(i) >= v.size()) return T{};
  return v[static_cast<size_t>(i)];
}

// Whole seconds from one DNSClockDays reading to a later one.
double ElapsedSeconds(double From, double To) { return std::floor((To - From) * kDaySeconds + 1e-6); }

// TTLs lowered by the seconds an answer spent in the cache, never below 0.
int32_t AgedTTL(int32_t TTL, double Elapsed) { return TTL > Elapsed ? TTL - static_cast<int32_t>(Elapsed) : 0; }

}  // namespace

// Call this before changing the message. If the query is reading a shared cached message, that is
// copied into its own buffer first, so other queries never see the change.
std::string& TDnsQuery::OwnBuffer() {
  if (FBuf != &FResponseBufStr) {
    FResponseBufStr = *FBuf;
    FBuf = &FResponseBufStr;
    DropShared();
  }
  return FResponseBufStr;
}

void TDnsQuery::SetBuffer(const std::string& V) {
  FResponseBufStr = V;  // before V, if it is the shared message, may go
  FBuf = &FResponseBufStr;
  DropShared();
}

// The counterpart of OwnBuffer for the decoded answer. The shared TTLs are those at the time of
// storing, so they are aged while being copied: once the view is the query's own, ViewTTL no
// longer does it.
void TDnsQuery::OwnDecoded() {
  if (FView == &FDecoded) return;
  FDecoded = *FView;
  const double elapsed = ElapsedSeconds(FStoredAt, FReadAt);
  for (int32_t& ttl : FDecoded.AnswerTTLArray) ttl = AgedTTL(ttl, elapsed);
  FView = &FDecoded;
  DropShared();
}

// The message and the decoded answer live in one shared object. It may be let go only when neither
// pointer reads it any more, so the callers move their pointer first.
void TDnsQuery::DropShared() {
  if (FBuf == &FResponseBufStr && FView == &FDecoded) FShared.reset();
}

// A shared answer is never modified, so its age is subtracted on each read: a TTL of 300 stored
// 40.7 seconds before the lookup reads as 260. The query's own TTLs are already aged. Index is not
// checked here.
int32_t TDnsQuery::ViewTTL(size_t Index) const {
  const int32_t ttl = FView->AnswerTTLArray[Index];
  return FView != &FDecoded ? AgedTTL(ttl, ElapsedSeconds(FStoredAt, FReadAt)) : ttl;
}

std::string TDnsQuery::GetAnswerName(int32_t n) const { return At(FView->AnswerNameArray, n, FView->ResponseANCount); }
int32_t TDnsQuery::GetAnswerType(int32_t n) const { return At(FView->AnswerTypeArray, n, FView->ResponseANCount); }
int32_t TDnsQuery::GetAnswerClass(int32_t n) const { return At(FView->AnswerClassArray, n, FView->ResponseANCount); }
// Checks the index itself, as At does for the other getters, because ViewTTL must not be called
// beyond the list.
int32_t TDnsQuery::GetAnswerTTL(int32_t n) const {
  return n >= 0 && n < FView->ResponseANCount && static_cast<size_t>(n) < FView->AnswerTTLArray.size()
             ? ViewTTL(static_cast<size_t>(n))
             : 0;
}
// Leads from an answer to its data: for an MX record the tag is the index for GetMXPreference and
// GetMXExchange, for a PTR record the one for GetHostname.
int32_t TDnsQuery::GetAnswerTag(int32_t n) const { return At(FView->AnswerTagArray, n, FView->ResponseANCount); }
int32_t TDnsQuery::GetMXPreference(int32_t n) const { return At(FView->MXPreferenceArray, n, FView->MXRecordCount); }
std::string TDnsQuery::GetMXExchange(int32_t n) const { return At(FView->MXExchangeArray, n, FView->MXRecordCount); }
uint32_t TDnsQuery::GetAddress(int32_t n) const { return At(FView->AddressArray, n, FView->ARecordCount); }
TInAddr6 TDnsQuery::GetIPv6Address(int32_t n) const { return At(FView->IPv6AddressArray, n, FView->AAAARecordCount); }
std::string TDnsQuery::GetHostname(int32_t n) const { return At(FView->HostnameArray, n, FView->PTRRecordCount); }

// ---- cache items and the cache -----------------------------------------------------------

void TDNSQueryCacheItem::Assign(const TDNSQueryCacheItem& Item) {
  Query = Item.Query;
  QueryType = Item.QueryType;
  TTL = Item.TTL;
  TimeStamp = Item.TimeStamp;
  Response = Item.Response;
  // Both items then point to the same kept answer. It is const, so neither can change it for the
  // other.
  Decoded = Item.Decoded;
}

std::unique_ptr<TDNSQueryCacheItem> TDNSQueryCacheItem::Duplicate() const {
  auto copy = std::make_unique<TDNSQueryCacheItem>();
  copy->Assign(*this);
  return copy;
}

// 0 means "read the clock now". CacheGet passes its own reading, so that expiry and TTL ageing use
// the same moment.
bool TDNSQueryCacheItem::IsExpired(double FNow) const {
  return (FNow == 0 ? MonotonicDays() : FNow) > GetExpiration();
}

// Marks a replaced item as dead while it still lies in the cache's list. EvictOldest and Compact
// skip it when they reach it.
void TDNSQueryCacheItem::Invalidate() {
  Query.clear();
  Response.clear();
}

namespace {

// Copies N bytes from In to Out with the ASCII capitals lowered, eight at a
// time. The last word may overlap the one before it.
void LowerAscii(const char* In, size_t N, char* Out) {
  const auto word = [&](size_t At) {
    uint64_t w;
    // memcpy because the text need not be aligned for a 64-bit access.
    std::memcpy(&w, In + At, 8);
    w = LowerAsciiWord(w);
    std::memcpy(Out + At, &w, 8);
  };
  if (N < 8) {
    for (size_t i = 0; i < N; ++i)
      Out[i] = gs::LowerAscii(In[i]);
    return;
  }
  // For 19 bytes this writes words at 0 and 8, and the call after the loop one at 11. The overlap
  // does no harm: each word is read from In, so the shared bytes are written twice with the same
  // value.
  for (size_t at = 0; at + 8 < N; at += 8) word(at);
  word(N - 8);
}

// Writes the cache key of a query into Key, reusing its room.
void BuildCacheKey(int32_t QueryType, const std::string& Query, std::string& Key) {
  // The types asked for nearly always have one or two digits: written in
  // place, without a call.
  if (static_cast<uint32_t>(QueryType) < 100) {
    // Two extra characters for a digit and ';', three for two digits: type 1 and "Host.test" give
    // "1;host.test". The unsigned cast above sends negative types to the general path below.
    Key.resize((QueryType < 10 ? 2 : 3) + Query.size());
    char* out = Key.data();
    if (QueryType >= 10) *out++ = static_cast<char>('0' + QueryType / 10);
    *out++ = static_cast<char>('0' + QueryType % 10);
    *out++ = ';';
    LowerAscii(Query.data(), Query.size(), out);
    return;
  }
  char digits[16];
  // One byte of the buffer is held back for the ';'. The longest 32-bit number has 11 characters,
  // so the conversion always fits.
  char* end = std::to_chars(digits, digits + sizeof digits - 1, QueryType).ptr;
  *end++ = ';';
  const size_t head = static_cast<size_t>(end - digits);
  Key.resize(head + Query.size());
  std::memcpy(Key.data(), digits, head);
  LowerAscii(Query.data(), Query.size(), Key.data() + head);
}

}  // namespace

std::string TDNSCleverCache::GetKey(int32_t QueryType, const std::string& Query) {
  std::string key;
  BuildCacheKey(QueryType, Query, key);
  return key;
}

// Returns a copy that stays valid after the lock is released, or null if the item is missing,
// expired or invalid. Expired items are not removed here; SetItem replaces them.
std::unique_ptr<TDNSQueryCacheItem> TDNSCleverCache::GetItem(int32_t QueryType, const std::string& Query) {
  std::lock_guard guard(CS);
  const auto it = ResponseHash.find(GetKey(QueryType, Query));
  if (it == ResponseHash.end() || it->second->IsExpired(0) || !it->second->IsValid()) return nullptr;
  return it->second->Duplicate();
}

namespace {

// The key of a query in a per-thread buffer: lookups of a cached answer are
// the hot path, and with the answer copied into the caller's buffers a hit
// allocates nothing once they have grown.
const std::string& LookupKey(int32_t QueryType, const std::string& Query) {
  thread_local std::string key;
  // The result refers to this thread's buffer and holds only until the next call on the same
  // thread. Cache methods build it before taking the lock, to keep the locked part short.
  BuildCacheKey(QueryType, Query, key);
  return key;
}

}  // namespace

// Looks an answer up without copying its records. Once the item has a decoded answer, Decoded is
// set to share it and Response is left alone; until then Response gets the raw message for the
// caller to decode. When it returns false, none of the outputs has been touched.
bool TDNSCleverCache::CopyResponse(int32_t QueryType, const std::string& Query, double Now, std::string& Response,
                                   double& TimeStamp, std::shared_ptr<const TDNSKeptAnswer>& Decoded,
                                   bool& HasDecoded) {
  const std::string& key = LookupKey(QueryType, Query);
  std::lock_guard guard(CS);
  const auto it = ResponseHash.find(key);
  if (it == ResponseHash.end() || it->second->IsExpired(Now) || !it->second->IsValid()) return false;
  const TDNSQueryCacheItem& item = *it->second;
  TimeStamp = item.TimeStamp;
  HasDecoded = item.Decoded != nullptr;
  if (!HasDecoded)
    Response = item.Response;
  else if (Decoded != item.Decoded)
    // A query looking up the same name again already holds it: no count to
    // raise and lower on a line the other lookup threads share.
    Decoded = item.Decoded;
  return true;
}

// Attaches the decoded form of a message to its cache item for later hits. The caller decodes
// without holding the lock, so the item is looked up again here. Decoded must carry the TTLs as
// received, because every reader subtracts the age itself.
void TDNSCleverCache::KeepDecoded(int32_t QueryType, const std::string& Query, const std::string& Response,
                                  const TDNSDecodedResponse& Decoded) {
  auto kept = std::make_shared<const TDNSKeptAnswer>(TDNSKeptAnswer{Response, Decoded});
  const std::string& key = LookupKey(QueryType, Query);
  std::lock_guard guard(CS);
  const auto it = ResponseHash.find(key);
  // The item may have been replaced by a newer answer meanwhile.
  if (it != ResponseHash.end() && !it->second->Decoded && it->second->Response == Response)
    it->second->Decoded = std::move(kept);
}

// Stores an item and takes ownership of it. AllList owns the items in the order they were added,
// while ResponseHash holds plain pointers to the live ones. Null and invalid items are ignored.
void TDNSCleverCache::SetItem(std::unique_ptr<TDNSQueryCacheItem> NewItem) {
  if (!NewItem || !NewItem->IsValid()) return;
  std::lock_guard guard(CS);
  const std::string key = GetKey(NewItem->QueryType, NewItem->Query);
  const auto it = ResponseHash.find(key);
  if (it != ResponseHash.end()) {
    // The old item stays in AllList, so it must be marked dead. Otherwise EvictOldest would later
    // build its key and erase the entry that by then belongs to the new item.
    it->second->Invalidate();
    ResponseHash.erase(it);
  } else if (static_cast<int64_t>(ResponseHash.size()) >= DNSCacheMaxEntries) {
    // Needed only for a new key, since replacing an item does not raise the number of keys.
    EvictOldest();
  }
  // The pointer must be taken before the next line moves NewItem away and leaves it null.
  ResponseHash[key] = NewItem.get();
  AllList.push_back(std::move(NewItem));
  // Replaced items pile up when few names are asked often. With 128 live keys the list is
  // compacted once it holds more than 356 items.
  if (ResponseHash.size() * 2 + 100 < AllList.size() - FFront) Compact();
}

// Removes the live item that was added first. Dead items passed on the way are freed as well. The
// caller holds the lock.
void TDNSCleverCache::EvictOldest() {
  while (FFront < AllList.size()) {
    // Moves the item out, leaving an empty slot before FFront, so nothing has to shift. The item
    // is freed at the end of the turn, after its key has been erased.
    std::unique_ptr<TDNSQueryCacheItem> item = std::move(AllList[FFront++]);
    if (item->IsValid()) {
      ResponseHash.erase(GetKey(item->QueryType, item->Query));
      break;
    }
  }
  // Evicted slots at the front are dropped in bulk, not one by one.
  if (FFront > 64 && FFront * 2 > AllList.size()) Compact();
}

// Rebuilds the list from its live items. Their order is kept, as EvictOldest depends on it. Only
// the owning pointers move, not the items, so the pointers in ResponseHash stay valid.
void TDNSCleverCache::Compact() {
  std::vector<std::unique_ptr<TDNSQueryCacheItem>> live;
  live.reserve((AllList.size() - FFront) / 2 + 1);
  for (size_t i = FFront; i < AllList.size(); ++i)
    if (AllList[i] && AllList[i]->IsValid()) live.push_back(std::move(AllList[i]));
  AllList = std::move(live);
  FFront = 0;
}

void TDNSCleverCache::Clear() {
  std::lock_guard guard(CS);
  // The table goes before the items it points to. Answers that queries are still reading survive,
  // because those queries share ownership of them.
  ResponseHash.clear();
  AllList.clear();
  FFront = 0;
}

size_t TDNSCleverCache::KeyCount() {
  std::lock_guard guard(CS);
  return ResponseHash.size();
}

// Includes replaced items not yet compacted away, so it can be higher than KeyCount.
size_t TDNSCleverCache::ItemCount() {
  std::lock_guard guard(CS);
  return AllList.size() - FFront;
}

// ---- the hosts table ---------------------------------------------------------------------

void TDNSQueryCacheObject::LoadHosts() {
  std::string text = LoadFileToString(DNSHostsFile, false, false, false);
  // The localhost line is appended so that the name resolves even without a hosts file. The line
  // break keeps it from joining an unfinished last line. An entry for localhost in the file comes
  // first and wins.
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += kLocalhostLine;
  TDnsQuery builder;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = Trim(line);
    const auto isSpace = [](char c) { return static_cast<uint8_t>(c) <= 32; };
    const auto gap = std::find_if(line.begin(), line.end(), isSpace);
    // No blank was found: the line is empty, holds only a comment, or has an address without a
    // name.
    if (gap == line.end()) continue;
    const std::string address(line.begin(), gap);
    int32_t type;
    std::string data;
    if (LooksLikeIPv6(address)) {
      const TInAddr6 bytes = IPv6TextToBytes(address);
      data.assign(bytes.begin(), bytes.end());
      type = kDNSTypeAAAA;
    } else {
      const in_addr_t a = inet_addr(address.c_str());
      // inet_addr reports text it cannot parse this way, and such a line is skipped.
      if (a == INADDR_NONE) continue;
      // The address is already in network order, which is how an A record carries it.
      data.assign(reinterpret_cast<const char*>(&a), 4);
      type = kDNSTypeA;
    }
    for (auto it = gap; it != line.end();) {
      it = std::find_if_not(it, line.end(), isSpace);
      const auto wordEnd = std::find_if(it, line.end(), isSpace);
      if (it == wordEnd) break;
      auto item = std::make_unique<TDNSQueryCacheItem>();
      item->Query.assign(it, wordEnd);
      item->QueryType = type;
      // Each entry is stored as a complete DNS reply, so hosts names go through the same decoder
      // as network answers. The ID can be 0 because stored messages are decoded without the ID
      // check.
      item->Response = builder.BuildRequestHeader(0, 0, true, 1, 1, 0, 0);
      item->Response[2] = static_cast<char>(0x81);  // a response, recursion desired, no error
      item->Response += builder.BuildQuestionSection(item->Query, static_cast<uint16_t>(type), kClassIN) +
                        builder.BuildAnswer(item->Query, type, kClassIN, kHostsTTL, data);
      FHosts.push_back(std::move(item));
      it = wordEnd;
    }
  }
}

// Answers a query from the hosts table, loading the file on first use. The flag is tested again
// under the lock so that only one thread loads, and the release store paired with the acquire load
// lets a thread that sees the flag also see the filled table.
bool TDNSQueryCacheObject::GetHostsItem(const std::string& Name, TDNSQueryCache& DNSQuery, int32_t AQueryType) {
  if (!FHostsLoaded.load(std::memory_order_acquire)) {
    std::lock_guard<TCriticalSection> guard(*gUnitLock);
    if (!FHostsLoaded.load(std::memory_order_relaxed)) {
      try {
        LoadHosts();
      } catch (const std::exception&) {
      }
      // Set even when loading threw: the entries read so far are used, and the file is not tried
      // again until Clear.
      FHostsLoaded.store(true, std::memory_order_release);
    }
  }
  // The first match wins, so earlier lines of the file take precedence. Names are compared exactly
  // as written.
  for (const auto& item : FHosts)
    if (item->Query == Name && item->QueryType == AQueryType) {
      // Time 0 leaves the TTLs unaged: hosts entries do not grow old.
      DNSQuery.RestoreCacheItem(*item, 0);
      return true;
    }
  return false;
}

// Resetting the flag makes the next address lookup read the hosts file again.
void TDNSQueryCacheObject::Clear() {
  FCache.Clear();
  std::lock_guard<TCriticalSection> guard(*gUnitLock);
  FHosts.clear();
  FHostsLoaded.store(false, std::memory_order_release);
}

// ---- TDNSQueryCache -----------------------------------------------------------------------

TDNSQueryCache::TDNSQueryCache(TDNSQueryCacheObject* CacheObj, bool UseCache)
    : FCacheObject(UseCache ? CacheObj : nullptr) {}

bool TDNSQueryCache::DNSLookup(const std::string& Value, int32_t QType, bool SkipPerfLog) {
  const bool perf = !SkipPerfLog && IsPerfLogLevel(0);
  if (!perf) return LookupCacheItem(Value, QType, false);
  const uint32_t start = TickCount();
  // Starts the analysis that the steps further down, including those of a network lookup, add to.
  InitPerformanceMeassure("initial cache");
  const bool result = LookupCacheItem(Value, QType, false);
  const uint32_t elapsed = TickCount() - start;
  if (IsPerfThresholdExceeded(static_cast<int32_t>(elapsed)))
    LogPerformance(static_cast<int32_t>(elapsed),
                   FormatAnsi(kPerfLogFormat, {Value, DNSTypeName(QType), GetPerformanceReport()}), true);
  return result;
}

// Tries the hosts table, the cache and the network, in that order. FromCacheOnly stops before the
// network and then records no failure. A cached failure counts as a hit, so true does not promise
// any records and callers must look at the counts.
bool TDNSQueryCache::LookupCacheItem(const std::string& Item, int32_t QType, bool FromCacheOnly) {
  AnalyzerStep("cache_processing");
  // The hosts table can answer only address queries. A hit returns at once and touches neither the
  // cache nor the breaker.
  if ((QType == kDNSTypeA || QType == kDNSTypeAAAA) && Properties && Properties->CacheObject &&
      Properties->CacheObject->GetHostsItem(Item, *this, QType))
    return true;
  // A cache in the properties takes the place of the one given to the constructor. Callers can
  // therefore construct the query with nullptr and still get caching.
  if (Properties && Properties->UseCache) FCacheObject = Properties->CacheObject.get();
  bool result = FCacheObject && CacheGet(Item, QType);
  if (!result && !FromCacheOnly) {
    if (DNSLookupsAllowed()) result = TDnsQuery::DNSLookup(Item, QType, true);
    // A lookup skipped by the breaker is noted as a failure as well. This is what ends the
    // suspension: without these calls nothing would notice that its time is over.
    if (!result) NoteDNSResult(false);
    // Failures are stored too, so a name that does not resolve is not asked for again on every
    // call.
    UpdateCacheItem(Item, QType);
  }
  if (result) NoteDNSResult(true);
  return result;
}

// Loads a cached answer into the query. When the item has been decoded before, the query only
// points at the shared answer; otherwise it decodes the message itself and leaves the result for
// others.
bool TDNSQueryCache::CacheGet(const std::string& Query, int32_t QType) {
  AnalyzerStep("FCache getItem");
  const double now = MonotonicDays();
  double stamp = 0;
  bool decoded = false;
  TDNSCleverCache& cache = FCacheObject->Cache();
  // FResponseBufStr may be written while the message read is the shared
  // one: it is only made the one read below.
  if (!cache.CopyResponse(QType, Query, now, FResponseBufStr, stamp, FShared, decoded)) return false;
  if (decoded) {
    // Later hits read the item's message and answer where they are, the
    // TTLs aged as they are read.
    FBuf = &FShared->Message;
    // Both pointers must be set right away: what they read before may be gone, since CopyResponse
    // has just replaced FShared.
    FView = &FShared->Answer;
    // The two times from which ViewTTL and OwnDecoded work out the answer's age.
    FStoredAt = stamp;
    FReadAt = now;
    return true;
  }
  FBuf = &FResponseBufStr;
  DropShared();
  // The first hit decodes the message and leaves the result with the item.
  if (DecodeStored()) cache.KeepDecoded(QType, Query, FResponseBufStr, FDecoded);
  // Must come after KeepDecoded. Aged TTLs in the kept answer would be lowered a second time by
  // each later reader.
  AgeAnswers(stamp, now);
  return true;
}

// Stores what the query now holds under the name asked for, or an empty response that stands for a
// failure.
void TDNSQueryCache::UpdateCacheItem(const std::string& Item, int32_t QType) {
  if (!FCacheObject) return;
  AnalyzerStep("FCache SetItem");
  auto item = std::make_unique<TDNSQueryCacheItem>();
  item->Query = Item;
  item->QueryType = QType;
  item->TimeStamp = MonotonicDays();
  // What the query holds may be left from an earlier lookup of another name
  // (a skipped or failed network lookup): that is stored as a failure.
  std::string name, asked;
  int32_t type = 0, cls = 0;
  try {
    if (FBuf->size() >= 12) {
      DecodeQuestion(*FBuf, 12, name, type, cls);
      // The asked name goes through encoding and decoding too, so both sides of the comparison
      // have the same form.
      ExtractName(EncodeName(Item), 0, asked, false, false);
      if (type == QType && SameTextAscii(name, asked)) item->Response = *FBuf;
    }
  } catch (const EDNSDecodeError&) {
  }
  // The first answer's TTL decides for the whole item; a failure or an answer without records is
  // kept for 60 seconds. Times are in days here, so 300 seconds become about 0.0035.
  item->TTL = (item->Response.empty() || FView->AnswerTTLArray.empty() ? kDefaultCacheTTL : ViewTTL(0)) / kDaySeconds;
  FCacheObject->Cache().SetItem(std::move(item));
}

void TDNSQueryCache::RestoreCacheItem(const TDNSQueryCacheItem& Item, double Now) {
  SetBuffer(Item.Response);
  DecodeStored();
  AgeAnswers(Item.TimeStamp, Now);
}

// Decodes the message in the buffer. True only for a complete answer that is worth keeping with
// the cache item; an empty, undecodable or truncated message gives false.
bool TDNSQueryCache::DecodeStored() {
  OwnDecoded();
  if (FBuf->empty()) {
    // A cached failure: no records, rather than those of an earlier lookup.
    FDecoded.ResponseANCount = FDecoded.MXRecordCount = FDecoded.ARecordCount = FDecoded.PTRRecordCount =
        FDecoded.AAAARecordCount = 0;
    ClearData();
    return false;
  }
  return ProcessResponse(true, std::string()) && !FDecoded.ResponseTruncation;
}

void TDNSQueryCache::AgeAnswers(double TimeStamp, double Now) {
  if (Now == 0) return;
  // Only the query's own copy may be changed; the kept answer must retain its original TTLs.
  OwnDecoded();
  const double elapsed = ElapsedSeconds(TimeStamp, Now);
  for (int32_t& ttl : FDecoded.AnswerTTLArray) ttl = AgedTTL(ttl, elapsed);
}

// ---- the failure breaker ------------------------------------------------------------------

void NoteDNSResult(bool Success) {
  if (Success) {
    // Read first: every cached hit lands here, and a store would bounce the
    // line between the cores doing lookups.
    if (DNSFailureSince.load(std::memory_order_relaxed) != 0) DNSFailureSince = 0;
    if (gDNSSuspended.load(std::memory_order_relaxed)) gDNSSuspended = false;
    return;
  }
  // Only failures get this far; a success has cleared both states above.
  const double now = MonotonicDays();
  if (DNSFailureSince == 0) DNSFailureSince = now;
  const double since = DNSFailureSince;
  // With failures at 0, 10, 16 and 26 seconds, the first sets the start, the second changes
  // nothing, the third suspends lookups and the fourth lifts the suspension and forgets the run.
  // The next failure after that starts a new one.
  if (now > since + kBreakerStartDays) {
    if (now <= since + kBreakerEndDays) {
      gDNSSuspended = true;
    } else {
      gDNSSuspended = false;
      DNSFailureSince = 0;
    }
  }
}

bool DNSLookupsAllowed() { return !gDNSSuspended; }

void ResetDNSFailures() { NoteDNSResult(true); }

// ---- lookup helpers -----------------------------------------------------------------------

std::string DNSLookupText(const std::string& Name, uint32_t QType) {
  // Returns the records of a lookup as text, one per line. An empty result covers an empty name, a
  // failed lookup and an answer without printable records alike.
  if (Name.empty()) return std::string();
  std::string result;
  try {
    TDNSQueryCache query(nullptr, false);
    query.Properties = DNSDefaultProperties;
    // Without configured properties, the first entry of the ';'-separated system list is used.
    if (!query.Properties) query.SetServer(GetToken(GetDNSServerList(), 0, ';'));
    const bool ok = QType == kDNSTypePTR ? query.PTRLookup(Name, true)
                                         : query.DNSLookup(Name, static_cast<int32_t>(QType), false);
    if (!ok || query.ResponseCode() != 0) return result;
    // The raw message is walked again instead of using the getters, since SRV and NAPTR fields are
    // not kept in the decoded lists. This also prints mixed record types in the order they
    // arrived.
    const std::string& msg = query.ResponseBuf();
    std::string name;
    int32_t type = 0, cls = 0, ttl = 0;
    size_t pos = 12;
    if (query.ResponseQDCount() > 0) pos = TDnsQuery::DecodeQuestion(msg, pos, name, type, cls);
    for (int32_t i = 0; i < query.ResponseANCount(); ++i) {
      size_t rdata = 0, rlen = 0;
      pos = TDnsQuery::DecodeAnswer(msg, pos, name, type, cls, ttl, rdata, rlen);
      std::string line;
      switch (type) {
        case kDNSTypeA: {
          uint32_t a = 0;
          TDnsQuery::DecodeAData(msg, rdata, a);
          line = DottedIPv4(a);
          break;
        }
        case kDNSTypeAAAA: {
          TInAddr6 a{};
          TDnsQuery::DecodeAAAAData(msg, rdata, a);
          line = IPv6AddressToStr(a);
          break;
        }
        case kDNSTypeCNAME:
        case kDNSTypePTR: TDnsQuery::DecodePTRData(msg, rdata, line); break;
        case kDNSTypeTXT: TDnsQuery::DecodeTXTData(msg, rdata, rlen, line); break;
        case kDNSTypeMX: {
          int32_t pref = 0;
          std::string exchange;
          TDnsQuery::DecodeMXData(msg, rdata, pref, exchange);
          // Preference first, then the host: "10 mx.test".
          line = std::to_string(pref) + " " + exchange;
          break;
        }
        case kDNSTypeSRV: {
          int32_t prio = 0, weight = 0, port = 0;
          std::string target;
          TDnsQuery::DecodeSRVData(msg, rdata, prio, weight, port, target);
          line = std::to_string(prio) + " " + std::to_string(weight) + " " + std::to_string(port) + " " + target;
          break;
        }
        case kDNSTypeNAPTR: {
          int32_t order = 0, pref = 0;
          std::string flags, service, regexp, replacement;
          TDnsQuery::DecodeNAPTRData(msg, rdata, order, pref, flags, service, regexp, replacement);
          line = std::to_string(order) + " " + std::to_string(pref) + " " + flags + " " + service + " " + regexp +
                 " " + replacement;
          break;
        }
        // Continues the loop over the records, so a type without a text form adds no empty line.
        default: continue;
      }
      result += line + "\r\n";
    }
  } catch (const std::exception&) {
  }
  // After a decoding error this still returns the lines finished before it.
  return result;
}

namespace {

// One zone entry ("zone[,1][;reason]"): True when IP is not listed.
bool CheckDNSBLZone(const std::string& IP, const std::string& Spec, const std::string& Pattern,
                    std::string& Reason) {
  // From "bl.test,1;Listed" this takes the reason "Listed", the zone "bl.test" and TXT mode.
  // Without a semicolon or comma, find gives npos and substr takes the whole text.
  const size_t semi = Spec.find(';');
  Reason = semi == std::string::npos ? std::string() : Trim(std::string_view(Spec).substr(semi + 1));
  const std::string zonePart = Spec.substr(0, semi);
  const size_t comma = zonePart.find(',');
  const std::string zone = Trim(std::string_view(zonePart).substr(0, comma));
  bool txtMode = comma != std::string::npos && zonePart.substr(comma + 1) == "1";
  const std::string name = ReverseAddressName(IP) + "." + zone;
  TDNSQueryCache query(nullptr, false);
  query.Properties = DNSDefaultProperties;
  bool ok;
  if (txtMode) {
    ok = query.TXTLookup(name);
    if (!ok) {
      // Falls back to an A query when the TXT query fails. The mode must change with it, as it
      // decides below whether a text or an address is compared.
      txtMode = false;
      ok = query.ALookup(name);
    }
  } else {
    ok = query.ALookup(name);
  }
  // Any record means listed. A lookup that fails counts as not listed, so an unreachable zone does
  // not block anyone.
  bool listed = ok && query.ResponseCode() == 0 && query.ResponseANCount() > 0;
  if (listed && !Pattern.empty()) {
    const std::string text = txtMode ? query.GetHostname(0) : DottedIPv4(query.GetAddress(0));
    // With a pattern, being listed is not enough: the TXT text or the returned address must match
    // it too.
    listed = RegExMatch(Pattern, text, 256);
  }
  // A reason written in the zone entry takes precedence over the text from the zone.
  if (listed && txtMode && Reason.empty()) Reason = Trim(query.GetHostname(0));
  return !listed;
}

}  // namespace

// True means that the address may pass. ZoneList is worked through line by line, and the first
// zone that lists the address decides. ZoneOut is set only when such a line refuses it; with
// SingleZone just the result is given.
bool CheckDNSBL(const std::string& IP, std::string& ZoneOut, int32_t MaxLen, const std::string& ZoneList,
                const std::string& SingleZone, const std::string& Pattern) {
  if (IP.empty()) return true;
  // Negative lengths become 0, so the cast cannot turn them into huge ones.
  const size_t maxLen = static_cast<size_t>(std::clamp(MaxLen, 0, 255));
  try {
    std::string reason;
    if (!SingleZone.empty()) return CheckDNSBLZone(IP, SingleZone, Pattern, reason);
    bool result = true;
    size_t start = 0;
    while (start <= ZoneList.size()) {
      size_t end = ZoneList.find('\n', start);
      if (end == std::string::npos) end = ZoneList.size();
      std::string line = Trim(StripComments(Trim(std::string_view(ZoneList).substr(start, end - start)), 0));
      start = end + 1;
      if (line.empty()) continue;
      bool allow = false;
      std::string zone = line;
      // A digit and colon may precede the zone. "1:" marks an allow list: being listed there ends
      // the search with true, so it must stand above the zones it overrides. Other digits are only
      // removed.
      if (zone.size() >= 2 && zone[1] == ':' && zone[0] >= '0' && zone[0] <= '9') {
        allow = zone[0] == '1';
        zone.erase(0, 2);
      }
      result = CheckDNSBLZone(IP, zone, Pattern, reason);
      if (result) continue;
      if (allow) return true;
      // Reports the reason, or failing that the whole line including its prefix, cut to the wanted
      // length.
      ZoneOut = (reason.empty() ? line : reason).substr(0, maxLen);
      return false;
    }
    return result;
  } catch (const std::exception&) {
    return true;
  }
}

// False only if the reply carries an error code other than server failure, such as "no such name".
// Network trouble gives true with an empty Name, so callers must test Name before using it.
bool ReverseDNSLookup(const std::string& IP, std::string& Name) {
  Name.clear();
  if (IP.empty()) return true;
  try {
    // Loopback and private addresses are not asked for on the network; the address itself serves
    // as the name.
    if (IP == "127.0.0.1" || IP == "::1" || MatchIPPattern(IP, "192.168.*.*") || MatchIPPattern(IP, "10.*.*.*") ||
        MatchIPPattern(IP, "172.16-31.*.*")) {
      Name = IP;
      return true;
    }
    TDNSQueryCache query(nullptr, false);
    query.Properties = DNSDefaultProperties;
    if (!query.PTRLookup(IP, true)) return true;
    if (query.ResponseCode() != 0 && query.ResponseCode() != kRCodeServerFailure) return false;
    // An answer can also hold CNAME records, whose names share the list, so the type is checked
    // and the tag used as the index. With several PTR records the last one wins.
    for (int32_t i = 0; i < query.ResponseANCount(); ++i)
      if (query.GetAnswerType(i) == kDNSTypePTR && query.GetAnswerTag(i) >= 0)
        Name = query.GetHostname(query.GetAnswerTag(i));
    return true;
  } catch (const std::exception&) {
    return true;
  }
}

// Gives the first address as dotted text, or an empty string on any failure.
std::string ResolveHostIPv4(const std::string& Name) {
  try {
    TDNSQueryCache query(nullptr, false);
    query.Properties = DNSDefaultProperties;
    // An answer without an A record is a failure, not 0.0.0.0.
    if (query.ALookup(Name) && query.ResponseCode() == 0 && query.ARecordCount() > 0)
      return DottedIPv4(query.GetAddress(0));
  } catch (const std::exception&) {
  }
  return std::string();
}

bool IsLocalHostAddress(const std::string& Host) {
  if (Host.empty()) return false;
  const std::string address = IsHostName(Host) ? ResolveHostIPv4(Host) : Host;
  return (";" + GetLocalIPAddresses()).find(";" + address + ";") != std::string::npos;
}

// ---- unit start-up -----------------------------------------------------------------------

namespace {

// HostToInAddr's lookup over the configured servers (SocketsUnit).
bool ServerHostToInAddrOver(const std::string& Name, uint32_t& Addr) {
  // False says that no servers are configured. A lookup that was made but failed returns true with
  // Addr 0, so callers can tell the two apart.
  if (!DNSDefaultProperties || DNSDefaultProperties->ServerCount <= 0) return false;
  TDNSQueryCache query(nullptr, false);
  query.Properties = DNSOverrideProperties ? DNSOverrideProperties : DNSDefaultProperties;
  Addr = query.ALookup(Name) && query.ResponseCode() == 0 && query.ResponseANCount() > 0 ? query.GetAddress(0) : 0;
  return true;
}

// Gives the first IPv6 address as text, or an empty string if the lookup fails, has no AAAA record
// or throws.
std::string ResolveIPv6Over(const std::string& Server, const std::string& Name) {
  try {
    TDNSQueryCache query(nullptr, false);
    query.Properties = DNSDefaultProperties;
    query.SetServer(Server);
    if (query.AAAALookup(Name) && query.ResponseCode() == 0 && query.AAAARecordCount() > 0)
      return IPv6AddressToStr(query.GetIPv6Address(0));
  } catch (const std::exception&) {
  }
  return std::string();
}

}  // namespace

// Creates the lock and installs the resolvers as function pointers, through which other units
// reach the lookups here. Must run before the first cached address query, because GetHostsItem
// uses the lock without testing it.
void InitializeDNSQueryUnit() {
  gUnitLock = new TCriticalSection;
  IPv6HostResolver = ResolveIPv6Over;
  ServerHostToInAddr = ServerHostToInAddrOver;
  HostToIPv4 = ResolveHostIPv4;
}

// Takes the resolvers out first, so that no new lookup arrives through them, and then frees what
// they use. No query may still be running: it would hold a dead Properties pointer or lock through
// null.
void FinalizeDNSQueryUnit() {
  IPv6HostResolver = nullptr;
  ServerHostToInAddr = nullptr;
  HostToIPv4 = nullptr;
  delete DNSDefaultProperties;
  DNSDefaultProperties = nullptr;
  delete gUnitLock;
  gUnitLock = nullptr;
}

}  // namespace gs
