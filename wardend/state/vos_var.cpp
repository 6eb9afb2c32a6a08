/*
 * Keeps typed variables in memory as nodes of one tree, each node's user data being a small header
 * with its bytes behind it, and stores that tree as an XML document in one directory. Setting and
 * deleting touch memory alone; the document is written by an explicit save, or by a load that had
 * to start an empty store. vos_var_init has to run first, since it makes the mutex that the other
 * entry points take, and vos_var_close ends the store. Saving passes each record through
 * write_node, while loading rebuilds the records from parser events in on_start, on_chars and
 * on_end.
 */
#include "vos_var.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vos_mem.h"
#include "vos_str.h"
#include "vos_trace.h"
#include "vos_tree.h"

#define VOS_TRACE_MODULE "src/vos_var"

namespace {

// Header at the start of a node's user data. For s32 and u32 nothing follows it and value is the
// number itself; for val, value is the fixed VOS_VAR_VAL_ROOM.
struct var_record {
  uint32_t type;
  uint32_t value;   // the integer, or the size N of data
  // followed by the data for char, byte and val
};

// r + 1 steps over one whole header, so this is valid only on a node created with
// sizeof(var_record) plus its data size.
uint8_t* record_data(var_record* r) { return reinterpret_cast<uint8_t*>(r + 1); }

char* g_dir;
// Null until a load or the first set makes a root; find treats null as "no such variable".
vos_tree_node* g_root;
vos_mutex_t g_mutex;
bool g_frozen;   // the file keeps what it holds: nothing is saved any more

struct lock {
  lock() { vos_os_mutex_lock(g_mutex); }
  ~lock() { vos_os_mutex_unlock(g_mutex); }
};

var_record* record_of(vos_tree_node* node) { return static_cast<var_record*>(vos_tree_data(node)); }

// A node without user data has no record and reports VOS_VAR_TYPE_NONE, so it matches no typed
// getter.
uint32_t type_of(vos_tree_node* node) {
  var_record* r = record_of(node);
  return r ? r->type : VOS_VAR_TYPE_NONE;
}

vos_tree_node* find(const char* name) {
  vos_tree_node* node = nullptr;
  // Any result but VOS_TREE_FOUND counts as absent, so a name of which only the first components
  // exist yields null.
  if (!g_root || vos_tree_find(g_root, name, &node, nullptr) != VOS_TREE_FOUND) return nullptr;
  return node;
}

// Creates or replaces the variable with a record of that type and data size.
int set(const char* name, uint32_t type, uint32_t value, const void* data, uint32_t size) {
  // Tested before the tree is touched, so a refused write leaves an earlier value of that name as
  // it was.
  if (size > VOS_VAR_DATA_MAX) {
    VOS_ERROR("Variable \"%s\" of %u bytes is too large", name, size);
    return -3;
  }
  lock l;
  if (!g_root) {
    int r = vos_tree_node_new("var", 3, sizeof(var_record), nullptr, &g_root);
    if (r != 1) return r;
  }
  vos_tree_node* node = nullptr;
  int r = vos_tree_create(&g_root, name, static_cast<uint32_t>(sizeof(var_record) + size), nullptr, &node);
  if (r != 1) return r;
  var_record* rec = record_of(node);
  rec->type = type;
  rec->value = value;
  // The integer setters pass null data with size 0, and memcpy must not be given a null pointer.
  if (size) memcpy(record_data(rec), data, size);
  return 1;
}

// ---- save

int write_attr(vos_tree_writer* w, const char* name, const char* value) {
  return vos_tree_write_attribute(w, name, static_cast<uint32_t>(strlen(name)), value,
                                  static_cast<uint32_t>(strlen(value)));
}

// The attribute name carries the type, and for integers and val its value carries the data; char
// and byte put theirs in the element's content. The record is used without a null test because the
// tree writer calls back only for nodes with user data.
int write_node(vos_tree_writer* w, vos_tree_node* node) {
  var_record* rec = record_of(node);
  char number[16];
  switch (rec->type) {
    case VOS_VAR_TYPE_S32:
      // The cast brings the sign back: a stored 4294967295 is written as -1. The longest result,
      // -2147483648, takes 12 bytes with its NUL and fits the 16.
      snprintf(number, sizeof number, "%d", static_cast<int32_t>(rec->value));
      return write_attr(w, "s32", number);
    case VOS_VAR_TYPE_U32:
      snprintf(number, sizeof number, "%u", rec->value);
      return write_attr(w, "u32", number);
    case VOS_VAR_TYPE_VAL: {
      const char* text = reinterpret_cast<const char*>(record_data(rec));
      return vos_tree_write_attribute(w, "val", 3, text, vos_str_len(text, VOS_VAR_VAL_ROOM - 1));
    }
    case VOS_VAR_TYPE_CHAR:
    case VOS_VAR_TYPE_BYTE: {
      bool is_char = rec->type == VOS_VAR_TYPE_CHAR;
      // The empty value only marks the type. The size goes out as an attribute too, so that a load
      // knows the room before any content arrives.
      int r = write_attr(w, is_char ? "char" : "byte", "");
      snprintf(number, sizeof number, "%u", rec->value);
      if (r == 1) r = write_attr(w, "size", number);
      if (r != 1) return r;
      const uint8_t* data = record_data(rec);
      if (is_char) {
        const char* text = reinterpret_cast<const char*>(data);
        // Content ends at the first NUL, while the size attribute still gives the full N: a record
        // of 10 bytes holding "abc" is written with size 10 and three characters.
        return vos_tree_write_content(w, text, vos_str_len(text, rec->value));
      }
      static const char kHex[] = "0123456789ABCDEF";
      std::string hex;
      hex.reserve(2 * rec->value);
      // Two digits a byte, high half first: 0x3A gives 3 and then 10, written "3A". Raw bytes
      // could not all stand in XML text.
      for (uint32_t i = 0; i < rec->value; i++) {
        hex += kHex[data[i] >> 4];
        hex += kHex[data[i] & 15];
      }
      return vos_tree_write_content(w, hex.data(), static_cast<uint32_t>(hex.size()));
    }
    default:
      return 1;
  }
}

int save_locked() {
  // After a freeze the file is left untouched and the caller gets -1, while the variables in
  // memory can still change.
  if (g_frozen) {
    VOS_WARNING("Variables closed: not saved");
    return -1;
  }
  int r = vos_tree_save(g_root, g_dir, VOS_VAR_FILE, write_node);
  if (r != 1) VOS_ERROR("Can't save variables");
  return r;
}

// ---- load

struct load_state {
  vos_tree_node* current;   // the variable that takes character data
  std::string text;         // its text so far
  uint64_t file_size;       // no record of the file can be larger
};

// The size N of a char or byte record: decimal digits only, at most what a record can hold and
// what the file itself could describe; -1 for anything else.
int64_t record_size(const char* text, uint64_t file_size) {
  // Without this test an empty text would skip the loop and pass as size 0.
  if (!*text) return -1;
  uint64_t n = 0;
  for (const char* c = text; *c; c++) {
    if (*c < '0' || *c > '9') return -1;
    n = n * 10 + static_cast<uint64_t>(*c - '0');
    // Tested after every digit, so n cannot wrap however long the digit string is.
    if (n > VOS_VAR_DATA_MAX) return -1;
  }
  return n > file_size ? -1 : static_cast<int64_t>(n);
}

// Each value is the index of its name in kAttributes, and the names are in strcmp order for the
// binary search. A new attribute must go into both at the same sorted place.
enum { K_BYTE, K_CHAR, K_S32, K_SIZE, K_U32, K_VAL };
const char* const kAttributes[] = {"byte", "char", "s32", "size", "u32", "val"};

// Binary search. "size" is compared with "s32" (index 2), then "u32" (4), then "size" (3), and 3
// is K_SIZE. An unknown name gives -1.
int attribute_key(const char* name) {
  int lo = 0, hi = static_cast<int>(sizeof kAttributes / sizeof kAttributes[0]) - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    int c = strcmp(name, kAttributes[mid]);
    if (c == 0) return mid;
    if (c < 0) hi = mid - 1; else lo = mid + 1;
  }
  return -1;
}

