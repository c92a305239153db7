// The voicemail side of the single inbox against the scripted phone-system
// stand-in: folder lists, messages downloaded into mail files (checked
// against a golden file and read back by Python's email package), voice
// attachments handed to a recording MP3 encoder, read states, deletions, the
// push subscription and the connection report.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "Components/Lib/FileUnit.h"
#include "Components/Lib/ServerSettings.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/StringUnitText.h"
#include "config/ServerLocalization.h"
#include "platform/ProcessSpawn.h"
#include "runtime/CommandUnitHooks.h"
#include "runtime/CommandUnitNames.h"
#include "runtime/CommandUnitServer.h"
#include "runtime/ServiceUnit.h"
#include "sync/CiscoAudioCalls.h"
#include "sync/CiscoVoicemail.h"
#include "sync/tests/CiscoAnswers.h"
#include "sync/tests/PhoneSystemPeerTest.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/ScopedSettings.h"
#include "testsupport/ZoneFixture.h"

namespace gs {
namespace {

using test::JSONText;

// An MP3 encoder stand-in: records each call and writes a small file that
// names the source's size, or fails or raises when told to.
class TRecordingAudio : public IPhoneSystemAudio {
public:
  // The arguments of one conversion, kept in call order so that a test can check the paths and the
  // encoding values.
  struct TCall {
    std::string Source, Dest;
    int32_t SampleRate, Mode, Bitrate;
  };
  // What the next conversions do: write the small file, return false, or throw.
  enum TMode { Convert, Fail, Raise };

  std::string MP3LibraryFolder() override { return std::string(); }
  void SetMP3LibraryFolder(const std::string&) override {}
  // The call is recorded before the behaviour is looked at, so failed and raising calls count as
  // well. The lock guard releases the mutex on the throw too.
  bool ConvertWavToMp3(const std::string& SourceWav, const std::string& DestMp3, int32_t SampleRate, int32_t Mode,
                       int32_t Bitrate) override {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.push_back({SourceWav, DestMp3, SampleRate, Mode, Bitrate});
    if (Behaviour == Raise) throw Exception("encoder gone");
    if (Behaviour == Fail) return false;
    // The text depends on the source's size, so its length can be predicted: 8044 bytes give 17
    // characters, 844 bytes give 16. The temporary stream is closed at the end of the statement.
    std::ofstream(DestMp3, std::ios::binary) << "MP3 of " << std::filesystem::file_size(SourceWav) << " bytes";
    return true;
  }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<TCall> Calls() {
    std::lock_guard<std::mutex> lock(FLock);
    return FCalls;
  }

