// gzip in place and tar unpacking: round trips, refused inputs that stay as they were, and
// names that a shell would have misread.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "app_zlib.h"
#include "vos_system.h"
#include "wardend_test_util.h"

namespace {

// The generator starts from a fixed seed, so a size gives the same text on every run and a failure
// can be repeated. A shorter text is also a prefix of a longer one.
std::string random_text(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 6);   // compressible, not trivial
  return s;
}

TEST(Zlib, RoundTripsInPlace) {
  TempDir dir;
  // The sizes cover no input, a single byte, an input that ends exactly on a chunk boundary, one
  // that ends 17 bytes into its fourth chunk, and a full MiB. The space in the file name below
  // must survive as well.
  for (size_t size : {size_t{0}, size_t{1}, size_t{APP_ZLIB_CHUNK}, size_t{3 * APP_ZLIB_CHUNK + 17}, size_t{1 << 20}}) {
    SCOPED_TRACE(size);
    const std::string content = random_text(size);
    const std::string name = dir.file("record " + std::to_string(size) + ".txt");
    write_file(name, content);
    // The path is both input and output: a successful call rewrites it to the name of the file it
    // produced. It therefore has to be a writable buffer with room for the three characters of
    // ".gz", not the string's own storage.
    char path[512];
    snprintf(path, sizeof path, "%s", name.c_str());
    ASSERT_EQ(app_zlib_compress(path), 0);
    EXPECT_EQ(std::string(path), name + ".gz");
    EXPECT_FALSE(file_exists(name));
    EXPECT_FALSE(file_exists(name + ".tp"));
    const std::string gz = read_file(path);
    // A gzip header takes at least 10 bytes and the trailer another 8, so even the empty input
    // must give 18 or more.
    ASSERT_GE(gz.size(), 18u);
    EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
    ASSERT_EQ(app_zlib_uncompress(path), 0);
    EXPECT_EQ(std::string(path), name);
    EXPECT_EQ(read_file(name), content);
    EXPECT_FALSE(file_exists(name + ".gz"));
  }
}

