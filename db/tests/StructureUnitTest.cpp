// Shared records: byte images, enumerations, the layout check and scrambling.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "db/StructureUnit.h"
#include "platform/PrivateFile.h"
#include "runtime/CommandUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

// Checks the shared records through their raw bytes, so that a moved field, a renumbered
// enumerator or another byte order fails here. Values go in through Set, are looked up at fixed
// offsets in Data, and pass through Bytes and Assign into a second record that must read the same.
// Further tests follow the mail server record into the published settings snapshot, and scrambled
// account records into a file and back. The server record and the scramble key are shared by the
// process, so the tests that change them restore them at the end.
TEST(StructureUnitTest, EnumerationsKeepTheirByteValues) {
  struct TCase {
    int Value;
    int Expected;
  };
  // Enumerators like these are stored as bytes, so a new one put in the middle would change what
  // existing data means. Checking late members of an enumeration catches a shift anywhere before
  // them.
  const TCase cases[] = {
      {stSMTP, 0}, {stAll, 25}, {stNone, 26}, {stMeeting, 31}, {stKasperskyUpdater, 32},
      {catSMTP, 0}, {catSIP, 8}, {catChallengeResponse, 22},
      {dtDistributed, 4}, {uutDelete, 2}, {dvtRovlet, 3},
      {aaUser, 0}, {aaListServer, 6}, {aaResource, 8},
      {usTarpit, 3}, {amStandardWideStringMD5, 4}, {amDLL, 8},
      {sfmFolder, 2}, {rmAll, 3}, {rPeriod, 3}, {atIMAP, 2}, {rfAll, 2}, {mhvReplyTo, 1}, {mhsBoth, 2},
      {rtCar, 2}, {eftURL, 3}, {etURL, 3}, {sraDeliverToThisDomain, 4}, {ftFilter, 2},
      {htCustom, 11}, {htAll, 25}, {htRBL, 34},
      {ctContainList, 8}, {ctRegEx, 10}, {ctNoContainFile, 13},
      {lsOwner, 2}, {alODBC, 5}, {gm_INTERNAL_ACCOUNT, 8}, {gmSCRYPT, 10}, {tstGenericLdap, 1},
      {stEvery, 0}, {stMonthlyOnce, 4}, {sstEmailIM, 2}, {eidSchedule, 3},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.Value, c.Expected);
  // A wider enumeration would take more than its one byte in a record, so this stops the build
  // instead of waiting for a test run.
  static_assert(sizeof(TServiceType) == 1 && sizeof(THeaderType) == 1 && sizeof(TContainType) == 1 &&
                sizeof(TAuthenticationType) == 1 && sizeof(TCheckAccountType) == 1);

  // Stored as one byte at the field's offset.
  TTaskEventItem task;
  task.Set(TTaskEventItem::EventID, eidSchedule);
  task.Set(TTaskEventItem::SendType, sstEmailIM);
  EXPECT_EQ(task.Data()[1833], 3);
  EXPECT_EQ(task.Data()[1831], 2);
  task.Data()[1833] = 200;  // a damaged byte reads back as it is, never past the record
  EXPECT_EQ(static_cast<int>(task.Get(TTaskEventItem::EventID)), 200);
}