  // Stays in force until a test changes it, so a test that goes on after a failure case sets it
  // back to Convert.
  TMode Behaviour = Convert;

private:
  // Guards FCalls.
  std::mutex FLock;
  std::vector<TCall> FCalls;
};

// A mono 8 kHz WAV file: 16-bit PCM (format 1) or mu-law (format 7).
std::string WavBytes(uint16_t format, size_t samples) {
  // Format 1 uses two bytes a sample, anything else one.
  const uint16_t bits = format == 1 ? 16 : 8;
  // 4000 PCM samples give 4000 * 16 / 8 = 8000 data bytes, and 800 mu-law samples give 800.
  const uint32_t dataSize = static_cast<uint32_t>(samples * bits / 8), rate = 8000;
  std::string w;
  // WAV numbers are stored with the low byte first, whatever the byte order of the machine running
  // the test.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    w.push_back(static_cast<char>(v));
    w.push_back(static_cast<char>(v >> 8));
  };
  w += "RIFF";
  // The RIFF size counts what follows this field: 36 header bytes and the data. The whole file is
  // therefore 44 bytes longer than the data.
  u32(36 + dataSize);
  w += "WAVEfmt ";
  // Length of the format block that follows, up to the "data" tag.
  u32(16);
  u16(format);
  u16(1);
  u32(rate);
  // Bytes per second: 8000 * 16 / 8 = 16000 for PCM, 8000 for mu-law.
  u32(rate * bits / 8);
  u16(bits / 8);
  u16(bits);
  w += "data";
  u32(dataSize);
  // A fixed pattern that runs through all 256 byte values before it repeats, so runs are alike and
  // the data includes zero bytes and line ends.
  for (uint32_t i = 0; i < dataSize; ++i) w.push_back(static_cast<char>((i * 37) & 0xFF));
  return w;
}

// Binary mode keeps line ends and zero bytes as they are. A missing file reads as an empty string.
std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder list answer of the given <Message> entries.
std::string MessagesAnswer(const std::string& entries) {
  // The total is 9 whatever the entries are, so the size checks show that the list's length comes
  // from the entries.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Messages total=\"9\">" + entries + "</Messages>";
}

// The path is built from the id, and fields are spliced in as ready XML. Markup characters in them
// must already be escaped.
std::string MessageEntry(const std::string& id, const std::string& fields) {
  return "<Message><MsgId>" + id + "</MsgId><URI>/vmrest/messages/" + id + "</URI>" + fields + "</Message>";
}

class CiscoVoicemailTest : public test::PhoneSystemPeerTest {
protected:
  // A return inside the base SetUp does not end this one, so a skip or fatal failure there has to
  // be checked before going on.
  void SetUp() override {
    PhoneSystemPeerTestOn::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    FSettings->CurrentServiceType = stSMTP;
    FSettings->TempPath = FDir / "temp/";
    // Worked out after the service type and TempPath are set. The tests compare it with the paths
    // of the files that a download makes.
    TempFolder = ServiceTempPath(26, false);
    // Saved before it is replaced, because the install path and the audio object below are global
    // and must be put back.
    FSavedInstall = InstallPath();
    SetInstallPath(FDir / "install/");
    ForceDirectory(FDir / "install/xml/server/en/", true);
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // localization restarts. The %d takes the whole seconds.
    std::ofstream(FDir / "install/xml/server/en/lang.xml")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?><STRINGS><cisco_mail_body_template>Voice message of %d "
           "seconds.</cisco_mail_body_template></STRINGS>";
    RestartLocalization();
    // The recorder takes the encoder's place, so no real MP3 library is needed.
    FSavedAudio = SetPhoneSystemAudio(&Audio);
  }
  void TearDown() override {
    // Runs after a skipped SetUp too, where nothing was saved. Restoring then would put an empty
    // install path in place.
    if (!Host.empty()) {
      // Audio is a member of this fixture, so the global pointer must let go of it before the
      // fixture is destroyed.
      SetPhoneSystemAudio(FSavedAudio);
      SetInstallPath(FSavedInstall);
      RestartLocalization();
    }
    PhoneSystemPeerTestOn::TearDown();
  }
  // Used after each change of the install path, so that the strings are read from the folder now
  // set.
  static void RestartLocalization() {
    FinalizeServerLocalization();
    InitializeServerLocalization();
  }
  // The id obj-1 comes back as userobjectid in the request targets, and the address as the To
  // header of the mail file.
  std::unique_ptr<TCiscoClient> Mailbox() const { return NewClient("owner@example.com", "obj-1", ccCUC); }
  // A file the stand-in can serve, in its own folder.
  static std::string PeerFile(const std::string& name, const std::string& bytes) {
    // The returned path goes into the "file" value of a scripted reply, so the server sends the
    // bytes from disk and binary data need not fit into JSON.
    const std::string path = *Peer() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The message answer and the replies for its attachments: (content
  // type, disposition, file) each.
  struct TAttachment {
    // Type and Disposition are put into the message XML as they are, without escaping.
    std::string Type, Disposition, File;
  };
  // Scripts the message and its attachments in one go and replaces the earlier script. Text in
  // extra must begin with its own comma.
  static void ServeMessage(const std::string& id, const std::vector<TAttachment>& attachments,
                           const std::string& extra = std::string()) {
    std::string list, replies;
    for (size_t i = 0; i < attachments.size(); ++i) {
      // Attachments are numbered from 0, so the second one of 0:a1b2 is
      // /vmrest/messages/0:a1b2/attachments/1.
      const std::string uri = "/vmrest/messages/" + id + "/attachments/" + std::to_string(i);
      list += "<Attachment><URI>" + uri + "</URI><contentType>" + attachments[i].Type +
              "</contentType><contentTransferEncoding>binary</contentTransferEncoding><contentDisposition>" +
              attachments[i].Disposition + "</contentDisposition></Attachment>";
      // Each member starts with a comma because the message's own reply comes before it in the
      // object.
      replies += ", " + JSONText("GET " + uri) + ": {\"status\": 200, \"file\": " + JSONText(attachments[i].File) +
                 "}";
    }
    const std::string message = "<Message><MsgId>" + id + "</MsgId><Attachments>" + list + "</Attachments></Message>";
    Replies("{" + JSONText("GET /vmrest/messages/" + id) + ": {\"status\": 200, \"body\": " + JSONText(message) +
            "}" + replies + extra + "}");
  }
  // The names of the files left in the service's temporary folder.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    // The folder need not exist before the first download, and then there are no files.
    if (std::filesystem::exists(TempFolder))
      for (const auto& e : std::filesystem::directory_iterator(TempFolder)) names.push_back(e.path().string());
    // The order of a directory listing is not fixed, so the result suits comparisons with no file
    // or one file.
    return names;
  }
  // The base item that tests copy and change. Times are in milliseconds: the duration 12345
  // becomes 12 seconds in the mail.
  static TCiscoItem VoiceItem() {
    TCiscoItem item;
    item.Id = "0:a1b2";
    item.Uri = "/vmrest/messages/0:a1b2";
    item.Subject = "Message from Alice Example";
    item.FromName = "Alice Example";
    item.FromEmail = "alice@example.com";
    item.ArrivalTime = 1700000000123;  // 2023-11-14 22:13:20 UTC
    item.Duration = 12345;
    item.MsgType = cmVoice;
    return item;
  }
  // Python's email package reads the file: one line per part (type,
  // filename, decoded size), then the headers asked for.
  static std::string PythonView(const std::string& file, const std::string& headers) {
    const std::string python = test::FindTool("python3");
    // This text equals none of the expected views, so a machine without Python fails the
    // comparison and shows the reason.
    if (python.empty()) return "python3 missing";
    // Container parts are skipped and only leaves are printed. Headers are printed as lists, so a
    // missing one shows as [] and a doubled one shows twice.
    const std::string script =
        "import email, email.policy, sys\n"
        "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
        "for p in m.walk():\n"
        "    if p.is_multipart(): continue\n"
        "    print(p.get_content_type(), p.get_filename(), len(p.get_payload(decode=True)))\n"
        "for h in sys.argv[2].split(','):\n"
        "    print(h, '=', repr([str(v) for v in m.get_all(h, [])]))\n"
        "print('defects', len(m.defects))\n";
    std::string out;
    // The exit status is not looked at, since a script that breaks off leaves output that fails
    // the comparison.
    RunProgram({python, "-c", script, file, headers}, &out, 30000);
    return out;
  }

  TRecordingAudio Audio;
  std::string TempFolder;

private:
  test::TempDir FDir;
  // Declared after FDir and so destroyed before it, while the folder that TempPath points into
  // still exists.
  test::TScopedSettings FSettings;
  std::string FSavedInstall;
  IPhoneSystemAudio* FSavedAudio = nullptr;
};

TEST_F(CiscoVoicemailTest, FolderListsOfEachFolder) {
  // Three kinds of answer: a list with good and bad entries, an empty list, and an error status
  // with a well-formed body.
  Replies("{\"GET /vmrest/mailbox/folders/inbox/messages\": {\"status\": 200, \"body\": " +
          JSONText(MessagesAnswer(
              MessageEntry("m1", "<Read>true</Read><Priority>Urgent</Priority><MsgType>Voice</MsgType>"
                                 "<Sensitivity>Private</Sensitivity><Subject>Hi &amp; bye</Subject>"
                                 "<From><DisplayName>Bob</DisplayName><SmtpAddress>bob@example.com</SmtpAddress>"
                                 "<DtmfAccessId>2001</DtmfAccessId></From><ArrivalTime>1700000000123</ArrivalTime>"
                                 "<Duration>12345</Duration>") +
              // Capital "True" is unread, "High" is normal, an unknown type stays Email.
              MessageEntry("m2", "<Read>True</Read><Priority>High</Priority><MsgType>Video</MsgType>"
                                 "<ArrivalTime>soon</ArrivalTime>") +
              // Without an id or a path the entry is not seen.
              "<Message><URI>/vmrest/messages/x</URI></Message><Message><MsgId>y</MsgId></Message>"
              "<Other><MsgId>z</MsgId><URI>/z</URI></Other>")) +
          "},"
          " \"GET /vmrest/mailbox/folders/deleted/messages\": {\"status\": 200, \"body\": \"<Messages/>\"},"
          " \"GET /vmrest/mailbox/folders/sent/messages\": {\"status\": 500, \"body\": \"<Messages/>\"}}");
  auto c = Mailbox();
  std::unique_ptr<TCiscoList<TCiscoItem>> inbox = c->GetFolderItems(sftInbox);
  ASSERT_TRUE(inbox);
  // Five elements were sent. The one without an id, the one without a path and the one named Other
  // are left out.
  ASSERT_EQ(inbox->size(), 2u);
  const TCiscoItem& a = *(*inbox)[0];
  EXPECT_EQ(a.Id, "m1");
  EXPECT_EQ(a.Uri, "/vmrest/messages/m1");
  // Bit 2 is the read flag, the same bit that ChangeFolderItems turns into Read true.
  EXPECT_EQ(a.Flags, 2u);
  EXPECT_EQ(a.Priority, cpUrgent);
  EXPECT_EQ(a.MsgType, cmVoice);
  EXPECT_EQ(a.Sensitivity, csPrivate);
  EXPECT_EQ(a.Subject, "Hi & bye");
  EXPECT_EQ(a.FromName, "Bob");
  EXPECT_EQ(a.FromEmail, "bob@example.com");
  EXPECT_EQ(a.FromDtmf, "2001");
  EXPECT_EQ(a.ArrivalTime, 1700000000123);
  EXPECT_EQ(a.Duration, 12345);
  const TCiscoItem& b = *(*inbox)[1];
  EXPECT_EQ(b.Flags, 0u);
  EXPECT_EQ(b.Priority, cpNormal);
  EXPECT_EQ(b.MsgType, cmEmail);
  // Text that is not a number gives 0 and does not cost the entry its place in the list.
  EXPECT_EQ(b.ArrivalTime, 0);
  EXPECT_EQ(Sent().Target, "/vmrest/mailbox/folders/inbox/messages?userobjectid=obj-1");

  std::unique_ptr<TCiscoList<TCiscoItem>> deleted = c->GetFolderItems(sftDeleted);
  // An empty folder is a list with no items, not null. Null is kept for a failed request.
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->empty());
  // A failed request gives no list, whatever its body.
  EXPECT_FALSE(c->GetFolderItems(sftSent));

