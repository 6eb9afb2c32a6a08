// Paths, files and directories.
#include "vos_fs.h"

#include "vos_mem.h"

#include <gtest/gtest.h>

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs the path and file functions against a real directory tree. Each test gets its own new
// directory under /tmp; afterwards the fixture returns to the starting directory, deletes the tree
// and compares the count of allocated blocks with the one taken at the start. A test must
// therefore release each string or handle it receives, or it fails in TearDown. Result codes are
// compared exactly, because bad names and failed operations give different negative values.
std::string read_all(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string cwd() {
  char b[PATH_MAX];
  return getcwd(b, sizeof b) ? b : "";
}

class VosFs : public testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so the template has to be a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/vos_fs_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    start_ = cwd();
    pool_ = vos_os_nb_pool();
  }
  // Some tests end inside the temporary tree, so the way back to start_ comes before the removal.
  void TearDown() override {
    ASSERT_EQ(chdir(start_.c_str()), 0);
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(vos_os_nb_pool(), pool_);
  }
  std::string root_, start_;
  uint32_t pool_ = 0;
};

TEST_F(VosFs, CatName) {
  struct Case {
    const char *a, *b;
    int flag;
    const char* want;
  };
  // Exactly one slash joins the parts, whatever they bring themselves: "/a/" and "/b" give "/a/b".
  // Backslashes become slashes, a null part is left out, and flag 1 adds a closing slash.
  const Case cases[] = {
      {"/a/", "/b", 0, "/a/b"}, {"/a", "b", 1, "/a/b/"}, {"\\a\\", nullptr, 0, "/a"},
      {nullptr, "b", 0, "b"},   {"a", "", 1, "a/"},     {"/", "x", 0, "/x"},
  };
  for (const Case& c : cases) {
    char* s = vos_fs_cat_name(c.a, c.b, c.flag);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.want);
    vos_os_free(&s);
  }
  EXPECT_EQ(vos_fs_cat_name(nullptr, nullptr, 0), nullptr);
}

TEST_F(VosFs, ChreldirWalksAndCreates) {
  ASSERT_EQ(chdir(root_.c_str()), 0);
  const char* path = "x/y/f.txt";
  const char* name = nullptr;
  // With a name pointer the last part is handed back as a file name and only x/y is created and
  // entered. With nullptr, as further down, the last part is a directory too.
  EXPECT_EQ(vos_fs_chreldir(path, &name), 1);
  EXPECT_STREQ(name, "f.txt");
  EXPECT_EQ(cwd(), root_ + "/x/y");
  ASSERT_EQ(chdir(root_.c_str()), 0);
  EXPECT_EQ(vos_fs_chreldir("x//y", nullptr), -1);
  EXPECT_EQ(vos_fs_chreldir("x/", &name), -3);
  EXPECT_EQ(vos_fs_chreldir("/abs", nullptr), -1);
  EXPECT_EQ(vos_fs_chreldir(nullptr, nullptr), -1);
  EXPECT_EQ(vos_fs_chreldir("p\\q", nullptr), 1);
  // The result lies under x and not directly under root_, so one of the refused calls above had
  // already entered x: a failure does not restore the current directory.
  EXPECT_EQ(cwd(), root_ + "/x/p/q");
  // vos_fs_chdir refuses relative and empty paths, and creates the missing parts of an absolute
  // one.
  EXPECT_EQ(vos_fs_chdir("tmp"), -1);
  EXPECT_EQ(vos_fs_chdir(""), -1);
  EXPECT_EQ(vos_fs_chdir((root_ + "/n/m").c_str()), 1);
  EXPECT_EQ(cwd(), root_ + "/n/m");
}