// Turns one element into a detached node with its record and hands it over through created. Types
// and sizes are settled here from the attributes; char and byte data follow through on_chars.
int on_start(vos_tree_load_ctx* ctx, const char* name, const char** attributes, vos_tree_node** created) {
  load_state* st = static_cast<load_state*>(ctx->user);
  uint32_t type = VOS_VAR_TYPE_NONE, value = 0, size = 0;
  int64_t n = 0;
  std::string val;
  // The array holds name and value in turn and ends with a null name. With several type attributes
  // the last one wins.
  for (int i = 0; attributes[i]; i += 2) {
    const char* v = attributes[i + 1];
    switch (attribute_key(attributes[i])) {
      case K_S32: type = VOS_VAR_TYPE_S32; value = static_cast<uint32_t>(strtol(v, nullptr, 10)); break;
      // strtoul accepts a minus sign and would turn "-1" into a huge number; a text that does not
      // begin with a digit is read as 0 instead.
      case K_U32: type = VOS_VAR_TYPE_U32; value = static_cast<uint32_t>(strtoul(v[0] >= '0' && v[0] <= '9' ? v : "0", nullptr, 10)); break;
      // Cut to one byte less than the room, which leaves space for the NUL copied further down.
      case K_VAL: type = VOS_VAR_TYPE_VAL; val.assign(v, vos_str_len(v, VOS_VAR_VAL_ROOM - 1)); break;
      case K_CHAR: type = VOS_VAR_TYPE_CHAR; break;
      case K_BYTE: type = VOS_VAR_TYPE_BYTE; break;
      case K_SIZE:
        // Checked before the size is used for an allocation. A bad one fails the whole load, and
        // load_locked then sets the file aside.
        n = record_size(v, st->file_size);
        if (n < 0) {
          VOS_ERROR("Impossible size \"%s\" of variable \"%s\"", v, name);
          return VOS_TREE_REFUSED;
        }
        size = static_cast<uint32_t>(n);
        break;
      default: VOS_ERROR("Unexpected attribute name \"%s\"", attributes[i]); break;
    }
  }
  // A char record holds at least the NUL of its text; one without room for it could not be
  // read back after a save.
  if (type == VOS_VAR_TYPE_CHAR && size == 0) {
    VOS_ERROR("Impossible size 0 of char variable \"%s\"", name);
    return VOS_TREE_REFUSED;
  }
  // Stays 0 for integers and untyped elements, so a size attribute on those has no effect.
  uint32_t data_size = 0;
  if (type == VOS_VAR_TYPE_CHAR || type == VOS_VAR_TYPE_BYTE) {
    data_size = size;
    value = size;
  } else if (type == VOS_VAR_TYPE_VAL) {
    data_size = VOS_VAR_VAL_ROOM;
    value = VOS_VAR_VAL_ROOM;
  }
  size_t length = strlen(name);
  vos_tree_node* node = nullptr;
  // The user data starts zero-filled, so a char element without content reads back as an empty
  // string and a byte element as zeros.
  int r = vos_tree_node_new(name, static_cast<uint32_t>(length), static_cast<uint32_t>(sizeof(var_record) + data_size),
                            nullptr, &node);
  if (r != 1) return r;
  var_record* rec = record_of(node);
  rec->type = type;
  rec->value = value;
  if (type == VOS_VAR_TYPE_VAL) memcpy(record_data(rec), val.c_str(), val.size() + 1);
  // Character data goes to this node until another element starts or one ends.
  st->current = node;
  st->text.clear();
  *created = node;
  return 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Applies the element's text joined so far; the pieces may keep arriving, so each call
// rewrites the value from the whole text.
int on_chars(vos_tree_load_ctx* ctx, const char* piece, int length) {
  load_state* st = static_cast<load_state*>(ctx->user);
  std::string chunk(piece, static_cast<size_t>(length));
  if (!st->current) {
    if (chunk.find_first_not_of("\r\n") != std::string::npos)
      VOS_WARNING("Found characters \"%s\" while variable not created", chunk.c_str());
    return 1;
  }
  st->text += chunk;
  // Only leading line breaks are dropped; later ones count as text, and in a byte variable they
  // are invalid digits.
  size_t skip = st->text.find_first_not_of("\r\n");
  std::string text = skip == std::string::npos ? std::string() : st->text.substr(skip);
  var_record* rec = record_of(st->current);
  switch (rec->type) {
    case VOS_VAR_TYPE_CHAR:
      // The NUL needs a byte as well: a size of 4 takes "abc" but not "abcd". The -1 stops further
      // callbacks, yet the nodes built so far are kept, unlike with VOS_TREE_REFUSED.
      if (text.size() + 1 > rec->value) {
        VOS_ERROR("String too long");
        return -1;
      }
      memcpy(record_data(rec), text.c_str(), text.size() + 1);
      return 1;
    case VOS_VAR_TYPE_S32:
      if (!text.empty()) VOS_WARNING("Characters for S32 variable are ignored");
      return 1;
    case VOS_VAR_TYPE_U32:
      if (!text.empty()) VOS_WARNING("Characters for U32 variable are ignored");
      return 1;
    case VOS_VAR_TYPE_BYTE: {
      if (text.size() > 2 * static_cast<size_t>(rec->value)) {
        VOS_ERROR("Byte stream too long");
        return -1;
      }
      uint8_t* data = record_data(rec);
      // The digits are OR-ed in below, so the bytes start from zero; fewer digits than the size
      // allows leave the tail zero.
      memset(data, 0, rec->value);
      for (size_t i = 0; i < text.size(); i++) {
        int d = hex_digit(text[i]);
        if (d < 0) {
          VOS_ERROR("Invalid character at position %d while decoding BYTE variable \"%s\"",
                    static_cast<int>(i / 2), st->current->name);
          return -1;
        }
        // Even positions fill the high half, odd ones the low. "3A7" gives 0x30, then 0x3A, then
        // 0x70 in the second byte, so a piece may end in the middle of a byte.
        data[i / 2] = static_cast<uint8_t>(data[i / 2] | (i % 2 ? d : d << 4));
      }
      return 1;
    }
    default:
      if (!text.empty()) VOS_DEBUG("Characters \"%s\" ignored in variable", chunk.c_str());
      return 1;
  }
}

int on_end(vos_tree_load_ctx* ctx, const char*) {
  load_state* st = static_cast<load_state*>(ctx->user);
  // The enclosing element does not become current again, so text after a child belongs to no
  // variable; on_chars passes over line breaks there and warns about the rest.
  st->current = nullptr;
  st->text.clear();
  return 1;
}

// Expects the lock held and no tree in g_root. Unless the new root cannot be allocated, it leaves
// a usable store, even when it reports a failure.
int load_locked() {
  const std::string path = std::string(g_dir) + "/" + VOS_VAR_FILE;
  struct stat file_stat;
  load_state st{nullptr, {}, 0};
  // If this fails, file_size stays 0 and record_size refuses every size above 0.
  if (stat(path.c_str(), &file_stat) == 0 && file_stat.st_size > 0) st.file_size = static_cast<uint64_t>(file_stat.st_size);
  vos_tree_load_ctx ctx;
  vos_tree_load_init(&ctx);
  ctx.start = on_start;
  ctx.end = on_end;
  ctx.chars = on_chars;
  ctx.user = &st;
  vos_tree_node* tree = nullptr;
  int r = vos_tree_load(g_dir, VOS_VAR_FILE, &ctx, &tree);
  if (tree && strcmp(tree->name, "var") != 0) {
    VOS_WARNING("Root element \"%s\" is not \"var\"", tree->name);
    vos_tree_delete(&tree);
    // From here a foreign root element is handled like a parse error: the file is set aside and an
    // empty store begins.
    r = -1;
  }
  if (r == 1 && tree) {
    g_root = tree;
    return 1;
  }
  // A file with content that gave no variables (unreadable, or no element) is not thrown
  // away either.
  bool keep = r != 1 || (stat(path.c_str(), &file_stat) == 0 && file_stat.st_size > 0);
  if (r != 1) VOS_WARNING("Tree load failure : creating empty var tree");
  else VOS_DEBUG("No variables : creating empty var tree");
  if (keep) {
    // The file stays for a later look; the empty store replaces it.
    const std::string bad = std::string(g_dir) + "/" + VOS_VAR_BAD_FILE;
    if (rename(path.c_str(), bad.c_str()) != 0)
      VOS_ERROR("Can't keep %s as %s: %s", path.c_str(), bad.c_str(), strerror(errno));
  }
  int c = vos_tree_node_new("var", 3, sizeof(var_record), nullptr, &g_root);
  if (c != 1) return c;
  // Has to follow the rename, because it writes to the same path. Its result is not passed on, as
  // the store works in memory without it.
  save_locked();
  // A failed load is still reported, so a caller can tell a reset store from one that was empty to
  // begin with.
  return r == 1 ? 1 : r;
}

}  // namespace