TEST(StructureUnitTest, MailServerFieldsSitAtTheirOffsets) {
  // The size is part of the stored form: Assign refuses an image of another length.
  static_assert(TMailServer::kSize == 57358);
  TMailServer settings;
  // Four different bytes, so that a wrong byte order cannot pass by chance.
  settings.Set(TMailServer::PerformanceLogLevel, 0x01020304);
  settings.Set(TMailServer::HTTPPort, 0xABCD);
  settings.Set(TMailServer::FastLoggerEnabled, true);
  settings.Set(TMailServer::ServerName, "mail.example.com");
  settings.Set(TMailServer::ServiceStartModes, 4, 2);
  settings.Set(TMailServer::ServiceStartModes, 5, 9);  // past the five bytes: ignored
  settings.Set(TMailServer::HostNameExtra, "b.example;c.example");
  const uint8_t* b = settings.Data();
  // The lowest byte comes first: 0x01020304 lies in the record as 4, 3, 2, 1.
  EXPECT_EQ(std::vector<int>(b + 36268, b + 36272), (std::vector<int>{4, 3, 2, 1}));
  EXPECT_EQ(b[1036], 0xCD);
  EXPECT_EQ(b[1037], 0xAB);
  EXPECT_EQ(b[50679], 1);
  // A string field of this kind starts with a length byte, here 16 for "mail.example.com", and the
  // characters follow from byte 1 on.
  EXPECT_EQ(b[0], 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 1), 16), "mail.example.com");
  EXPECT_EQ(b[31625 + 4], 2);
  // The byte right after the five modes is still 0, so a write with an index too large does not
  // spill into what follows.
  EXPECT_EQ(b[31625 + 5], 0);
  // This field has no length byte; its text starts at the offset itself and ends at a NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 45880)), "b.example;c.example");

  // The image read back elsewhere gives the same values.
  TMailServer copy;
  ASSERT_TRUE(copy.Assign(settings.Bytes()));
  EXPECT_EQ(copy.Get(TMailServer::PerformanceLogLevel), 0x01020304);
  EXPECT_EQ(copy.Get(TMailServer::HTTPPort), 0xABCD);
  EXPECT_TRUE(copy.Get(TMailServer::FastLoggerEnabled));
  EXPECT_EQ(copy.Get(TMailServer::ServerName), "mail.example.com");
  EXPECT_EQ(copy.Get(TMailServer::ServiceStartModes, 4), 2);
  // Reading past the five entries gives 0 and not the bytes of a neighbouring field.
  EXPECT_EQ(copy.Get(TMailServer::ServiceStartModes, 7), 0);
  EXPECT_EQ(copy.Get(TMailServer::HostNameExtra), "b.example;c.example");
  EXPECT_TRUE(copy == settings);
  EXPECT_FALSE(copy.Assign(std::string(TMailServer::kSize - 1, '\0'))) << "an image of another size";
  // A refused image leaves the record as it was; it is neither cleared nor half filled.
  EXPECT_EQ(copy.Get(TMailServer::ServerName), "mail.example.com");
}

TEST(StructureUnitTest, StringsAreCutToTheirCapacityAndDamagedLengthsStayInside) {
  TMailServer settings;
  settings.Set(TMailServer::ServerSender, std::string(40, 'a'));  // string 31
  EXPECT_EQ(settings.Get(TMailServer::ServerSender), std::string(31, 'a'));
  // The length byte holds the cut length 31, not the 40 that were passed in.
  EXPECT_EQ(settings.Data()[1477], 31);
  settings.Set(TMailServer::ServerSender, "postmaster");
  // One length byte and the ten characters of "postmaster" come first, so this is the eleventh
  // character, which held an "a" before.
  EXPECT_EQ(settings.Data()[1477 + 1 + 10], 0) << "old characters past the new length are cleared";
  settings.Data()[1477] = 200;  // a length beyond the capacity
  // The read limits the stored length of 200 to the capacity of 31, so a damaged byte cannot pull
  // in the fields behind.
  EXPECT_EQ(settings.Get(TMailServer::ServerSender).size(), 31u);

  settings.Set(TMailServer::HostNameExtra, std::string(2000, 'h'));
  // The field has 1024 bytes and a write keeps one of them for the closing NUL, which leaves 1023
  // characters.
  EXPECT_EQ(settings.Get(TMailServer::HostNameExtra).size(), 1023u);
  std::memset(settings.Data() + 45880, 'x', 1024);  // no NUL at all
  // With no NUL to find, the read stops at the field's own end, so one character more than a write
  // can store comes back.
  EXPECT_EQ(settings.Get(TMailServer::HostNameExtra).size(), 1024u);
  EXPECT_EQ(settings.Get(TMailServer::DirectoryCacheLogMode), 0) << "the next field is untouched";
}

