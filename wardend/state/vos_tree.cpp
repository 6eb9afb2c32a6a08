/*
 * Maintains a tree of named nodes, each one a cell whose data holds the node, its list of children
 * and, behind that, optional user data. Children are kept sorted by name, which creation, lookup
 * and replacement all rely on, and dotted names are walked one component per level. Saving
 * recurses through the nodes and writes XML to a temporary file that replaces the old one when
 * complete. Loading feeds the file to Expat, whose start and end events rebuild the nesting
 * through state kept in the load context, while callbacks of the caller create the nodes. One
 * depth limit applies to creating, writing and loading.
 */
#include "vos_tree.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "vos_mem.h"
#include "vos_trace.h"

#define VOS_TRACE_MODULE "src/vos_tree"

// Node size rounded up to the strictest alignment, so that user data of any type can follow. A
// node of 290 bytes with alignment 16 would give 305 / 16 * 16 = 304.
static constexpr size_t kUserOffset =
    (sizeof(vos_tree_node) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);

static void node_release_contents(void* data);
static void node_dump(void* data, vos_print_fn print, void* arg);
// Makes freeing a child release its own subtree: the children list calls node_release_contents for
// each child, which frees that child's list in turn.
static const vos_cell_ops kChildOps = {node_release_contents, node_dump};

// Null for a node created without user data, such as the intermediate levels of a dotted name.
void* vos_tree_data(vos_tree_node* node) {
  return node && node->user_size ? reinterpret_cast<char*>(node) + kUserOffset : nullptr;
}

static void node_release_contents(void* data) {
  vos_tree_node* node = static_cast<vos_tree_node*>(data);
  // Children go first, so the user's release function runs on a node that has none left.
  vos_cell_free_all(&node->children);
  if (node->ops && node->ops->release && node->user_size) node->ops->release(vos_tree_data(node));
}

static void node_dump(void* data, vos_print_fn print, void* arg) {
  vos_tree_dump(static_cast<vos_tree_node*>(data), print, arg);
}

// The name need not end in a NUL, so a component can be passed straight out of a dotted name. The
// new node has no parent and is in no list; filling its user data is left to the caller.
int vos_tree_node_new(const char* name, uint32_t name_length, uint32_t user_size,
                      const vos_tree_ops* ops, vos_tree_node** out) {
  *out = nullptr;
  if (name_length > VOS_TREE_NAME_MAX) {
    VOS_ERROR("Node name length overflow");
    return -1;
  }
  void* cell = nullptr;
  int r = vos_cell_alloc(&cell, static_cast<uint32_t>(kUserOffset + user_size));
  if (r != 1) return r;
  vos_tree_node* node = static_cast<vos_tree_node*>(cell);
  node->user_size = user_size;
  node->parent = nullptr;
  vos_cell_list_init(&node->children, &kChildOps);
  node->ops = ops;
  // The length is kept in one byte, so VOS_TREE_NAME_MAX must not exceed 255.
  node->name_length = static_cast<uint8_t>(name_length);
  memcpy(node->name, name, name_length);
  node->name[name_length] = '\0';
  *out = node;
  return 1;
}

// 1 go on (a after b), 2 a before b, 3 same name.
static int compare_names(const void* a, const void* b) {
  const vos_tree_node* x = static_cast<const vos_tree_node*>(a);
  const vos_tree_node* y = static_cast<const vos_tree_node*>(b);
  // Bytes decide first, then length: "ab" and "abc" agree on two bytes, 2 - 3 is negative, and
  // "ab" goes first.
  size_t n = x->name_length < y->name_length ? x->name_length : y->name_length;
  int c = memcmp(x->name, y->name, n);
  if (c == 0) c = static_cast<int>(x->name_length) - static_cast<int>(y->name_length);
  return c > 0 ? 1 : c < 0 ? 2 : 3;
}

// Must use the same order as compare_names, or the early stop would miss existing children.
static vos_tree_node* find_child(vos_tree_node* parent, const char* name, size_t length) {
  for (void* c = vos_cell_first(&parent->children); c;) {
    vos_tree_node* child = static_cast<vos_tree_node*>(c);
    size_t n = child->name_length < length ? child->name_length : length;
    int cmp = memcmp(child->name, name, n);
    if (cmp == 0 && child->name_length == length) return child;
    // Looking for "b" among "a", "c", "d" ends at "c".
    if (cmp > 0 || (cmp == 0 && child->name_length > length)) return nullptr;   // sorted
    vos_cell_next(c, &c);
  }
  return nullptr;
}

