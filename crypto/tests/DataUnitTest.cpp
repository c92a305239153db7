// Archives: the traditional encryption, the container, and ZIP files checked
// both ways against real archivers (python3's zipfile, Info-ZIP, bsdtar).
#include "crypto/DataUnit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>

#include "Components/Lib/CRC32Unit.h"
#include "Components/Lib/StringUnitLists.h"
#include "Components/Lib/Zlibex.h"
#include "testsupport/FileTestHelpers.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ErrorLogCapture.h"
#include "testsupport/TestSupport.h"

namespace gs {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so tests can name files in folders that don't exist yet.
// The stream is a temporary, flushed and closed at the end of the statement, so the next line may
// read the file. An existing file is truncated, which the loops that rewrite cut.zip depend on.
void WriteFile(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Every regular file below root, by relative path, with its size and CRC.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // With the error code, a root that doesn't exist yields an empty map instead of an exception.
  // Tests that expect nothing to be unpacked rely on this, because the output folder may not have
  // been created. Folders themselves leave no trace in the map, and links to folders are not
  // entered.
  for (const auto& e : fs::recursive_directory_iterator(root, ec))
    if (e.is_regular_file()) {
      const std::string data = test::Get(e.path().string());
      // "hello archive\n" becomes "14/" followed by its CRC in decimal. Comparing two maps
      // therefore checks names, lengths and contents at once, and a failure prints short strings
      // instead of file data.
      tree[fs::relative(e.path(), root).string()] = std::to_string(data.size()) + "/" + std::to_string(StringCRC32(data));
    }
  return tree;
}


// Runs a python3 program with arguments; its exit code, its output in *out.
int Python(const std::string& program, std::vector<std::string> args, std::string* out = nullptr) {
  std::vector<std::string> argv = {"python3", "-c", program};
  // The arguments follow the program text, so args[0] is sys.argv[1] inside the script.
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, out, 120000);
}

// Fixes the arguments most tests don't vary: a new archive rather than an append, no name prefix,
// no exclusion masks, sources left in place and no comment. Tests that need one of these call
// PackToArchive directly.
bool Pack(const std::string& archive, const std::string& source, const std::string& password = "",
          bool container = false, bool recursive = true) {
  return PackToArchive(archive, source, false, "", "", recursive, 0, 0, zcDefault, password, container, false, false,
                       nullptr, nullptr, true, "", "");
}

int32_t Unpack(const std::string& archive, const std::string& dest, const std::string& password = "",
               bool overwrite = true) {
  // Starts at -1 so that a call which sets no code can't pass for success, which is 0. The tests
  // below expect 1 for a missing password, 2 for a wrong one, 3 for a cut or damaged archive, 4
  // for an archive that doesn't exist and 5 for a refused entry name.
  int32_t code = -1;
  UnpackArchive(archive, dest, code, overwrite, "", "", password, true, nullptr, nullptr, nullptr, true);
  return code;
}

// A small tree with compressible, incompressible and empty files.
void MakeTree(const std::string& root) {
  std::string noise;
  // A fixed seed makes the noise the same in each run. The arithmetic is unsigned, so it wraps
  // modulo 2^32 by definition.
  uint32_t x = 12345;
  for (int i = 0; i < 70000; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat quickly: the lowest byte
    // has a period of at most 256, which deflate would compress well.
    noise.push_back(static_cast<char>(x >> 24));
  }
  WriteFile(root + "/a.txt", "hello archive\n");
  WriteFile(root + "/sub/b.txt", std::string(100000, 'b'));
  WriteFile(root + "/sub/deeper/noise.bin", noise);
  // An empty file has no data to inflate, yet the entry must still create the file.
  WriteFile(root + "/empty.dat", "");
}

TEST(ZipEncryption, RoundTripAndCheckByte) {
  const std::string plain = "attack at dawn, twice: attack at dawn";
  const uint32_t crc = StringCRC32(plain);
  const std::string coded = ZipEncryptString(plain, "secret", crc);
  // The traditional encryption puts a 12-byte header in front of the data and leaves the data
  // length as it is.
  ASSERT_EQ(coded.size(), plain.size() + 12);

  // Decrypt works in place, so it gets a copy and the coded text stays usable for the wrong
  // passwords below.
  std::string buf = coded;
  TZIPDecryptor good("secret", crc);
  int32_t skip = -1;
  good.Decrypt(buf.data(), static_cast<intptr_t>(buf.size()), skip);
  // Decrypt leaves the deciphered header at the front of the buffer and reports its length, so the
  // caller knows where the plain text begins.
  EXPECT_EQ(skip, 12);
  EXPECT_EQ(buf.substr(12), plain);
  // The last header byte repeats the top byte of the CRC: a CRC of 0xAABBCCDD would give 0xAA.
  // This one byte is what tells a right password from a wrong one before any data is used.
  EXPECT_EQ(static_cast<uint8_t>(good.Header[11]), crc >> 24);

  // The check byte refuses nearly every wrong password.
  int refused = 0;
  for (const char* wrong : {"Secret", "secret ", "x", "password", "letmein", "12345", "s3cret", "SECRET"}) {
    // A fresh copy for each password, since the attempt before has overwritten its buffer.
    std::string b = coded;
    TZIPDecryptor bad(wrong, crc);
    try {
      bad.Decrypt(b.data(), static_cast<intptr_t>(b.size()), skip);
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kWrongPasswordText);
      ++refused;
    }
  }
  // A single check byte lets a wrong password through about once in 256 tries, so demanding all
  // eight refusals would make the test depend on luck. Six leaves room for two such matches.
  EXPECT_GE(refused, 6);
  // Without a CRC nothing is checked.
  std::string b = coded;
  // A CRC of 0 turns the check off, so a wrong password yields garbage without an exception. A
  // caller in this position has to verify the data by other means.
  TZIPDecryptor unchecked("wrong", 0);
  EXPECT_NO_THROW(unchecked.Decrypt(b.data(), static_cast<intptr_t>(b.size()), skip));
}