  // A copy carries every field.
  std::unique_ptr<TGeneralItem> copy = a.Duplicate();
  // Duplicate returns the base type, so the cast shows that the copy is still a TCiscoItem and was
  // not cut down.
  const auto* typed = dynamic_cast<const TCiscoItem*>(copy.get());
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->FromDtmf, "2001");
  EXPECT_EQ(typed->Sensitivity, csPrivate);
}

// Feeds the two readers directly and needs no server, so this test has no fixture.
TEST(CiscoVoicemailReaders, MalformedAnswers) {
  // Count tells a missing list (-1) from an empty one (0), which callers see as failure and as an
  // empty folder.
  struct TCase {
    const char* Text;
    int Count;  // -1: no list
  } const kCases[] = {
      {"", -1},
      {"not xml", -1},
      {"<Users/>", -1},
      {"<Messages>", 0},  // cut short: read as far as it goes
      {"<Messages/>", 0},
      {"<Messages><Message/><Message><MsgId></MsgId><URI>/u</URI></Message></Messages>", 0},
      {"<Messages><Message><MsgId>1</MsgId><URI>/u</URI><Duration>99999999999</Duration>"
       "<ArrivalTime>-5</ArrivalTime></Message></Messages>",
       1},
      {"<Messages><Message><MsgId>1</MsgId><URI>/u</URI><From/></Message>junk</Messages>", 1},
  };
  // The entry with an oversized duration and a negative arrival time is still counted. Its values
  // are not checked here.
  for (const TCase& k : kCases) {
    const auto list = ReadCiscoFolderItems(k.Text);
    EXPECT_EQ(list ? static_cast<int>(list->size()) : -1, k.Count) << k.Text;
  }
  // A message without attachments, or without the message, gives nothing.
  for (const char* text : {"", "<Message/>", "<Message><MsgId>1</MsgId></Message>", "<Attachments/>", "<x"})
    EXPECT_FALSE(ReadCiscoAttachments(text)) << text;
  // The disposition may be missing, and the Other element is passed over.
  const auto attachments =
      ReadCiscoAttachments("<Message><Attachments><Attachment><URI>/a</URI><contentType>audio/wav</contentType>"
                           "</Attachment><Other/></Attachments></Message>");
  ASSERT_TRUE(attachments);
  ASSERT_EQ(attachments->size(), 1u);
  EXPECT_EQ((*attachments)[0]->ContentType, "audio/wav");
  // No file belongs to an attachment that was only read from the list and not downloaded.
  EXPECT_EQ((*attachments)[0]->FilePath, "");
}