TEST(StructureUnitTest, NestedRecordsRoundTrip) {
  TItemSchedule item;
  item.Set(TItemSchedule::WeekDays, 6, 1);
  item.Set(TItemSchedule::ScheduleType, stMonthlyEvery);
  item.Set(TItemSchedule::OnceAt, 0.75);
  item.Set(TItemSchedule::Every, -15);
  item.Set(TItemSchedule::BetweenEnd, 45000.5);
  TSchedule schedule;
  schedule.Set(TSchedule::Count, 7);
  // Index 6 is the last of the seven rules, so a wrong rule size or start would move it the
  // furthest.
  schedule.Set(TSchedule::Item, item, 6);
  TTaskEventItem task;
  task.Set(TTaskEventItem::App, "backup");
  task.Set(TTaskEventItem::Schedule, schedule);
  task.Set(TTaskEventItem::LastSchedule, 46000.25);

  // The last rule of the schedule starts at 512 + 4 + 6 * 40.
  const uint8_t* rule = task.Data() + 512 + 4 + 6 * 40;
  // Bytes 0 to 6 of a rule are the week days, so index 6 is the last of them, and the schedule
  // type follows at byte 7.
  EXPECT_EQ(rule[6], 1);
  EXPECT_EQ(rule[7], 3);
  EXPECT_EQ(rule[16], 0xF1);  // -15, little-endian
  TTaskEventItem copy;
  ASSERT_TRUE(copy.Assign(task.Bytes()));
  const TItemSchedule back = copy.Get(TTaskEventItem::Schedule).Get(TSchedule::Item, 6);
  EXPECT_EQ(back.Get(TItemSchedule::ScheduleType), stMonthlyEvery);
  // Exact comparison is right here: 0.75, 45000.5 and 46000.25 have exact binary forms, so any
  // difference is a storage error and not rounding.
  EXPECT_EQ(back.Get(TItemSchedule::OnceAt), 0.75);
  EXPECT_EQ(back.Get(TItemSchedule::Every), -15);
  EXPECT_EQ(back.Get(TItemSchedule::BetweenEnd), 45000.5);
  EXPECT_EQ(copy.Get(TTaskEventItem::Schedule).Get(TSchedule::Count), 7);
  EXPECT_EQ(copy.Get(TTaskEventItem::LastSchedule), 46000.25);
  EXPECT_EQ(copy.Get(TTaskEventItem::Schedule).Get(TSchedule::Item, 7).Get(TItemSchedule::Every), 0)
      << "a rule past the seven reads empty";

  TAntiSpamTresholds tresholds;  // packed: doubles at 2, 11 and 20
  tresholds.Set(TAntiSpamTresholds::QuarantineScore, 1.0);
  tresholds.Set(TAntiSpamTresholds::SpamAssassinDelete, true);
  // The double at 11 covers bytes 11 to 18 with the lowest first, so its top bytes F0 and 3F come
  // last. The flag sits at 19, directly before the next double at 20, with no padding.
  EXPECT_EQ(tresholds.Data()[17], 0xF0);  // 1.0 is 3FF0000000000000
  EXPECT_EQ(tresholds.Data()[18], 0x3F);
  EXPECT_EQ(tresholds.Data()[19], 1);
}