int vos_var_init(const char* directory) {
  // A second init starts over: unsaved variables are dropped and a freeze is lifted.
  vos_var_close();
  if (!directory || !*directory || strlen(directory) > VOS_VAR_DIR_MAX) {
    VOS_ERROR("Invalid variable directory");
    return -1;
  }
  g_dir = vos_str_dup(directory, VOS_VAR_DIR_MAX);
  g_mutex = vos_os_mutex_create("var");
  // Whichever of the two was made stays in place until the next vos_var_close.
  if (!g_dir || !g_mutex) {
    VOS_ERROR("Not enough memory for the variable store");
    return -2;
  }
  // The store holds secrets: its directory is for this program alone.
  if (mkdir(g_dir, 0700) != 0 && errno != EEXIST) {
    VOS_ERROR("Can't create %s: %s", g_dir, strerror(errno));
  } else if (chmod(g_dir, 0700) != 0) {
    // The mode given to mkdir does not affect a directory that already exists, hence the separate
    // chmod.
    VOS_ERROR("Can't restrict %s: %s", g_dir, strerror(errno));
  }
  lock l;
  return load_locked();
}

// Takes no lock, since it destroys the mutex itself; no other call may be running or waiting. The
// null tests let it follow a failed or partial init. Nothing is saved here.
void vos_var_close() {
  g_frozen = false;
  if (g_root) vos_tree_delete(&g_root);
  if (g_dir) vos_os_free(&g_dir);
  if (g_mutex) vos_os_mutex_kill(&g_mutex);
}

