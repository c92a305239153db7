// The system's own DNS client: query messages, the UDP exchange with TCP
// fall-back and server rotation, answer decoding into per-type arrays, the
// answer cache and the hosts table, and the lookup helpers built on them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Components/Lib/ErrorLogUnit.h"
#include "net/IPv6Unit.h"
#include "net/SocketsUnit.h"
#include "platform/SyncObjs.h"
#include "platform/VclBase.h"

namespace gs {

class TDNSQueryCacheObject;
class TDNSQueryCache;

// Record types the client knows by name.
constexpr int32_t kDNSTypeA = 1, kDNSTypeNS = 2, kDNSTypeCNAME = 5, kDNSTypeSOA = 6, kDNSTypePTR = 12,
                  kDNSTypeMX = 15, kDNSTypeTXT = 16, kDNSTypeAAAA = 28, kDNSTypeSRV = 33, kDNSTypeNAPTR = 35,
                  kDNSTypeALL = 255;
std::string DNSTypeName(int32_t QType);

constexpr int32_t kDNSMaxServers = 16;
// Answers kept per kind; further records are counted but not stored.
constexpr int32_t kDNSMaxAddressRecords = 51;
constexpr int32_t kDNSMaxNameRecords = 11;

// A resolver configuration shared by many queries.
class TDNSQueryProperties : public TObject {
public:
  TDNSQueryProperties();
  ~TDNSQueryProperties() override;
  void Clear();

  std::unique_ptr<TDNSQueryCacheObject> CacheObject;
  bool UseCache = false;
  int32_t Retry = 0;
  int32_t Timeout = 0;
  std::array<std::string, kDNSMaxServers> Server;
  int32_t ServerCount = 0;
  int32_t Last = 0;
};

using TDNSLogHook = bool (*)(const char* Text);
// Receives the lookups' diagnostics when a host component sets it.
extern TDNSLogHook DNSLogHook;

// What ProcessResponse decodes from a response: its header, its first
// question and its answers by kind. A cached answer keeps it beside the
// message, so that a hit copies it instead of decoding the message again.
struct TDNSDecodedResponse {
  int32_t ResponseID = 0, ResponseCode = 0, ResponseOpCode = 0;
  bool ResponseAuthoritative = false, ResponseTruncation = false, ResponseRecursionAvailable = false;
  int32_t ResponseQDCount = 0, ResponseANCount = 0, ResponseNSCount = 0, ResponseARCount = 0;
  int32_t QuestionType = 0, QuestionClass = 0;
  std::string QuestionName;
  int32_t MXRecordCount = 0, ARecordCount = 0, PTRRecordCount = 0, AAAARecordCount = 0;
  std::vector<std::string> AnswerNameArray;
  std::vector<int32_t> AnswerTypeArray, AnswerClassArray, AnswerTTLArray, AnswerTagArray;
  std::vector<int32_t> MXPreferenceArray;
  std::vector<std::string> MXExchangeArray;
  std::vector<uint32_t> AddressArray;
  std::vector<TInAddr6> IPv6AddressArray;
  std::vector<std::string> HostnameArray;
};

// A cached message with its decoded form, kept unchanged for as long as a
// query reads it.
struct TDNSKeptAnswer {
  std::string Message;
  TDNSDecodedResponse Answer;
};

class TDnsQuery : public TObject {
public:
  TDnsQuery();
  ~TDnsQuery() override;
  TDnsQuery(const TDnsQuery&) = delete;
  TDnsQuery& operator=(const TDnsQuery&) = delete;

  virtual bool SendQuery(std::string& ErrorText);
  virtual bool DNSLookup(const std::string& Value, int32_t QType, bool SkipPerfLog);
  virtual bool MXLookup(const std::string& Domain);
  virtual bool ALookup(const std::string& Host);
  virtual bool AAAALookup(const std::string& Host);
  virtual bool PTRLookup(const std::string& IP, bool ReverseIP_);
  virtual bool TXTLookup(const std::string& Domain);
  virtual std::string BuildRequestHeader(uint16_t ID, uint8_t OPCode, bool Recursion, uint16_t QDCount,
                                         uint16_t ANCount, uint16_t NSCount, uint16_t ARCount);
  virtual std::string BuildQuestionSection(const std::string& QName, uint16_t QType, uint16_t QClass);
  virtual std::string BuildAnswer(const std::string& Name, int32_t QType, int32_t QClass, int32_t TTL,
                                  const std::string& Data);

