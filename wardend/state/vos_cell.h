// Cell lists: doubly linked lists of sized cells, writable to and readable from a file.
//
// A cell is a counted block: a header (owning list, neighbours, size) followed by the data;
// users hold the data pointer. Results: 1 success; 0, -1, -2 or -3 on failure, traced once
// where the failure is found. No locking: the owner of a list guards it.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr uint32_t VOS_CELL_MAX_OBJECT = 16384;   // largest cell written to or read from a file
constexpr uint8_t VOS_CELL_TAG_RECORD = 0x9A;
constexpr uint8_t VOS_CELL_TAG_END = 0xDD;

typedef void (*vos_print_fn)(void* arg, const char* text);

struct vos_cell_ops {
  void (*release)(void* data);                            // on a cell's data when it is freed
  void (*dump)(void* data, vos_print_fn print, void* arg);
};

struct vos_cell_hdr;

struct vos_cell_list {
  uint32_t count;
  uint32_t max_count;
  const vos_cell_ops* ops;
  vos_cell_hdr* first;
  vos_cell_hdr* last;
};

// compare(new or cell, existing or key): 1 go on, 2 insert before, 3 equal.
typedef int (*vos_cell_compare_fn)(const void* a, const void* b);
// Serialisation callbacks: 1 on success.
typedef int (*vos_cell_write_fn)(FILE* file, void* data, uint32_t size, void* arg);
typedef int (*vos_cell_read_fn)(FILE* file, void* data, uint32_t size, void* arg);

int vos_cell_list_init(vos_cell_list* list, const vos_cell_ops* ops);
int vos_cell_list_move(vos_cell_list* from, vos_cell_list* to);
int vos_cell_alloc(void** data, uint32_t size);
int vos_cell_unchain(void* cell);
int vos_cell_append(vos_cell_list* list, void* cell);
int vos_cell_insert_before(void* cell, void* reference);
int vos_cell_insert_sorted(vos_cell_list* list, void* cell, vos_cell_compare_fn compare,
                           void** replaced);
int vos_cell_find(vos_cell_list* list, void** cursor, const void* key, vos_cell_compare_fn compare);
uint32_t vos_cell_count(const vos_cell_list* list);
void* vos_cell_first(const vos_cell_list* list);
int vos_cell_next(void* cell, void** next);
uint32_t vos_cell_size(const void* cell);
vos_cell_list* vos_cell_list_of(const void* cell);   // the owning list, null when unchained
int vos_cell_free(void** cell);
int vos_cell_free_all(vos_cell_list* list);
int vos_cell_dump(vos_cell_list* list, vos_print_fn print, void* arg);
int vos_cell_serialize(vos_cell_list* list, FILE* file, vos_cell_write_fn write, void* arg);
int vos_cell_deserialize(vos_cell_list* list, FILE* file, vos_cell_read_fn read, void* arg);