// Names are relative to the given node, whose own name is not part of them; an empty name finds
// that node itself. When nothing is found, *node is left as it was.
int vos_tree_find(vos_tree_node* tree, const char* qname, vos_tree_node** node,
                  uint32_t* prefix_length) {
  if (!tree) {
    VOS_ERROR("Invalid tree parameter");
    return -1;
  }
  if (!qname) {
    VOS_ERROR("Invalid qname parameter");
    return -1;
  }
  if (qname[0] == '.') {
    VOS_ERROR("Invalid name");
    return -1;
  }
  if (prefix_length) *prefix_length = 0;
  vos_tree_node* at = tree;
  const char* p = qname;
  while (*p) {
    const char* dot = strchr(p, '.');
    size_t len = dot ? static_cast<size_t>(dot - p) : strlen(p);
    vos_tree_node* child = find_child(at, p, len);
    if (!child) return VOS_TREE_NOT_FOUND;
    at = child;
    // Tells how much of the name exists, even when the search fails: for "a.bc.d" without "d" it
    // ends as 4, the length of "a.bc".
    if (prefix_length) *prefix_length = static_cast<uint32_t>(p + len - qname);
    if (!dot) break;
    p = dot + 1;
  }
  *node = at;
  return VOS_TREE_FOUND;
}

// Puts the node under parent by name and takes ownership on success. A node of the same name is
// deleted, so pointers to it become invalid.
int vos_tree_insert(vos_tree_node* node, vos_tree_node* parent) {
  void* replaced = nullptr;
  int r = vos_cell_insert_sorted(&parent->children, node, compare_names, &replaced);
  if (r != 1) return r;
  node->parent = parent;
  if (replaced) {
    vos_tree_node* old = static_cast<vos_tree_node*>(replaced);
    // A childless newcomer inherits the old node's subtree: creating "a.b" again keeps "a.b.c". If
    // it brings children of its own, the old ones are deleted with their node.
    if (vos_cell_count(&node->children) == 0 && vos_cell_count(&old->children) != 0) {
      vos_cell_list_move(&old->children, &node->children);
      // The list move updates the cells' owning list but not the parent pointers of the nodes.
      for (void* c = vos_cell_first(&node->children); c; vos_cell_next(c, &c))
        static_cast<vos_tree_node*>(c)->parent = node;
    }
    vos_tree_delete(&old);
  }
  return 1;
}

// Intermediate levels are reused when they exist and otherwise made without user data. The last
// component is always a new node, which replaces one of the same name. With no tree yet, the first
// component becomes the root; in an existing tree, names start below the root.
int vos_tree_create(vos_tree_node** tree, const char* qname, uint32_t user_size,
                    const vos_tree_ops* ops, vos_tree_node** node) {
  if (node) *node = nullptr;
  if (!qname || !*qname || qname[0] == '.') {
    VOS_ERROR("Invalid name");
    return -1;
  }
  vos_tree_node* at = *tree;
  // Checked before anything is created: the level of the last component, the root being 1.
  uint32_t levels = 1;
  for (const char* c = qname; *c; c++) levels += *c == '.';
  // The given tree may itself be a subtree, so its ancestors count too. For "b.c" under a root: 1,
  // plus one dot, plus the root makes 3.
  for (vos_tree_node* up = at; up; up = up->parent) levels++;
  if (levels > VOS_TREE_DEPTH_MAX) {
    VOS_ERROR("Name deeper than %u levels", VOS_TREE_DEPTH_MAX);
    return -1;
  }
  const char* p = qname;
  for (;;) {
    const char* dot = strchr(p, '.');
    size_t len = dot ? static_cast<size_t>(dot - p) : strlen(p);
    // Components are checked as they are reached, so in "a..b" the level "a" already exists when
    // the empty one is refused, and it stays.
    if (len == 0 || len > VOS_TREE_NAME_MAX) {
      VOS_ERROR("Invalid name");
      return -1;
    }
    bool last = !dot;
    if (!at) {   // a new tree: its top is the first component
      int r = vos_tree_node_new(p, static_cast<uint32_t>(len), last ? user_size : 0,
                                last ? ops : nullptr, &at);
      if (r != 1) return r;
      *tree = at;
    } else if (last) {
      vos_tree_node* fresh = nullptr;
      int r = vos_tree_node_new(p, static_cast<uint32_t>(len), user_size, ops, &fresh);
      if (r != 1) return r;
      r = vos_tree_insert(fresh, at);
      if (r != 1) {
        // After a failed insertion nothing else owns the node.
        vos_tree_delete(&fresh);
        return r;
      }
      at = fresh;
    } else {
      vos_tree_node* child = find_child(at, p, len);
      if (!child) {
        int r = vos_tree_node_new(p, static_cast<uint32_t>(len), 0, nullptr, &child);
        if (r != 1) return r;
        r = vos_tree_insert(child, at);
        if (r != 1) {
          vos_tree_delete(&child);
          return r;
        }
      }
      at = child;
    }
    if (last) break;
    p = dot + 1;
  }
  if (node) *node = at;
  return 1;
}

