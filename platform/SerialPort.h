// Serial ports for modems: a port name to a device path, opened for the one
// user it serves, set to 115200 8N1 raw, read one byte at a time with a
// time-out, input discarded on demand.
#pragma once

#include <string>

namespace gs {

inline constexpr const char* kDefaultSerialPortPrefix = "/dev/ttyS";

// The device path "COMn" stands for: the prefix followed by n - 1 (a setting).
std::string SerialPortPrefix();
void SetSerialPortPrefix(const std::string& prefix);
// "COMn" (any case, n from 1) to its device path; every other name as given.
std::string SerialDevicePath(const std::string& name);

class TSerialPort {
public:
  TSerialPort() = default;
  ~TSerialPort() { Close(); }
  TSerialPort(const TSerialPort&) = delete;
  TSerialPort& operator=(const TSerialPort&) = delete;

  // Opens a character device only, without making it the controlling
  // terminal and for exclusive use; false with Error() otherwise.
  bool Open(const std::string& path);
  // 115200 baud, 8 data bits, no parity, 1 stop bit, raw bytes.
  bool Configure();
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  // Writes every byte; false when a write fails.
  bool Write(const std::string& data);
  // One byte within timeoutMs; false on time-out or error.
  bool ReadByte(char& byte, int timeoutMs);
  // Discards pending input.
  void PurgeInput();
  const std::string& Error() const { return FError; }

private:
  int FFd = -1;
  std::string FError;
};

}  // namespace gs