int vos_var_save() {
  lock l;
  return save_locked();
}

// Waits for a save in progress to finish. Only vos_var_close, and so vos_var_init, lifts the
// freeze.
void vos_var_freeze() {
  lock l;
  g_frozen = true;
}

// Gives the same XML as a save and works on a frozen store too. The lock is held for the whole
// write, so a slow stream holds up the other callers.
int vos_var_write_stream(FILE* file) {
  lock l;
  if (!g_root) {
    VOS_ERROR("No variables");
    return -1;
  }
  return vos_tree_write_stream(g_root, file, write_node);
}

int vos_var_set_u32(const char* name, uint32_t value) { return set(name, VOS_VAR_TYPE_U32, value, nullptr, 0); }

int vos_var_set_s32(const char* name, int32_t value) {
  return set(name, VOS_VAR_TYPE_S32, static_cast<uint32_t>(value), nullptr, 0);
}

int vos_var_set_val(const char* name, const char* text) {
  // Zeroed and filled to one byte less than its size, so the stored text ends in a NUL and longer
  // text is cut. The whole room is stored, which lets the getter copy a fixed size.
  char copy[VOS_VAR_VAL_ROOM] = {};
  uint32_t n = vos_str_len(text, VOS_VAR_VAL_ROOM - 1);
  memcpy(copy, text, n);
  return set(name, VOS_VAR_TYPE_VAL, VOS_VAR_VAL_ROOM, copy, VOS_VAR_VAL_ROOM);
}

