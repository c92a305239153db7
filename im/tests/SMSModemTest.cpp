// The GSM modem driver against a fake modem on a pseudo-terminal: device
// preparation (PIN, service centre, PDU mode, storage, extra commands),
// sending, reading answers, listing and deleting, the held log lines, and
// the serial layer's port names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include "im/SMSClassUnit.h"
#include "im/tests/FakeModem.h"
#include "platform/SerialPort.h"
#include "testsupport/ChildProcess.h"

namespace gs {
namespace {

// Receives the driver's log lines; data must point to the vector set as LogData. A line at a level
// other than 0 fails the running test but is still stored.
void Collect(const std::string& line, void* data, int32_t level) {
  EXPECT_EQ(level, 0);
  static_cast<std::vector<std::string>*>(data)->push_back(line);
}

class SMSModem : public ::testing::Test {
protected:
  // Starts the fake modem with its script and opens the driver on it.
  void Start(std::vector<std::string> script) {
    std::string error;
    const std::string path = test::StartFakeModem(FModem, FTemp / "modem.log", script, error);
    // A fatal assertion leaves only Start, so after a failed start the test body still runs on.
    ASSERT_FALSE(path.empty()) << error;
    FSMS.Device = path;
    // The log target has to be set before Initialize, which reports a port that cannot open there;
    // the assertion below prints that last line.
    FSMS.LogFunction = Collect;
    FSMS.LogData = &FLog;
    FSMS.ReadTimeout = 3000;
    FSMS.Initialize();
    ASSERT_TRUE(FSMS.Initialized) << (FLog.empty() ? "" : FLog.back());
  }
  // The commands the modem received, one per line.
  std::vector<std::string> Received() {
    // Reads the whole log anew on each call, so the result covers everything since the modem
    // started.
    std::ifstream in(FTemp / "modem.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool Logged(const std::string& line) const {
    return std::find(FLog.begin(), FLog.end(), line) != FLog.end();
  }

  // Members are destroyed in reverse order: the driver goes first, while its log vector, the modem
  // process and the folder still exist.
  test::TempDir FTemp;
  test::TChildProcess FModem;
  std::vector<std::string> FLog;
  TSMSClass FSMS;
};

TEST_F(SMSModem, PINAskedCentreSentRefusalsTolerated) {
  Start({"--pin", "SIM PIN", "--refuse", "AT+CPMS", "--refuse", "AT+Y"});
  FSMS.PIN = "4711";
  FSMS.SMSCenter = "+12 345-678";
  // Split at line breaks, with blanks trimmed and empty lines dropped, this yields just AT+Y1 and
  // AT+Y2.
  FSMS.ATInit = "AT+Y1\n  \r\nAT+Y2 ";
  EXPECT_TRUE(FSMS.InitDevice());
  EXPECT_TRUE(FSMS.DeviceOK);
  // Both storage commands and both extra commands are refused, yet preparation goes on to the end.
  // The centre number loses its blank and dash, and its leading plus selects 145 instead of 129.
  const std::vector<std::string> expected = {
      "AT", "ATE0", "AT+CPIN?", "AT+CPIN=4711", "AT+CSCA=\"+12345678\",145", "AT+CMGF=0",
      "AT+CPMS=\"SM\",\"SM\",\"SM\"", "AT+CPMS=\"ME\",\"ME\",\"ME\"", "AT+Y1", "AT+Y2"};
  EXPECT_EQ(Received(), expected);
  // The PIN is masked but the length is the real one: 12 characters of AT+CPIN=4711 and the
  // carriage return make 13.
  EXPECT_TRUE(Logged(">>> AT+CPIN=**** [13]"));
  for (const std::string& line : FLog) EXPECT_EQ(line.find("4711"), std::string::npos) << line;
  EXPECT_TRUE(Logged("Device initialized"));
  EXPECT_TRUE(FSMS.SMSReady());
}

TEST_F(SMSModem, PINNotAskedCentreWithoutPlusPDUModeRefused) {
  Start({"--refuse", "AT+CMGF"});
  FSMS.PIN = "4711";
  FSMS.SMSCenter = "0049 171";
  EXPECT_FALSE(FSMS.InitDevice());
  // No PIN is sent because the modem does not ask for one. The refused PDU mode is tried a second
  // time and then ends the preparation, so no storage command follows.
  const std::vector<std::string> expected = {"AT", "ATE0", "AT+CPIN?", "AT+CSCA=\"0049171\",129", "AT+CMGF=0",
                                             "AT+CMGF=0"};
  EXPECT_EQ(Received(), expected);
  EXPECT_TRUE(Logged("Device initialization error"));
}

TEST_F(SMSModem, SendingAndItsAnswers) {
  Start({"--send-error", "+CMS ERROR: 500"});
  const std::string pdu = "0011000B916407281553F80004AA080102030405060708";
  ASSERT_EQ(pdu.size(), 46u);
  TGSMSMSClass message;
  EXPECT_FALSE(FSMS.SendSMS(message, pdu));
  // The error ends the read at its line feed and stays in the answer.
  EXPECT_EQ(FSMS.Response, "\r\n+CMS ERROR: 500\r\n");
  EXPECT_FALSE(FSMS.TimeOut);
  // 46 hex digits are 23 octets; the length in AT+CMGS leaves out the leading service centre
  // octet, hence 22. Initialize itself sent no command.
  const std::vector<std::string> expected = {"AT+CMGS=22", pdu + "<^Z>"};
  EXPECT_EQ(Received(), expected);
}

TEST_F(SMSModem, SendingBuildsThePDU) {
  Start({});
  TGSMSMSClass message;
  message.Number = "12345";
  message.Data = "hello";
  message.DCS = 0;
  EXPECT_TRUE(FSMS.SendSMS(message, ""));
  // The 17 octets count as 16 without the first. The digits 12345 are stored in swapped pairs
  // padded with F, as 2143F5, and the five letters pack into 35 bits, so five octets.
  const std::vector<std::string> expected = {"AT+CMGS=16", "00110005812143F50000A705E8329BFD06<^Z>"};
  EXPECT_EQ(Received(), expected);
  EXPECT_TRUE(FSMS.DeleteSMS(3));
  EXPECT_EQ(Received().back(), "AT+CMGD=3");
}

TEST_F(SMSModem, NoAnswerTimesOut) {
  Start({"--silent"});
  // Shortened only after Start, which sets 3000 itself.
  FSMS.ReadTimeout = 300;
  ASSERT_TRUE(FSMS.WriteData("AT\r", true));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FSMS.ReadData(0), "");
  // The bound sits 10 ms below the timeout to leave room for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_TRUE(FSMS.TimeOut);
}

const char* const kDeliverA = "0004058121" "43F50000" "21404131628080" "05E8329BFD06";
// The sender is text, not digits: seven 7-bit characters take 49 bits, which the length field
// counts as 13 half octets (0D).
const char* const kDeliverB = "00040DD053F41B2EA3E1010000422092329585000161";

TEST_F(SMSModem, ListingDeletesAndReleasesHeldLog) {
  Start({"--pdu", kDeliverA, "--pdu", kDeliverB, "--noise", "+CMTI: \"SM\",3", "--noise", "RING"});
  const size_t before = FLog.size();
  std::vector<std::string> list;
  ASSERT_TRUE(FSMS.ReadSMS(list, true));
  // Two messages give three entries, the last one empty; the unsolicited lines appear in none of
  // them.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], std::string(kDeliverA) + ";1");
  EXPECT_EQ(list[1], std::string(kDeliverB) + ";2");
  EXPECT_EQ(list[2], "");
  const std::vector<std::string> expected = {"AT+CMGL=4", "AT+CMGD=1", "AT+CMGD=2"};
  EXPECT_EQ(Received(), expected);
  // Every line of the poll, in order, once a message was listed.
  ASSERT_EQ(FLog.size(), before + 6);
  // Three commands with an answer each make the six lines.
  EXPECT_EQ(FLog[before], ">>> AT+CMGL=4 [10]");
  EXPECT_EQ(FLog[before + 2], ">>> AT+CMGD=1 [10]");
  EXPECT_EQ(FLog.back().substr(0, 4), "<<< ");
  EXPECT_EQ(FSMS.LogStack, nullptr);

  // The listed PDUs parse.
  TGSMSMSClass sms;
  // A list entry is the PDU, a semicolon and the storage index, so the index is cut off before
  // parsing.
  ASSERT_TRUE(sms.SetPDU(list[1].substr(0, list[1].find(';'))));
  EXPECT_EQ(sms.Number, "Shop24x");
}

TEST_F(SMSModem, EmptyPollLogsNothing) {
  Start({});
  const size_t before = FLog.size();
  std::vector<std::string> list = {"old"};
  EXPECT_TRUE(FSMS.ReadSMS(list, true));
  EXPECT_TRUE(list.empty());
  // The command did go out, as the next check shows, but its log lines are dropped when nothing
  // was listed.
  EXPECT_EQ(FLog.size(), before);
  EXPECT_EQ(Received(), std::vector<std::string>{"AT+CMGL=4"});
}

// Answers and listings as the modem may garble them.
TEST(SMSModemAnswers, EndsAndListings) {
  EXPECT_TRUE(SMSAnswerComplete("\r\n+CME ERROR: 10\r\n"));
  EXPECT_TRUE(SMSAnswerComplete("\r\nERROR\r\n"));
  // A final result counts only as the last line, so text after OK means the answer is still
  // running.
  EXPECT_FALSE(SMSAnswerComplete("\r\nOK\r\nx"));
  EXPECT_FALSE(SMSAnswerComplete("\r\n+CMGS: 7\r\n"));
  struct {
    const char* Answer;
    bool Result;
    // The line after a header is taken as its PDU whatever it holds: index 1 gets the next header
    // as its text, and that header still opens entry 2. A header followed by an empty line adds
    // nothing.
    std::vector<std::string> List;
  } const cases[] = {
      {"\r\nERROR\r\n", false, {}},
      {"\r\nOK\r\n", true, {}},
      {"\r\n+CMGL: 4,1,,5\r\n0011\r\n\r\nOK\r\n", true, {"0011;4"}},
      // A "+CMGL:" line with nothing after it, then a last one without its PDU.
      {"\r\n+CMGL: 1,0,,5\r\n+CMGL: 2,0,,5\r\nAB\r\n+CMGL: 3\r\n\r\nOK\r\n", true, {"+CMGL: 2,0,,5;1", "AB;2"}},
      {"\r\n+CMGL:\r\nAB\r\n\r\nOK\r\n", true, {"AB;"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list, indices;
    EXPECT_EQ(SMSListing(c.Answer, list, indices), c.Result) << c.Answer;
    EXPECT_EQ(list, c.List) << c.Answer;
  }
}

TEST(SerialPort, NamesAndDevices) {
  // COM numbers start at 1 and device numbers at 0, so COM3 becomes ttyS2; COM0 has no counterpart
  // and passes through unchanged.
  EXPECT_EQ(SerialDevicePath("COM3"), "/dev/ttyS2");
  EXPECT_EQ(SerialDevicePath("com1"), "/dev/ttyS0");
  EXPECT_EQ(SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialDevicePath("COM0"), "COM0");
  EXPECT_EQ(SerialDevicePath("COMX"), "COMX");
  SetSerialPortPrefix("/dev/ttyACM");
  EXPECT_EQ(SerialDevicePath("COM2"), "/dev/ttyACM1");
  // The prefix outlives the call, so it is put back for the tests that follow.
  SetSerialPortPrefix(kDefaultSerialPortPrefix);

  test::TempDir temp;
  { std::ofstream(temp / "plain") << "x"; }
  TSerialPort port;
  EXPECT_FALSE(port.Open(temp / "plain"));
  EXPECT_NE(port.Error().find("not a character device"), std::string::npos);
  EXPECT_FALSE(port.Open(temp / "missing"));

  // A port that cannot open logs it and stays uninitialised.
  std::vector<std::string> log;
  TSMSClass sms;
  sms.Device = temp / "plain";
  sms.LogFunction = Collect;
  sms.LogData = &log;
  sms.Initialize();
  EXPECT_FALSE(sms.Initialized);
  // Comparing the whole log also proves that nothing else was written.
  EXPECT_EQ(log, std::vector<std::string>{"Device " + sms.Device + " open error"});
}

}  // namespace
}  // namespace gs