TEST_F(VosFs, CopyAndMoveUseAbsolutePathsOnly) {
  std::string src = root_ + "/src.bin";
  std::string payload(25000, '\0');
  // The pattern runs through all 256 byte values, NUL included, so a copy that treated the data as
  // text would be noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::ofstream(src, std::ios::binary) << payload;
  std::string here = cwd();
  EXPECT_EQ(vos_fs_copy(src.c_str(), (root_ + "/new/dir/f").c_str()), 1);
  EXPECT_EQ(read_all(root_ + "/new/dir/f"), payload);
  EXPECT_EQ(cwd(), here) << "copying never moves the current directory";
  // A relative target without a directory part gives -3, one with a directory part gives -1.
  EXPECT_EQ(vos_fs_copy("/a/b", "c"), -3);
  EXPECT_EQ(vos_fs_copy("", "/x/c"), -3);
  EXPECT_EQ(vos_fs_copy(src.c_str(), "rel/c"), -1);
  EXPECT_EQ(vos_fs_copy((root_ + "/missing").c_str(), (root_ + "/c").c_str()), -1);
  // Opening the target for writing would empty the source, so the same path on both sides has to
  // be refused before that.
  EXPECT_EQ(vos_fs_copy(src.c_str(), src.c_str()), -1);
  EXPECT_EQ(read_all(src), payload) << "a copy onto itself keeps the file";
  EXPECT_EQ(vos_fs_mv(src.c_str(), (root_ + "/moved/m.bin").c_str()), 1);
  EXPECT_EQ(read_all(root_ + "/moved/m.bin"), payload);
  EXPECT_NE(access(src.c_str(), F_OK), 0);
  // The directory may end in a slash or not, but the name must be neither empty nor start with a
  // slash; both of those give -3 below.
  EXPECT_EQ(vos_fs_cp_dir((root_ + "/moved").c_str(), "m.bin", (root_ + "/c2/").c_str()), 1);
  EXPECT_EQ(vos_fs_mv_dir((root_ + "/c2").c_str(), "m.bin", (root_ + "/c3").c_str()), 1);
  EXPECT_EQ(read_all(root_ + "/c3/m.bin"), payload);
  EXPECT_EQ(vos_fs_mv_dir("/a", "/m.bin", "/b"), -3);
  EXPECT_EQ(vos_fs_cp_dir("/a", "", "/b"), -3);
  EXPECT_EQ(cwd(), here);
}