TEST(ArchiveRecords, FixedLayouts) {
  // The byte values differ within the date and within the CRC, so a swapped or shifted byte shows
  // up in the image.
  TArchiveEntry e{0x11223344, 40, kEntryStored, 1, 0xAABBCCDD};
  const std::string image = EncodeArchiveEntry(e);
  ASSERT_EQ(image.size(), kArchiveEntrySize);
  // The record is 4+4+4+1+4 = 17 bytes, little-endian and without padding: 0x11223344 is stored as
  // 44 33 22 11. Copying a struct straight from memory would usually add padding before the CRC.
  EXPECT_EQ(image, test::Bytes({0x44, 0x33, 0x22, 0x11, 40, 0, 0, 0, 1, 0, 0, 0, 1, 0xDD, 0xCC, 0xBB, 0xAA}));
  const TArchiveEntry back = DecodeArchiveEntry(image.data());
  EXPECT_EQ(back.FileDate, e.FileDate);
  EXPECT_EQ(back.Crc32, e.Crc32);
  // Nine bytes: one for the first field, then two 32-bit little-endian numbers.
  EXPECT_EQ(EncodeArchiveHeader({1, 3, 7}), test::Bytes({1, 3, 0, 0, 0, 7, 0, 0, 0}));
  TCommonFileHeader h;
  h.VersionNeededToExtract = 20;
  // Four different bytes, so decoding in the wrong order would give 0x04030201 and fail the
  // comparison.
  h.CompressedSize = 0x01020304;
  h.FilenameLength = 5;
  EXPECT_EQ(EncodeCommonFileHeader(h).size(), kCommonFileHeaderSize);
  EXPECT_EQ(DecodeCommonFileHeader(EncodeCommonFileHeader(h).data()).CompressedSize, 0x01020304u);
}

TEST(ArchiveNames, UnsafeNamesAreRefused) {
  // Covers climbing with either separator, absolute paths, drive letters with and without a slash,
  // a name that ends in "..", the empty name and control characters. The literal "a\x01" "b" is
  // split because the hex escape would otherwise take in the b as a further digit.
  for (const char* bad : {"../x", "a/../../x", "..\\x", "/etc/passwd", "\\abs", "C:\\win", "c:x", "a/..", "",
                          "a\x01" "b", "tab\there"})
    EXPECT_FALSE(IsSafeEntryName(bad)) << bad;
  // Two dots are refused just as a whole path component, so "..a" and "a..b" pass. A trailing
  // slash, as folder entries have, is accepted too.
  for (const char* good : {"a", "a/b/c.txt", "a\\b", "..a", "a..b/c", "dir/"}) EXPECT_TRUE(IsSafeEntryName(good)) << good;
}

TEST(Container, RoundTripWithAndWithoutPassword) {
  test::TempDir dir;
  MakeTree(dir / "src");
  // The password lengths 0 and 11 go into the file names, giving c0.ilds and c11.ilds, so the two
  // rounds don't share an archive or an output folder.
  for (const std::string password : {"", "pass phrase"}) {
    const std::string archive = dir / ("c" + std::to_string(password.size()) + ".ilds");
    ASSERT_TRUE(Pack(archive, dir / "src", password, true));
    EXPECT_EQ(test::Get(archive).substr(0, 4), "ILDS");
    const std::string out = dir / ("out" + std::to_string(password.size()));
    EXPECT_EQ(Unpack(archive, out, password), 0);
    EXPECT_EQ(TreeOf(out), TreeOf(dir / "src"));
    if (!password.empty()) {
      // Giving no password and giving a wrong one are told apart by code, which lets a caller
      // decide between asking for a password and reporting a bad one.
      EXPECT_EQ(Unpack(archive, dir / "nopass", ""), 1);
      EXPECT_EQ(Unpack(archive, dir / "wrongpass", "other phrase"), 2);
    }
  }
}

TEST(ZipPeers, OurArchivesReadByPythonUnzipAndBsdtar) {
  GS_REQUIRE_TOOL("python3");
  GS_REQUIRE_TOOL("unzip");
  GS_REQUIRE_TOOL("bsdtar");
  test::TempDir dir;
  MakeTree(dir / "src");
  // Taken from the source tree once; the trees that unzip and bsdtar write are compared with this
  // same map.
  const auto expected = TreeOf(dir / "src");
  ASSERT_TRUE(Pack(dir / "plain.zip", dir / "src"));
  ASSERT_TRUE(Pack(dir / "secret.zip", dir / "src", "zip pass"));

  std::string out;
  // zipfile checks every CRC and returns the names with "/" separators.
  ASSERT_EQ(Python("import zipfile,sys\n"
                   "z=zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "print(sorted(i.filename for i in z.infolist()))\n"
                   "print(z.read('sub/deeper/noise.bin')==open(sys.argv[2],'rb').read())",
                   {dir / "plain.zip", dir / "src/sub/deeper/noise.bin"}, &out),
            0)
      << out;
  // The exact list also shows that no entries are written for the folders sub and sub/deeper;
  // readers create them from the file names.
  EXPECT_EQ(out, "['a.txt', 'empty.dat', 'sub/b.txt', 'sub/deeper/noise.bin']\nTrue\n");
  ASSERT_EQ(Python("import zipfile,sys\n"
                   "z=zipfile.ZipFile(sys.argv[1]); z.setpassword(b'zip pass')\n"
                   "print(z.read('sub/b.txt')==b'b'*100000)",
                   {dir / "secret.zip"}, &out),
            0)
      << out;
  EXPECT_EQ(out, "True\n");

  ASSERT_EQ(RunProgram({"unzip", "-q", "-P", "zip pass", dir / "secret.zip", "-d", dir / "unzip"}, &out), 0) << out;
  EXPECT_EQ(TreeOf(dir / "unzip"), expected);
  // Unpacks into its own folder, so files from the successful run can't affect the result.
  EXPECT_NE(RunProgram({"unzip", "-q", "-P", "not it", dir / "secret.zip", "-d", dir / "unzip-bad"}, &out), 0);

  // With -C bsdtar changes into the folder before extracting, so it must exist already; unzip
  // creates the folder named by -d itself.
  fs::create_directories(dir / "bsdtar");
  ASSERT_EQ(RunProgram({"bsdtar", "-xf", dir / "plain.zip", "-C", dir / "bsdtar"}, &out), 0) << out;
  EXPECT_EQ(TreeOf(dir / "bsdtar"), expected);
}