TEST(StructureUnitTest, LayoutCheckRefusesMovedOrOverlappingFields) {
  // The checks work on copies of the layout table, so each one can be damaged without touching the
  // record's own description.
  std::vector<TFieldSpan> fields(TMailServer::kLayout, TMailServer::kLayout + TMailServer::kFieldCount);
  EXPECT_EQ(MailServerLayoutError(fields.data(), fields.size(), TMailServer::kSize), "");

  // Appended after the old layout's end: still fine.
  std::vector<TFieldSpan> appended = fields;
  // This refers into "fields" and not into "appended", so growing "appended" below cannot leave it
  // dangling.
  const TFieldSpan& last = fields.back();
  appended.push_back({"NewSetting", last.Offset + last.Size, 4});
  EXPECT_EQ(MailServerLayoutError(appended.data(), appended.size(), TMailServer::kSize), "");

  // A field inserted into the middle overlaps its neighbour.
  std::vector<TFieldSpan> inserted = fields;
  // The new entry is also placed among its neighbours in the list, as a real insertion would be,
  // and claims bytes 160 to 163.
  inserted.insert(inserted.begin() + 3, TFieldSpan{"Inserted", 160, 4});
  EXPECT_EQ(MailServerLayoutError(inserted.data(), inserted.size(), TMailServer::kSize), kMailServerLayoutWarning);

  // The marker moved, or the record grew past its size.
  std::vector<TFieldSpan> moved = fields;
  const auto marker = std::find_if(moved.begin(), moved.end(), [](const TFieldSpan& f) {
    return f.Offset == TMailServer::kOldLayoutEnd;
  });
  // Without this check a missing marker would make the next line write through the end iterator.
  ASSERT_NE(marker, moved.end());
  // A shift of a single byte is enough to be refused.
  marker->Offset += 1;
  EXPECT_EQ(MailServerLayoutError(moved.data(), moved.size(), TMailServer::kSize), kMailServerLayoutWarning);
  // Four bytes starting two before the end reach two bytes past the record. The list was accepted
  // a moment ago, so this entry alone is the cause.
  appended.push_back({"TooFar", TMailServer::kSize - 2, 4});
  EXPECT_EQ(MailServerLayoutError(appended.data(), appended.size(), TMailServer::kSize), kMailServerLayoutWarning);
}

TEST(StructureUnitTest, TheRecordIsPublishedInTheSettingsSnapshot) {
  TMailServer& settings = MailServer();
  // Record and snapshot must both hold the default name here, so this relies on other tests
  // putting back what they change.
  EXPECT_EQ(settings.Get(TMailServer::ServerName), kDefaultServerName);
  EXPECT_EQ(ServerSettings().ServerName, kDefaultServerName);
  const TMailServer saved = settings;
  settings.Set(TMailServer::PerformanceLogLevel, 2);
  settings.Set(TMailServer::LockDiagnosticsLevel, 5);
  settings.Set(TMailServer::KasperskyEnabled, true);
  settings.Set(TMailServer::ServiceStartModes, 3, 1);
  settings.Set(TMailServer::MailPath, "/var/mail/");
  settings.Set(TMailServer::PathStyle, 1);
  settings.Set(TMailServer::IMAPAccessList, "10.0.0.0/8");
  settings.Set(TMailServer::IMAPAccessMode, 1);
  settings.Set(TMailServer::RovletAccessList, "rovlet");
  settings.Set(TMailServer::HostName, "mx.test");
  settings.Set(TMailServer::HostNameExtra, ";backup.test");
  settings.Set(TMailServer::SMTPLogMode, 2);
  settings.Set(TMailServer::LogPath, "/var/log/gs/");
  settings.Set(TMailServer::BackupDestination, "b.zip");
  // A change of the record shows only once it is published.
  EXPECT_EQ(ServerSettings().PerformanceLogLevel, 0);
  PublishMailServerSettings();
  // The reference is kept on purpose: the end of the test reads it again after further
  // publications.
  const TServerSettings& served = ServerSettings();
  EXPECT_EQ(served.PerformanceLogLevel, 2);
  EXPECT_EQ(served.LockDiagnosticsLevel, 5);
  EXPECT_TRUE(detail::ThreadLockTimed(3));
  EXPECT_TRUE(served.KasperskyEnabled);
  EXPECT_FALSE(served.KasperskyNoHost);
  EXPECT_EQ(served.ServiceStartModes[3], 1);
  EXPECT_EQ(served.MailPath, "/var/mail/");
  EXPECT_EQ(served.PathStyle, 1);
  // Each service type reads its own access list and mode.
  EXPECT_EQ(served.ServiceAccess[8].List, "10.0.0.0/8");
  EXPECT_EQ(served.ServiceAccess[8].Mode, 1);
  EXPECT_EQ(served.ServiceAccess[24].List, "rovlet");
  EXPECT_EQ(served.ServiceAccess[5].List, "");
  EXPECT_EQ(served.ServiceAccess[5].Mode, 0);
  // The snapshot holds the two host settings already joined, so its readers need not combine them.
  EXPECT_EQ(served.ServerHostSetting, "mx.test;backup.test");
  EXPECT_EQ(served.Log[lsSMTPLogMode], 2);
  EXPECT_EQ(served.LogTexts[lxLogPath], "/var/log/gs/");
  EXPECT_EQ(served.Backup.BackupDestination, "b.zip");

  // What the process adds of itself stays when the record is published again.
  const std::string configPath = served.ConfigPath;
  // This changes the snapshot and not the record, so the path would be lost if publishing built
  // the settings from the record alone.
  ChangeServerSettings([](TServerSettings& s) { s.ConfigPath = "/etc/gs/"; });
  settings.Set(TMailServer::PerformanceLogLevel, 0);
  PublishMailServerSettings();
  EXPECT_EQ(ServerSettings().ConfigPath, "/etc/gs/");
  // LockDiagnosticsLevel is still 5; just PerformanceLogLevel went to 0, and that is enough to
  // stop the timing.
  EXPECT_FALSE(detail::ThreadLockTimed(3));
  // The snapshot read before the change still holds what it held.
  EXPECT_EQ(served.PerformanceLogLevel, 2);

  ChangeServerSettings([&](TServerSettings& s) { s.ConfigPath = configPath; });
  // Restoring the record is not enough: it has to be published again, or the snapshot would keep
  // the test's values for later tests.
  settings = saved;
  PublishMailServerSettings();
}

