// Unit SMSGatewayUnit: the SMS gateway threads and their queue. Each queued
// message part is one small text file in the SMS service's queue folder; a
// gateway thread takes the oldest part meant for it or for any gateway,
// sends it through its modem or its HTTP gateway, retries it until its
// lifetime ends, tells the sender of delays and failures by mail and writes
// the sending account's delivery log. A modem gateway also polls its modem
// for received messages and joins the parts of split ones.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/ObjectCollection.h"
#include "Components/Lib/ThreadTools.h"
#include "im/SMSClassUnit.h"
#include "im/SMSGatewayTypes.h"
#include "net/SocketsUnit.h"

namespace gs {

struct TSMTPConnection;
class TSMSGateway;

// ---- the queue files --------------------------------------------------------

inline constexpr const char* kSMSQueueExtension = ".tmp";
inline constexpr const char* kSMSClaimedExtension = ".tm$";

// Parts 2 to n of the received message whose first part carries First,
// from the same sender Number, looked up in the modem's listing List
// ("PDU;storage index" entries): their texts joined in part order, and
// their storage indexes; False (Text and Indices untouched) while one is
// missing.
bool CollectReceivedParts(const TSMSSAR& First, const std::string& Number, const std::vector<std::string>& List,
                          std::string& Text, std::vector<int32_t>& Indices);

// A gateway id a queue file may name: letters, digits, "-" and "_".
bool IsQueueGatewayID(const std::string& GatewayID);
// A new queue file's full name in QueueFolder for GatewayID (empty: any
// gateway); the base part is claimed on disk as an empty file, which
// WriteQueueFile fills and renames. "" when no name could be claimed or the
// id may not name a file.
std::string NewQueueFileName(const std::string& QueueFolder, const std::string& GatewayID);
// The gateway a queue file name is meant for ("" for any).
std::string QueueFileGatewayID(const std::string& FileName);
// The twelve lines of a part, and a part read from them.
std::string QueueFileText(const TSMSStruct& Data);
void ParseQueueFileText(const std::string& Text, TSMSStruct& Data);
// Writes Data under a new name for GatewayID (or, with KeepName, over
// Data._FileName), always through a name no gateway lists, renamed when
// complete. A new part is logged and wakes the gateways.
bool WriteQueueFile(TSMSStruct& Data, const std::string& QueueFolder, const std::string& GatewayID, bool KeepName);
// False when the file is missing or empty.
bool ReadQueueFile(const std::string& FileName, TSMSStruct& Data);
// Moves a queue file only when To does not exist yet (claims and returns
// never overwrite another part).
bool MoveQueueFile(const std::string& From, const std::string& To);
// Parts claimed longer ago than the stale-claim setting go back into the
// queue (logged with Gateway); the number put back.
int32_t ReclaimStaleParts(const std::string& QueueFolder, const TSMSGateway* Gateway);

// ---- the module functions ------------------------------------------------------

// The SMS log; with Gateway the line starts with its id. Flag 0: level 2.
void SMSLog(const std::string& Text, const TSMSGateway* Gateway, int32_t Flag);
// A queued part as the SMS log shows it: text, number, sender, file name and
// message id.
std::string PartLogText(const TSMSStruct& Data);
// -1 when the service does not run or no gateway has the id.
int32_t FindGatewayIndex(const std::string& ID);
bool GetGatewaySettings(const std::string& ID, TSMSGatewayStruct& Settings);
// Signals every gateway thread, then saves a changed SMS user list.
void WakeGateways();
// A delay warning (Failure false) or a failure notice to Data.Sender.
void SendSMSNotification(const TSMSStruct& Data, bool Failure, const std::string& GatewayID);
// One line of the submitting account's delivery log (Status 0 accepted,
// 1 failed, 2 sent); True when it was written.
bool LogSMSDelivery(TSMTPConnection* Connection, const TSMSStruct& Data, int32_t Status);

// ---- HTTP gateways -----------------------------------------------------------------

// How a template variable's value is encoded.
enum TSMSEncodeState : uint8_t { sesPlain, sesBase64, sesHex, sesEntities };

// A request refused before it was sent (not http or https, CR or LF in it):
// failed for good, as a gateway's 4xx.
inline constexpr int32_t kSMSRequestRefused = 400;

// Expands Settings.COMURL for one part and sends it as a GET; ResponseCode
// gets the HTTP status, -1 when none was received.
bool SendHTTPRequest(const TSMSGateway* Gateway, const TSMSGatewayStruct& Settings, const TSMSStruct& Data,
                     int32_t& ResponseCode);
// Replaces every token of variable Name in Template; DCS is the message's
// data coding scheme, for the alphabet conditions.
void ExpandVariable(std::string& Template, const std::string& Name, const std::string& Value, TSMSEncodeState State,
                    int32_t DCS);
// The text one token (with its percent signs) stands for.
std::string ExpandVariableToken(const std::string& Token, const std::string& Value, TSMSEncodeState State,
                                int32_t DCS);
std::string EntityEncode(const std::string& Text);
// The URL as the log shows it: userinfo and the values of secret
// parameters as "***".
std::string MaskedGatewayURL(const std::string& URL);

// ---- the gateway thread ------------------------------------------------------------

class TSMSGateway : public TSafeThread {
public:
  // With Run false the thread never runs its loop (tests drive the
  // methods themselves).
  explicit TSMSGateway(const TSMSGatewayStruct& FSettings, bool Run = true);
  ~TSMSGateway() override;

  // Ends the loop at its next pass; the owner then frees the thread.
  void Stop();

  bool Add(TSMSStruct& Data);
  bool Get(TSMSStruct& Data, bool Acquire);
  bool Send(TSMSStruct& Data);
  bool Check();
  void ProcessFailed(bool Reset);
  void ProcessMessage(const std::string& Data, const std::string& Number);

  std::unique_ptr<TSocketEvent> Event;
  int32_t FailedChecks = 0;
  std::unique_ptr<TExpireHashObjectCollection> SuccessHash;
  std::mutex SuccessHashCS;
  TSMSGatewayStruct Settings;
  std::unique_ptr<TSMSClass> SMS;  // modem gateways only
  // The HTTP status of the last request, -1 for none.
  int32_t LastResponseCode = -1;

protected:
  void Execute() override;

private:
  bool PrepareDevice();
  void RegisterSentPart(const TSMSStruct& Data);
  bool IsPartReady(const TSMSStruct& Data);
  void ProcessReceived(const std::string& PDU, int32_t Index, const std::vector<std::string>& List);
  std::string QueueFolder() const;
};

}  // namespace gs