TEST(ZipPeers, ArchivesOfOtherToolsReadByUs) {
  GS_REQUIRE_TOOL("python3");
  GS_REQUIRE_TOOL("zip");
  GS_REQUIRE_TOOL("bsdtar");
  test::TempDir dir;
  MakeTree(dir / "src");
  const auto expected = TreeOf(dir / "src");
  std::string out;
  // Stored and deflated entries from zipfile.
  for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED"}) {
    // The method name serves both as the zipfile constant pasted into the script and as the stem
    // of the file and folder names, so one script covers both methods.
    const std::string archive = dir / (std::string(method) + ".zip");
    ASSERT_EQ(Python(std::string("import zipfile,sys,os\n"
                                 "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.") +
                         method +
                         ")\n"
                         "for d,_,fs in os.walk(sys.argv[2]):\n"
                         "  for f in fs:\n"
                         "    p=os.path.join(d,f); z.write(p,os.path.relpath(p,sys.argv[2]))\n"
                         "z.close()",
                     {archive, dir / "src"}, &out),
              0)
        << out;
    const std::string dest = dir / (std::string(method) + "-out");
    EXPECT_EQ(Unpack(archive, dest), 0) << method;
    EXPECT_EQ(TreeOf(dest), expected) << method;
  }
  // Info-ZIP writing to a pipe uses data descriptors (sizes after the data);
  // with -e it also enciphers.
  const std::string streamed = dir / "streamed.zip";
  // The word after the script becomes $0, so the source folder is $1 and the archive $2. Passing
  // paths as arguments keeps spaces in them from being split by the shell.
  ASSERT_EQ(RunProgram({"sh", "-c", "cd \"$1\" && zip -q -r -P 'p w' - . > \"$2\"", "sh", dir / "src", streamed}, &out),
            0)
      << out;
  // Info-ZIP doesn't know the CRC yet when it writes the header of a streamed entry, so the check
  // byte comes from the modification time instead. The reader has to accept that form for the next
  // call to succeed with the right password.
  EXPECT_EQ(Unpack(streamed, dir / "streamed-nopass"), 1);
  EXPECT_EQ(Unpack(streamed, dir / "streamed-out", "p w"), 0);
  EXPECT_EQ(TreeOf(dir / "streamed-out"), expected);
  // bsdtar's ZIP writer, encrypted the traditional way.
  const std::string bsd = dir / "bsdtar.zip";
  ASSERT_EQ(RunProgram({"bsdtar", "-cf", bsd, "--format", "zip", "--options", "zip:encryption=traditional",
                        "--passphrase", "tar pass", "-C", dir / "src", "."},
                       &out),
            0)
      << out;
  // This ZIP writer was given "." as its source, so the reader also has to cope with the names and
  // folder entries that result from it.
  EXPECT_EQ(Unpack(bsd, dir / "bsd-out", "tar pass"), 0);
  EXPECT_EQ(TreeOf(dir / "bsd-out"), expected);
}

TEST(ZipPeers, Zip64WithManyEntriesAndABigSparseFile) {
  GS_REQUIRE_TOOL("python3");
  test::TempDir dir;
  const std::string archive = dir / "many.zip";
  std::string out;
  // 70,000 entries need the zip64 end records; the file of zeros just past 4 GiB
  // needs zip64 sizes and offsets (stored here at level 1 in a few MiB).
  ASSERT_EQ(Python("import zipfile,sys\n"
                   "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED,compresslevel=1)\n"
                   "for i in range(70000): z.writestr('n/%05d.txt'%i, str(i))\n"
                   "with z.open('big.bin','w',force_zip64=True) as w:\n"
                   "  block=bytes(1<<24)\n"
                   "  for _ in range(4160//16): w.write(block)\n"
                   "z.writestr('after/last.txt','the end')\n"
                   "z.close()",
                   {archive}, &out),
            0)
      << out;
  TAnsiStringList list;
  ASSERT_TRUE(ListArchiveEntries(archive, &list, true));
  // 70,000 small entries plus big.bin and after/last.txt. A 16-bit count, as in the classic end
  // record, stops at 65,535.
  ASSERT_EQ(list.Count(), 70002);
  // The listing turns "/" into "\\" and separates its fields with semicolons. The prefix compared
  // is 12 characters long, including the first semicolon, so the whole name is checked.
  EXPECT_EQ(list[0].substr(0, 12), "n\\00000.txt;");
  // The listing follows the order of the archive, so the entry written after the 70,000 small ones
  // has index 70000.
  const std::string big = list[70000];
  EXPECT_EQ(big.substr(0, 8), "big.bin;");
  // The script writes 4160/16 = 260 blocks of 16 MiB, which is 4,362,076,160 bytes and more than
  // 32 bits can hold. The int64_t operand keeps the shift from overflowing, and the semicolons on
  // both sides make the number match as a whole field.
  EXPECT_NE(big.find(";" + std::to_string(int64_t{4160} << 20) + ";"), std::string::npos) << big;
  int32_t code = -1;
  // Only the entries after the big one: their offsets lie past 4 GiB.
  ASSERT_TRUE(UnpackArchive(archive, dir / "out", code, true, "", "after\\*;n\\6999?.txt", "", true, nullptr, nullptr,
                            nullptr, true))
      << code;
  EXPECT_EQ(test::Get(dir / "out/after/last.txt"), "the end");
  // The mask list is split at semicolons, and "n\\6999?.txt" selects the ten files 69990 to 69999.
  // Masks use backslashes, as the listing does, although the archive holds forward slashes.
  EXPECT_EQ(test::Get(dir / "out/n/69999.txt"), "69999");
  // Not selected by the masks, so the test doesn't write more than 4 GiB to disk.
  EXPECT_FALSE(fs::exists(dir / "out/big.bin"));
}