class CiscoVoicemailFileTest : public CiscoVoicemailTest {
protected:
  void SetUp() override {
    // The message's date in a fixed zone.
    const char* old = std::getenv("TZ");
    // Whether TZ was set is kept apart from its value, because an unset variable and an empty one
    // are different things.
    FHadTZ = old != nullptr;
    // Copied now, since setenv may make the pointer from getenv invalid.
    if (old) FOldTZ = old;
    setenv("TZ", "UTC", 1);
    // The C library takes over a changed TZ for local time only when told to.
    tzset();
    CiscoVoicemailTest::SetUp();
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp, so the base still works in UTC while it cleans up.
    CiscoVoicemailTest::TearDown();
    if (FHadTZ) setenv("TZ", FOldTZ.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

private:
  bool FHadTZ = false;
  std::string FOldTZ;
};

TEST_F(CiscoVoicemailFileTest, VoiceMessageFile) {
  // 44 header bytes and 8000 data bytes make 8044, which leads to the MP3 part of 17 bytes checked
  // below.
  const std::string pcm = PeerFile("pcm.wav", WavBytes(1, 4000));
  // 200 + 3 + 10 = 213 bytes. The explicit length 3 keeps the zero byte, which would otherwise end
  // the string.
  const std::string note = PeerFile("note.txt", std::string(200, 'n') + std::string("\xff\x00\x01", 3) + std::string(10, 'x'));
  // The second attachment is named x.wav but has a general binary type. It must go through
  // unconverted, so the content type decides and not the file name.
  ServeMessage("0:a1b2", {{"audio/wav; name=voicemessage.wav",
                           "inline; filename=VoiceMessage.wav; voice=Voice-Message", pcm},
                          {"application/octet-stream", "attachment; filename=\"../../etc/x.wav\"", note}});
  auto c = Mailbox();
  const std::string file = c->DownloadMessage(VoiceItem());
  ASSERT_FALSE(file.empty());
  // Searching only at position 0 makes this a test for the prefix.
  EXPECT_EQ(file.rfind(TempFolder, 0), 0u) << file;
  EXPECT_EQ(file.substr(file.size() - 5), ".imap");

  // One conversion, of the downloaded WAV, at 8 kHz, mode 3, 16 kbit/s; the
  // downloaded files and the MP3 are gone afterwards.
  const std::vector<TRecordingAudio::TCall> calls = Audio.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].SampleRate, 8000);
  EXPECT_EQ(calls[0].Mode, 3);
  EXPECT_EQ(calls[0].Bitrate, 16);
  EXPECT_EQ(calls[0].Dest.rfind(TempFolder, 0), 0u);
  EXPECT_EQ(calls[0].Dest.substr(calls[0].Dest.size() - 4), ".mp3");
  EXPECT_FALSE(std::filesystem::exists(calls[0].Source));
  EXPECT_FALSE(std::filesystem::exists(calls[0].Dest));
  // The mail file is all that remains, and its path is the returned one.
  EXPECT_EQ(TempFiles(), std::vector<std::string>{file});