// Deletes the node with its whole subtree, whether it is a root or chained under a parent, and
// clears the caller's pointer.
int vos_tree_delete(vos_tree_node** node) {
  if (!node || !*node) {
    VOS_ERROR("Invalid parameter");
    return -1;
  }
  vos_tree_node* n = *node;
  node_release_contents(n);
  void* cell = n;
  int r = vos_cell_unchain(cell);   // an unchained cell's free calls no release function again
  if (r != 1) return r;
  vos_cell_free(&cell);
  *node = nullptr;
  return 1;
}

int vos_tree_delete_name(vos_tree_node** tree, const char* qname) {
  vos_tree_node* node = nullptr;
  // A null or malformed name is also reported as not found here.
  if (!tree || !*tree || vos_tree_find(*tree, qname, &node, nullptr) != VOS_TREE_FOUND) {
    VOS_DEBUG("Tree doesn't exist");
    return VOS_TREE_NOT_FOUND;
  }
  // Compared before the deletion, which clears the local pointer; the caller's root pointer is a
  // separate variable and must be cleared too.
  bool root = node == *tree;
  int r = vos_tree_delete(&node);
  if (root) *tree = nullptr;
  return r;
}

vos_tree_node* vos_tree_parent(vos_tree_node* node) {
  if (!node) {
    VOS_ERROR("Invalid in_pv_tree");
    return nullptr;
  }
  return node->parent;
}

const char* vos_tree_name(vos_tree_node* node, uint32_t* length) {
  if (length) *length = node->name_length;
  return node->name;
}

vos_tree_node* vos_tree_first_child(vos_tree_node* node) {
  return static_cast<vos_tree_node*>(vos_cell_first(&node->children));
}

// Null after the last sibling, and also for a root, which is in no list.
vos_tree_node* vos_tree_next_sibling(vos_tree_node* node) {
  void* next = nullptr;
  vos_cell_next(node, &next);
  return static_cast<vos_tree_node*>(next);
}

// ---- saving

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when it is not one.
static size_t utf8_length(const unsigned char* p, size_t n) {
  unsigned c = p[0];
  size_t len;
  // Smallest code point that needs this many bytes, to refuse overlong forms. C0 AF decodes to
  // 0x2F, below 0x80, and gives 0; C3 A9 decodes to 0xE9 and gives 2.
  unsigned min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; c &= 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; c &= 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; c &= 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid, and the bytes beyond it are not read.
  if (len > n) return 0;
  for (size_t i = 1; i < len; i++) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    c = c << 6 | (p[i] & 0x3F);
  }
  // Surrogates, FFFE and FFFF are encodable, but XML 1.0 does not allow them as characters.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) return 0;
  return len;
}