  void InitDNSLookup(const std::string& Value, int32_t QType);
  // Decodes Data (or, when empty, ResponseBuf); False for a message that is
  // no response, has another ID (unless IDIgnore) or cannot be decoded.
  bool ProcessResponse(bool IDIgnore, const std::string& Data);
  static uint16_t GetResponseId(const std::string& Data);
  static std::string EncodeName(const std::string& Name);

  // Decoders over a whole message; each returns the position after what it
  // read and throws EDNSDecodeError when the message ends early or a
  // compression pointer goes astray.
  static size_t ExtractName(const std::string& Base, size_t From, std::string& Name, bool Part,
                            bool CharacterString);
  static size_t DecodeQuestion(const std::string& Base, size_t From, std::string& Name, int32_t& QType,
                               int32_t& QClass);
  static size_t DecodeAnswer(const std::string& Base, size_t From, std::string& Name, int32_t& QType,
                             int32_t& QClass, int32_t& TTL, size_t& RDataPos, size_t& RDataLen);
  static size_t DecodeAData(const std::string& Base, size_t From, uint32_t& Address);
  static size_t DecodeAAAAData(const std::string& Base, size_t From, TInAddr6& Address);
  static size_t DecodeMXData(const std::string& Base, size_t From, int32_t& Preference, std::string& Exchange);
  static size_t DecodePTRData(const std::string& Base, size_t From, std::string& Name);
  // The character-strings of one record's data, joined.
  static size_t DecodeTXTData(const std::string& Base, size_t From, size_t Len, std::string& Text);
  static size_t DecodeSRVData(const std::string& Base, size_t From, int32_t& Priority, int32_t& Weight,
                              int32_t& Port, std::string& Target);
  static size_t DecodeNAPTRData(const std::string& Base, size_t From, int32_t& Order, int32_t& Preference,
                                std::string& Flags, std::string& Service, std::string& RegExp,
                                std::string& Replacement);

  void ClearData();
  void InitPerformanceMeassure(const std::string& Desc);
  std::string GetPerformanceReport();

  std::string GetAnswerName(int32_t nIndex) const;
  int32_t GetAnswerType(int32_t nIndex) const;
  int32_t GetAnswerClass(int32_t nIndex) const;
  int32_t GetAnswerTTL(int32_t nIndex) const;
  int32_t GetAnswerTag(int32_t nIndex) const;
  int32_t GetMXPreference(int32_t nIndex) const;
  std::string GetMXExchange(int32_t nIndex) const;
  uint32_t GetAddress(int32_t nIndex) const;
  TInAddr6 GetIPv6Address(int32_t nIndex) const;
  std::string GetHostname(int32_t nIndex) const;

  // Properties.
  int32_t TimeOut() const { return FTimeOut; }
  void SetTimeOut(int32_t v) { FTimeOut = v; }
  int32_t RetryCount() const { return FRetry; }
  void SetRetryCount(int32_t v) { FRetry = v; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t v) { FPort = v; }
  const std::string& Server() const { return FServer; }
  void SetServer(const std::string& v) { FServer = v; }
  uint16_t RequestID() const { return FIDCount; }
  TSocketType SocketType() const { return FSocketType; }
  void SetSocketType(TSocketType v) { FSocketType = v; }
  const std::string& QueryBuf() const { return FQueryBuf; }
  const std::string& ResponseBuf() const { return *FBuf; }
  void SetResponseBuf(const std::string& v) { SetBuffer(v); }
  int32_t ResponseID() const { return FView->ResponseID; }
  int32_t ResponseCode() const { return FView->ResponseCode; }
  int32_t ResponseOpCode() const { return FView->ResponseOpCode; }
  bool ResponseAuthoritative() const { return FView->ResponseAuthoritative; }
  bool ResponseTruncation() const { return FView->ResponseTruncation; }
  bool ResponseRecursionAvailable() const { return FView->ResponseRecursionAvailable; }
  int32_t ResponseQDCount() const { return FView->ResponseQDCount; }
  int32_t ResponseANCount() const { return FView->ResponseANCount; }
  int32_t ResponseNSCount() const { return FView->ResponseNSCount; }
  int32_t ResponseARCount() const { return FView->ResponseARCount; }
  int32_t QuestionType() const { return FView->QuestionType; }
  int32_t QuestionClass() const { return FView->QuestionClass; }
  const std::string& QuestionName() const { return FView->QuestionName; }
  int32_t MXRecordCount() const { return FView->MXRecordCount; }
  int32_t ARecordCount() const { return FView->ARecordCount; }
  int32_t PTRRecordCount() const { return FView->PTRRecordCount; }
  int32_t AAAARecordCount() const { return FView->AAAARecordCount; }