TEST(ZipSafety, NothingLandsOutsideTheDestination) {
  GS_REQUIRE_TOOL("python3");
  test::TempDir dir;
  std::string out;
  // Four ways out: climbing at once, an absolute path, climbing after an ordinary folder, and a
  // drive letter.
  for (const char* name : {"../escape.txt", "/tmp/gs-absolute-escape.txt", "ok/../../escape.txt", "C:/escape.txt"}) {
    const std::string archive = dir / "evil.zip";
    // The name is assigned after the ZipInfo is built, so it reaches the archive exactly as given.
    // The harmless fine.txt comes first, to show that a refusal doesn't undo what was already
    // unpacked.
    ASSERT_EQ(Python("import zipfile,sys\n"
                     "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                     "z.writestr('fine.txt','fine')\n"
                     "i=zipfile.ZipInfo('x'); i.filename=sys.argv[2]; z.writestr(i,'evil')\n"
                     "z.close()",
                     {archive, name}, &out),
              0)
        << out;
    // Removes the results of the previous name; a file left from it would otherwise be blamed on
    // this one.
    fs::remove_all(dir / "dest");
    int32_t code = -1;
    // Even without KeepInside the entry is refused.
    EXPECT_FALSE(UnpackArchive(archive, dir / "dest/inner", code, true, "", "", "", true, nullptr, nullptr, nullptr,
                               false));
    EXPECT_EQ(code, 5) << name;
    EXPECT_EQ(test::Get(dir / "dest/inner/fine.txt"), "fine");
    // The destination is dest/inner, one level deeper than needed, so that a climb lands where the
    // test can look: both "../escape.txt" and "ok/../../escape.txt" would end up here.
    EXPECT_FALSE(fs::exists(dir / "dest/escape.txt")) << name;
    EXPECT_FALSE(fs::exists(dir / "escape.txt")) << name;
    EXPECT_FALSE(fs::exists("/tmp/gs-absolute-escape.txt")) << name;
  }
  // A symbolic-link entry becomes a plain file, and a link planted in the
  // destination is replaced, not written through.
  const std::string links = dir / "links.zip";
  ASSERT_EQ(Python("import zipfile,sys,stat\n"
                   "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                   "i=zipfile.ZipInfo('link'); i.external_attr=(stat.S_IFLNK|0o777)<<16\n"
                   "z.writestr(i,'../../outside')\n"
                   "z.writestr('planted','new content')\n"
                   "z.close()",
                   {links}, &out),
            0)
      << out;
  fs::create_directories(dir / "ldest");
  WriteFile(dir / "victim.txt", "keep me");
  // If the unpacker opened this path for writing in the ordinary way, the system would follow the
  // link and overwrite victim.txt.
  fs::create_symlink(dir / "victim.txt", dir / "ldest/planted");
  EXPECT_EQ(Unpack(links, dir / "ldest"), 0);
  // is_symlink looks at the name itself, whereas reading the file would follow a link. Both checks
  // are needed: the type here and the content on the next line.
  EXPECT_FALSE(fs::is_symlink(dir / "ldest/link"));
  // ZIP stores the target of a link as the data of its entry, so the target text becomes the
  // content of the plain file.
  EXPECT_EQ(test::Get(dir / "ldest/link"), "../../outside");
  EXPECT_FALSE(fs::is_symlink(dir / "ldest/planted"));
  EXPECT_EQ(test::Get(dir / "ldest/planted"), "new content");
  EXPECT_EQ(test::Get(dir / "victim.txt"), "keep me");
}

TEST(ZipSafety, InflationStopsAtTheDeclaredSize) {
  GS_REQUIRE_TOOL("python3");
  test::TempDir dir;
  const std::string archive = dir / "bomb.zip";
  std::string out;
  // 50 MB of zeros that claim to be 1,000 bytes in both headers.
  ASSERT_EQ(Python("import zipfile,sys,struct\n"
                   "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                   "z.writestr('bomb.bin',bytes(50000000))\n"
                   "z.close()\n"
                   "b=bytearray(open(sys.argv[1],'rb').read())\n"
                   "for sig,off in ((b'PK\\x03\\x04',22),(b'PK\\x01\\x02',24)):\n"
                   "  p=b.find(sig); struct.pack_into('<I',b,p+off,1000)\n"
                   "open(sys.argv[1],'wb').write(b)",
                   {archive}, &out),
            0)
      << out;
  // The script overwrites the uncompressed size, which lies at offset 22 of the local header and
  // offset 24 of the directory record. Output beyond the 1,000 declared bytes counts as damage,
  // and what was inflated up to then must not stay on disk.
  EXPECT_EQ(Unpack(archive, dir / "out"), 3);
  EXPECT_FALSE(fs::exists(dir / "out/bomb.bin"));
}

// A small tree for archives that are cut and damaged.
void MakeSmallTree(const std::string& root) {
  WriteFile(root + "/a.txt", "hello archive\n");
  // The different tail makes a shortened copy stand out, and the small size keeps the many
  // repeated unpackings below quick.
  WriteFile(root + "/sub/b.txt", std::string(3000, 'b') + "end");
  WriteFile(root + "/sub/c.txt", "see");
  WriteFile(root + "/empty.dat", "");
}

// Every file below out is one of expected with the same bytes (nothing half
// written, no temporary left behind).
void ExpectOnlyWholeFiles(const std::map<std::string, std::string>& expected, const std::string& out,
                          const std::string& label) {
  // Checks one direction: files missing from out are fine, extra or altered ones are not. An
  // output folder that is empty or absent passes, so callers test the return code as well.
  for (const auto& [name, sum] : TreeOf(out)) {
    const auto found = expected.find(name);
    EXPECT_TRUE(found != expected.end() && found->second == sum) << label << ": " << name;
  }
}