// ---- scrambling ------------------------------------------------------------------------

TEST(XorScrambleTest, KeyRepeatsEvery16BytesAndTwiceRestores) {
  const TScrambleKey key = ScrambleKey();
  // Zero bytes turn into the key itself when scrambled, so the key can be read off the result; 20
  // bytes reach four past its end and show that it starts over.
  std::string data(20, '\0');
  XorScrambleBuffer(data.data(), 20, 0);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(static_cast<uint8_t>(data[i]), key[i % 16]) << i;
  XorScrambleBuffer(data.data(), 20, 0);
  EXPECT_EQ(data, std::string(20, '\0'));

  std::string shifted(3, '\0');
  XorScrambleBuffer(shifted.data(), 3, 15);
  // Starting at 15 uses the last key byte and then wraps to 0 and 1.
  EXPECT_EQ(std::vector<uint8_t>(shifted.begin(), shifted.end()), (std::vector<uint8_t>{key[15], key[0], key[1]}));
  XorScrambleBuffer(shifted.data(), 3, -1);  // -1 counts as 15
  EXPECT_EQ(shifted, std::string(3, '\0'));

  // Every length around the 16-byte blocks and a record's, from every kind
  // of start: byte i takes key[(start + i) mod 16].
  for (const int64_t count : {1, 15, 16, 17, 33, 2848}) {
    for (const int64_t start : {0, 5, 15, 16, 37, -1, -7}) {
      std::string bytes(static_cast<size_t>(count), '\0');
      // A running pattern rather than zeros, so that bytes taken from the wrong place are noticed
      // too.
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
      const std::string plain = bytes;
      XorScrambleBuffer(bytes.data(), count, start);
      for (size_t i = 0; i < bytes.size(); ++i) {
        // In C++ the remainder keeps the sign of the left side, so 16 is added before the second
        // one: a start of -7 gives -7, then 9.
        const size_t at = static_cast<size_t>(((start + static_cast<int64_t>(i)) % 16 + 16) % 16);
        ASSERT_EQ(static_cast<uint8_t>(bytes[i]), static_cast<uint8_t>(plain[i] ^ key[at]))
            << count << " from " << start << " at " << i;
      }
    }
  }

  std::string untouched = "abc";
  XorScrambleBuffer(untouched.data(), 0, 0);
  // A count of zero or below changes nothing; it must not be taken for a huge unsigned length.
  XorScrambleBuffer(untouched.data(), -4, 0);
  EXPECT_EQ(untouched, "abc");
}