  std::unique_ptr<TPerformenceAnalyzer> PerformanceAnalyzer;
  TDNSQueryProperties* Properties = nullptr;

protected:
  // The response's first question is the one asked (name in any case).
  bool AnswersQuery() const;
  bool QueryServers(int32_t QType);
  bool QueryServer(int32_t Index, int32_t QType);
  // A text, not a string: a step is named on every lookup, timed only rarely.
  void AnalyzerStep(const char* Step) {
    if (PerformanceAnalyzer) PerformanceAnalyzer->Start(Step);
  }

  int32_t FTimeOut = 3;
  int32_t FRetry = 1;
  std::unique_ptr<TCustomWinSocket> FSocket;
  uint16_t FPort = 53;
  std::string FServer;
  uint16_t FIDCount = 0;
  TSocketType FSocketType = stUDP;
  std::string FQueryBuf;
  std::string FQueryName;
  int32_t FQueryType = 0;
  std::string FResponseBufStr;
  TDNSDecodedResponse FDecoded;
  // What the accessors read: FResponseBufStr and FDecoded, or after a cache
  // hit the message and answer kept with the cache item (FShared), read in
  // place instead of copied, the TTLs lowered as they are read by the
  // seconds from FStoredAt to FReadAt (DNSClockDays).
  const std::string* FBuf = &FResponseBufStr;
  const TDNSDecodedResponse* FView = &FDecoded;
  std::shared_ptr<const TDNSKeptAnswer> FShared;
  double FStoredAt = 0, FReadAt = 0;
  // The query's own message, after a copy of the shared one if it was read
  // there, for reading or changing in place.
  std::string& OwnBuffer();
  // Replaces the message (V may be the one read now).
  void SetBuffer(const std::string& V);
  // Turns a shared answer into the query's own (TTLs aged), before the
  // decoders change it.
  void OwnDecoded();
  void DropShared();
  int32_t ViewTTL(size_t Index) const;
};

class EDNSDecodeError : public Exception {
public:
  using Exception::Exception;
};

// ---- the answer cache and the hosts table ------------------------------------------

class TDNSQueryCacheItem : public TObject {
public:
  void Assign(const TDNSQueryCacheItem& Item);
  std::unique_ptr<TDNSQueryCacheItem> Duplicate() const;
  double GetExpiration() const { return TimeStamp + TTL; }
  // FNow 0 is the current time.
  bool IsExpired(double FNow) const;
  bool IsValid() const { return !Query.empty(); }
  void Invalidate();

  std::string Query;
  int32_t QueryType = 0;
  double TTL = 0;        // days
  double TimeStamp = 0;  // date-time
  std::string Response;
  // Response and its decoded form, once a lookup has read it from the cache
  // (never for a cached failure or a truncated response).
  std::shared_ptr<const TDNSKeptAnswer> Decoded;
};

extern int32_t DNSCacheMaxEntries;  // 128

class TDNSCleverCache : public TObject {
public:
  static std::string GetKey(int32_t QueryType, const std::string& Query);
  std::unique_ptr<TDNSQueryCacheItem> GetItem(int32_t QueryType, const std::string& Query);
  // The stored answer and its time stamp, when a live item is found (Now:
  // the current DNSClockDays). When the item keeps its decoded form
  // (HasDecoded), Decoded is made to point to it and Response is left as it
  // was; otherwise the message is copied into Response, whose room is
  // reused, and Decoded is left as it was.
  bool CopyResponse(int32_t QueryType, const std::string& Query, double Now, std::string& Response,
                    double& TimeStamp, std::shared_ptr<const TDNSKeptAnswer>& Decoded, bool& HasDecoded);
  // Keeps Decoded with the item of that query while it still holds Response.
  void KeepDecoded(int32_t QueryType, const std::string& Query, const std::string& Response,
                   const TDNSDecodedResponse& Decoded);
  void SetItem(std::unique_ptr<TDNSQueryCacheItem> NewItem);
  void Clear();
  // Live keys and stored items (invalidated ones included).
  size_t KeyCount();
  size_t ItemCount();

private:
  void EvictOldest();
  void Compact();

