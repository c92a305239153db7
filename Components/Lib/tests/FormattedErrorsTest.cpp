/*
 * Checks how errors become text and where that text goes. Formatted messages and exception reports
 * pass through the error log callback and are read back from a capture, while the logger service
 * is checked with a recording subclass. Both routes use global hooks, so what a test sees depends
 * on what is installed at that moment.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Components/Lib/BaseClassUnit.h"
#include "Components/Lib/CallStackUnit.h"
#include "testsupport/ErrorLogCapture.h"
#include "Components/Lib/ErrorLogUnit.h"
#include "Components/Lib/StringUnit.h"

namespace gs {
namespace {

class FormattedErrors : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture for each test, so every test gets its own capture.
  test::TErrorLogCapture FLog;
};

class EDemoError : public Exception {
public:
  using Exception::Exception;
};

TEST_F(FormattedErrors, LogErrorFmtFormatsAndReturnsTheHookResult) {
  EXPECT_TRUE(LogErrorFmt("iconv could not init conversion from '%s' to '%s'", {"x-foo", "utf-8"}));
  ASSERT_EQ(FLog.Lines().size(), 1u);
  EXPECT_EQ(FLog.Lines()[0], "iconv could not init conversion from 'x-foo' to 'utf-8'");
  // With the callback cleared, the same function must report false.
  ErrorLogCallback = nullptr;
  EXPECT_FALSE(LogErrorFmt("%d", {5}));
}

TEST_F(FormattedErrors, ExceptionTextWithCallStackInsideAHandler) {
  try {
    throw EDemoError("disk full");
  } catch (const std::exception& e) {
    LogErrorException("Saving failed", e, "ignored");
  }
  const std::vector<std::string> logged = FLog.Lines();
  ASSERT_EQ(logged.size(), 1u);
  const std::string& text = logged[0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Saving failed Exception: EDemoError disk full\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("gs_lib_tests"), std::string::npos) << text;  // frames name their module
  EXPECT_EQ(text.find("ignored"), std::string::npos);
}

TEST_F(FormattedErrors, ExceptionTextWithoutAStack) {
  EXPECT_EQ(GetExceptionCallStack(), "");
  // The exception is built but never thrown, so its text ends after the message.
  EXPECT_EQ(TExceptionHelper::GetStackTrace(EDemoError("late")), "Exception: EDemoError late");
}

class TRecordingLogger : public TLoggerService {
public:
  void DoLog(TLoggingServiceId ServiceId, TLoggingSeverity Severity, const std::string& Msg) override {
    Calls.push_back(std::to_string(ServiceId) + "/" + std::to_string(Severity) + "/" + Msg);
  }
  std::vector<std::string> Calls;
};

TEST(LoggerService, ForwardsOnlyWhenRegistered) {
  TLoggerService::Log(lsError, "nobody listens");  // no service: nothing happens
  TRecordingLogger logger;
  TLoggerService::InitGlobalLogger(&logger);
  TLoggerService::Log(lsiCache, lsInfo, "a");
  TLoggerService::Log(lsExtended, "b");
  TLoggerService::Log("c");
  TLoggerService::Log(EDemoError("d"));
  // The logger is a local registered by address, so it is unregistered before it goes out of
  // scope.
  TLoggerService::InitGlobalLogger(nullptr);
  TLoggerService::Log("after");
  // Each entry is service/severity/message; calls that name no service record 0, and "after" must
  // be absent.
  const std::vector<std::string> expected = {"14/1/a", "0/3/b", "0/2/c", "0/4/Exception: EDemoError d"};
  EXPECT_EQ(logger.Calls, expected);
}

}  // namespace
}  // namespace gs