TEST(ZipSafety, StreamedZipWithoutItsDirectory) {
  GS_REQUIRE_TOOL("zip");
  GS_REQUIRE_TOOL("python3");
  test::TempDir dir;
  MakeSmallTree(dir / "src");
  const auto expected = TreeOf(dir / "src");
  std::string out;
  // Info-ZIP with forced descriptors (32-bit sizes), plain and enciphered;
  // python's zipfile on a stream that cannot seek, with zip64 descriptors.
  ASSERT_EQ(RunProgram({"sh", "-c", "cd \"$1\" && zip -q -r -fd - . > \"$2\" && zip -q -r -fd -P pw - . > \"$3\"",
                        "sh", dir / "src", dir / "fd.zip", dir / "fdpw.zip"},
                       &out),
            0)
      << out;
  ASSERT_EQ(Python("import zipfile,sys,os,io\n"
                   "class W(io.RawIOBase):\n"
                   "  def __init__(s,f): s.f=f\n"
                   "  def writable(s): return True\n"
                   "  def write(s,b): return s.f.write(b)\n"
                   "f=open(sys.argv[1],'wb'); z=zipfile.ZipFile(W(f),'w',zipfile.ZIP_DEFLATED)\n"
                   "for d,_,fs in os.walk(sys.argv[2]):\n"
                   "  for n in fs:\n"
                   "    p=os.path.join(d,n)\n"
                   "    with z.open(os.path.relpath(p,sys.argv[2]),'w',force_zip64=True) as w: w.write(open(p,'rb').read())\n"
                   "z.close(); f.close()",
                   {dir / "py64.zip", dir / "src"}, &out),
            0)
      << out;

  for (const char* name : {"fd.zip", "fdpw.zip", "py64.zip"}) {
    const std::string whole = test::Get(dir / name);
    const std::string password = std::string(name) == "fdpw.zip" ? "pw" : "";
    // The signature of the first directory record. Everything before it is local headers, data and
    // descriptors, so cutting here removes the directory and the end records but no entry.
    const size_t directory = whole.find("PK\x01\x02");
    ASSERT_NE(directory, std::string::npos) << name;
    // The complete archive is tried first, so that a failure further down can be put down to the
    // cut and not to the way the tool wrote the file.
    EXPECT_EQ(Unpack(dir / name, dir / (std::string(name) + "-whole"), password), 0) << name;
    EXPECT_EQ(TreeOf(dir / (std::string(name) + "-whole")), expected) << name;

    // Without its directory every entry is still found, inflated to the end
    // of its stream and checked against its descriptor; the archive was cut
    // all the same, so the run fails.
    const std::string cut = dir / "cut.zip";
    WriteFile(cut, whole.substr(0, directory));
    const std::string cutOut = dir / (std::string(name) + "-cut");
    // Code 3 together with a complete tree: the unpacker delivers what it can verify and still
    // reports the loss. A caller must not take a failure code to mean that nothing was written.
    EXPECT_EQ(Unpack(cut, cutOut, password), 3) << name;
    EXPECT_EQ(TreeOf(cutOut), expected) << name;

    // A descriptor that does not match what the entry inflates to.
    std::string wrong = whole.substr(0, directory);
    const size_t descriptor = wrong.find("PK\x07\x08");
    ASSERT_NE(descriptor, std::string::npos) << name;
    // The descriptor's signature takes four bytes and the CRC follows it, so this alters the first
    // CRC byte. XOR with a nonzero value is certain to change it, whatever it was.
    wrong[descriptor + 4] ^= 0x55;
    WriteFile(cut, wrong);
    const std::string wrongOut = dir / (std::string(name) + "-wrong");
    EXPECT_EQ(Unpack(cut, wrongOut, password), 3) << name;
    ExpectOnlyWholeFiles(expected, wrongOut, name);
    // Damaging one descriptor must cost at least that entry, so at most three of the four files
    // may appear. Without this line the test would also pass if the mismatch were ignored.
    EXPECT_LT(TreeOf(wrongOut).size(), expected.size()) << name;

    // Cut anywhere: never a success, and never a half-written file.
    for (size_t at = 1; at < directory; at += 97) {
      WriteFile(cut, whole.substr(0, at));
      const std::string partOut = dir / "part";
      // Files unpacked from the previous, shorter cut would otherwise be counted as results of
      // this one.
      fs::remove_all(partOut);
      EXPECT_NE(Unpack(cut, partOut, password), 0) << name << " cut at " << at;
      ExpectOnlyWholeFiles(expected, partOut, std::string(name) + " cut at " + std::to_string(at));
    }
  }
}

TEST(ZipSafety, CutOrDamagedArchivesOfOurOwnNeverSucceed) {
  test::TempDir dir;
  MakeSmallTree(dir / "src");
  const auto expected = TreeOf(dir / "src");
  ASSERT_TRUE(Pack(dir / "own.zip", dir / "src"));
  const std::string zip = test::Get(dir / "own.zip");
  // Runs over the full archive length, so unlike the loop in the streamed test it also cuts inside
  // the directory and the end record.
  for (size_t at = 1; at < zip.size(); at += 13) {
    WriteFile(dir / "cut.zip", zip.substr(0, at));
    fs::remove_all(dir / "out");
    EXPECT_NE(Unpack(dir / "cut.zip", dir / "out"), 0) << "cut at " << at;
    ExpectOnlyWholeFiles(expected, dir / "out", "cut at " + std::to_string(at));
  }
  // A directory record of a method that cannot be read (here: bzip2) is not
  // passed over as the end of the list.
  std::string bzip = zip;
  // Searches from the end to find the last directory record. The entries before it remain
  // readable, so a reader that took the unknown method for the end of the list would unpack them
  // and wrongly report success.
  const size_t record = bzip.rfind("PK\x01\x02");
  ASSERT_NE(record, std::string::npos);
  // The method field starts 10 bytes into the record, after the signature (4) and three 16-bit
  // fields: two versions and the flags.
  bzip[record + 10] = 12;
  WriteFile(dir / "method.zip", bzip);
  EXPECT_EQ(Unpack(dir / "method.zip", dir / "method"), 3);

  // The container has no directory: a cut inside an entry's header or data
  // is seen (one exactly between two entries cannot be).
  ASSERT_TRUE(Pack(dir / "own.ilds", dir / "src", "", true));
  const std::string container = test::Get(dir / "own.ilds");
  // With the layout built in the old-format test, the fixed start is 4+4+9 = 17 bytes, so 12 falls
  // inside it and 20 just after the first entry has begun. The other two fall near the end of the
  // last entries.
  for (const size_t at : {size_t{12}, size_t{20}, container.size() - 30, container.size() - 1}) {
    WriteFile(dir / "cut.ilds", container.substr(0, at));
    fs::remove_all(dir / "out");
    EXPECT_EQ(Unpack(dir / "cut.ilds", dir / "out"), 3) << "cut at " << at;
    ExpectOnlyWholeFiles(expected, dir / "out", "container cut at " + std::to_string(at));
  }
  // A declared size far past the end fails before anything is read for it.
  TArchiveEntryInfo info;
  // The stream below holds 100 bytes while the entry claims 50,000,000, so the claim can be
  // refused by comparing it with what is left.
  info.DataSize = 50000000;
  info.UncompressedSize = 50000000;
  TStringStream shortArchive(std::string(100, 'x')), sink;
  EXPECT_FALSE(ExtractEntryStream(shortArchive, sink, "", info));
  // The sink must still be empty: failing after copying the 100 available bytes would not be
  // enough.
  EXPECT_EQ(sink.Size(), 0);
}

