// The variable store: typed set and get, the var.xml format, load of good, cut and broken
// files, and saves that a kill never leaves half written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vos_tree.h"
#include "vos_var.h"
#include "wardend_test_util.h"

namespace {

class VarStore : public ::testing::Test {
 protected:
  TempDir dir;
  std::string store = dir.file("wardend");
  void SetUp() override { ASSERT_EQ(vos_var_init(store.c_str()), 1); }
  void TearDown() override { vos_var_close(); }
  std::string xml() { return read_file(store + "/var.xml"); }
  void reload() { ASSERT_EQ(vos_var_init(store.c_str()), 1); }
};

TEST_F(VarStore, FreshStoreIsAnEmptyRootSavedAtOnceAndPrivate) {
  EXPECT_EQ(xml(), "<?xml version=\"1.0\"?>\n<var/>\n");
  struct stat st;
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((store + "/var.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VarStore, EveryTypeIsWrittenInItsFormAndReadsBack) {
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  ASSERT_EQ(vos_var_set_u32("a.b.u", 4000000000u), 1);
  ASSERT_EQ(vos_var_set_s32("a.b.s", -90), 1);
  ASSERT_EQ(vos_var_set_val("a", "plateform"), 1);
  ASSERT_EQ(vos_var_set_char("command.input", "none", 5), 1);
  ASSERT_EQ(vos_var_set_byte("a.bytes", bytes, 3), 1);
  ASSERT_EQ(vos_var_save(), 1);
  EXPECT_EQ(xml(),
            "<?xml version=\"1.0\"?>\n<var>\n"
            "<a val=\"plateform\">\n<b>\n<s s32=\"-90\"/>\n<u u32=\"4000000000\"/>\n</b>\n"
            "<bytes byte=\"\" size=\"3\">\n01ABFF</bytes>\n</a>\n"
            "<command>\n<input char=\"\" size=\"5\">\nnone</input>\n</command>\n</var>\n");
  reload();
  uint32_t u = 0;
  int32_t s = 0;
  char text[VOS_VAR_VAL_ROOM];
  char chars[8] = {};
  EXPECT_EQ(vos_var_get_u32("a.b.u", &u), 2);
  EXPECT_EQ(u, 4000000000u);
  EXPECT_EQ(vos_var_get_s32("a.b.s", &s), 2);
  EXPECT_EQ(s, -90);
  EXPECT_EQ(vos_var_get_val("a", text), 2);
  EXPECT_STREQ(text, "plateform");
  EXPECT_EQ(vos_var_get_char("command.input", chars, sizeof chars), 2);
  EXPECT_EQ(std::string(chars, 5), std::string("none", 5));
  EXPECT_EQ(vos_var_get_char("a.bytes", chars, sizeof chars), -1);
  EXPECT_EQ(vos_var_get_char("command.input", chars, 4), -3);
  EXPECT_EQ(vos_var_exists("a.b"), 2);
  EXPECT_EQ(vos_var_get_type("a.b"), VOS_VAR_TYPE_NONE);
  EXPECT_EQ(vos_var_get_type("a.bytes"), VOS_VAR_TYPE_BYTE);
  EXPECT_EQ(vos_var_exists("a.c"), 0);
  EXPECT_EQ(vos_var_get_u32("a.c", &u), 3);
  EXPECT_EQ(u, 4000000000u);   // untouched
}

TEST_F(VarStore, SetReplacesTypeAndKeepsChildren) {
  ASSERT_EQ(vos_var_set_u32("x.y", 1), 1);
  ASSERT_EQ(vos_var_set_u32("x", 7), 1);
  ASSERT_EQ(vos_var_set_s32("x", -7), 1);
  uint32_t u = 0;
  int32_t s = 0;
  EXPECT_EQ(vos_var_get_u32("x", &u), -1);
  EXPECT_EQ(vos_var_get_s32("x", &s), 2);
  EXPECT_EQ(s, -7);
  EXPECT_EQ(vos_var_get_u32("x.y", &u), 2);
  EXPECT_EQ(vos_var_delete("x"), 1);
  EXPECT_EQ(vos_var_exists("x.y"), 0);
  EXPECT_EQ(vos_var_delete("x"), 3);
}

TEST_F(VarStore, TextSurvivesSaveAndLoad) {
  const std::string texts[] = {
      "a & b < c > d \"quoted\" 'single'",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xA1",
      "&amp; is not decoded twice &lt;",
      "tab\there\nnew line",
      "",
      std::string(254, 'z'),
  };
  for (size_t i = 0; i < std::size(texts); i++) {
    std::string name = "t.v" + std::to_string(i);
    ASSERT_EQ(vos_var_set_val(name.c_str(), texts[i].c_str()), 1);
    ASSERT_EQ(vos_var_set_char(("t.c" + std::to_string(i)).c_str(), texts[i].c_str(),
                               static_cast<uint32_t>(texts[i].size() + 1)), 1);
  }
  ASSERT_EQ(vos_var_save(), 1);
  reload();
  for (size_t i = 0; i < std::size(texts); i++) {
    char text[VOS_VAR_VAL_ROOM];
    ASSERT_EQ(vos_var_get_val(("t.v" + std::to_string(i)).c_str(), text), 2);
    EXPECT_EQ(text, texts[i]);
    char chars[300];
    ASSERT_EQ(vos_var_get_char(("t.c" + std::to_string(i)).c_str(), chars, sizeof chars), 2);
    EXPECT_EQ(chars, texts[i]);
  }
  char text[VOS_VAR_VAL_ROOM];
  ASSERT_EQ(vos_var_set_val("long", std::string(300, 'q').c_str()), 1);
  ASSERT_EQ(vos_var_get_val("long", text), 2);
  EXPECT_EQ(text, std::string(254, 'q'));
}

TEST_F(VarStore, LoadKeepsWhatPrecedesABadValue) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> present, absent;
  };
  const std::string head = "<?xml version=\"1.0\"?>\n<var>\n<a u32=\"1\"/>\n";
  const Case cases[] = {
      {"cut after an element", head, {"a"}, {}},
      {"char too long", head + "<b char=\"\" size=\"2\">\nlong</b>\n<c u32=\"3\"/>\n</var>\n", {"a"}, {"c"}},
      {"bad hex digit", head + "<b byte=\"\" size=\"2\">\n0G</b>\n<c u32=\"3\"/>\n</var>\n", {"a"}, {"c"}},
      {"lower-case hex", head + "<b byte=\"\" size=\"3\">\n01abff</b>\n<c u32=\"3\"/>\n</var>\n", {"a", "b", "c"}, {}},
      {"same name twice", head + "<a s32=\"-4\"/>\n</var>\n", {"a"}, {}},
      {"unknown attribute", head + "<c zz=\"1\" u32=\"12abc\"/>\n</var>\n", {"a", "c"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vos_var_close();
    write_file(store + "/var.xml", c.content);
    ASSERT_EQ(vos_var_init(store.c_str()), 1);
    for (const std::string& n : c.present) EXPECT_EQ(vos_var_exists(n.c_str()), 2) << n;
    for (const std::string& n : c.absent) EXPECT_EQ(vos_var_exists(n.c_str()), 0) << n;
    EXPECT_FALSE(file_exists(store + "/var.xml.bad"));
  }
  int32_t s = 0;
  uint32_t u = 0;
  vos_var_close();
  write_file(store + "/var.xml", head + "<a s32=\"-4\"/>\n<c u32=\"12abc\"/>\n<d u32=\"x\"/>\n</var>\n");
  reload();
  EXPECT_EQ(vos_var_get_s32("a", &s), 2);
  EXPECT_EQ(s, -4);
  EXPECT_EQ(vos_var_get_u32("c", &u), 2);
  EXPECT_EQ(u, 12u);
  EXPECT_EQ(vos_var_get_u32("d", &u), 2);
  EXPECT_EQ(u, 0u);
  uint8_t b[3];
  write_file(store + "/var.xml", head + "<b byte=\"\" size=\"3\">\n01abff</b>\n</var>\n");
  reload();
  uint32_t size = 0;
  EXPECT_EQ(vos_var_get_size("b", &size), 2);
  EXPECT_EQ(size, 3u);
  (void)b;
}

TEST_F(VarStore, BrokenFileIsKeptAsBadAndAnEmptyStoreReplacesIt) {
  const std::string broken = "<?xml version=\"1.0\"?>\n<var>\n<a val=\"<\"/>\n</var>\n";
  vos_var_close();
  write_file(store + "/var.xml", broken);
  EXPECT_EQ(vos_var_init(store.c_str()), -1);
  EXPECT_EQ(read_file(store + "/var.xml.bad"), broken);
  EXPECT_EQ(xml(), "<?xml version=\"1.0\"?>\n<var/>\n");
  EXPECT_EQ(vos_var_set_u32("after", 1), 1);   // the store works on
  EXPECT_EQ(vos_var_save(), 1);
  EXPECT_TRUE(well_formed(xml()));
}

// Sizes that no record can have (wrapping in 32 bits, negative, beyond the file) and nesting
// deeper than a store goes: the whole file is set aside as broken, not loaded in part.
TEST_F(VarStore, ImpossibleFilesAreKeptAsBadAndAnEmptyStoreReplacesThem) {
  const std::string head = "<?xml version=\"1.0\"?>\n<var>\n<a u32=\"1\"/>\n";
  std::string deep = "<?xml version=\"1.0\"?>\n<var>";
  for (int i = 0; i < 200000; i++) deep += "<n>";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"char size wrapping", head + "<x char=\"\" size=\"4294967295\">hello</x>\n</var>\n"},
      {"byte size wrapping", head + "<x byte=\"\" size=\"4294967295\">0102</x>\n</var>\n"},
      {"negative size", head + "<x char=\"\" size=\"-1\">hello</x>\n</var>\n"},
      {"huge size", head + "<x char=\"\" size=\"3000000000\">hello</x>\n</var>\n"},
      {"size beyond the file", head + "<x byte=\"\" size=\"100000\">01</x>\n</var>\n"},
      {"size not a number", head + "<x char=\"\" size=\"12abc\">hello</x>\n</var>\n"},
      {"empty size", head + "<x byte=\"\" size=\"\">01</x>\n</var>\n"},
      // No room for the NUL: such a record would not load back after a save.
      {"char without size", head + "<x char=\"\" srze=\"5\">\nnone</x>\n<y u32=\"2\"/>\n</var>\n"},
      {"200000 levels", deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vos_var_close();
    unlink((store + "/var.xml.bad").c_str());
    write_file(store + "/var.xml", c.content);
    EXPECT_EQ(vos_var_init(store.c_str()), -1);
    EXPECT_EQ(read_file(store + "/var.xml.bad"), c.content);
    EXPECT_EQ(xml(), "<?xml version=\"1.0\"?>\n<var/>\n");
    EXPECT_EQ(vos_var_exists("a"), 0);
    EXPECT_EQ(vos_var_set_u32("after", 1), 1);
    EXPECT_EQ(vos_var_save(), 1);
  }
}

// The deepest tree a store may hold loads and saves; one level more cannot be made by name.
TEST_F(VarStore, DepthIsBoundedForNamesAndFiles) {
  std::string name = "n";
  for (uint32_t level = 3; level <= VOS_TREE_DEPTH_MAX; level++) name += ".n";   // var is level 1
  ASSERT_EQ(vos_var_set_u32(name.c_str(), 7), 1);
  EXPECT_NE(vos_var_set_u32((name + ".n").c_str(), 8), 1);
  ASSERT_EQ(vos_var_save(), 1);
  const std::string saved = xml();
  reload();
  uint32_t v = 0;
  EXPECT_EQ(vos_var_get_u32(name.c_str(), &v), 2);
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(file_exists(store + "/var.xml.bad"));
  ASSERT_EQ(vos_var_save(), 1);
  EXPECT_EQ(xml(), saved);
  const std::vector<uint8_t> big(VOS_VAR_DATA_MAX + 1);
  EXPECT_NE(vos_var_set_byte("big", big.data(), static_cast<uint32_t>(big.size())), 1);
  EXPECT_NE(vos_var_set_char("big", "", 0), 1);
  EXPECT_EQ(vos_var_exists("big"), 0);
}

TEST_F(VarStore, FileWithoutElementsIsKeptAsBadToo) {
  for (const std::string content : {"<?xml version=\"1.0\"?>\n", "<!-- only a comment -->\n"}) {
    vos_var_close();
    write_file(store + "/var.xml", content);
    EXPECT_EQ(vos_var_init(store.c_str()), 1);
    EXPECT_EQ(read_file(store + "/var.xml.bad"), content);
    EXPECT_EQ(xml(), "<?xml version=\"1.0\"?>\n<var/>\n");
  }
}

// A child saves a growing store in a loop and says "saving" once it has started; it is killed
// at a random point of a save. Every kill must leave a complete document behind.
TEST(VarStoreKill, SavesKilledAtRandomNeverLeaveAPartialFile) {
  TempDir dir;
  const std::string store = dir.file("wardend");
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; round++) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      if (vos_var_init(store.c_str()) < 0) _exit(2);
      char c = 's';
      for (uint32_t i = 0;; i++) {
        vos_var_set_u32(("loop.v" + std::to_string(i % 300)).c_str(), i);
        vos_var_set_val(("loop.t" + std::to_string(i % 300)).c_str(), "a & b < c \"d\"");
        if (vos_var_save() != 1) _exit(3);
        if (i == 0 && write(ready[1], &c, 1) != 1) _exit(4);
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1) << "child never completed a save";
    close(ready[0]);
    // A random point inside the next few saves.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    const std::string text = read_file(store + "/var.xml");
    ASSERT_TRUE(well_formed(text)) << "round " << round << ":\n" << text;
    ASSERT_FALSE(file_exists(store + "/var.xml.bad"));
  }
}

}  // namespace
