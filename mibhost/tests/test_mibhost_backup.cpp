// The update backup file: what a previous agent left is read back, cut and narrowed as the
// notification carries it; files that are not ours are refused (runs in testing/inns: /tmp is
// the test's own).
#include "mibhost_backup.h"

#include "gwtest/case_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

void write(const std::string& content) {
  FILE* f = fopen(MIBHOST_BACKUP_PATH, "w");
  ASSERT_NE(f, nullptr);
  fputs(content.c_str(), f);
  fclose(f);
}

struct load_case {
  const char* name;
  const char* content;  // null: no file
  int result;
  const char* transaction;
  int status;
};

const load_case LOADS[] = {
    {"no file", nullptr, 4, "", 0},
    {"not JSON", "{oops", 5, "", 0},
    {"all members", R"({"updateTransactionId":"T1","updateStatus":3,"updateFailCause":"x"})", 0, "T1", 3},
    {"status keeps its low 8 bits", R"({"updateTransactionId":"T2","updateStatus":300,"updateFailCause":""})", 0, "T2", 44},
    {"a member missing", R"({"updateStatus":7})", 0, "", 7},
    {"a member of another type", R"({"updateTransactionId":5,"updateStatus":"7"})", 0, "", 0},
};

class BackupLoad : public ::testing::TestWithParam<load_case> {};

TEST_P(BackupLoad, ReadsWhatItCan) {
  const load_case& c = GetParam();
  unlink(MIBHOST_BACKUP_PATH);
  if (c.content) write(c.content);
  mibhost_update_record r;
  EXPECT_EQ(mibhost_backup_load(r), c.result);
  EXPECT_EQ(r.transaction_id, c.transaction);
  EXPECT_EQ(r.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Cases, BackupLoad, ::testing::ValuesIn(LOADS), gwtest::CaseName());

TEST(Backup, SavedRecordLoadsBackWithTextsCut) {
  mibhost_update_record saved = mibhost_backup_record(std::string(300, 't'), 200, "cause");
  EXPECT_EQ(saved.transaction_id.size(), MIBHOST_BACKUP_TEXT_MAX);
  ASSERT_EQ(mibhost_backup_save(saved), 0);
  mibhost_update_record loaded;
  ASSERT_EQ(mibhost_backup_load(loaded), 0);
  EXPECT_EQ(loaded.transaction_id, saved.transaction_id);
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.fail_cause, "cause");
  mibhost_backup_remove();
  EXPECT_EQ(access(MIBHOST_BACKUP_PATH, F_OK), -1);
}

// The file is JSON, whose texts are whole UTF-8 characters: a text cut at the byte limit inside a
// character would make the record unwritable, and the pending notification would be lost.
TEST(Backup, TextsAreCutBetweenCharacters) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  struct {
    std::string given, kept;
  } cases[] = {
      {std::string(253, 'a') + e_acute, std::string(253, 'a')},
      {std::string(252, 'a') + e_acute + "b", std::string(252, 'a') + e_acute},
      {std::string(252, 'a') + euro, std::string(252, 'a')},
      {std::string(251, 'a') + euro + "bc", std::string(251, 'a') + euro},
  };
  for (const auto& c : cases) {
    mibhost_update_record saved = mibhost_backup_record(c.given, 1, c.given);
    EXPECT_EQ(saved.transaction_id, c.kept);
    ASSERT_EQ(mibhost_backup_save(saved), 0) << c.given.size();
    mibhost_update_record loaded;
    ASSERT_EQ(mibhost_backup_load(loaded), 0);
    EXPECT_EQ(loaded.transaction_id, c.kept);
    EXPECT_EQ(loaded.fail_cause, c.kept);
  }
  // A file with a longer text (another writer's) loads cut the same way, and is written back.
  FILE* f = fopen(MIBHOST_BACKUP_PATH, "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "{\"updateTransactionId\": \"%s\", \"updateStatus\": 4}", (std::string(253, 'a') + e_acute + "z").c_str());
  fclose(f);
  mibhost_update_record loaded;
  ASSERT_EQ(mibhost_backup_load(loaded), 0);
  EXPECT_EQ(loaded.transaction_id, std::string(253, 'a'));
  EXPECT_EQ(mibhost_backup_save(loaded), 0);
  mibhost_backup_remove();
}

TEST(Backup, LinkPlantedAtThePathIsNotFollowed) {
  unlink(MIBHOST_BACKUP_PATH);
  FILE* f = fopen("/tmp/elsewhere", "w");
  ASSERT_NE(f, nullptr);
  fputs(R"({"updateTransactionId":"X","updateStatus":1,"updateFailCause":""})", f);
  fclose(f);
  ASSERT_EQ(symlink("/tmp/elsewhere", MIBHOST_BACKUP_PATH), 0);
  mibhost_update_record r;
  EXPECT_EQ(mibhost_backup_load(r), 5);
  ASSERT_EQ(mibhost_backup_save(mibhost_backup_record("Y", 2, "")), 0);
  // The save replaced the link itself; the file it pointed to is as it was.
  f = fopen("/tmp/elsewhere", "r");
  char text[128] = "";
  ASSERT_NE(fgets(text, sizeof text, f), nullptr);
  fclose(f);
  EXPECT_NE(std::string(text).find("\"X\""), std::string::npos);
  mibhost_backup_remove();
}

}  // namespace