// XML text of any byte string: the markup characters as entities, white space that the parser
// would normalise as character references, and every byte that XML 1.0 cannot carry (not
// UTF-8, control characters) as '?', counted so that the save can say so.
static void escape(std::string& out, const char* text, uint32_t length, bool attribute,
                   uint32_t* replaced) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (uint32_t i = 0; i < length;) {
    unsigned char c = p[i];
    switch (c) {
      case '&': out += "&amp;"; i++; continue;
      case '<': out += "&lt;"; i++; continue;
      case '>': out += "&gt;"; i++; continue;
      case '"': out += attribute ? "&quot;" : "\""; i++; continue;
      case '\t': out += attribute ? "&#9;" : "\t"; i++; continue;
      case '\n': out += attribute ? "&#10;" : "\n"; i++; continue;
      case '\r': out += "&#13;"; i++; continue;
      default: break;
    }
    // Tab, newline and carriage return were handled above; the other control characters have no
    // form in XML 1.0, not even as references.
    if (c < 0x20) {
      out += '?';
      (*replaced)++;
      i++;
      continue;
    }
    size_t len = utf8_length(p + i, length - i);
    if (len == 0) {
      out += '?';
      (*replaced)++;
      i++;
      continue;
    }
    out.append(text + i, len);
    i += static_cast<uint32_t>(len);
  }
}

// For use inside the attribute callback, before any content: the text goes into the start tag that
// write_node has left open. The name is written unescaped, so it must be a valid XML name. Gives
// 1, 0 when the write fails, or -3 when name or value is too long.
int vos_tree_write_attribute(vos_tree_writer* writer, const char* name, uint32_t name_length,
                             const char* value, uint32_t value_length) {
  if (name_length > VOS_TREE_NAME_MAX || value_length > VOS_TREE_NAME_MAX) {
    VOS_ERROR("Length overflow");
    return -3;
  }
  std::string s = " ";
  s.append(name, name_length);
  s += "=\"";
  escape(s, value, value_length, true, &writer->replaced_bytes);
  s += '"';
  if (fwrite(s.data(), 1, s.size(), writer->file) != s.size()) return 0;
  return 1;
}

// Closes the start tag and writes the text, at most once per node. The newline after the bracket
// is part of the element's text, so loading delivers it to the character callback as well.
int vos_tree_write_content(vos_tree_writer* writer, const char* text, uint32_t length) {
  if (writer->content_written) {
    VOS_ERROR("Content has already been output");
    return -3;
  }
  std::string s = ">\n";
  escape(s, text, length, false, &writer->replaced_bytes);
  // Tells write_node that the start tag is closed already.
  writer->content_written = 1;
  if (fwrite(s.data(), 1, s.size(), writer->file) != s.size()) return 0;
  return 1;
}

// Writes one node and, recursively, its children. Without content and children it becomes <a/>;
// otherwise the tag is closed once, by the content or before the first child, and an end tag
// follows. Node names go out unescaped. Any result other than 1 ends the whole write.
static int write_node(vos_tree_node* node, vos_tree_writer* w, vos_tree_attr_fn attr, uint32_t depth) {
  if (depth > VOS_TREE_DEPTH_MAX) {
    VOS_ERROR("Tree deeper than %u levels, not written", VOS_TREE_DEPTH_MAX);
    return -1;
  }
  FILE* f = w->file;
  if (fprintf(f, "<%s", node->name) < 0) return 0;
  // One writer serves the whole recursion, so the flag is reset for each node.
  w->content_written = 0;
  if (node->user_size && attr) {
    int r = attr(w, node);
    if (r != 1) return r;
  }
  int content = w->content_written;
  vos_tree_node* child = vos_tree_first_child(node);
  if (child) {
    if (!content && fputs(">\n", f) < 0) return 0;
    for (; child; child = vos_tree_next_sibling(child)) {
      int r = write_node(child, w, attr, depth + 1);
      if (r != 1) return r;
    }
    if (fprintf(f, "</%s>\n", node->name) < 0) return 0;
  } else if (!content) {
    if (fputs("/>\n", f) < 0) return 0;
  } else if (fprintf(f, "</%s>\n", node->name) < 0) {
    return 0;
  }
  return 1;
}

int vos_tree_write_stream(vos_tree_node* tree, FILE* file, vos_tree_attr_fn attr) {
  vos_tree_writer w = {file, 0, 0};
  // No encoding is declared, which in XML means UTF-8; that is why escape checks for it.
  if (fputs("<?xml version=\"1.0\"?>\n", file) < 0) return 0;
  int r = write_node(tree, &w, attr, 1);
  if (r == 1 && w.replaced_bytes)
    VOS_WARNING("%u bytes of text are not UTF-8 or are control characters: written as '?'",
                w.replaced_bytes);
  return r;
}