TEST(ZipSafety, RootsTakeExactlyTheirPrefixesAndStayConfined) {
  test::TempDir dir;
  WriteFile(dir / "cfg/settings.cfg", "settings");
  WriteFile(dir / "spam/s.txt", "spam");
  WriteFile(dir / "spam/rules/r.txt", "rule");
  // Differs from Pack in taking a name prefix and an append flag, which let one archive hold
  // several source folders under different names.
  const auto add = [&](const std::string& archive, const std::string& source, const std::string& prefix, bool append,
                       bool container) {
    return PackToArchive(archive, source, append, prefix, "", true, 0, 0, zcDefault, "", container, false, false,
                         nullptr, nullptr, true, "", "");
  };
  // The prefixes begin with "..", which is normally refused; being listed here is what permits
  // them. One target ends in a slash and the other doesn't, and both forms must work.
  const std::vector<TArchiveRoot> roots = {{"..\\spam\\", dir / "restored/spam"},
                                           {"..\\spam\\rules\\", dir / "restored/rules-elsewhere/"}};
  for (const bool container : {false, true}) {
    const std::string archive = dir / (container ? "b.ilds" : "b.zip");
    ASSERT_TRUE(add(archive, dir / "cfg", "", false, container));
    // Appending gives the archive the names settings.cfg, ..\spam\s.txt and ..\spam\rules\r.txt.
    // The first matches no root and goes to the ordinary destination.
    ASSERT_TRUE(add(archive, dir / "spam", "..\\spam\\", true, container));
    fs::remove_all(dir / "restored");
    int32_t code = -1;
    EXPECT_TRUE(UnpackArchive(archive, dir / "restored/cfg", code, true, "", "", "", true, nullptr, nullptr, nullptr,
                              true, &roots))
        << code;
    EXPECT_EQ(test::Get(dir / "restored/cfg/settings.cfg"), "settings");
    EXPECT_EQ(test::Get(dir / "restored/spam/s.txt"), "spam");
    // The longest prefix decides.
    EXPECT_EQ(test::Get(dir / "restored/rules-elsewhere/r.txt"), "rule");
    // r.txt matches both prefixes, and must not appear under the shorter one as well.
    EXPECT_FALSE(fs::exists(dir / "restored/spam/rules"));
    // Without the roots such names are refused, as any other climbing name.
    EXPECT_EQ(Unpack(archive, dir / "plain"), 5);
  }

  // Only the exact prefix maps, and the rest of the name is confined to its root.
  struct Case {
    const char* Prefix;
    int32_t Code;
  } cases[] = {{"..\\spam\\..\\", 5}, {"..\\SPAM\\", 5}, {"..\\spam\\..\\..\\", 5}, {"..\\other\\", 5},
               {"..\\spam\\sub\\", 0}};
  WriteFile(dir / "one/x.txt", "x");
  // For "..\\spam\\..\\" the prefix matches, but the rest is "..\x.txt" and climbs out of its
  // root, so it gives 5. "..\\SPAM\\" differs in case, matches no root and is refused for its
  // "..". For "..\\spam\\sub\\" the rest is "sub\x.txt", which stays inside.
  for (const Case& c : cases) {
    ASSERT_TRUE(add(dir / "c.zip", dir / "one", c.Prefix, false, false));
    fs::remove_all(dir / "restored");
    int32_t code = -1;
    UnpackArchive(dir / "c.zip", dir / "restored/cfg", code, true, "", "", "", true, nullptr, nullptr, nullptr, true,
                  &roots);
    EXPECT_EQ(code, c.Code) << c.Prefix;
    // Counts files below the common parent of the destination and both roots, so a refused entry
    // that landed in the wrong one of them would be noticed too.
    EXPECT_EQ(TreeOf(dir / "restored").size(), c.Code == 0 ? 1u : 0u) << c.Prefix;
  }
  // Reads what the last case left on disk, so the successful case has to stay at the end of the
  // array.
  EXPECT_EQ(test::Get(dir / "restored/spam/sub/x.txt"), "x");
}

TEST(Container, OldFormatEntriesFailWhenDamagedOrPastTheLimit) {
  // Version 2: name, 32-bit length and zlib data; no size and no CRC.
  const auto entry = [](const std::string& name, const std::string& data) {
    // One byte for the length of the name, which limits names here to 255 characters.
    std::string e(1, static_cast<char>(name.size()));
    e += name;
    // Writes the length with the lowest byte first: 300 would become 2C 01 00 00.
    for (int i = 0; i < 4; ++i) e.push_back(static_cast<char>((data.size() >> (8 * i)) & 0xFF));
    return e + data;
  };
  // The 9 is the length of the encoded header that follows it: one byte and two 32-bit numbers.
  std::string head = "ILDS" + test::Bytes({9, 0, 0, 0}) + EncodeArchiveHeader({1, 2, 0});
  const std::string good = ZCompressString("old but fine");
  std::string damaged = ZCompressString(std::string(5000, 'z') + "tail");
  // Half a zlib stream never reaches its end marker. With neither a size nor a CRC in this format,
  // that is how the damage can be noticed.
  damaged.resize(damaged.size() / 2);
  test::TempDir dir;
  WriteFile(dir / "good.ilds", head + entry("a.txt", good));
  EXPECT_EQ(Unpack(dir / "good.ilds", dir / "good"), 0);
  EXPECT_EQ(test::Get(dir / "good/a.txt"), "old but fine");
  WriteFile(dir / "bad.ilds", head + entry("a.txt", good) + entry("b.txt", damaged));
  // The intact a.txt comes first, so the failure of b.txt alone must decide the code of the whole
  // run.
  EXPECT_EQ(Unpack(dir / "bad.ilds", dir / "bad"), 2);
  EXPECT_FALSE(fs::exists(dir / "bad/b.txt"));

  // The limit itself: reaching it is a failure, and nothing is handed back.
  const std::string packed = ZCompressString(std::string(1001, 'q'));
  std::string data = packed;
  // InflateEntryData replaces the string it is given. 1001 bytes against a limit of 1000 fail,
  // while the call below with a limit of 1001 succeeds, so the output may fill the limit exactly.
  EXPECT_FALSE(InflateEntryData(data, 1000));
  // A failure leaves the packed data untouched, which is why the same string can be used again for
  // the second call.
  EXPECT_EQ(data, packed);
  EXPECT_TRUE(InflateEntryData(data, 1001));
  EXPECT_EQ(data, std::string(1001, 'q'));
}

