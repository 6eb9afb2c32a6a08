// Cell lists and node trees: list order and consistency, the cell file format, the tree's
// sorted children, replacement and deletion, and the XML it writes and reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vos_cell.h"
#include "vos_mem.h"
#include "vos_tree.h"
#include "wardend_test_util.h"

namespace {

// Counts the calls of the release function, for cells and tree nodes alike; a test sets it to 0
// before the part it measures.
int g_released;
void count_release(void*) { g_released++; }
const vos_cell_ops kCountOps = {count_release, nullptr};

void* new_cell(uint32_t value) {
  void* c = nullptr;
  EXPECT_EQ(vos_cell_alloc(&c, sizeof value), 1);
  memcpy(c, &value, sizeof value);
  return c;
}
uint32_t value_of(void* c) {
  uint32_t v;
  memcpy(&v, c, sizeof v);
  return v;
}
// vos_cell_next overwrites c with the following cell, and with null after the last one, which ends
// the loop.
std::vector<uint32_t> values(vos_cell_list* list) {
  std::vector<uint32_t> out;
  for (void* c = vos_cell_first(list); c; vos_cell_next(c, &c)) out.push_back(value_of(c));
  return out;
}
// The order is told by codes, not by sign: 1 when a is greater, 2 when it is smaller, 3 when they
// are equal. Both arguments are read as four plain bytes, so a cell can also be compared with the
// address of an ordinary uint32_t, as the find below does.
int compare_values(const void* a, const void* b) {
  uint32_t x = value_of(const_cast<void*>(a)), y = value_of(const_cast<void*>(b));
  return x > y ? 1 : x < y ? 2 : 3;
}

TEST(CellList, AppendInsertUnchainKeepOrderAndCounts) {
  vos_cell_list list;
  vos_cell_list_init(&list, &kCountOps);
  void* a = new_cell(1);
  void* c = new_cell(3);
  void* b = new_cell(2);
  EXPECT_EQ(vos_cell_append(&list, a), 1);
  EXPECT_EQ(vos_cell_append(&list, c), 1);
  EXPECT_EQ(vos_cell_insert_before(b, c), 1);
  EXPECT_EQ(values(&list), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(vos_cell_count(&list), 3u);
  EXPECT_EQ(vos_cell_unchain(b), 1);
  EXPECT_EQ(vos_cell_unchain(b), 1);   // already unchained
  EXPECT_EQ(values(&list), (std::vector<uint32_t>{1, 3}));
  // max_count is a high-water mark: it stays at 3 although only two cells are left.
  EXPECT_EQ(list.max_count, 3u);
  void* next = nullptr;
  EXPECT_EQ(vos_cell_next(b, &next), -1);
  EXPECT_EQ(vos_cell_insert_before(a, b), -1);   // reference outside any list
  EXPECT_EQ(vos_cell_append(nullptr, b), -1);

  vos_cell_list other;
  vos_cell_list_init(&other, &kCountOps);
  // The cells themselves change lists without being copied: a keeps its address and now reports
  // other as its list.
  vos_cell_list_move(&list, &other);
  EXPECT_EQ(vos_cell_count(&list), 0u);
  EXPECT_EQ(values(&other), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(vos_cell_list_of(a), &other);

  g_released = 0;
  // The release function belongs to the list, so a cell outside any list is freed without it. The
  // call also sets the caller's pointer to null.
  vos_cell_free(&b);   // unchained: no list, no release function
  EXPECT_EQ(g_released, 0);
  EXPECT_EQ(b, nullptr);
  vos_cell_free_all(&other);
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(vos_cell_alloc(&b, 0), -1);
}

// The values go in as 5, 1, 9, 3 and must come out ascending. Inserting a second 5 puts the new
// cell in the old one's place and hands the old one back unchained, so the caller has to free it.
TEST(CellList, SortedInsertHandsOutTheEqualCell) {
  vos_cell_list list;
  vos_cell_list_init(&list, nullptr);
  for (uint32_t v : {5u, 1u, 9u, 3u}) {
    void* replaced = nullptr;
    EXPECT_EQ(vos_cell_insert_sorted(&list, new_cell(v), compare_values, &replaced), 1);
    EXPECT_EQ(replaced, nullptr);
  }
  EXPECT_EQ(values(&list), (std::vector<uint32_t>{1, 3, 5, 9}));
  void* dup = new_cell(5);
  void* replaced = nullptr;
  EXPECT_EQ(vos_cell_insert_sorted(&list, dup, compare_values, &replaced), 1);
  ASSERT_NE(replaced, nullptr);
  EXPECT_NE(replaced, dup);
  EXPECT_EQ(vos_cell_list_of(replaced), nullptr);
  EXPECT_EQ(values(&list), (std::vector<uint32_t>{1, 3, 5, 9}));
  vos_cell_free(&replaced);
  void* again = new_cell(5);
  // With nowhere to hand out the equal cell, the insert is refused and the list left alone; the
  // new cell still belongs to the caller, who frees it.
  EXPECT_EQ(vos_cell_insert_sorted(&list, again, compare_values, nullptr), -1);
  vos_cell_free(&again);

  uint32_t key = 9;
  // A null cursor starts the search at the head. The second call continues behind the cell found,
  // meets no other 9 and gives a null cursor; the result is 1 both times, so the cursor and not
  // the result tells whether something was found.
  void* cursor = nullptr;
  EXPECT_EQ(vos_cell_find(&list, &cursor, &key, compare_values), 1);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(value_of(cursor), 9u);
  EXPECT_EQ(vos_cell_find(&list, &cursor, &key, compare_values), 1);
  EXPECT_EQ(cursor, nullptr);
  vos_cell_free_all(&list);
}

// The callbacks report 1 only when the full size was transferred; a short read gives 0, which is
// how the reader notices a cut file.
int write_raw(FILE* f, void* data, uint32_t size, void*) { return fwrite(data, 1, size, f) == size ? 1 : 0; }
int read_raw(FILE* f, void* data, uint32_t size, void*) { return fread(data, 1, size, f) == size ? 1 : 0; }

TEST(CellList, FileRoundTripAndItsFailures) {
  vos_cell_list list;
  vos_cell_list_init(&list, nullptr);
  for (uint32_t v : {7u, 8u}) vos_cell_append(&list, new_cell(v));
  void* big = nullptr;
  // One byte above the largest object that is written: serialising leaves this cell out and still
  // reports success.
  vos_cell_alloc(&big, VOS_CELL_MAX_OBJECT + 1);
  vos_cell_append(&list, big);   // skipped on write
  FILE* f = tmpfile();
  ASSERT_EQ(vos_cell_serialize(&list, f, write_raw, nullptr), 1);
  rewind(f);
  std::string bytes(64, '\0');
  bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
  // Each record is the tag 9A, a four-byte size with its low byte first, and the data; DD ends the
  // file. Two records of 1 + 4 + 4 bytes and the end tag make 19. The length is given because the
  // literal contains NULs.
  EXPECT_EQ(bytes, std::string("\x9A\x04\0\0\0\x07\0\0\0\x9A\x04\0\0\0\x08\0\0\0\xDD", 19));
  fclose(f);
  vos_cell_free_all(&list);

  // The cuts follow from that layout: 18 bytes lose just the end tag, while 12 bytes hold the
  // first record (9), the second tag and two of its four size bytes.
  struct Case { std::string bytes; int result; std::vector<uint32_t> cells; };
  const Case cases[] = {
      {bytes, 1, {7, 8}},
      {bytes.substr(0, 18), -1, {7, 8}},          // no end tag
      {bytes.substr(0, 12), -1, {7}},             // size cut short
      {std::string("\x9A\x04\0\0\0\x07\0\0", 8), -1, {}},   // data cut short
      {std::string("\x55", 1), -1, {}},           // unknown tag
      {std::string("\x9A\x01\x40\0\0", 5), 1, {}},   // 16385 bytes: reading ends
  };
  for (const Case& c : cases) {
    FILE* in = tmpfile();
    fwrite(c.bytes.data(), 1, c.bytes.size(), in);
    rewind(in);
    vos_cell_list_init(&list, nullptr);
    EXPECT_EQ(vos_cell_deserialize(&list, in, read_raw, nullptr), c.result);
    // Cells read before a failure stay in the list, so the list is emptied after failed reads too.
    EXPECT_EQ(values(&list), c.cells);
    vos_cell_free_all(&list);
    fclose(in);
  }
}

std::vector<std::string> child_names(vos_tree_node* node) {
  std::vector<std::string> out;
  for (vos_tree_node* c = vos_tree_first_child(node); c; c = vos_tree_next_sibling(c)) out.push_back(c->name);
  return out;
}

TEST(Tree, CreateFindSortReplaceDelete) {
  // The number of live allocations before the test; the same number at the end shows that replaced
  // and deleted nodes were all given back.
  uint32_t live = vos_os_nb_pool();
  vos_tree_node* tree = nullptr;
  vos_tree_node* node = nullptr;
  // On an empty tree the first part of the path names the root. Once the root exists, names are
  // relative to it: "b.y" below lands next to root.b.x, not under a new root.
  ASSERT_EQ(vos_tree_create(&tree, "root.b.x", 4, nullptr, &node), 1);
  ASSERT_NE(tree, nullptr);
  EXPECT_STREQ(tree->name, "root");
  for (const char* name : {"ab", "a", "b.y", "c", "B"}) EXPECT_EQ(vos_tree_create(&tree, name, 0, nullptr, nullptr), 1);
  // Siblings are sorted by byte value, so "B" comes before "a", and a name comes before its own
  // extensions, "a" before "ab".
  EXPECT_EQ(child_names(tree), (std::vector<std::string>{"B", "a", "ab", "b", "c"}));

  uint32_t prefix = 99;
  EXPECT_EQ(vos_tree_find(tree, "b.x", &node, &prefix), VOS_TREE_FOUND);
  // The prefix is the length of the part of the path that exists: all 3 characters of "b.x", but
  // only the "b" of "b.z.q", hence 1 below.
  EXPECT_EQ(prefix, 3u);
  EXPECT_EQ(vos_tree_find(tree, "b.z.q", &node, &prefix), VOS_TREE_NOT_FOUND);
  EXPECT_EQ(prefix, 1u);
  // An empty first part makes the path invalid, which is an error (-1) and not the same as a name
  // that is not found.
  EXPECT_EQ(vos_tree_find(tree, ".b", &node, &prefix), -1);
  EXPECT_EQ(vos_tree_find(nullptr, "b", &node, &prefix), -1);

  // Replacing "b" by a node with data keeps its children under the new node.
  g_released = 0;
  static const vos_tree_ops ops = {count_release};
  ASSERT_EQ(vos_tree_create(&tree, "b", 8, &ops, &node), 1);
  EXPECT_EQ(child_names(node), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(vos_tree_parent(vos_tree_first_child(node)), node);
  ASSERT_EQ(vos_tree_create(&tree, "b", 8, &ops, &node), 1);
  // The first replacement released nothing, because the old "b" had been created without ops. This
  // second one releases the node that carried them, and the deletion below releases its successor,
  // giving 2.
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(child_names(node), (std::vector<std::string>{"x", "y"}));

  EXPECT_EQ(vos_tree_delete_name(&tree, "b"), 1);
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(vos_tree_find(tree, "b.x", &node, nullptr), VOS_TREE_NOT_FOUND);
  EXPECT_EQ(vos_tree_delete_name(&tree, "b"), VOS_TREE_NOT_FOUND);
  EXPECT_EQ(vos_tree_delete_name(&tree, ""), 1);   // the root: the tree goes
  EXPECT_EQ(tree, nullptr);
  EXPECT_EQ(vos_os_nb_pool(), live);
}

// The node's name picks the form: one starting with "c" is written as element content, the others
// as the attribute "t". One saved tree thus covers both kinds of escaping.
int write_text_attr(vos_tree_writer* w, vos_tree_node* node) {
  const char* text = static_cast<const char*>(vos_tree_data(node));
  if (node->name[0] == 'c') return vos_tree_write_content(w, text, static_cast<uint32_t>(strlen(text)));
  return vos_tree_write_attribute(w, "t", 1, text, static_cast<uint32_t>(strlen(text)));
}

struct Loaded {
  std::vector<std::string> events;
};
// The attributes come as name and value in turn, ended by a null, hence the step of 2. The new
// node is made without data, since the test compares the recorded events and the node names.
int load_start(vos_tree_load_ctx* ctx, const char* name, const char** attributes, vos_tree_node** created) {
  std::string e = std::string("<") + name;
  for (int i = 0; attributes[i]; i += 2) e += std::string(" ") + attributes[i] + "=" + attributes[i + 1];
  static_cast<Loaded*>(ctx->user)->events.push_back(e);
  return vos_tree_node_new(name, static_cast<uint32_t>(strlen(name)), 0, nullptr, created);
}
// The text is length-counted, so it is copied by its length. Pieces made only of newlines are
// dropped: they are the line breaks the writer puts around elements, including the one right after
// the opening tag of content.
int load_chars(vos_tree_load_ctx* ctx, const char* text, int length) {
  std::string s(text, static_cast<size_t>(length));
  if (s.find_first_not_of('\n') == std::string::npos) return 1;
  auto& events = static_cast<Loaded*>(ctx->user)->events;
  if (events.back()[0] == '\'') events.back() += s;   // the parser hands text over in pieces
  else events.push_back("'" + s);
  return 1;
}

TEST(Tree, SavesEscapedXmlAndLoadsItBack) {
  TempDir dir;
  vos_tree_node* tree = nullptr;
  vos_tree_node* node = nullptr;
  // Holds the characters that XML escapes and a two-byte UTF-8 character, which must pass through
  // unchanged.
  const std::string text = "a&b<c>\"d\" \xC3\xA9";
  for (const char* name : {"top.attr", "content", "inner.leaf"}) {
    ASSERT_EQ(vos_tree_create(&tree, name, 64, nullptr, &node), 1);
    memcpy(vos_tree_data(node), text.c_str(), text.size() + 1);
  }
  ASSERT_EQ(vos_tree_save(tree, dir.path.c_str(), "t.xml", write_text_attr), 1);
  const std::string xml = read_file(dir.file("t.xml"));
  // Double quotes are escaped in attribute values, where they would end the value, but left as
  // they are in content.
  EXPECT_EQ(xml,
            "<?xml version=\"1.0\"?>\n<top>\n"
            "<attr t=\"a&amp;b&lt;c&gt;&quot;d&quot; \xC3\xA9\"/>\n"
            "<content>\na&amp;b&lt;c&gt;\"d\" \xC3\xA9</content>\n"
            "<inner>\n<leaf t=\"a&amp;b&lt;c&gt;&quot;d&quot; \xC3\xA9\"/>\n</inner>\n</top>\n");
  EXPECT_FALSE(file_exists(dir.file("t.xml.tmp")));

  Loaded loaded;
  vos_tree_load_ctx ctx;
  vos_tree_load_init(&ctx);
  ctx.start = load_start;
  ctx.chars = load_chars;
  ctx.user = &loaded;
  vos_tree_node* back = nullptr;
  ASSERT_EQ(vos_tree_load(dir.path.c_str(), "t.xml", &ctx, &back), 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(loaded.events, (std::vector<std::string>{"<top", "<attr t=" + text, "<content", "'" + text, "<inner",
                                                     "<leaf t=" + text}));
  EXPECT_EQ(child_names(back), (std::vector<std::string>{"attr", "content", "inner"}));
  EXPECT_EQ(vos_tree_find(back, "inner.leaf", &node, nullptr), VOS_TREE_FOUND);
  vos_tree_delete(&back);
  vos_tree_delete(&tree);

  // Missing file: success without a tree; broken file: failure without a tree; a file cut
  // after complete elements: what it holds.
  EXPECT_EQ(vos_tree_load(dir.path.c_str(), "missing.xml", &ctx, &back), 1);
  EXPECT_EQ(back, nullptr);
  // A bare "<" is not allowed inside an attribute value, so the parser rejects the text itself;
  // this differs from the file below, which is correct as far as it goes.
  write_file(dir.file("bad.xml"), "<top><a t=\"<\"/></top>");
  EXPECT_EQ(vos_tree_load(dir.path.c_str(), "bad.xml", &ctx, &back), -1);
  EXPECT_EQ(back, nullptr);
  // The cut removes inner and the closing tag of top. The load still succeeds and keeps the two
  // children completed before the cut.
  write_file(dir.file("cut.xml"), xml.substr(0, xml.find("<inner>")));
  EXPECT_EQ(vos_tree_load(dir.path.c_str(), "cut.xml", &ctx, &back), 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(child_names(back), (std::vector<std::string>{"attr", "content"}));
  vos_tree_delete(&back);
}

TEST(Tree, TextThatXmlCannotCarryStaysWellFormed) {
  TempDir dir;
  vos_tree_node* tree = nullptr;
  vos_tree_node* node = nullptr;
  ASSERT_EQ(vos_tree_create(&tree, "top.a", 64, nullptr, &node), 1);
  // FF is never valid in UTF-8 and 01 is not an XML 1.0 character, so each is written as "?". Tab,
  // line feed and carriage return become numeric references, because a parser turns the raw
  // characters into spaces within an attribute value.
  strcpy(static_cast<char*>(vos_tree_data(node)), "x\xFFy\x01z\tline\nend\r");
  ASSERT_EQ(vos_tree_save(tree, dir.path.c_str(), "t.xml", write_text_attr), 1);
  const std::string xml = read_file(dir.file("t.xml"));
  EXPECT_TRUE(well_formed(xml));
  EXPECT_NE(xml.find("x?y?z&#9;line&#10;end&#13;"), std::string::npos) << xml;
  vos_tree_delete(&tree);
}

}  // namespace