TEST(Zlib, RefusedInputStaysAndNoOutputAppears) {
  TempDir dir;
  write_file(dir.file("whole.txt"), random_text(100000));
  char path[512];
  snprintf(path, sizeof path, "%s", dir.file("whole.txt").c_str());
  ASSERT_EQ(app_zlib_compress(path), 0);
  const std::string gz = read_file(path);

  struct Case { const char* name; std::string content; };
  // Half a file ends inside the compressed data. Cutting four bytes removes only the length field
  // that closes the trailer, so the data and its CRC are still whole and the refusal must come
  // from the incomplete end. The last two have no gzip header at all.
  const Case cases[] = {
      {"cut.txt.gz", gz.substr(0, gz.size() / 2)},
      {"cut-trailer.txt.gz", gz.substr(0, gz.size() - 4)},
      {"plain.txt.gz", "this is not gzip data\n"},
      {"empty.txt.gz", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = dir.file(c.name);
    write_file(name, c.content);
    snprintf(path, sizeof path, "%s", name.c_str());
    EXPECT_EQ(app_zlib_uncompress(path), 1);
    // A refused call leaves the path as it was, so the caller still holds the name of a file that
    // exists.
    EXPECT_EQ(std::string(path), name);
    EXPECT_EQ(read_file(name), c.content);
    const std::string out = name.substr(0, name.size() - 3);
    EXPECT_FALSE(file_exists(out));
    EXPECT_FALSE(file_exists(out + ".tp"));
  }
  snprintf(path, sizeof path, "%s", dir.file("no-suffix.txt").c_str());
  EXPECT_EQ(app_zlib_uncompress(path), 1);
  // Compressing an absent file must fail without leaving an empty ".tp" behind.
  snprintf(path, sizeof path, "%s", dir.file("missing").c_str());
  EXPECT_EQ(app_zlib_compress(path), 1);
  EXPECT_FALSE(file_exists(dir.file("missing.tp")));
}

// A file from outside may unpack to far more than it holds: its size is known before anything is
// written, and a bounded unpacking stops at the bound, leaving nothing.
TEST(Zlib, UnpackedSizeAndTheBound) {
  TempDir dir;
  // Packs the content under the given name and returns the path as compress rewrote it, so the
  // results below already end in ".gz". The check is an EXPECT because gtest's ASSERT macros
  // return without a value and cannot stand in a function that returns a string.
  const auto gzip = [&](const std::string& name, const std::string& content) {
    write_file(dir.file(name), content);
    char path[512];
    snprintf(path, sizeof path, "%s", dir.file(name).c_str());
    EXPECT_EQ(app_zlib_compress(path), 0);
    return std::string(path);
  };
  const std::string zeros = gzip("zeros", std::string(4 << 20, '\0'));
  const std::string text = gzip("text", random_text(100000));
  const std::string empty = gzip("empty", "");
  // Two members one after the other, as gzip and tar read them.
  write_file(dir.file("two.gz"), read_file(text) + read_file(zeros));
  // Six equally likely letters need about 2.6 bits each, so 100000 of them pack to some 32 KB or
  // more, and the first 1000 bytes end well inside the compressed data.
  write_file(dir.file("cut.gz"), read_file(text).substr(0, 1000));
  write_file(dir.file("plain.gz"), "this is not gzip data\n");
  // The result is 0 when the size is within the limit, 1 when it is above and -1 when the file
  // cannot be read as gzip. Counting stops one byte past the limit: the zeros with a limit of 1000
  // report 1001, not 4194304. The limit itself is still allowed, and the members of two.gz add up
  // to 100000 + 4194304 = 4294304.
  struct Case {
    std::string path;
    uint64_t limit;
    int result;
    uint64_t size;
  } cases[] = {
      {zeros, APP_ZLIB_NO_LIMIT - 1, 0, 4 << 20},
      {zeros, 4 << 20, 0, 4 << 20},
      {zeros, (4 << 20) - 1, 1, 4 << 20},
      {zeros, 1000, 1, 1001},
      {text, 1 << 20, 0, 100000},
      {empty, 10, 0, 0},
      {dir.file("two.gz"), 1 << 30, 0, 100000 + (4 << 20)},
      {dir.file("cut.gz"), 1 << 30, -1, 0},
      {dir.file("plain.gz"), 1 << 30, -1, 0},
      {dir.file("missing.gz"), 1 << 30, -1, 0},
  };
  for (const Case& c : cases) {
    uint64_t size = 0;
    EXPECT_EQ(app_zlib_unpacked_size(c.path.c_str(), c.limit, &size), c.result) << c.path << " " << c.limit;
    EXPECT_EQ(size, c.size) << c.path << " " << c.limit;
  }
  char path[512];
  snprintf(path, sizeof path, "%s", zeros.c_str());
  // The bound is one byte below the size, 4194303 against 4194304, so the call refuses and keeps
  // the path. That lets the same buffer serve the second call, whose bound equals the size and is
  // enough.
  EXPECT_EQ(app_zlib_uncompress(path, (4 << 20) - 1), 1);
  EXPECT_EQ(std::string(path), zeros);
  EXPECT_FALSE(file_exists(dir.file("zeros")));
  EXPECT_FALSE(file_exists(dir.file("zeros.tp")));
  EXPECT_EQ(app_zlib_uncompress(path, 4 << 20), 0);
  EXPECT_EQ(read_file(dir.file("zeros")).size(), size_t{4 << 20});
}

TEST(Zlib, GzInsideTheNameDropsTheLastThreeCharacters) {
  TempDir dir;
  write_file(dir.file("a.txt"), "backup");
  char path[512];
  snprintf(path, sizeof path, "%s", dir.file("a.txt").c_str());
  ASSERT_EQ(app_zlib_compress(path), 0);
  // Only the name changes, the content is still gzip. The name holds ".gz" but does not end in it,
  // and that is accepted: the last three characters, "bak", are cut and the final dot stays.
  ASSERT_EQ(rename(path, dir.file("a.txt.gz.bak").c_str()), 0);
  snprintf(path, sizeof path, "%s", dir.file("a.txt.gz.bak").c_str());
  ASSERT_EQ(app_zlib_uncompress(path), 0);
  EXPECT_EQ(std::string(path), dir.file("a.txt.gz."));
  EXPECT_EQ(read_file(path), "backup");
}

// The names beside the file (its ".tp" and ".gz") may have been planted by someone else where the
// file lies in /tmp: links and hard links there are replaced, never written through. The result
// is readable by wardend's group (the SNMP agent reads it).
TEST(Zlib, PlantedNamesAreReplacedNotWrittenThrough) {
  TempDir dir;
  const std::string victim = dir.file("victim");
  struct Case { const char* what; bool hard; const char* at; };
  const Case cases[] = {{"link at .tp", false, ".tp"}, {"hard link at .tp", true, ".tp"},
                        {"link at .gz", false, ".gz"}, {"hard link at .gz", true, ".gz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = dir.file("stats-1.json");
    write_file(name, "{\"stationStats\": []}");
    write_file(victim, "victim");
    const std::string planted = name + c.at;
    // Both link and symlink fail when the name already exists, so a leftover is removed first. The
    // result is ignored because the name is normally absent.
    unlink(planted.c_str());
    ASSERT_EQ(c.hard ? link(victim.c_str(), planted.c_str()) : symlink(victim.c_str(), planted.c_str()), 0);
    char path[512];
    snprintf(path, sizeof path, "%s", name.c_str());
    ASSERT_EQ(app_zlib_compress(path), 0);
    EXPECT_EQ(read_file(victim), "victim");
    struct stat st;
    // Unlike stat, lstat does not follow a link, so a planted symlink that survived would show up
    // here as a link. A link count of 1 shows that the file does not share its inode with the
    // victim.
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_FALSE(file_exists(name + ".tp"));
    ASSERT_EQ(app_zlib_uncompress(path), 0);
    EXPECT_EQ(read_file(name), "{\"stationStats\": []}");
  }
}

TEST(Zlib, TarUnpacksIntoADirectoryWhateverItsName) {
  TempDir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  write_file(src + "/inside.txt", "payload");
  // Given to a shell, the semicolon would end the command and run "touch x.tar.gz", and the output
  // directory's name would run "touch y". Both would create files in the working directory, which
  // is why the checks at the end use bare names.
  const std::string archive = dir.file("a b;touch x.tar.gz");
  // The list goes to tar as separate arguments and ends with a null pointer. With -C the member is
  // stored as plain "inside.txt", so it unpacks directly under the output directory.
  const char* const make[] = {"tar", "-c", "-z", "-f", archive.c_str(), "-C", src.c_str(), "inside.txt", nullptr};
  ASSERT_EQ(vos_util_system_argv(make), 0);
  const std::string out = dir.file("out $(touch y) dir");
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
  EXPECT_EQ(app_zlib_tar_call(archive.c_str(), out.c_str()), 0);
  EXPECT_EQ(read_file(out + "/inside.txt"), "payload");
  EXPECT_FALSE(file_exists("x.tar.gz"));
  EXPECT_FALSE(file_exists("y"));
  EXPECT_NE(app_zlib_tar_call(dir.file("missing.tar.gz").c_str(), out.c_str()), 0);
}

}  // namespace