  // The whole file against the golden one, with the boundary and host name
  // put in.
  std::string text = ReadAll(file);
  // The opening text up to the quote is 10 characters long, so the value starts at b + 10 and runs
  // to the next quote. It differs between messages and has to be read from the file.
  const size_t b = text.find("boundary=\"----=_");
  ASSERT_NE(b, std::string::npos);
  const std::string boundary = text.substr(b + 10, text.find('"', b + 10) - b - 10);
  // The golden file holds placeholders for the two values that vary, and the rest is compared byte
  // for byte.
  std::string golden = ReadAll(std::string(test::kTestDataDir) + "/voicemail-voice.eml");
  ReplaceInPlace(golden, "{BOUNDARY}", boundary, true, true);
  ReplaceInPlace(golden, "{HOST}", ServerHostName(), true, true);
  EXPECT_EQ(text, golden);

  // The arrival time is the file's time.
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // 1700000000123 milliseconds, with the fraction of a second dropped.
  EXPECT_EQ(st.st_mtime, 1700000000);

  // The text part is the 28-character sentence with 12 seconds filled in, plus one more byte.
  // VoiceMessage.wav became .mp3 along with its content, while the other part keeps its name and
  // its 213 bytes.
  EXPECT_EQ(PythonView(file, "X-TARNVEK-VOICEMAIL,Subject,From"),
            "text/plain None 29\n"
            "audio/mpeg VoiceMessage.mp3 17\n"
            "application/octet-stream ../../etc/x.wav 213\n"
            "X-TARNVEK-VOICEMAIL = ['12']\n"
            "Subject = ['Message from Alice Example']\n"
            "From = ['Alice Example <alice@example.com>']\n"
            "defects 0\n");
  // DownloadMessage leaves the file to its caller, who has to delete it.
  DeleteFileUtf8(file, true);
}

TEST_F(CiscoVoicemailFileTest, FaxAndMuLawMessages) {
  // A fax: no text part, no voicemail header, its attachment as it came.
  const std::string tiff = PeerFile("fax.tif", std::string("II*\0", 4) + std::string(100, '\x7f'));
  // One attachment of 4 + 100 = 104 bytes, the size that must come back out of the mail.
  ServeMessage("fax1", {{"image/tiff", "attachment; filename=fax.tif", tiff}});
  TCiscoItem fax = VoiceItem();
  fax.Id = "fax1";
  fax.Uri = "/vmrest/messages/fax1";
  fax.MsgType = cmFax;
  auto c = Mailbox();
  std::string file = c->DownloadMessage(fax);
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(ReadAll(file).find("X-TARNVEK-VOICEMAIL"), std::string::npos);
  EXPECT_EQ(PythonView(file, "X-TARNVEK-VOICEMAIL"),
            "image/tiff fax.tif 104\nX-TARNVEK-VOICEMAIL = []\ndefects 0\n");
  // An image type never reaches the encoder.
  EXPECT_TRUE(Audio.Calls().empty());
  DeleteFileUtf8(file, true);

  // A mu-law voice message; an attachment the server does not give is dropped.
  const std::string ulaw = PeerFile("ulaw.wav", WavBytes(7, 800));
  // The second attachment has no reply in the script below, so its download fails while the
  // message itself is still made.
  const std::string ulawAnswer = "<Message><Attachments><Attachment><URI>/a/1</URI><contentType>audio/wav"
                                 "</contentType><contentDisposition>inline; filename=m.wav</contentDisposition>"
                                 "</Attachment><Attachment><URI>/a/missing</URI><contentType>audio/wav"
                                 "</contentType></Attachment></Attachments></Message>";
  Replies("{\"GET /vmrest/messages/u\": {\"status\": 200, \"body\": " + JSONText(ulawAnswer) +
          "}, \"GET /a/1\": {\"status\": 200, \"file\": " + JSONText(ulaw) + "}}");
  TCiscoItem voice = VoiceItem();
  // The id is left as it was, because the message is fetched by its path.
  voice.Uri = "/vmrest/messages/u";
  voice.Duration = 999;  // under a second
  file = c->DownloadMessage(voice);
  ASSERT_FALSE(file.empty());
  // 999 milliseconds are cut down to 0, not rounded up to 1, and the header is still written.
  EXPECT_NE(ReadAll(file).find("\r\nX-TARNVEK-VOICEMAIL: 0\r\n"), std::string::npos);
  EXPECT_NE(ReadAll(file).find("Voice message of 0 seconds."), std::string::npos);
  // The WAV has 44 + 800 = 844 bytes, so the encoder's text is 16 long. The missing attachment
  // leaves no part and no defect.
  EXPECT_EQ(PythonView(file, "To"), "text/plain None 28\naudio/mpeg m.mp3 16\nTo = ['owner@example.com']\ndefects 0\n");
  // The fax added no call, and neither did the attachment that could not be fetched.
  ASSERT_EQ(Audio.Calls().size(), 1u);
  DeleteFileUtf8(file, true);
}