TEST(XorScrambleTest, KeyIsASetting) {
  // The default table has to be in force at the start, which is why each test that changes the key
  // sets it back.
  EXPECT_EQ(ScrambleKey(), DefaultScrambleKey());
  std::string withDefault(16, 'x');
  XorScrambleBuffer(withDefault.data(), 16, 0);
  TScrambleKey other{};
  other.fill(0x11);
  SetScrambleKey(other);
  std::string withOther(16, 'x');
  XorScrambleBuffer(withOther.data(), 16, 0);
  // With a key of equal bytes the result can be computed by hand: each "x" becomes "x" xor 0x11.
  EXPECT_EQ(withOther, std::string(16, static_cast<char>('x' ^ 0x11)));
  XorScrambleBuffer(withDefault.data(), 16, 0);  // the wrong table does not restore
  EXPECT_NE(withDefault, std::string(16, 'x'));
  // The key holds for the whole process, so records scrambled later would otherwise use the test's
  // table.
  SetScrambleKey(DefaultScrambleKey());
}

TEST(XorScrambleTest, RecordFilesRoundTripPrivately) {
  test::TempDir temp;
  const std::string file = temp / "users.cfg";
  std::string records;
  for (int i = 0; i < 3; ++i) {
    TUserSetting account;
    account.Set(TUserSetting::Attribute, aaUser);
    account.Set(TUserSetting::Alias, "user" + std::to_string(i));
    // The identifiers 100 to 102 tell the records apart after loading; the kind was set first
    // because it decides where the identifier goes.
    SetUserSettingID(account, 100 + i);
    records += account.Bytes();
  }
  ASSERT_TRUE(SaveScrambledRecords(file, records, TUserSetting::kSize));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string raw;
  // Reads the file as it lies on the disk, without unscrambling, and keeps the bytes for the
  // damaged file further down.
  ASSERT_TRUE(ReadSmallFile(file, raw, 1 << 20));
  EXPECT_EQ(raw.size(), records.size());
  EXPECT_EQ(raw.find("user1"), std::string::npos) << "stored scrambled";
  // Each record is scrambled from start 0 on its own.
  EXPECT_EQ(raw.substr(TUserSetting::kSize, 16), raw.substr(0, 16));

  std::string back;
  ASSERT_TRUE(LoadScrambledRecords(file, TUserSetting::kSize, 10, back));
  ASSERT_EQ(back, records);
  TUserSetting second;
  // Skips one record size and takes one, which is the second record, with identifier 101.
  ASSERT_TRUE(second.Assign(std::string_view(back).substr(TUserSetting::kSize, TUserSetting::kSize)));
  EXPECT_EQ(UserSettingID(second), 101);

  // A partial record at the end is dropped; more records than allowed are refused.
  ASSERT_TRUE(WritePrivateFile(file, raw + "partial"));
  // The seven extra bytes do not count as a fourth record, so a limit of three still fits.
  ASSERT_TRUE(LoadScrambledRecords(file, TUserSetting::kSize, 3, back));
  EXPECT_EQ(back, records);
  EXPECT_FALSE(LoadScrambledRecords(file, TUserSetting::kSize, 2, back));
  // A refused load empties the output, so the records from the load before cannot be mistaken for
  // its result.
  EXPECT_TRUE(back.empty());
  EXPECT_FALSE(LoadScrambledRecords(temp / "none.cfg", TUserSetting::kSize, 3, back));
  EXPECT_FALSE(SaveScrambledRecords(file, records + "x", TUserSetting::kSize)) << "not whole records";
  ASSERT_TRUE(ReadSmallFile(file, raw, 1 << 20));
  // The seven bytes of "partial" are still there, which shows that the save was refused before the
  // file was touched.
  EXPECT_EQ(raw.size(), records.size() + 7) << "a refused save keeps the old file";
}

}  // namespace
}  // namespace gs