int vos_var_set_char(const char* name, const void* data, uint32_t size) {
  // size counts the NUL, so "abc" needs 4. A record of size 0 would make on_start refuse the whole
  // document at the next load.
  if (size == 0) {
    VOS_ERROR("Char variable \"%s\" without room for its NUL", name);
    return -3;
  }
  return set(name, VOS_VAR_TYPE_CHAR, size, data, size);
}

int vos_var_set_byte(const char* name, const void* data, uint32_t size) {
  return set(name, VOS_VAR_TYPE_BYTE, size, data, size);
}

int vos_var_delete(const char* name) {
  lock l;
  vos_tree_node* node = find(name);
  // 3 means absent, as in the getters. Deleting a node also removes the variables below it.
  if (!node) return 3;
  if (node == g_root) {
    // The root stays: the store is emptied instead.
    while (vos_tree_node* child = vos_tree_first_child(g_root)) vos_tree_delete(&child);
    return 1;
  }
  return vos_tree_delete(&node);
}

int vos_var_exists(const char* name) {
  lock l;
  // An intermediate node without a value of its own also counts as existing.
  return find(name) ? 2 : 0;
}

uint32_t vos_var_get_type(const char* name) {
  lock l;
  vos_tree_node* node = find(name);
  // VOS_VAR_TYPE_NONE stands both for a missing name and for a node without a value;
  // vos_var_exists tells them apart.
  return node ? type_of(node) : VOS_VAR_TYPE_NONE;
}