TEST(Packing, TheArchiveIsNeverPackedIntoItselfHoweverSpelled) {
  test::TempDir dir;
  const fs::path previous = fs::current_path();
  // The relative spellings below need a known current folder. It belongs to the whole process, so
  // it is put back at the end, before the temporary folder goes away.
  fs::current_path(dir.Path());
  struct Case {
    // The pairs mix relative and absolute paths, "./", "..", and trailing slashes. Comparing the
    // strings as written would miss that the archive lies inside the source folder.
    std::string Archive, Source;
  } cases[] = {{"d/out.zip", "d"}, {"./d/out.zip", "./d/"}, {dir / "d/out.zip", "d"},
               {"d/out.zip", dir / "d/"}, {"d/./out.zip", "d/../d"}};
  for (const Case& c : cases) {
    fs::remove_all(dir / "d");
    WriteFile(dir / "d/x.txt", "x");
    // An archive left from an earlier run is appended to, and still not packed.
    ASSERT_TRUE(PackToArchive(c.Archive, c.Source, false, "", "", true, 0, 0, zcDefault, "", false, false, false,
                              nullptr, nullptr, true, "", ""));
    WriteFile(dir / "d/y.txt", "y");
    // This run appends and deletes its sources. The archive lies among them, so treating it as a
    // source would not just pack it but remove it.
    EXPECT_TRUE(PackToArchive(c.Archive, c.Source, true, "", "", true, 0, 0, zcDefault, "", false, true, false, nullptr,
                              nullptr, true, "", ""))
        << c.Archive << " " << c.Source;
    ASSERT_TRUE(fs::exists(dir / "d/out.zip")) << c.Archive << " " << c.Source;
    EXPECT_FALSE(fs::exists(dir / "d/y.txt"));
    // Moves the archive out of the folder that the next round deletes, and gives it a fixed name
    // for unpacking.
    fs::rename(dir / "d/out.zip", dir / "out.zip");
    fs::remove_all(dir / "o");
    EXPECT_EQ(Unpack(dir / "out.zip", dir / "o"), 0);
    EXPECT_EQ(TreeOf(dir / "o"), (std::map<std::string, std::string>{{"x.txt", "1/" + std::to_string(StringCRC32("x"))},
                                                                       {"y.txt", "1/" + std::to_string(StringCRC32("y"))}}))
        << c.Archive << " " << c.Source;
  }
  fs::current_path(previous);
}

TEST(Packing, OnlyRegularFilesAreReadAndLinksAreNotFollowed) {
  test::TempDir dir;
  WriteFile(dir / "src/a.txt", "a");
  WriteFile(dir / "src/sub/b.txt", "b");
  WriteFile(dir / "outside/secret.txt", "secret");
  ASSERT_EQ(mkfifo((dir / "src/fifo").c_str(), 0600), 0);
  // Points back to a folder above itself, so a walk that followed it would go round in a loop.
  fs::create_directory_symlink(dir / "src", dir / "src/sub/loop");
  fs::create_directory_symlink(dir / "outside", dir / "src/away");
  fs::create_symlink(dir / "outside/secret.txt", dir / "src/link.txt");
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "src/sock";
  // sun_path is a fixed-size array. The strict comparison leaves room for the terminating zero
  // that strcpy adds.
  ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding is what creates the socket file inside the source folder.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  // Must exist before the packer starts, because the messages it captures are checked at the end.
  test::TErrorLogCapture log;
  // Opening the FIFO for reading would wait for a writer for ever: the
  // packer runs on its own thread, and a writer frees it should it hang.
  auto run = std::async(std::launch::async, [&] {
    return PackToArchive(dir / "out.zip", dir / "src", false, "", "", true, 0, 0, zcDefault, "", false, false, true,
                         nullptr, nullptr, true, "", "");
  });
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Opening for writing with O_NONBLOCK fails at once if nobody is reading, so this can't hang
    // itself. If the packer is waiting, the open frees it and closing gives it end of file. This
    // matters because the future's destructor waits for the thread, and the test could not return
    // otherwise.
    const int writer = open((dir / "src/fifo").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
    FAIL() << "the packer blocked on the FIFO";
  }
  // Leaving out links and special files is not a failure; the packer notes them in the log and
  // still returns true.
  EXPECT_TRUE(run.get());
  close(sock);
  EXPECT_EQ(Unpack(dir / "out.zip", dir / "out"), 0);
  EXPECT_EQ(TreeOf(dir / "out"), (std::map<std::string, std::string>{{"a.txt", "1/" + std::to_string(StringCRC32("a"))},
                                                                       {"sub/b.txt", "1/" + std::to_string(StringCRC32("b"))}}));
  const std::string head = "Internal packer: ", tail = " is a link or a special file and was not archived";
  // A set, because the order in which a folder is read is not defined.
  std::set<std::string> left;
  for (const std::string& line : log.Lines())
    if (line.starts_with(head) && line.ends_with(tail))
      left.insert(fs::path(line.substr(head.size(), line.size() - head.size() - tail.size())).filename());
  EXPECT_EQ(left, (std::set<std::string>{"fifo", "loop", "away", "link.txt", "sock"}));
}

