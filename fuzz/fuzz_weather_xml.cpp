// A weather service's answer as the forecast file holds it, and its location
// element: no crash or hang; the days read are bounded by the file's
// "forecastday" elements and the limit; a file without the forecast days
// gives none; a location id found has the language in front and the name ends
// in the language.
#include <cstdint>
#include <cstdio>
#include <string>

#include "Components/Lib/XMLUnit.h"
#include "FuzzCheck.h"
#include "fuzz/FuzzHarness.h"
#include "fuzz/FuzzText.h"
#include "groupware/records/WeatherUnit.h"

GS_FUZZ_START_UNITS()

namespace {

void CheckLocation(const gs::TXMLObject& node) {
  std::string id, name;
  if (gs::ParseWeatherLocation(node, "EN", id, name)) FUZZ_CHECK(id.size() > 3 && id.rfind("EN.", 0) == 0);
  FUZZ_CHECK(name.size() >= 7 && name.compare(name.size() - 5, 5, " (EN)") == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = gs::fuzz::ScratchFolder() + "forecast.xml";
  FILE* f = std::fopen(file.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  gs::TWeather_Forecast_Result result;
  const bool ok = gs::ParseWeatherForecast(file, result, "EN.00000.1.12345");
  FUZZ_CHECK(result.Engine == gs::kWeatherEngine);
  FUZZ_CHECK(result.List.size() <= gs::kMaxWeatherDays);
  FUZZ_CHECK(result.List.size() <= gs::fuzz::Occurrences(text, "forecastday"));
  if (!ok) FUZZ_CHECK(result.List.empty());
  for (const gs::TWeather_Forecast_Item& item : result.List) {
    FUZZ_CHECK(item.Day >= 0);
    // Only stored names, never the service's text.
    FUZZ_CHECK(item.Icon.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos);
  }

  // The location reader on the root element and on each of its children.
  gs::TXMLObject xml;
  if (xml.ParseXML(text)) {
    for (const gs::TXMLObject* root : xml.Children()) {
      CheckLocation(*root);
      for (const gs::TXMLObject* child : root->Children()) CheckLocation(*child);
    }
  }
  return 0;
}
