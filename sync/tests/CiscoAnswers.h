// Answers of the phone system as its AXL service writes them, for the tests.
#pragma once

#include <string>

namespace gs::test {

// The SOAP envelope of an operation's answer with Inner inside "return".
inline std::string AXLAnswer(const std::string& operation, const std::string& inner) {
  return "<?xml version='1.0' encoding='UTF-8'?><soapenv:Envelope "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><ns:" +
         operation + "Response xmlns:ns=\"http://www.cisco.com/AXL/API/9.0\"><return>" + inner + "</return></ns:" +
         operation + "Response></soapenv:Body></soapenv:Envelope>";
}

// A SOAP fault as the AXL service sends it with status 500.
inline std::string AXLFault(const std::string& message) {
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
         "<soapenv:Fault><faultcode>soapenv:Server</faultcode><faultstring>" +
         message + "</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>";
}

}  // namespace gs::test