// Creates the missing directories of an absolute or relative path, each new one 0700.
static int make_dirs(const std::string& dir) {
  // Starts at 1 so that a leading slash does not give an empty name. "/user/wardend" makes "/user"
  // at position 5 and the full path at the end.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    // An existing name is accepted even if it is not a directory; opening the file below it then
    // fails.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  return 0;
}

// The old file stays untouched until the new one is complete and synced. Gives 1 on success, 0
// when the file system fails, and otherwise the code with which writing the tree stopped.
int vos_tree_save(vos_tree_node* tree, const char* dir, const char* filename, vos_tree_attr_fn attr) {
  if (!tree) {
    VOS_ERROR("No tree");
    return -1;
  }
  if (!dir || !*dir) {
    VOS_ERROR("Invalid dirname");
    return -1;
  }
  if (!filename || !*filename) {
    VOS_ERROR("Invalid in_pc_filename");
    return -1;
  }
  std::string path = std::string(dir) + "/" + filename;
  // In the same directory, as rename does not work across file systems.
  std::string tmp = path + ".tmp";
  if (make_dirs(dir) != 0) {
    VOS_ERROR("Can't write file %s: directory: %s", path.c_str(), strerror(errno));
    return 0;
  }
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    VOS_ERROR("Can't write file %s: %s", tmp.c_str(), strerror(errno));
    // A failed fdopen leaves the descriptor open and still ours to close.
    if (fd >= 0) close(fd);
    return 0;
  }
  int r = vos_tree_write_stream(tree, f, attr);
  // The contents must reach the disk before the rename; otherwise a power cut could leave the
  // final name on an incomplete file.
  bool ok = r == 1 && fflush(f) == 0 && fsync(fileno(f)) == 0;
  // Kept for the message, since fclose may change errno.
  int err = errno;
  if (fclose(f) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    VOS_ERROR("Can't write file %s: %s", path.c_str(), strerror(err));
    unlink(tmp.c_str());
    return r == 1 ? 0 : r;
  }
  // The rename itself reaches the disk only with the directory.
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is in place by now, so a directory that cannot be opened does not fail the save.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 1;
}

// ---- loading

void vos_tree_load_init(vos_tree_load_ctx* ctx) { memset(ctx, 0, sizeof *ctx); }

// Attaches the new element to ctx->parent. In <a><b/><c/></a>, b follows the start of a, so a
// becomes the parent; c follows the end of b, so the parent stays a.
static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  vos_tree_load_ctx* ctx = static_cast<vos_tree_load_ctx*>(data);
  // Expat keeps delivering events after a failure; they are ignored from here on and the first
  // failure's status is kept.
  if (ctx->status != 1) return;
  if (ctx->last_start) {
    // The start callback made no node for the enclosing element, so there is nothing to attach
    // this one to. It can pass over elements without children, not ones that have some.
    if (!ctx->pending) {
      VOS_ERROR("Child should not be NULL");
      ctx->status = 0;
      return;
    }
    ctx->parent = ctx->pending;
  } else if (ctx->pending) {
    VOS_ERROR("Child should be NULL");
    ctx->status = 0;
    return;
  }
  ctx->pending = nullptr;
  // Bounds the recursion of later writing, dumping and deleting, which go one call deeper per
  // level.
  if (++ctx->depth > VOS_TREE_DEPTH_MAX) {
    VOS_ERROR("Element \"%s\" nested deeper than %u levels", name, VOS_TREE_DEPTH_MAX);
    ctx->status = VOS_TREE_REFUSED;
    return;
  }
  if (ctx->start) {
    vos_tree_node* created = nullptr;
    // Expat passes the attributes as alternating names and values ending in a null, valid only
    // during this call.
    int r = ctx->start(ctx, name, attributes, &created);
    if (r != 1) {
      ctx->status = r;
      // The callback may fail after making a node; it is deleted here, since no tree holds it yet.
      if (created) vos_tree_delete(&created);
    } else if (created) {
      if (ctx->parent) {
        // A repeated sibling name replaces the earlier node, and the new one, still childless at
        // this point, takes over its children.
        r = vos_tree_insert(created, ctx->parent);
        if (r != 1) {
          vos_tree_delete(&created);
          ctx->status = r;
        }
      } else if (!ctx->root) {
        ctx->root = created;
      } else {
        VOS_ERROR("Second root element \"%s\"", name);
        vos_tree_delete(&created);
        ctx->status = -1;
      }
      ctx->pending = created;
    }
  }
  ctx->last_start = 1;
  ctx->last_end = 0;
}