namespace {
// The record of a variable of that type, or the getter's code for its absence or mismatch.
int lookup(const char* name, uint32_t type, var_record** rec) {
  // The caller must hold the lock until it has finished with the record, which lies inside the
  // tree and can be replaced by a set. Types are not converted: asking for u32 on an s32 variable
  // gives -1.
  vos_tree_node* node = find(name);
  if (!node) return 3;
  if (type_of(node) != type) {
    VOS_ERROR("Invalid variable type \"%s\" (type=%d)", name, static_cast<int>(type_of(node)));
    return -1;
  }
  *rec = record_of(node);
  return 2;
}
}  // namespace

int vos_var_get_u32(const char* name, uint32_t* value) {
  lock l;
  var_record* rec = nullptr;
  int r = lookup(name, VOS_VAR_TYPE_U32, &rec);
  // The output is written only on 2; with any other result the caller's variable keeps its value.
  if (r == 2) *value = rec->value;
  return r;
}

int vos_var_get_s32(const char* name, int32_t* value) {
  lock l;
  var_record* rec = nullptr;
  int r = lookup(name, VOS_VAR_TYPE_S32, &rec);
  if (r == 2) *value = static_cast<int32_t>(rec->value);
  return r;
}

int vos_var_get_val(const char* name, char* text) {
  lock l;
  var_record* rec = nullptr;
  int r = lookup(name, VOS_VAR_TYPE_VAL, &rec);
  // Copies the full room whatever the text's length, so text must point to at least
  // VOS_VAR_VAL_ROOM bytes.
  if (r == 2) memcpy(text, record_data(rec), VOS_VAR_VAL_ROOM);
  return r;
}

namespace {

int get_data(const char* name, uint32_t type, void* buffer, uint32_t room) {
  lock l;
  var_record* rec = nullptr;
  int r = lookup(name, type, &rec);
  if (r != 2) return r;
  // All or nothing: no part is copied into a short buffer. The record's size counts, not the
  // text's length, so "abc" in a char record of 10 needs room for 10.
  if (rec->value > room) {
    VOS_ERROR("Insuffisant var space");
    return -3;
  }
  memcpy(buffer, record_data(rec), rec->value);
  return 2;
}

}  // namespace

int vos_var_get_char(const char* name, void* buffer, uint32_t room) {
  return get_data(name, VOS_VAR_TYPE_CHAR, buffer, room);
}

int vos_var_get_byte(const char* name, void* buffer, uint32_t room) {
  return get_data(name, VOS_VAR_TYPE_BYTE, buffer, room);
}

int vos_var_get_size(const char* name, uint32_t* size) {
  lock l;
  vos_tree_node* node = find(name);
  if (!node) return 3;
  uint32_t t = type_of(node);
  // The other types have no variable size, and value would be the integer itself for s32 and u32.
  // The lock is released on return, so a later getter can still find a larger record and give -3.
  if (t != VOS_VAR_TYPE_CHAR && t != VOS_VAR_TYPE_BYTE) return -1;
  *size = record_of(node)->value;
  return 2;
}
