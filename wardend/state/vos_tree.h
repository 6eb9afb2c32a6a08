// Node trees: named nodes on cell lists, addressed by dotted qualified names, saved to and
// loaded from XML (loaded with expat).
//
// A qualified name is relative to the tree's root node: "configuration.wan.protocol" names
// "protocol" under "wan" under "configuration" under the root. Children are kept sorted by
// name, byte by byte, a prefix first. Results: 1 success; 0, -1, -2 or -3 on failure, traced
// once where found. No locking: the owner of a tree guards it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vos_cell.h"

constexpr uint32_t VOS_TREE_NAME_MAX = 255;
constexpr uint32_t VOS_TREE_LOAD_BLOCK = 5000;
constexpr int VOS_TREE_FOUND = 2;
constexpr int VOS_TREE_NOT_FOUND = 3;
// Levels of a tree, its root counted: the stores are a few levels deep, and a bound keeps the
// recursive walks (save, delete) and a hostile file from running out of stack.
constexpr uint32_t VOS_TREE_DEPTH_MAX = 64;
// A load callback's result that refuses the whole document (a record that cannot be), not
// only the rest of it: the load fails as for a parse error.
constexpr int VOS_TREE_REFUSED = -4;

struct vos_tree_ops {
  void (*release)(void* user_data);   // called once on the user data when the node goes
};

struct vos_tree_node {
  uint32_t user_size;
  vos_tree_node* parent;
  vos_cell_list children;
  const vos_tree_ops* ops;
  uint8_t name_length;
  char name[VOS_TREE_NAME_MAX + 1];
};

// The user data of a node (user_size bytes, zero-filled at creation), null without any.
void* vos_tree_data(vos_tree_node* node);

// A new node outside any tree (name is one component, no '.').
int vos_tree_node_new(const char* name, uint32_t name_length, uint32_t user_size,
                      const vos_tree_ops* ops, vos_tree_node** out);
int vos_tree_find(vos_tree_node* tree, const char* qname, vos_tree_node** node,
                  uint32_t* prefix_length);
int vos_tree_create(vos_tree_node** tree, const char* qname, uint32_t user_size,
                    const vos_tree_ops* ops, vos_tree_node** node);
int vos_tree_insert(vos_tree_node* node, vos_tree_node* parent);
int vos_tree_delete(vos_tree_node** node);
int vos_tree_delete_name(vos_tree_node** tree, const char* qname);
vos_tree_node* vos_tree_parent(vos_tree_node* node);
const char* vos_tree_name(vos_tree_node* node, uint32_t* length);
vos_tree_node* vos_tree_first_child(vos_tree_node* node);
vos_tree_node* vos_tree_next_sibling(vos_tree_node* node);

// Saving. The writer callback is called on every node with user data; it writes the node's
// attributes and, at most once, its content.
struct vos_tree_writer {
  FILE* file;
  int content_written;
  uint32_t replaced_bytes;   // bytes that could not go into XML text (not UTF-8, control)
};
typedef int (*vos_tree_attr_fn)(vos_tree_writer* writer, vos_tree_node* node);

int vos_tree_write_attribute(vos_tree_writer* writer, const char* name, uint32_t name_length,
                             const char* value, uint32_t value_length);
int vos_tree_write_content(vos_tree_writer* writer, const char* text, uint32_t length);
// Writes the whole document to an open stream; 1, or the failure of a node.
int vos_tree_write_stream(vos_tree_node* tree, FILE* file, vos_tree_attr_fn attr);
// Writes dir/filename as a new file (mode 0600, directory created 0700), synced to disk, that
// then replaces the old one: a reader or a crash sees the old or the new document, never a
// part. 1; -1 bad arguments; -2 no memory; 0 "Can't write file".
int vos_tree_save(vos_tree_node* tree, const char* dir, const char* filename, vos_tree_attr_fn attr);

// Loading: the context's callbacks build the nodes; a callback result other than 1 stops all
// further callbacks and the load keeps what was built, except VOS_TREE_REFUSED, and elements
// nested deeper than VOS_TREE_DEPTH_MAX, which fail the load as a parse error does.
struct vos_tree_load_ctx;
typedef int (*vos_tree_start_fn)(vos_tree_load_ctx* ctx, const char* name, const char** attributes,
                                 vos_tree_node** created);
typedef int (*vos_tree_end_fn)(vos_tree_load_ctx* ctx, const char* name);
typedef int (*vos_tree_chars_fn)(vos_tree_load_ctx* ctx, const char* text, int length);

struct vos_tree_load_ctx {
  vos_tree_start_fn start;
  vos_tree_end_fn end;
  vos_tree_chars_fn chars;
  void* user;
  int status;
  vos_tree_node* root;
  vos_tree_node* parent;
  vos_tree_node* pending;
  int last_start;
  int last_end;
  uint32_t depth;   // elements open
};

void vos_tree_load_init(vos_tree_load_ctx* ctx);
// 1 with the tree (or no tree when the file is missing, unreadable or empty of elements);
// -1 on a parse error, a refused document or no memory, with no tree.
int vos_tree_load(const char* dir, const char* filename, vos_tree_load_ctx* ctx, vos_tree_node** tree);
int vos_tree_dump(vos_tree_node* node, vos_print_fn print, void* arg);