static void XMLCALL on_end(void* data, const XML_Char* name) {
  vos_tree_load_ctx* ctx = static_cast<vos_tree_load_ctx*>(data);
  if (ctx->status != 1) return;
  ctx->depth--;
  if (ctx->end) {
    // Runs before the state moves on. For an element without child elements, ctx->pending is its
    // node; for one with children, pending is null and ctx->parent is its node.
    int r = ctx->end(ctx, name);
    if (r != 1) {
      ctx->status = r;
      return;
    }
  }
  // Two ends in a row mean that the second closes the parent itself, so one level is left. An end
  // right after a start closes a leaf, and the parent stays for its siblings.
  if (ctx->last_end && ctx->parent) ctx->parent = ctx->parent->parent;
  ctx->pending = nullptr;
  ctx->last_end = 1;
  ctx->last_start = 0;
}

// Expat may deliver one text in several pieces, without a final NUL, and also reports white space
// between elements; the callback has to join or skip them.
static void XMLCALL on_chars(void* data, const XML_Char* text, int length) {
  vos_tree_load_ctx* ctx = static_cast<vos_tree_load_ctx*>(data);
  if (ctx->status != 1 || !ctx->chars) return;
  int r = ctx->chars(ctx, text, length);
  if (r != 1) ctx->status = r;
}

// A missing or unreadable file gives 1 with a null tree, so the caller must check the pointer too.
// Malformed XML gives -1 and no tree.
int vos_tree_load(const char* dir, const char* filename, vos_tree_load_ctx* ctx, vos_tree_node** tree) {
  *tree = nullptr;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) {
    VOS_ERROR("Can't create Expart parser");
    return -1;
  }
  std::string path = std::string(dir) + "/" + filename;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    VOS_INFO("File %s in directory %s, not found", filename, dir);
    XML_ParserFree(parser);
    return 1;
  }
  char* block = nullptr;
  if (!vos_os_malloc(&block, VOS_TREE_LOAD_BLOCK)) {
    VOS_ERROR("Not enough memory");
    close(fd);
    XML_ParserFree(parser);
    return -1;
  }
  // Resets the state of the walk but not the callbacks, which the caller sets beforehand.
  ctx->status = 1;
  ctx->root = ctx->parent = ctx->pending = nullptr;
  ctx->last_start = ctx->last_end = 0;
  ctx->depth = 0;
  XML_SetUserData(parser, ctx);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_chars);
  int result = 1;
  for (;;) {
    ssize_t n = read(fd, block, VOS_TREE_LOAD_BLOCK);
    // A signal interrupted the read before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      VOS_ERROR("Error reading file");
      result = 0;   // no tree, as for a missing file
      break;
    }
    if (n == 0) break;
    // Never the last block: a document cut after a complete element keeps what it holds.
    XML_Status status = XML_Parse(parser, block, static_cast<int>(n), 0);
    if (status == XML_STATUS_ERROR) {
      VOS_ERROR("Parse error at line %d:\n%s", static_cast<int>(XML_GetCurrentLineNumber(parser)),
                XML_ErrorString(XML_GetErrorCode(parser)));
      result = -1;
      break;
    }
    if (status != XML_STATUS_OK) {
      VOS_ERROR("Unexpected status");
      result = -1;
      break;
    }
  }
  vos_os_free(&block);
  close(fd);
  XML_ParserFree(parser);
  // Too deep a nesting drops the whole tree. After other callback failures, what was built up to
  // that point is returned with 1, and ctx->status tells the caller.
  if (result == 1 && ctx->status == VOS_TREE_REFUSED) result = -1;
  if (result != 1) {
    if (ctx->root) vos_tree_delete(&ctx->root);
    return result == 0 ? 1 : result;
  }
  *tree = ctx->root;
  return 1;
}

// Prints the name, then has vos_cell_dump print the number of children and call node_dump for
// each, which comes back here one level down.
int vos_tree_dump(vos_tree_node* node, vos_print_fn print, void* arg) {
  std::string line = "Node \"" + std::string(node->name) + "\"";
  print(arg, line.c_str());
  return vos_cell_dump(&node->children, print, arg);
}