TEST_F(CiscoVoicemailFileTest, FailuresLeaveNoFiles) {
  const std::string pcm = PeerFile("pcm.wav", WavBytes(1, 100));
  const std::string txt = PeerFile("a.txt", "text");
  // The voice attachment comes second, so the first part is already written.
  ServeMessage("m", {{"text/plain", "attachment; filename=a.txt", txt}, {"audio/wav", "inline", pcm}});
  TCiscoItem item = VoiceItem();
  item.Uri = "/vmrest/messages/m";
  auto c = Mailbox();
  // The encoder can report failure or throw. Both must end as an empty name with nothing left on
  // disk, and no exception may reach the caller.
  for (const TRecordingAudio::TMode mode : {TRecordingAudio::Fail, TRecordingAudio::Raise}) {
    Audio.Behaviour = mode;
    EXPECT_EQ(c->DownloadMessage(item), "") << mode;
    EXPECT_EQ(TempFiles(), std::vector<std::string>()) << mode;
  }
  // One call for each mode, counted because the recorder notes a call before it fails.
  EXPECT_EQ(Audio.Calls().size(), 2u);

  // "Message" without "Attachments", or no answer: no file, nothing asked.
  Audio.Behaviour = TRecordingAudio::Convert;
  // This replaces the whole script, so the attachments served above are gone as well.
  Replies("{\"GET /vmrest/messages/m\": {\"status\": 200, \"body\": \"<Message><MsgId>m</MsgId></Message>\"}}");
  EXPECT_EQ(c->DownloadMessage(item), "");
  Replies("{}");
  EXPECT_EQ(c->DownloadMessage(item), "");
  // Still the two calls from the loop, so neither of these downloads got as far as the encoder.
  EXPECT_EQ(Audio.Calls().size(), 2u);
  EXPECT_EQ(TempFiles(), std::vector<std::string>());
}

TEST_F(CiscoVoicemailFileTest, HeaderValuesCannotAddHeaders) {
  // Each text field carries a line end followed by something that looks like a header, so every
  // one must lose its line ends before it is written.
  TCiscoItem item = VoiceItem();
  item.MsgType = cmEmail;
  item.Id = "id\r\nBcc: x@example.com";
  // The length 28 takes in the zero byte in the middle, the X and the literal's own closing zero.
  item.Subject = std::string("Hi\r\nBcc: evil@example.com\0X", 28);
  item.FromName = "Eve\" <boss@example.com>, \"Mallory\r\nReply-To: a@b";
  item.FromEmail = "eve@example.com\r\nCc: c@example.com";
  // Called directly with no attachments, as the headers come from the item and the owner's address
  // alone.
  const std::string file = TCiscoClient::CreateFromWAV(TCiscoAttachments(), item, "owner@example.com\nBcc: z@z");
  ASSERT_FALSE(file.empty());
  const std::string text = ReadAll(file);
  // A header can only begin after a line end, so the names may stay in the text as long as no CR
  // or LF stands before them.
  for (const char* header : {"\nBcc:", "\nCc:", "\nReply-To:", "\rBcc:"})
    EXPECT_EQ(text.find(header), std::string::npos) << header << "\n" << text;
  const std::string view = PythonView(file, "Bcc,Cc,Reply-To,From");
  // Here a mail parser has to agree with the plain text search.
  EXPECT_NE(view.find("Bcc = []\nCc = []\nReply-To = []\n"), std::string::npos) << view;
  // One sender: the injected address stays inside the quoted name.
  EXPECT_NE(view.find("From = ['\"Eve\\\\\" <boss@example.com>, \\\\\"MalloryReply-To: a@b\" <eve@"),
            std::string::npos)
      << view;
  // The line end is dropped and the rest joined on, so the id stays in a single header.
  EXPECT_NE(text.find("\r\nMessage-Id: <idBcc: x@example.com@"), std::string::npos) << text;
  DeleteFileUtf8(file, true);
}

