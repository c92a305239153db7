// Record images and scrambled record files from outside bytes: every field of
// every record kind reads back within its bounds and writes back unchanged,
// and the record helpers never fail on a damaged record. The first byte picks
// the record kind; the rest is the file's bytes.
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/StructureUnit.h"
#include "fuzz/FuzzHarness.h"

namespace {

using namespace gs;

[[noreturn]] void Fail() { std::abort(); }

template <class R, class T, size_t O>
void Check(const R& in, R& out, TScalarField<R, T, O> field) {
  const T value = in.Get(field);
  out.Set(field, value);
  if constexpr (std::is_same_v<T, double>) {
    if (std::bit_cast<uint64_t>(out.Get(field)) != std::bit_cast<uint64_t>(value)) Fail();
  } else if (out.Get(field) != value) {
    Fail();
  }
}

template <class R, size_t O, size_t C>
void Check(const R& in, R& out, TShortStringField<R, O, C> field) {
  const std::string value = in.Get(field);
  if (value.size() > C) Fail();
  out.Set(field, value);
  if (out.Get(field) != value) Fail();
}

template <class R, size_t O, size_t S>
void Check(const R& in, R& out, TZTextField<R, O, S> field) {
  const std::string value = in.Get(field);
  if (value.size() > S || value.find('\0') != std::string::npos) Fail();
  out.Set(field, value);
  if (out.Get(field) != value.substr(0, S - 1)) Fail();
}

template <class R, size_t O, size_t N>
void Check(const R& in, R& out, TBytesField<R, O, N> field) {
  for (size_t i = 0; i <= N; ++i) out.Set(field, i, in.Get(field, i));
  if (in.Get(field, N) != 0) Fail();
}

template <class R, class Sub, size_t O, size_t N>
void Check(const R& in, R& out, TRecordField<R, Sub, O, N> field) {
  for (size_t i = 0; i <= N; ++i) out.Set(field, in.Get(field, i), i);
}

#define GS_FUZZ_CHECK(Kind, Name, O, ...) Check(in, out, R::Name);

template <class R>
R ImageOf(std::string_view bytes) {
  // A shorter image is an older layout: its start, the rest zero.
  R record;
  std::memcpy(record.Data(), bytes.data(), std::min(bytes.size(), R::kSize));
  return record;
}

void CheckMailServer(std::string_view bytes) {
  using R = TMailServer;
  const R in = ImageOf<R>(bytes);
  R out;
  GS_MAIL_SERVER_FIELDS(GS_FUZZ_CHECK)
}

void CheckTask(std::string_view bytes) {
  using R = TTaskEventItem;
  const R in = ImageOf<R>(bytes);
  R out;
  GS_TASK_EVENT_FIELDS(GS_FUZZ_CHECK)
  const TSchedule schedule = in.Get(R::Schedule);
  for (size_t i = 0; i <= TSchedule::kItemCount; ++i) {
    using RI = TItemSchedule;
    const RI item = schedule.Get(TSchedule::Item, i);
    RI copy;
    {
      using R = RI;
      const RI& in = item;
      RI& out = copy;
      GS_ITEM_SCHEDULE_FIELDS(GS_FUZZ_CHECK)
    }
  }
}

void CheckAccount(std::string_view bytes) {
  using R = TUserSetting;
  R in = ImageOf<R>(bytes);
  R out;
  GS_USER_SETTING_COMMON_FIELDS(GS_FUZZ_CHECK)
  GS_USER_SETTING_USER_FIELDS(GS_FUZZ_CHECK)
  GS_USER_SETTING_ID_FIELDS(GS_FUZZ_CHECK)
  try {
    const int32_t id = UserSettingID(in);
    SetUserSettingID(in, id);
    if (UserSettingID(in) != id) Fail();
  } catch (const Exception&) {
    if (in.Get(R::Attribute) <= aaResource) Fail();  // only an unknown kind raises
  }
  const int32_t limit = UserNumberLimit(in, 0, false);
  UserNumberLimit(in, limit, true);
  if (UserNumberLimit(in, 0, false) != limit) Fail();
}

void CheckSmallRecords(std::string_view bytes) {
  {
    using R = TServerString;
    const R in = ImageOf<R>(bytes);
    R out;
    GS_SERVER_STRING_FIELDS(GS_FUZZ_CHECK)
  }
  {
    using R = TAntiSpamTresholds;
    const R in = ImageOf<R>(bytes);
    R out;
    GS_ANTISPAM_TRESHOLDS_FIELDS(GS_FUZZ_CHECK)
  }
}

}  // namespace

GS_FUZZ_START_UNITS()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      // A settings file: one scrambled image, shorter for an older layout.
      std::string image(file.substr(0, TMailServer::kSize));
      XorScrambleBuffer(image.data(), static_cast<int64_t>(image.size()), 0);
      CheckMailServer(image);
      break;
    }
    case 1: {
      // users.cfg: whole scrambled records, a partial one at the end dropped.
      const std::string records = UnscrambleRecords(file, TUserSetting::kSize);
      if (records.size() % TUserSetting::kSize != 0 || records.size() > file.size()) Fail();
      for (size_t at = 0; at < records.size(); at += TUserSetting::kSize) {
        CheckAccount(std::string_view(records).substr(at, TUserSetting::kSize));
      }
      if (records.empty()) CheckAccount(file);
      break;
    }
    case 2: CheckTask(file); break;
    default: {
      CheckSmallRecords(file);
      // Scrambling at any start is undone by the same call.
      if (file.size() >= 8) {
        int64_t start;
        std::memcpy(&start, file.data(), 8);
        std::string buffer(file.substr(8));
        XorScrambleBuffer(buffer.data(), static_cast<int64_t>(buffer.size()), start);
        XorScrambleBuffer(buffer.data(), static_cast<int64_t>(buffer.size()), start);
        if (buffer != file.substr(8)) Fail();
      }
      const std::string text(file);
      std::string subject, body;
      SplitSubjectAndBody(text, subject, body);
      if (CutAtSemicolon(text).size() > text.size()) Fail();
      NormalizeLoginName(text);
      break;
    }
  }
  return 0;
}