  // Never taken twice by one thread: a plain mutex, cheaper than a
  // recursive one on every lookup.
  std::mutex CS;
  std::unordered_map<std::string, TDNSQueryCacheItem*> ResponseHash;
  std::vector<std::unique_ptr<TDNSQueryCacheItem>> AllList;
  size_t FFront = 0;  // AllList entries before this one were evicted
};

// Where the hosts table is read from (a setting for tests).
extern const char* DNSHostsFile;

class TDNSQueryCacheObject : public TObject {
public:
  bool GetHostsItem(const std::string& Name, TDNSQueryCache& DNSQuery, int32_t AQueryType);
  void Clear();
  TDNSCleverCache& Cache() { return FCache; }

private:
  void LoadHosts();

  std::atomic<bool> FHostsLoaded{false};
  std::vector<std::unique_ptr<TDNSQueryCacheItem>> FHosts;
  TDNSCleverCache FCache;
};

class TDNSQueryCache : public TDnsQuery {
public:
  TDNSQueryCache(TDNSQueryCacheObject* CacheObj, bool UseCache);
  bool DNSLookup(const std::string& Value, int32_t QType, bool SkipPerfLog) override;
  bool LookupCacheItem(const std::string& Item, int32_t QType, bool FromCacheOnly);
  void UpdateCacheItem(const std::string& Item, int32_t QType);
  // Decodes a stored answer, lowering its TTLs by the seconds since it was
  // stored (Now 0 keeps them as they are).
  void RestoreCacheItem(const TDNSQueryCacheItem& Item, double Now);
  void SetCacheObject(TDNSQueryCacheObject* v) { FCacheObject = v; }
  TDNSQueryCacheObject* CacheObject() const { return FCacheObject; }

protected:
  bool CacheGet(const std::string& Query, int32_t QType);
  // Decodes the stored answer in FResponseBufStr; true when the decoded form
  // depends on the message alone and may be kept (decoded whole, not
  // truncated, not a cached failure).
  bool DecodeStored();
  // Lowers the answers' TTLs by the seconds since TimeStamp (Now 0: kept).
  void AgeAnswers(double TimeStamp, double Now);

  TDNSQueryCacheObject* FCacheObject = nullptr;
};

// ---- process-wide state and the lookup helpers -------------------------------------

extern TDNSQueryProperties* DNSDefaultProperties;
extern TDNSQueryProperties* DNSOverrideProperties;

// Cache ages and the failure breaker run on the monotonic clock, in days.
double DNSClockDays();
// When the current run of network failures began (DNSClockDays; 0 = none).
extern std::atomic<double> DNSFailureSince;

// The failure breaker: once network lookups have failed for 15 seconds,
// lookups that miss the hosts table and the cache fail at once until 25
// seconds after the first failure.
void NoteDNSResult(bool Success);
bool DNSLookupsAllowed();
void ResetDNSFailures();

// One line (CR LF) per answer record.
std::string DNSLookupText(const std::string& Name, uint32_t QType);
// True when IP is not listed.
bool CheckDNSBL(const std::string& IP, std::string& ZoneOut, int32_t MaxLen, const std::string& ZoneList,
                const std::string& SingleZone, const std::string& Pattern);
bool ReverseDNSLookup(const std::string& IP, std::string& Name);
// Dotted IPv4 address of Name; empty on failure or without an A record.
std::string ResolveHostIPv4(const std::string& Name);
bool IsLocalHostAddress(const std::string& Host);

void InitializeDNSQueryUnit();
void FinalizeDNSQueryUnit();

}  // namespace gs
