// A file written at a name someone else prepared: a link, a hard link, a file or a folder planted
// there. The content lands in a new file at that name and nowhere else.
#include "atomicfile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Follows links, as any plain open does, and gives an empty string for a file that cannot be
// opened.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step of a test looks at it.
void spit(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Lists every name but "." and "..", hidden ones included. A folder that cannot be opened gives an
// empty set.
std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.insert(e->d_name);
    if (d != nullptr)
        closedir(d);
    return names;
}

// Gives each test a fresh folder under /tmp. The target is path; victim is the neighbour that
// planted links point to, and it exists only when a test creates it.
class AtomicFile : public testing::Test {
protected:
    void SetUp() override
    {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // X characters.
        char name[] = "/tmp/atomicfile-test.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        path = dir + "/calib_rf.json";
        victim = dir + "/victim";
    }
    void TearDown() override { (void)!system(("rm -rf " + dir).c_str()); }

    // The name holds a regular file of our own with the content and mode asked; the victim is
    // untouched; no temporary file is left.
    void expect_written(const std::string& content, mode_t mode, const std::set<std::string>& others)
    {
        // lstat looks at the name itself: with stat, a link still lying there would pass for the
        // regular file it points to.
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, mode);
        // A count of 1 shows that the name no longer shares its file with victim in the hard link
        // case.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(slurp(path), content);
        // The folder must match exactly, so a leftover temporary file fails the comparison under
        // whatever random suffix it got.
        std::set<std::string> expected = others;
        expected.insert("calib_rf.json");
        EXPECT_EQ(entries(dir), expected);
    }

    std::string dir, path, victim;
};

// What may lie at the name before the write.
enum class Planted { nothing, file, link_to_file, dangling_link, hard_link };

// Runs ten cases, five planted states times write and copy, and checks both the new file and the
// victim after each.
TEST_F(AtomicFile, WritesANewFileWhateverLiesAtTheName)
{
    const struct {
        Planted planted;
        const char* what;
    } cases[] = {
        {Planted::nothing, "no file"},
        {Planted::file, "an old file"},
        {Planted::link_to_file, "a link to another file"},
        {Planted::dangling_link, "a link to a name that does not exist"},
        {Planted::hard_link, "a hard link of another file"},
    };
    for (const auto& c : cases) {
        for (bool copy : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (copy ? ", copied" : ", written"));
            // Each case starts in an empty folder. The first pass drops the one the framework had
            // just set up, and the framework's own TearDown removes the last.
            TearDown();
            SetUp();
            std::set<std::string> others;
            switch (c.planted) {
            case Planted::nothing:
                break;
            case Planted::file:
                spit(path, "old\n");
                break;
            case Planted::link_to_file:
                spit(victim, "victim\n");
                ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
                others.insert("victim");
                break;
            // victim is not created here and not added to others, so a write through the link
            // would show up as an unexpected entry.
            case Planted::dangling_link:
                ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
                break;
            case Planted::hard_link:
                spit(victim, "victim\n");
                ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
                others.insert("victim");
                break;
            }
            const std::string content = "{\n    \"SX1301_conf\": {}\n}\n";
            if (copy) {
                std::string source = dir + "/source";
                spit(source, content);
                others.insert("source");
                ASSERT_EQ(atomicfile_copy(source.c_str(), path.c_str(), 0640), 0);
            } else {
                ASSERT_EQ(atomicfile_write(path.c_str(), content.data(), content.size(), 0640), 0);
            }
            expect_written(content, 0640, others);
            // Where victim was created it must keep its text; in the other cases it must still not
            // exist.
            if (others.count("victim"))
                EXPECT_EQ(slurp(victim), "victim\n");
            else
                EXPECT_NE(access(victim.c_str(), F_OK), 0) << "a file was made where the link pointed";
        }
    }
}

TEST_F(AtomicFile, PieceByPiece)
{
    spit(victim, "victim\n");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    atomicfile file;
    ASSERT_EQ(atomicfile_open(&file, path.c_str(), 0600), 0);
    // Until the commit, the name shows what it showed before.
    ASSERT_EQ(write(file.fd, "one ", 4), 4);
    ASSERT_EQ(write(file.fd, "two\n", 4), 4);
    // slurp goes through the link that is still at the name, so it reads the victim's text while
    // the new content sits in the temporary file.
    EXPECT_EQ(slurp(path), "victim\n");
    ASSERT_EQ(atomicfile_commit(&file), 0);
    expect_written("one two\n", 0600, {"victim"});
    EXPECT_EQ(slurp(victim), "victim\n");
}

TEST_F(AtomicFile, FailuresLeaveTheNameAndNoTemporaryFile)
{
    // Given up before the commit.
    spit(path, "old\n");
    atomicfile file;
    ASSERT_EQ(atomicfile_open(&file, path.c_str(), 0644), 0);
    ASSERT_EQ(write(file.fd, "new\n", 4), 4);
    atomicfile_abort(&file);
    // The second call finds fd at -1 and temp empty, so it has nothing to close or remove.
    atomicfile_abort(&file);
    EXPECT_EQ(slurp(path), "old\n");
    EXPECT_EQ(entries(dir), std::set<std::string>{"calib_rf.json"});

    // A folder at the name is not replaced.
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    // The temporary file is created and filled before rename refuses to put a regular file over a
    // folder, so this exercises the cleanup inside atomicfile_commit.
    EXPECT_EQ(atomicfile_write(path.c_str(), "x", 1, 0644), -1);
    EXPECT_EQ(entries(dir), std::set<std::string>{"calib_rf.json"});

    // A source that cannot be read makes nothing.
    ASSERT_EQ(rmdir(path.c_str()), 0);
    // Cleared first so that the check below cannot pass on an errno left by an earlier call.
    errno = 0;
    EXPECT_EQ(atomicfile_copy((dir + "/missing").c_str(), path.c_str(), 0644), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(entries(dir), std::set<std::string>{});

    // Names that cannot be written.
    for (const char* bad : {"", "/tmp/"}) {
        // "" is refused as empty and "/tmp/" for its final slash, both before any file is created.
        errno = 0;
        EXPECT_EQ(atomicfile_write(bad, "x", 1, 0644), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // 4001 characters, one more than the limit.
    std::string too_long(ATOMICFILE_PATH_MAX + 1, 'a');
    EXPECT_EQ(atomicfile_write(too_long.c_str(), "x", 1, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The temporary file belongs beside the target, so a missing folder already fails in mkostemp.
    EXPECT_EQ(atomicfile_write((dir + "/no/such/folder").c_str(), "x", 1, 0644), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