TEST_F(CiscoVoicemailTest, ReadStatesAndDeletions) {
  // Message 2 has no entry on purpose, which makes one of the three changes fail.
  Replies("{\"PUT /vmrest/messages/1\": {\"status\": 204}, \"PUT /vmrest/messages/3\": {\"status\": 200},"
          " \"DELETE /vmrest/messages/1\": {\"status\": 204}, \"DELETE /vmrest/messages/3\": {\"status\": 204}}");
  TSyncedItems items;
  // Only bit 2 matters for the read state: 2 | 8 is sent as true, 8 alone as false.
  items.push_back(std::make_unique<TSyncedItem>("f1", "1", 2 | 8));
  items.push_back(std::make_unique<TSyncedItem>("f2", "2", 2));  // the stand-in answers 404
  items.push_back(std::make_unique<TSyncedItem>("f3", "3", 8));
  auto c = Mailbox();
  // One failure makes the result false, yet the third request below shows that the items after it
  // are still sent.
  EXPECT_FALSE(c->ChangeFolderItems(sftInbox, items));
  std::vector<test::TPhoneSystemRequest> sent = Requests(3);
  ASSERT_EQ(sent.size(), 3u);
  const char* const kRead[] = {"true", "true", "false"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].Method, "PUT");
    EXPECT_EQ(sent[i].Target, "/vmrest/messages/" + items[i]->CiscoID + "?userobjectid=obj-1");
    EXPECT_EQ(sent[i].Body, std::string("<Message><Read>") + kRead[i] + "</Read></Message>");
    EXPECT_EQ(sent[i].Header("Content-Type"), "application/xml");
  }
  // Without the failing item the same call succeeds, so 200 and 204 both count as success.
  items.erase(items.begin() + 1);
  EXPECT_TRUE(c->ChangeFolderItems(sftInbox, items));
  EXPECT_EQ(Requests(2).size(), 2u);

  EXPECT_TRUE(c->DeleteFolderItems(sftDeleted, items));
  sent = Requests(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Method, "DELETE");
  EXPECT_EQ(sent[1].Target, "/vmrest/messages/3?userobjectid=obj-1");
  // A deletion is told by method and path alone.
  EXPECT_EQ(sent[1].Body, "");
  // No reply is scripted for message 9, so the call reports failure although the others succeed.
  items.push_back(std::make_unique<TSyncedItem>("f9", "9", 0));
  EXPECT_FALSE(c->DeleteFolderItems(sftDeleted, items));
}