TEST(Packing, FolderWalkMasksAppendAndDelete) {
  test::TempDir dir;
  MakeTree(dir / "src");
  WriteFile(dir / "src/skip.log", "log");
  WriteFile(dir / "src/sub/keep.log", "log");
  WriteFile(dir / "src/.hidden", "h");

  TAnsiStringList list;
  // Empties the shared list first, keeps the text before the first semicolon of each line and
  // sorts it, so the comparisons don't depend on the order in which files were packed.
  const auto names = [&](const std::string& archive) {
    list.Clear();
    EXPECT_TRUE(ListArchiveEntries(archive, &list, true));
    std::vector<std::string> n;
    for (int32_t i = 0; i < list.Count(); ++i) n.push_back(list[i].substr(0, list[i].find(';')));
    std::sort(n.begin(), n.end());
    return n;
  };

  // Not recursive; a mask with a folder part excludes only below it; the
  // archive inside the packed folder is never added to itself.
  ASSERT_TRUE(PackToArchive(dir / "src/self.zip", dir / "src", false, "pre\\", "sub\\*.log;*.bin", false, 0, 0,
                            zcDefault, "", false, false, false, nullptr, nullptr, true, "first", ""));
  // The mask sub\*.log leaves skip.log in, as it lies at the top level. The folder sub is not
  // entered, and .hidden is not packed either.
  EXPECT_EQ(names(dir / "src/self.zip"),
            (std::vector<std::string>{"pre\\a.txt", "pre\\empty.dat", "pre\\skip.log"}));
  ASSERT_TRUE(PackToArchive(dir / "r.zip", dir / "src", false, "", "sub\\*.log;*.bin", true, 0, 0, zcDefault, "",
                            false, false, false, nullptr, nullptr, true, "", ""));
  // Here self.zip is an ordinary file, since the archive being written is another one. The mask
  // "*.bin" has no folder part and so also removes noise.bin two levels down, while sub\*.log
  // removes keep.log.
  EXPECT_EQ(names(dir / "r.zip"), (std::vector<std::string>{"a.txt", "empty.dat", "self.zip", "skip.log",
                                                            "sub\\b.txt"}));
  // A wildcard source takes only matching files (at any depth when recursive).
  ASSERT_TRUE(PackToArchive(dir / "w.zip", dir / "src/*.log", false, "", "", true, 0, 0, zcDefault, "", false, false,
                            false, nullptr, nullptr, true, "", ""));
  EXPECT_EQ(names(dir / "w.zip"), (std::vector<std::string>{"skip.log", "sub\\keep.log"}));

  // Appending keeps the old entries and the archive's own comment.
  WriteFile(dir / "more/new.txt", "new");
  ASSERT_TRUE(PackToArchive(dir / "src/self.zip", dir / "more", true, "", "", true, 0, 0, zcDefault, "", false, false,
                            false, nullptr, nullptr, true, "ignored", ""));
  // The new entry has no prefix because the append passed none; the prefix of the first run
  // applies just to the entries packed then.
  EXPECT_EQ(names(dir / "src/self.zip"),
            (std::vector<std::string>{"new.txt", "pre\\a.txt", "pre\\empty.dat", "pre\\skip.log"}));
  std::string out;
  // Python is optional here: without it the comment goes unchecked but the rest of the test still
  // runs.
  if (!test::FindTool("python3").empty()) {
    ASSERT_EQ(Python("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
                     "print(z.comment.decode())",
                     {dir / "src/self.zip"}, &out),
              0)
        << out;
    // The comment passed while appending is "ignored", and must not replace the first one. The
    // line break comes from print.
    EXPECT_EQ(out, "first\n");
  }

  // Sources go only after the archive is complete.
  ASSERT_TRUE(PackToArchive(dir / "d.zip", dir / "more", false, "", "", true, 0, 0, zcDefault, "", false, true, false,
                            nullptr, nullptr, true, "", ""));
  EXPECT_FALSE(fs::exists(dir / "more/new.txt"));
  EXPECT_EQ(Unpack(dir / "d.zip", dir / "d-out"), 0);
  EXPECT_EQ(test::Get(dir / "d-out/new.txt"), "new");
}

TEST(Packing, FilesPast2GiBAreReportedNotDropped) {
  test::TempDir dir;
  WriteFile(dir / "src/small.txt", "small");
  {
    std::ofstream big(dir / "src/big.bin", std::ios::binary);
    // The byte written after the seek makes the size 2,147,483,659, beyond the 2,147,483,647 that
    // a signed 32-bit number can hold. The inner block closes the file before packing starts.
    big.seekp((int64_t{2} << 30) + 10);  // sparse: no room taken on disk
    big.put('x');
  }
  struct TReport {
    std::vector<std::string> Failed, Added;
  } report;
  // The lambda captures nothing and gets its state through the user pointer, so the report must
  // outlive the call.
  const auto callback = [](bool failed, const std::string& name, TArchiveEntry&, int64_t, void* user) {
    auto* r = static_cast<TReport*>(user);
    (failed ? r->Failed : r->Added).push_back(name);
  };
  // Deleting sources is switched on and one file can't be packed. The result is false, but the
  // remaining files are still archived.
  EXPECT_FALSE(PackToArchive(dir / "big.zip", dir / "src", false, "", "", true, 0, 0, zcDefault, "", false, true,
                             false, callback, &report, true, "", ""));
  EXPECT_EQ(report.Failed, std::vector<std::string>{"big.bin"});
  EXPECT_EQ(report.Added, std::vector<std::string>{"small.txt"});
  // The archive is still whole, and only what was packed is deleted.
  EXPECT_EQ(Unpack(dir / "big.zip", dir / "out"), 0);
  EXPECT_EQ(test::Get(dir / "out/small.txt"), "small");
  // A file that was not packed must keep its source, or its data would be lost.
  EXPECT_TRUE(fs::exists(dir / "src/big.bin"));
  EXPECT_FALSE(fs::exists(dir / "src/small.txt"));
}

TEST(Packing, ListingLineAndKeepRules) {
  test::TempDir dir;
  WriteFile(dir / "src/forty.txt", std::string(40, 'x'));
  ASSERT_TRUE(Pack(dir / "l.zip", dir / "src"));
  TAnsiStringList list;
  ASSERT_TRUE(ListArchiveEntries(dir / "l.zip", &list, true));
  ASSERT_EQ(list.Count(), 1);
  std::vector<std::string> fields;
  std::stringstream line(list[0]);
  // Splits the listing line at the semicolons. getline gives no further field after a trailing
  // separator, so the count of six below means the last field has text.
  for (std::string f; std::getline(line, f, ';');) fields.push_back(f);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0], "forty.txt");
  EXPECT_LT(std::stoi(fields[1]), 40);  // deflated
  EXPECT_EQ(fields[3], "40");
  EXPECT_EQ(fields[4], "0");
  EXPECT_EQ(fields[5], "0");

  // Without OverwriteAll an existing file is kept, unless keep masks exist
  // and do not match it.
  WriteFile(dir / "dest/forty.txt", "old");
  // Keeping the old file counts as success, so the code alone doesn't tell whether anything was
  // written.
  EXPECT_EQ(Unpack(dir / "l.zip", dir / "dest", "", false), 0);
  EXPECT_EQ(test::Get(dir / "dest/forty.txt"), "old");
  int32_t code = -1;
  // The keep mask *.dat doesn't match forty.txt, so the file is replaced although overwriting is
  // off. Passing masks thus narrows what is protected: with an empty mask, as above, existing
  // files are kept.
  ASSERT_TRUE(UnpackArchive(dir / "l.zip", dir / "dest", code, false, "*.dat", "", "", true, nullptr, nullptr, nullptr,
                            true));
  EXPECT_EQ(test::Get(dir / "dest/forty.txt"), std::string(40, 'x'));
  EXPECT_FALSE(ListArchiveEntries(dir / "missing.zip", &list, true));
  // A missing archive has its own code, separate from the 3 given for damaged ones.
  EXPECT_EQ(Unpack(dir / "missing.zip", dir / "x"), 4);
}

}  // namespace
}  // namespace gs