// The current directory belongs to the whole process. If copying changed it, even briefly, a file
// could land in another thread's directory, so eight threads with 20 copies each must all succeed.
TEST_F(VosFs, ThreadsCopyAtOnceWithoutMixingDirectories) {
  std::string src = root_ + "/s";
  std::ofstream(src) << "data";
  std::vector<std::thread> threads;
  std::vector<int> results(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string dst = root_ + "/t" + std::to_string(t) + "/d" + std::to_string(i) + "/f";
        // Each thread writes only its own element of results, so no lock is needed before the
        // joins.
        if (vos_fs_copy(src.c_str(), dst.c_str()) == 1) ++results[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(results[t], 20);
    EXPECT_EQ(read_all(root_ + "/t" + std::to_string(t) + "/d19/f"), "data");
  }
}

TEST_F(VosFs, OpenFileCreatesDirectoriesAndSetsCloseOnExec) {
  FILE* f = nullptr;
  std::string here = cwd();
  ASSERT_EQ(vos_fs_open_file(&f, (root_ + "/o").c_str(), "p/q.txt", "w"), 1);
  ASSERT_NE(f, nullptr);
  // With this flag, a program started by exec does not inherit the open file.
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fputs("hi", f);
  // The text may sit in the stdio buffer until the close, so the file is read back only
  // afterwards.
  EXPECT_EQ(vos_fs_close_file(&f), 1);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(read_all(root_ + "/o/p/q.txt"), "hi");
  EXPECT_EQ(cwd(), here);
  // A missing directory or an empty file name gives -3; a relative directory or an empty part
  // inside the path gives -1.
  EXPECT_EQ(vos_fs_open_file(&f, nullptr, "a", "w"), -3);
  EXPECT_EQ(vos_fs_open_file(&f, "rel", "a", "w"), -1);
  EXPECT_EQ(vos_fs_open_file(&f, root_.c_str(), "a/", "w"), -3);
  EXPECT_EQ(vos_fs_open_file(&f, root_.c_str(), "a//b", "w"), -1);
  FILE* g = vos_fs_open((root_ + "/o/p/q.txt").c_str(), "r");
  ASSERT_NE(g, nullptr);
  EXPECT_TRUE(fcntl(fileno(g), F_GETFD) & FD_CLOEXEC);
  fclose(g);
  EXPECT_EQ(vos_fs_open(nullptr, "r"), nullptr);
}

TEST_F(VosFs, StatsAndSizes) {
  std::ofstream(root_ + "/f") << "12345";
  // The mode is set explicitly because the one given at creation depends on the umask.
  chmod((root_ + "/f").c_str(), 0640);
  uint32_t type, size, perm, mtime;
  EXPECT_EQ(vos_fs_filestat(root_.c_str(), "f", &type, &size, &perm, &mtime), 1);
  EXPECT_EQ(type, VOS_FS_TYPE_FILE);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(perm, 0640u);
  EXPECT_GT(mtime, 0u);
  // Skipping the first character drops the leading slash, so "/" and the rest name root_ itself.
  EXPECT_EQ(vos_fs_filestat("/", root_.c_str() + 1, &type, &size, &perm, &mtime), 1);
  EXPECT_EQ(type, VOS_FS_TYPE_DIR);
  EXPECT_EQ(vos_fs_filestat(root_.c_str(), "none", &type, &size, &perm, &mtime), -1);
  EXPECT_EQ(vos_fs_filestat(nullptr, "f", &type, &size, &perm, &mtime), -1);
  EXPECT_EQ(vos_fs_filesize((root_ + "/f").c_str(), &size), 1);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(vos_fs_filesize(root_.c_str(), &size), -1);
  EXPECT_EQ(vos_fs_filesize("", &size), -3);
  // Success is 0 here, not 1 as for the other calls in this test.
  EXPECT_EQ(vos_fs_unlink((root_ + "/f").c_str()), 0);
}

TEST_F(VosFs, DirectoryListing) {
  mkdir((root_ + "/d").c_str(), 0755);
  std::ofstream(root_ + "/d/a");
  mkdir((root_ + "/d/sub").c_str(), 0755);
  // The path goes in as a writable, NUL-terminated copy with a backslash in it, which has to work
  // as a separator.
  std::string path = root_ + "\\d";
  std::vector<char> buf(path.begin(), path.end());
  buf.push_back(0);
  vos_dir_t* d = vos_fs_opendir(buf.data());
  ASSERT_NE(d, nullptr);
  std::map<std::string, uint8_t> seen;
  // The name is copied into the map key before the next read. At the end the type is set to 0
  // along with the null name.
  uint8_t type = 0;
  while (const char* n = vos_fs_readdir_and_type(d, &type)) seen[n] = type;
  EXPECT_EQ(type, 0);
  // A name that was not listed would be inserted here with type 0 and fail the comparison.
  EXPECT_EQ(seen["a"], DT_REG);
  EXPECT_EQ(seen["sub"], DT_DIR);
  EXPECT_EQ(vos_fs_readdir(d), nullptr);
  vos_fs_closedir(&d);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(vos_fs_readdir(nullptr), nullptr);
}

TEST_F(VosFs, NameEditing) {
  struct Ext {
    const char *name, *ext;
    int rc;
    const char* want;
  };
  // Only a dot in the last path part counts, and not as its first character: "/d.x/file" gains an
  // extension, while ".profile" is refused. The last dot decides, and a null extension keeps it,
  // so "a.b.c" becomes "a.b.".
  for (Ext c : {Ext{"log.txt", "gz", 1, "log.gz"}, Ext{"archive", "gz", 1, "archive.gz"},
                Ext{".profile", "gz", -3, nullptr}, Ext{"/d.x/file", "gz", 1, "/d.x/file.gz"},
                Ext{"a.b.c", nullptr, 1, "a.b."}}) {
    char* out = nullptr;
    EXPECT_EQ(vos_fs_change_extension(c.name, c.ext, &out, 0), c.rc) << c.name;
    if (c.want) {
      EXPECT_STREQ(out, c.want);
    }
    vos_os_free(&out);
  }
  // The plain result, u.gz, already exists. With the last argument 1 the function must choose
  // another name, with an underscore and four characters; only the length and the start are
  // checked.
  std::ofstream(root_ + "/u.gz");
  char* out = nullptr;
  EXPECT_EQ(vos_fs_change_extension((root_ + "/u.txt").c_str(), "gz", &out, 1), 1);
  std::string s = out;
  vos_os_free(&out);
  EXPECT_EQ(s.size(), (root_ + "/u_xxxx.gz").size()) << s;
  EXPECT_EQ(s.rfind(root_ + "/u_", 0), 0u);
  EXPECT_EQ(vos_fs_change_filename("/a/b/c.txt", "d.bin", &out), 1);
  EXPECT_STREQ(out, "/a/b/d.bin");
  vos_os_free(&out);
  EXPECT_EQ(vos_fs_change_filename("", "d", &out), -3);
  EXPECT_EQ(vos_fs_extract_both_dir_and_filename("/a/b/c.txt", &out), 1);
  EXPECT_STREQ(out, "/a/b/");
  // Both strings share one block: "/a/b/" takes 5 bytes, its NUL is at offset 5, and the name
  // starts at 6. One free releases both.
  EXPECT_STREQ(out + 6, "c.txt");
  vos_os_free(&out);
  EXPECT_EQ(vos_fs_extract_both_dir_and_filename("plain", &out), 1);
  EXPECT_STREQ(out, "");
  EXPECT_STREQ(out + 1, "plain");
  vos_os_free(&out);
  char *dir = nullptr, *name = nullptr;
  EXPECT_EQ(vos_fs_extract_dir_and_filename("/a/b/c.txt", &dir, &name), 1);
  EXPECT_STREQ(dir, "/a/b/");
  EXPECT_STREQ(name, "c.txt");
  vos_os_free(&dir);
  vos_os_free(&name);
  // This call needs both a directory and a file name, unlike the one above, which accepts "plain"
  // with an empty directory.
  for (const char* bad : {"", "plain", "/a/"})
    EXPECT_EQ(vos_fs_extract_dir_and_filename(bad, &dir, &name), -3) << bad;
}

}  // namespace
