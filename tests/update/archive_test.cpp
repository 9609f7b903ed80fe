/*
 * Checks what unpackUpdate writes to disk and which error text it returns, along with the name
 * rule updatePath and the quoting in goQuote that its messages use. The archives are built in
 * memory: buildZip makes entries whose headers can be set to disagree with their data, libzip
 * makes one as an ordinary writer would. The fixture unpacks into a directory one level below its
 * temporary root, so that a name climbing out with "../" would land where a test can look for it.
 * A failed run may leave files behind, so tests that unpack again after one recreate the output
 * directory first.
 */
#include "update/archive.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/files.hpp"
#include "update/go_quote.hpp"
#include "update/zip_writer.hpp"

namespace tamiro {
namespace {

namespace stdfs = std::filesystem;
using test::modeOf;
using test::readWhole;
using test::buildZip;
using test::file;
using test::ZipEntry;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::vector<ZipEntry> required() {
  // The literal is split after \x7f because a hex escape takes in each hex digit that follows, and
  // the E of ELF is one.
  return {file("tamiro-native-linux",
               "\x7f"
               "ELF binary"),
          file("addon/behavior_pack/manifest.json", R"({"header":{"name":"bp"}})"),
          file("addon/resource_pack/manifest.json", R"({"header":{"name":"rp"}})")};
}

// Argument order is archive order, and tests depend on it: a bad entry placed first must stop the
// run before anything is written, one placed last shows what the earlier entries left behind.
std::vector<ZipEntry> with(std::vector<ZipEntry> entries, std::vector<ZipEntry> more) {
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

// An archive as a real writer makes it: deflated files and directory entries, built by libzip
// into memory.
std::string libzipArchive(const std::vector<std::pair<std::string, std::string>>& files,
                          const std::vector<std::string>& dirs) {
  zip_error_t err;
  zip_error_init(&err);
  // A buffer source with no data and length 0 starts empty and grows as libzip writes to it.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  // zip_open_from_source takes over the caller's reference and zip_close gives it up. The extra
  // reference keeps the buffer alive so the finished archive can be read back; zip_source_free
  // below releases it.
  zip_source_keep(src);
  for (const auto& d : dirs) zip_dir_add(za, d.c_str(), ZIP_FL_ENC_UTF_8);
  for (const auto& [name, data] : files) {
    // The last argument, 0, leaves the bytes owned by the caller, and libzip keeps only the
    // pointer. It reads them in zip_close, so `files` must stay unchanged until then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  // Compression and writing happen here, not in the add calls; before this the buffer holds no
  // archive.
  zip_close(za);
  std::string out;
  zip_source_open(src);
  // The size is the offset of the end. The position must go back to the start before reading, or
  // the read would begin at the end and yield nothing.
  zip_source_seek(src, 0, SEEK_END);
  out.resize(static_cast<std::size_t>(zip_source_tell(src)));
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// Gives each test its own temporary root, removed afterwards with whatever was unpacked.
class Unpack : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // path.
    std::string pattern = (stdfs::temp_directory_path() / "unpack-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    dir_ = root_ / "out";
    stdfs::create_directory(dir_);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // Returns the Status untouched, so tests can compare exact error texts. It does not clear dir_,
  // so files from an earlier call are still there.
  Status unpack(const std::vector<ZipEntry>& entries) {
    return unpackUpdate(buildZip(entries), dir_.string());
  }

  bool outputEmpty() const { return stdfs::is_empty(dir_); }

  stdfs::path root_;
  stdfs::path dir_;
};

// Matching is exact and takes in the whole name: "README.md" passes while "readme.md" and
// "README.md/" do not, and "tamiro-native-linux2" shows that a correct beginning is not enough.
// Under addon/ a name needs one of the two pack directories and something below it, so
// "addon/x.json" and a bare "addon/behavior_pack" both fail.
TEST(UpdatePath, AllowList) {
  for (const char* name :
       {"../x", "/etc/x", "a\\b", "C:x", ".hidden", "./README.md", "addon//behavior_pack/x",
        "addon/behavior_pack/../x", "addon/behavior_pack/./x", "docs/readme.txt", "readme.md",
        "README.md/", "", "..", "addon/behavior_pack", "addon/x.json", "addon/behavior_pack/x/",
        "tamiro-native-linux2", "addon/resource_pack/a:b"}) {
    EXPECT_FALSE(updatePath(name)) << name;
  }
  for (const char* name :
       {"README.md", "launch.py", "LICENSE.mcwss", "THIRD_PARTY.md", "Start-Tamiro.sh",
        "Start-Tamiro.cmd", "Start-Tamiro.ps1", "tamiro-native.exe", "Install-Windows.ps1",
        "config.example.json", "tamiro-native-linux", "Remove-Autostart.ps1",
        "Tamiro-Bedrock.mcaddon", "addon/resource_pack/textures/a.png",
        "addon/behavior_pack/scripts/deep/main.js"}) {
    EXPECT_TRUE(updatePath(name)) << name;
  }
}

TEST_F(Unpack, WritesAllowedFilesOwnerOnlyAndTheExecutable0700) {
  const std::string binary(300000, '\x90');  // large enough to be really compressed
  // The archive has directory entries for addon/ and addon/behavior_pack/ but none for
  // addon/resource_pack/ or its textures/. Unpacking has to create those parents from the file
  // names alone.
  const std::string archive = libzipArchive({{"tamiro-native-linux", binary},
                                             {"addon/behavior_pack/manifest.json", "{}"},
                                             {"addon/resource_pack/manifest.json", "[]"},
                                             {"addon/resource_pack/textures/a.png", "PNG"},
                                             {"README.md", "# read me"}},
                                            {"addon/", "addon/behavior_pack/"});
  const Status s = unpackUpdate(archive, dir_.string());
  ASSERT_TRUE(s.ok()) << s.error().text;

  EXPECT_EQ(readWhole(dir_ / "tamiro-native-linux"), binary);
  EXPECT_EQ(readWhole(dir_ / "addon/resource_pack/textures/a.png"), "PNG");
  EXPECT_EQ(readWhole(dir_ / "README.md"), "# read me");
  EXPECT_EQ(modeOf(dir_ / "tamiro-native-linux"), 0700u);
  for (const char* f :
       {"README.md", "addon/behavior_pack/manifest.json", "addon/resource_pack/manifest.json",
        "addon/resource_pack/textures/a.png"}) {
    EXPECT_EQ(modeOf(dir_ / f), 0600u) << f;
  }
  // Includes textures, which exists only because a file below it was written, so implied parents
  // must get the owner-only mode too.
  for (const char* d : {"addon", "addon/behavior_pack", "addon/resource_pack/textures"})
    EXPECT_EQ(modeOf(dir_ / d), 0700u) << d;
}

TEST_F(Unpack, RefusesNamesOutsideTheAllowList) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The expected texts are raw strings, so they show the quoted form literally: the three
  // characters a\b are reported as "a\\b", and the byte 0xff as the four characters \xff.
  const std::vector<Case> cases = {
      {"../x", R"(unexpected update file "../x")"},
      {"/etc/x", R"(unexpected update file "/etc/x")"},
      {"a\\b", R"(unexpected update file "a\\b")"},
      {"C:x", R"(unexpected update file "C:x")"},
      {".hidden", R"(unexpected update file ".hidden")"},
      {"./README.md", R"(unexpected update file "./README.md")"},
      {"addon//behavior_pack/x", R"(unexpected update file "addon//behavior_pack/x")"},
      {"addon/behavior_pack/../x", R"(unexpected update file "addon/behavior_pack/../x")"},
      {"docs/readme.txt", R"(unexpected update file "docs/readme.txt")"},
      {"readme.md", R"(unexpected update file "readme.md")"},
      {"say \"hi\"\n", R"(unexpected update file "say \"hi\"\n")"},
      {"bad\xff\x01", R"(unexpected update file "bad\xff\x01")"},
  };
  for (const Case& c : cases) {
    // The hostile entry comes first, so nothing at all may be written.
    const Status s = unpack(with({file(c.name, "x")}, required()));
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text, c.error);
    // Each case must leave the directory empty, which is also why this loop can go on without
    // recreating it.
    EXPECT_TRUE(outputEmpty()) << c.name;
    // "../x" taken relative to dir_ would be this path.
    EXPECT_FALSE(stdfs::exists(root_ / "x")) << c.name;
  }
}

TEST_F(Unpack, RefusesSymbolicLinks) {
  // The name is on the allow list and the required files are present, so only the link attribute
  // can cause the refusal. The error is the same one a bad name gets.
  ZipEntry link = file("README.md", "/etc/passwd");
  link.attributes = test::kUnixSymlink;
  const Status s = unpack(with(required(), {link}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, R"(unexpected update file "README.md")");
  // symlink_status looks at the link itself. A plain exists() would follow it and answer for the
  // target, missing a dangling link.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "README.md")));
}

// The first of the two names is written and stays with its content "1"; the second is refused and
// is the one reported. The pairs cover an exact repeat, ASCII case and, with Ä and ä, case folding
// outside ASCII.
TEST_F(Unpack, RefusesNamesThatRepeatApartFromLetterCase) {
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
           {"addon/behavior_pack/A.json", "addon/behavior_pack/a.json"},
           {"addon/behavior_pack/a.json", "addon/behavior_pack/a.json"},
           {"addon/behavior_pack/Ä.json", "addon/behavior_pack/ä.json"}}) {
    // The previous pair left its files here, and files are created new, so a second run would stop
    // on them instead of on the repeated name.
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
    const Status s = unpack(with(required(), {file(first, "1"), file(second, "2")}));
    ASSERT_FALSE(s.ok()) << second;
    EXPECT_EQ(s.error().text, "unexpected update file " + goQuote(second));
    EXPECT_EQ(readWhole(dir_ / first), "1");
  }
}

// An entry counts as a directory in three ways here: a trailing slash, a Unix directory mode, or
// the DOS directory attribute with a DOS creator. Their names would be refused for files, yet the
// run succeeds and creates nothing for them outside dir_.
TEST_F(Unpack, SkipsDirectoryEntriesWithoutLookingAtTheirNames) {
  ZipEntry unixDir = file("../escape", "");
  unixDir.attributes = test::kUnixDir;
  ZipEntry dosDir = file("C:\\windows", "");
  dosDir.creator = test::kCreatorDos;
  dosDir.attributes = test::kDosDir;
  const Status s = unpack(
      with({file("addon/behavior_pack/", ""), file("..\\..\\/", ""), unixDir, dosDir}, required()));
  ASSERT_TRUE(s.ok()) << s.error().text;
  EXPECT_FALSE(stdfs::exists(root_ / "escape"));
}

TEST_F(Unpack, CountsEveryEntryAgainstTheLimit) {
  auto dirs = [](std::size_t n) {
    std::vector<ZipEntry> out;
    for (std::size_t i = 0; i < n; ++i)
      out.push_back(file("addon/behavior_pack/d" + std::to_string(i) + "/", ""));
    return out;
  };
  // The required files use three of the allowed entries, so `room` directory entries bring the
  // archive to exactly the limit and one more goes over it. Directory entries are skipped in
  // unpacking but still counted.
  const std::size_t room = kMaxUpdateEntries - required().size();
  const Status atLimit = unpack(with(required(), dirs(room)));
  EXPECT_TRUE(atLimit.ok()) << atLimit.error().text;

  stdfs::remove_all(dir_);
  stdfs::create_directory(dir_);
  const Status over = unpack(with(required(), dirs(room + 1)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, kTooManyUpdateFiles);
  // The required files come first in this archive, so an empty directory proves that the count is
  // tested before the first write.
  EXPECT_TRUE(outputEmpty());
}

TEST_F(Unpack, DeclaredSizeOfOneFileOverTheLimit) {
  ZipEntry big = file("README.md", "");
  // The entry carries no data at all, so the refusal must come from the declared size, before any
  // reading. It stands first, which is why nothing has been written.
  big.size = kMaxUpdateFileSize + 1;
  const Status s = unpack(with({big}, required()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, kUpdateTooLarge);
  EXPECT_TRUE(outputEmpty());
}

// One real file of exactly the per-file limit (deflated zeros), then entries whose declared
// sizes bring the total to the total limit or one byte past it. The last entry's data is short
// of what it declares, so once it passes the size test it fails in reading.
TEST_F(Unpack, DeclaredSizesAtAndPastTheTotalLimit) {
  ZipEntry full = file("tamiro-native-linux", test::deflateZeros(kMaxUpdateFileSize));
  full.method = test::kDeflated;
  full.size = kMaxUpdateFileSize;
  full.crc = test::crc32Zeros(kMaxUpdateFileSize);
  ZipEntry rest = file("README.md", "");
  // Together with `full` this declares exactly kMaxUpdateTotalSize, so the first run is at the
  // limit and not past it.
  rest.size = kMaxUpdateTotalSize - kMaxUpdateFileSize;

  const Status atLimit = unpack({full, rest});
  ASSERT_FALSE(atLimit.ok());
  EXPECT_NE(atLimit.error().text, kUpdateTooLarge);
  EXPECT_EQ(stdfs::file_size(dir_ / "tamiro-native-linux"), kMaxUpdateFileSize);
  EXPECT_TRUE(stdfs::exists(dir_ / "README.md"));  // past the size test, failed in reading

  stdfs::remove_all(dir_);
  stdfs::create_directory(dir_);
  // The one byte of launch.py pushes the running total to the limit plus one when README.md is
  // reached.
  const Status over = unpack({full, file("launch.py", "1"), rest});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, kUpdateTooLarge);
  // The file does not exist even as an empty one, so the total is tested before the file is
  // created.
  EXPECT_FALSE(stdfs::exists(dir_ / "README.md"));
}

TEST_F(Unpack, ReportsDamagedEntryData) {
  ZipEntry badCrc = file("README.md", "hello");
  badCrc.crc = test::crc32("hellO");
  ZipEntry shortData = file("README.md", "hello");
  shortData.size = 6;
  // The data inflates to 10 MiB but the header declares 1000 bytes, with the checksum of exactly
  // 1000 zeros. Stopping at 1000 bytes would therefore look correct; the damage shows only if the
  // reader notices that more data follows.
  ZipEntry longData = file("README.md", test::deflateZeros(10 * kMiB));
  longData.method = test::kDeflated;
  longData.size = 1000;
  longData.crc = test::crc32Zeros(1000);
  ZipEntry noData = file("README.md", "");
  noData.size = 5;
  // Guards against treating a size of zero as nothing to check: the stored checksum does not match
  // empty content.
  ZipEntry emptyWithCrc = file("README.md", "");
  emptyWithCrc.crc = 0x12345678;
  for (const auto& [what, damaged] :
       std::vector<std::pair<std::string, ZipEntry>>{{"crc", badCrc},
                                                     {"short", shortData},
                                                     {"long", longData},
                                                     {"declared but absent", noData},
                                                     {"empty with a crc", emptyWithCrc}}) {
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
    const Status s = unpack(with(required(), {damaged}));
    ASSERT_FALSE(s.ok()) << what;
    EXPECT_FALSE(s.error().text.empty());
    // Rules out the refusal of a name, so the failure must come from the data.
    EXPECT_EQ(s.error().text.find("unexpected"), std::string::npos) << s.error().text;
    // file_size throws when the file is absent, so this also requires that the file was created
    // before the damage was found.
    EXPECT_LE(stdfs::file_size(dir_ / "README.md"), 1001u);  // never far past the declared size
  }
}

TEST_F(Unpack, RequiredFilesInOrder) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::string error;  // empty: success
  };
  // The missing file is reported in a fixed order: executable, behavior pack manifest, resource
  // pack manifest. The last case succeeds because the manifests are looked up without regard to
  // letter case.
  const std::vector<Case> cases = {
      {{}, "update missing tamiro-native-linux"},
      {{file("addon/resource_pack/manifest.json", "{}")}, "update missing tamiro-native-linux"},
      {{file("tamiro-native-linux", "b"), file("addon/resource_pack/manifest.json", "{}")},
       "update missing addon/behavior_pack/manifest.json"},
      {{file("tamiro-native-linux", "b"), file("addon/behavior_pack/manifest.json", "{}")},
       "update missing addon/resource_pack/manifest.json"},
      {{file("tamiro-native-linux", "b"), file("addon/behavior_pack/Manifest.json", "{}"),
        file("addon/resource_pack/MANIFEST.JSON", "{}")},
       ""},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(dir_);
    stdfs::create_directory(dir_);
    const Status s = unpack(c.entries);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().text;
      EXPECT_EQ(modeOf(dir_ / "tamiro-native-linux"), 0700u);
    } else {
      ASSERT_FALSE(s.ok()) << c.error;
      EXPECT_EQ(s.error().text, c.error);
    }
  }
}

TEST_F(Unpack, PassesArchiveAndFileSystemErrorsOn) {
  const Status notZip = unpackUpdate("this is not a zip archive", dir_.string());
  ASSERT_FALSE(notZip.ok());
  EXPECT_FALSE(notZip.error().text.empty());

  // Files are created new: one already there is not overwritten.
  std::ofstream(dir_ / "README.md") << "mine";
  // The temporary stream above was closed at the end of its statement, so "mine" is on disk before
  // unpacking starts.
  const Status exists = unpack(with(required(), {file("README.md", "theirs")}));
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error().text, "open " + (dir_ / "README.md").string() + ": File exists");
  EXPECT_EQ(readWhole(dir_ / "README.md"), "mine");
}

TEST(GoQuote, EscapesLikeGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain/name.txt", R"("plain/name.txt")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xc3\xa4 ok", "\"\xc3\xa4 ok\""},  // ä is printable
      {"Тамиро", "\"Тамиро\""},
      {"\xc2\x85|\xc2\xa0|\xc2\xad", R"("\u0085|\u00a0|\u00ad")"},
      {"\xe2\x80\xa8|\xe2\x80\xae|\xef\xbb\xbf", R"("\u2028|\u202e|\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD stays
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // a surrogate is three bad bytes
  };
  for (const Case& c : cases) EXPECT_EQ(goQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamiro
