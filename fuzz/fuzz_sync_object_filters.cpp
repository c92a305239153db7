// The "OBJECTS" text of a directory sync domain, of any bytes: every
// non-empty item becomes exactly one filter, of a user or of a group, that
// is itself non-empty, trimmed and free of ";"; the kind does not depend on
// the letter case of the item; and a switched-on kind always ends with a
// filter to search with.
#include <cctype>
#include <cstdint>
#include <string>

#include "Components/Lib/StringItems.h"
#include "Components/Lib/StringUnitText.h"
#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"
#include "sync/LDAPSyncUnit.h"

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gs;
  if (size > 4096) return 0;
  const std::string objects(reinterpret_cast<const char*>(data), size);

  size_t items = 0;
  ForEachTrimmedItem(objects.empty() ? std::string_view(kADDefaultObjects) : std::string_view(objects), ';',
                     [&](std::string_view item) {
                       ++items;
                       std::string filter, upperFilter;
                       const int32_t kind = ClassifyObjectFilter(std::string(item), filter);
                       FUZZ_CHECK(kind == aaUser || kind == aaGroup);
                       std::string upper(item);
                       for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       FUZZ_CHECK(ClassifyObjectFilter(upper, upperFilter) == kind);
                     });

  TADDomain domain;
  ParseObjectFilters(objects, domain);
  FUZZ_CHECK(domain.AccountFilters.size() + domain.GroupFilters.size() == items);
  FUZZ_CHECK(domain.SyncAccounts == !domain.AccountFilters.empty());
  FUZZ_CHECK(domain.SyncGroups == !domain.GroupFilters.empty());
  for (const auto* list : {&domain.AccountFilters, &domain.GroupFilters})
    for (const std::string& filter : *list)
      FUZZ_CHECK(!filter.empty() && filter == Trim(filter) && filter.find(';') == std::string::npos);
  DefaultObjectFilters(domain);
  FUZZ_CHECK(!domain.SyncAccounts || !domain.AccountFilters.empty());
  FUZZ_CHECK(!domain.SyncGroups || !domain.GroupFilters.empty());
  return 0;
}