TEST_F(CiscoVoicemailTest, PushSubscription) {
  const std::string answer =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
      "<ns1:subscribeResponse xmlns:ns1=\"urn:x\"><ns1:out>%s</ns1:out></ns1:subscribeResponse>"
      "</soapenv:Body></soapenv:Envelope>";
  // Works on a fresh copy of the template each time, because the replacement changes the text it
  // is given.
  auto reply = [&](const std::string& out) {
    std::string body = answer;
    ReplaceInPlace(body, "%s", out, true, false);
    Replies("{\"POST /messageeventservice/services/MessageEventService\": {\"status\": 200, \"body\": " +
            JSONText(body) + "}}");
  };
  reply("<ns1:subscriptionId>sub-77</ns1:subscriptionId>");
  // With an empty object id no userobjectid is added, as the target checked below shows.
  auto c = NewClient("owner@example.com", "", ccCUC);
  TAnsiStringList aliases;
  aliases.Add("alice");
  // Markup characters in an alias, and the ampersand in the address below, must be escaped in the
  // request. The parsed values then equal the originals.
  aliases.Add("b<o>b&co");
  const std::string url = "https://mail.example.com/ciscopush.php?domain=example.com&x=1";
  EXPECT_TRUE(c->SubscribeForPUSH(url, aliases, 3600));
  const test::TPhoneSystemRequest r = Sent();
  EXPECT_EQ(r.Target, "/messageeventservice/services/MessageEventService");
  EXPECT_EQ(r.Header("Content-Type"), "text/xml");
  // The header has to be there even though its value is empty.
  EXPECT_NE(r.Head.find("\r\nSOAPAction: \r\n"), std::string::npos) << r.Head;
  ASSERT_TRUE(r.Parsed) << r.Body;
  EXPECT_EQ(r.ValuesOf("string"), (std::vector<std::string>{"alice", "b<o>b&co"}));
  EXPECT_EQ(r.ValuesOf("callbackServiceUrl"), std::vector<std::string>{url});
  EXPECT_EQ(r.ValuesOf("resourceType"), std::vector<std::string>{""});
  EXPECT_NE(r.Body.find("<eventTypeList xsi:nil=\"true\">"), std::string::npos);
  EXPECT_EQ(r.Body.find('\n'), std::string::npos);
  // The expiration: an hour on, in UTC.
  const std::vector<std::string> expiration = r.ValuesOf("expiration");
  ASSERT_EQ(expiration.size(), 1u);
  // Four-digit year to seconds takes 19 characters and the closing Z makes 20.
  ASSERT_EQ(expiration[0].size(), 20u) << expiration[0];
  std::tm tm{};
  ASSERT_TRUE(strptime(expiration[0].c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << expiration[0];
  // The text is read back as UTC. Five seconds allow for the time between building the request and
  // this check.
  EXPECT_NEAR(static_cast<double>(timegm(&tm) - time(nullptr)), 3600.0, 5.0);

  // An empty list still subscribes; an answer without an id is a failure.
  reply("<ns1:subscriptionId></ns1:subscriptionId>");
  // The result is false because of the empty id in the answer, while the request itself was sent
  // and is looked at next.
  EXPECT_FALSE(c->SubscribeForPUSH(url, TAnsiStringList(), 60));
  const test::TPhoneSystemRequest empty = Sent();
  EXPECT_TRUE(empty.ValuesOf("string").empty());
  EXPECT_NE(empty.Body.find("<resourceIdList></resourceIdList>"), std::string::npos);
  // Here the id element is missing altogether, unlike the empty one above.
  reply("");
  EXPECT_FALSE(c->SubscribeForPUSH(url, aliases, 60));
  Replies("{}");
  EXPECT_FALSE(c->SubscribeForPUSH(url, aliases, 60));
}

TEST_F(CiscoVoicemailTest, ConnectionReports) {
  const std::string users =
      "<Users><User><Alias>al</Alias><SmtpAddress>al@example.com</SmtpAddress><ObjectId>o-1</ObjectId></User>"
      "<User><Alias>bo</Alias><SmtpAddress>bo@example.com</SmtpAddress><ObjectId>o-2</ObjectId></User></Users>";
  // The sent folder has no reply, which is where the "err" in the report comes from.
  Replies("{\"GET /vmrest/users\": {\"status\": 200, \"body\": " + JSONText(users) +
          "}, \"GET /vmrest/mailbox/folders/inbox/messages\": {\"status\": 200, \"body\": " +
          JSONText(MessagesAnswer(MessageEntry("1", "") + MessageEntry("2", ""))) +
          "}, \"GET /vmrest/mailbox/folders/deleted/messages\": {\"status\": 200, \"body\": \"<Messages/>\"}, " +
          test::JSONText("axl listUser") + ": {\"status\": 200, \"body\": " +
          JSONText(test::AXLAnswer("listUser", "<user uuid=\"{U-1}\"><userid>carol</userid><mailid>carol@example.com"
                                               "</mailid><telephoneNumber>1</telephoneNumber></user>")) +
          "}}");
  auto unity = NewClient("admin@example.com", "", ccCUC);
  // Each count is the number of entries, 2, and not the total of 9 in the answer. One folder's
  // failure leaves the others in the report.
  EXPECT_EQ(unity->TestConnection(),
            "al@example.com (o-1):\r\nvoiceinbox:2\r\nvoicedeleted:0\r\nvoicesent:err\r\n\r\n"
            "bo@example.com (o-2):\r\nvoiceinbox:2\r\nvoicedeleted:0\r\nvoicesent:err\r\n\r\n");
  // Each user's folders were asked for with that user's id.
  std::vector<std::string> targets;
  // One request for the users and three folders for each of the two make 7, so index 4 is the
  // second user's inbox.
  for (const test::TPhoneSystemRequest& r : Requests(7)) targets.push_back(r.Target);
  ASSERT_EQ(targets.size(), 7u);
  EXPECT_EQ(targets[4], "/vmrest/mailbox/folders/inbox/messages?userobjectid=o-2");

  // The same call on the other server type asks by AXL for the users and not for folders.
  auto manager = NewClient("admin@example.com", "", ccCUCM);
  // The last brackets are empty although the answer holds a telephone number.
  EXPECT_EQ(manager->TestConnection(), "carol@example.com [{U-1}][carol][]\r\n");
  // The one-call form makes its own client (the system store, so the check is off here).
  MailServer().Set(TMailServer::CiscoNoCertificateCheck, true);
  // The changed setting has to be published before the call below makes its client.
  PublishSyncSettings(MailServer());
  EXPECT_EQ(TCiscoClient::DoTestConnection("admin@example.com", Host, "axl", "pw:1", ccCUCM),
            "carol@example.com [{U-1}][carol][]\r\n");
  Replies("{}");
  // When the users cannot be listed the report is empty, for either server type.
  EXPECT_EQ(unity->TestConnection(), "");
  EXPECT_EQ(manager->TestConnection(), "");
}

}  // namespace
}  // namespace gs
