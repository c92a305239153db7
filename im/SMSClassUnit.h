// Unit SMSClassUnit: one short message and its hexadecimal PDU form as a GSM
// modem exchanges it in PDU mode (SMS-SUBMIT built, SMS-DELIVER and stored
// SMS-SUBMIT parsed), the GSM 7-bit default alphabet, and the phone-number
// helpers of the SMS gateway.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/SerialPort.h"
#include "platform/VclBase.h"

namespace gs {

enum class TSMSType { smstDeliver, smstSubmit, smstUnknown };

// The concatenation element at the end of a user data header.
struct TSMSSAR {
  uint8_t Len = 0;      // the element's data length
  uint8_t Ref = 0;      // reference number
  uint8_t DataLen = 0;  // number of parts
  uint8_t Index = 0;    // this part, from 1
  intptr_t Pos = 0;     // 1-based position of the element identifier in UDH
};

// GSM code to UTF-16 character (code 0x09 gives small c with cedilla, 0x1B
// the escape code itself).
extern const char16_t GSMAlphabet[128];

// GSM codes (0-127) to UTF-8 text, with the escape extension.
std::string GSMToText(const std::string& codes);
// True when every byte has the same code in ASCII and in the GSM alphabet,
// or occurs in allowed.
bool IsGSMCompatible(const std::string& text, const std::string& allowed);
// Replaces each byte below 128 that is not its own GSM code by its GSM code,
// where the alphabet has it.
std::string TextToGSM(const std::string& text);
// The first GSM code of c, or -1.
int FindGSMCode(char16_t c);

class TGSMSMSClass {
public:
  std::string Number;
  std::string SMSC;
  std::string UDH;  // without its length octet
  bool UDHI = false;
  // Building: 7-bit-safe text, raw bytes for 8-bit data or UTF-8 for UCS-2.
  // Parsed: UTF-8 text, or the raw bytes of 8-bit data.
  std::string Data;
  TDateTime TimeStamp = 0;
  int32_t PID = 0;
  int32_t DCS = 4;
  TSMSType MessageType = TSMSType::smstSubmit;

  TGSMSMSClass() { ResetData(); }

  void ResetData();
  // The SMS-SUBMIT PDU; sets UDHI when there is a header and switches DCS to
  // UCS-2 for 7-bit text holding bytes of 128 or more. Empty when the
  // number is too long for the address field.
  std::string GetPDU();
  // Fills every field from a PDU; false (fields as far as read) when a
  // length in it claims more octets than the PDU holds.
  bool SetPDU(const std::string& pdu);
  // True when UDH ends with a concatenation element (8-bit reference).
  bool ParseUDHSAR(TSMSSAR& sar) const;

  static void GetNumberAddress(const std::string& number, std::string& address, intptr_t& addrLen,
                               int32_t& addrType);
  static std::string GetAddressNumber(const std::string& address, intptr_t addrLen, int32_t addrType);
  // Seven octets as 14 hex digits to local time; the current time when the
  // date or time is impossible.
  static TDateTime GetTimeStamp(const std::string& stamp);
  static std::string Get7BitToOctets(const std::string& msg);
  static std::string GetOctetsTo7bit(const std::string& msg, intptr_t len);
  static std::string FormatNumber(const std::string& number);
  static std::string ExpandIntNumber(const std::string& number);
  static std::string NormalizeNumber(const std::string& number, int32_t maxNumberLen);
};

// Free form for callers outside this subsystem (contact photos match phone
// numbers with it).
inline std::string NormalizeNumber(const std::string& number, int32_t maxNumberLen) {
  return TGSMSMSClass::NormalizeNumber(number, maxNumberLen);
}

// True when a modem answer read so far ends a read: its last byte is a line
// feed and it holds a final result code.
bool SMSAnswerComplete(const std::string& text);
// The messages of an AT+CMGL answer: list gets (lines of the body) div 2
// entries, the first ones "PDU;index" for each "+CMGL:" line followed by
// its PDU line; the listed indices go to indices. False when the answer has
// no OK.
bool SMSListing(const std::string& response, std::vector<std::string>& list, std::vector<std::string>& indices);

// Receives the modem driver's log lines; Level is always 0.
using TSMSLogFunction = void (*)(const std::string& str, void* data, int32_t level);

// A GSM modem on a serial port, driven with AT commands in PDU mode.
class TSMSClass {
public:
  // "COMn" or a device path (see SerialDevicePath).
  std::string Device;
  std::string PIN;        // empty: no PIN is sent
  std::string SMSCenter;  // empty: the device's own is kept
  std::string ATInit;     // extra commands, one per line
  int32_t ReadTimeout = 12000;  // per byte, in milliseconds
  int32_t WriteTimeout = 0;
  bool Initialized = false;
  bool DeviceOK = false;
  TSMSLogFunction LogFunction = nullptr;
  void* LogData = nullptr;
  // While present, log lines are held here instead of passed on.
  std::unique_ptr<std::vector<std::string>> LogStack;
  bool TimeOut = false;
  std::string Response;

  TSMSClass() = default;
  ~TSMSClass();
  TSMSClass(const TSMSClass&) = delete;
  TSMSClass& operator=(const TSMSClass&) = delete;

  bool IsOpen() const { return FPort.IsOpen(); }
  void Initialize();
  void Finalize();
  void Flush();
  bool WriteData(const std::string& data, bool fFlush);
  // Reads until a final result code, a time-out or dataCount bytes (0: no
  // count limit).
  std::string ReadData(int32_t dataCount);
  bool InitDevice();
  bool SMSReady();
  bool SendSMS(TGSMSMSClass& gsmSMS, const std::string& pdu);
  bool DeleteSMS(int32_t index);
  // Lists every stored message: "PDU;index" entries; with fDelete each one
  // listed is deleted.
  bool ReadSMS(std::vector<std::string>& list, bool fDelete);

  // Pauses between commands, in milliseconds as the device needs them.
  static void Pause(int32_t ms);

private:
  void Log(const std::string& line);
  void FlushLogStack(bool replay);
  bool Contains(const char* code) const { return Response.find(code) != std::string::npos; }
  void SetServiceCentre(const std::string& number, int type);
  void SetPDUMode();
  void SelectStorage();
  void SendInitCommands();
  static std::string KeepDialDigits(const std::string& number);

  TSerialPort FPort;
};

}  // namespace gs
