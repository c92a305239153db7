// Charset names and bytes from mail and web content: conversion never
// crashes and degrades to the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Components/Lib/iconvunit.h"
#include "fuzz/FuzzHarness.h"

GS_FUZZ_START_UNITS()

// Input: from-name length, to-name length, the two names, then the data.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t fromLen = data[0] % 24, toLen = data[1] % 24;
  if (size < 2 + fromLen + toLen) return 0;
  const char* p = reinterpret_cast<const char*>(data) + 2;
  const std::string from(p, fromLen), to(p + fromLen, toLen);
  const std::string bytes(p + fromLen + toLen, size - 2 - fromLen - toLen);
  const std::string out = gs::IconvConvert(from, to, bytes);
  if (out.size() > 5 * (bytes.size() + 4)) std::abort();
  std::string name = from;
  gs::NormalizeCharset(name);
  return 0;
}
