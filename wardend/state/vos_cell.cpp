/*
 * Keeps doubly linked lists of variable-sized cells whose links live in a header just before the
 * data: callers hold data pointers and the code steps back to the header. A new cell belongs to no
 * list; appending or inserting first takes it out of the list it is in, so a cell is in one list
 * at most. Sorted insertion and search leave the ordering to a comparison callback. Freeing a
 * chained cell unchains it, lets the list's release function clear the data, then frees the block.
 * Lists are saved as tagged, length-prefixed records and rebuilt by appending them in file order.
 */
#include "vos_cell.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "vos_mem.h"
#include "vos_trace.h"

#define VOS_TRACE_MODULE "src/vos_cell"

// Padded to the strictest alignment so that the data after it suits any type.
struct alignas(std::max_align_t) vos_cell_hdr {
  // Null means the cell is in no list; prev and next must then be null too.
  vos_cell_list* list;
  vos_cell_hdr* prev;
  vos_cell_hdr* next;
  uint32_t size;
};

// The pointer must be the start of a cell's data: there is no null check, and a pointer into the
// middle gives a wrong header.
static vos_cell_hdr* hdr_of(const void* data) {
  return reinterpret_cast<vos_cell_hdr*>(const_cast<char*>(static_cast<const char*>(data)) -
                                         sizeof(vos_cell_hdr));
}

static void* data_of(vos_cell_hdr* h) {
  return h ? reinterpret_cast<char*>(h) + sizeof(vos_cell_hdr) : nullptr;
}

int vos_cell_list_init(vos_cell_list* list, const vos_cell_ops* ops) {
  list->count = 0;
  list->max_count = 0;
  list->ops = ops;
  list->first = nullptr;
  list->last = nullptr;
  return 1;
}

// Takes over the chain without copying, but visits the cells to rewrite their owner. What the
// target held before is neither freed nor kept, so it must be empty; its own ops stay and apply to
// the moved cells.
int vos_cell_list_move(vos_cell_list* from, vos_cell_list* to) {
  to->count = from->count;
  if (from->count > to->max_count) to->max_count = from->count;
  to->first = from->first;
  to->last = from->last;
  for (vos_cell_hdr* h = to->first; h; h = h->next) h->list = to;
  from->count = 0;
  from->first = nullptr;
  from->last = nullptr;
  return 1;
}

int vos_cell_alloc(void** data, uint32_t size) {
  *data = nullptr;
  if (size == 0) {
    VOS_ERROR("Null cell size");
    return -1;
  }
  vos_cell_hdr* h = nullptr;
  if (!vos_os_calloc(&h, sizeof(vos_cell_hdr) + size)) {
    VOS_ERROR("Not enough memory for a cell of %u bytes", size);
    return -2;
  }
  // The links are not set here: the first insertion relies on a zeroed block to see the cell as
  // unchained.
  h->size = size;
  *data = data_of(h);
  return 1;
}

// Detaches the cell without freeing it. A cell in no list also gives 1, so the insertions can call
// this unconditionally.
int vos_cell_unchain(void* cell) {
  vos_cell_hdr* h = hdr_of(cell);
  vos_cell_list* list = h->list;
  if (!list) {
    if (h->prev || h->next) {
      VOS_ERROR("Cell should be unchained");
      return 0;
    }
    return 1;
  }
  if (list->count == 0) {
    VOS_ERROR("Invalid number of cell");
    return -1;
  }
  // Taking B out of A, B, C links A and C to each other; taking out a sole cell leaves first and
  // last null.
  if (h->prev) h->prev->next = h->next; else list->first = h->next;
  if (h->next) h->next->prev = h->prev; else list->last = h->prev;
  list->count--;
  h->list = nullptr;
  h->prev = nullptr;
  // vos_cell_append does not set next and needs this null.
  h->next = nullptr;
  return 1;
}

int vos_cell_append(vos_cell_list* list, void* cell) {
  if (!list) {
    VOS_ERROR("NULL list");
    return -1;
  }
  if (!cell) {
    VOS_ERROR("NULL cell");
    return -1;
  }
  // Comes before list->last is read, since the cell may be this list's own last one.
  int r = vos_cell_unchain(cell);
  if (r != 1) return r;
  vos_cell_hdr* h = hdr_of(cell);
  h->list = list;
  h->prev = list->last;
  if (list->last) list->last->next = h; else list->first = h;
  list->last = h;
  if (++list->count > list->max_count) list->max_count = list->count;
  return 1;
}

int vos_cell_insert_before(void* cell, void* reference) {
  vos_cell_hdr* ref = hdr_of(reference);
  vos_cell_list* list = ref->list;
  if (!list) {
    VOS_ERROR("Ref cell doess't belong to a list");
    return -1;
  }
  if (list->first == ref && ref->prev) {
    VOS_ERROR("As ref cell is first cell it should not get a prev");
    return -1;
  }
  if (list->first != ref && !ref->prev) {
    VOS_ERROR("As ref cell is not first cell it should get a prev");
    return -1;
  }
  // The cell may be the reference's predecessor, so ref->prev is read after this step. It must not
  // be the reference itself.
  int r = vos_cell_unchain(cell);
  if (r != 1) return -1;
  vos_cell_hdr* h = hdr_of(cell);
  h->list = list;
  h->next = ref;
  h->prev = ref->prev;
  if (ref->prev) ref->prev->next = h; else list->first = h;
  ref->prev = h;
  if (++list->count > list->max_count) list->max_count = list->count;
  return 1;
}

// The list must already be in the order of compare. With 10 and 30 present, 20 gets 1 against 10
// and 2 against 30 and goes before 30; 40 gets 1 twice and is appended. An equal cell is taken out
// and handed to the caller, who then owns it.
int vos_cell_insert_sorted(vos_cell_list* list, void* cell, vos_cell_compare_fn compare,
                           void** replaced) {
  if (replaced) *replaced = nullptr;
  for (vos_cell_hdr* h = list->first; h; h = h->next) {
    void* existing = data_of(h);
    int c = compare(cell, existing);
    if (c == 1) continue;
    if (c == 2) return vos_cell_insert_before(cell, existing);
    if (c == 3) {
      if (!replaced) {
        VOS_ERROR("Equal cell found and no room to hand it out");
        return -1;
      }
      // The new cell goes in while the old one still marks the place.
      int r = vos_cell_insert_before(cell, existing);
      if (r != 1) return r;
      r = vos_cell_unchain(existing);
      if (r != 1) return r;
      *replaced = existing;
      return 1;
    }
    VOS_ERROR("Invalid comparison value");
    return -1;
  }
  return vos_cell_append(list, cell);
}

// A null cursor starts at the head, another resumes after that cell, so repeated calls visit all
// matches. The result is 1 either way: a null cursor says that nothing more was found.
int vos_cell_find(vos_cell_list* list, void** cursor, const void* key, vos_cell_compare_fn compare) {
  vos_cell_hdr* h = *cursor ? hdr_of(*cursor)->next : list->first;
  for (; h; h = h->next) {
    if (compare(data_of(h), key) == 3) {
      *cursor = data_of(h);
      return 1;
    }
  }
  *cursor = nullptr;
  return 1;
}

uint32_t vos_cell_count(const vos_cell_list* list) {
  if (!list) {
    VOS_ERROR("NULL list");
    return 0;
  }
  return list->count;
}

void* vos_cell_first(const vos_cell_list* list) { return list ? data_of(list->first) : nullptr; }

// At the last cell the result is 1 with a null next; an unchained cell gives -1. As cell is passed
// by value, both arguments may use the same variable.
int vos_cell_next(void* cell, void** next) {
  vos_cell_hdr* h = hdr_of(cell);
  *next = nullptr;
  if (!h->list) {
    if (h->prev || h->next) {
      VOS_ERROR("Cell should be unchained");
      return 0;
    }
    return -1;
  }
  *next = data_of(h->next);
  return 1;
}

uint32_t vos_cell_size(const void* cell) { return hdr_of(cell)->size; }

vos_cell_list* vos_cell_list_of(const void* cell) { return hdr_of(cell)->list; }

int vos_cell_free(void** cell) {
  if (!cell || !*cell) {
    VOS_DEBUG("No cell to free");
    return 1;
  }
  vos_cell_hdr* h = hdr_of(*cell);
  // Read before unchaining, which clears h->list. A cell freed outside a list therefore gets no
  // release call.
  const vos_cell_ops* ops = h->list ? h->list->ops : nullptr;
  int r = vos_cell_unchain(*cell);
  if (r != 1) return r;
  if (ops && ops->release) ops->release(*cell);
  vos_os_free(&h);
  *cell = nullptr;
  return 1;
}

// Takes the head anew after each free and stops at the first failure, leaving the rest chained.
int vos_cell_free_all(vos_cell_list* list) {
  while (list->first) {
    void* cell = data_of(list->first);
    int r = vos_cell_free(&cell);
    if (r != 1) return r;
  }
  return 1;
}

int vos_cell_dump(vos_cell_list* list, vos_print_fn print, void* arg) {
  if (!list->ops || !list->ops->dump) {
    VOS_ERROR("No cell dump function in list API");
    return -3;
  }
  char line[64];
  snprintf(line, sizeof line, "List with %d cells", static_cast<int>(list->count));
  print(arg, line);
  int index = 0;
  for (vos_cell_hdr* h = list->first; h; h = h->next) {
    snprintf(line, sizeof line, "%d", index++);
    print(arg, line);
    list->ops->dump(data_of(h), print, arg);
  }
  return 1;
}

static void put_le32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

int vos_cell_serialize(vos_cell_list* list, FILE* file, vos_cell_write_fn write, void* arg) {
  for (vos_cell_hdr* h = list->first; h; h = h->next) {
    // An oversized cell is left out and the others are still written; exactly 16384 bytes is
    // accepted.
    if (h->size > VOS_CELL_MAX_OBJECT) {
      VOS_ERROR("Max object size exceeded %d", static_cast<int>(h->size));
      continue;
    }
    uint8_t head[5];
    head[0] = VOS_CELL_TAG_RECORD;
    // Little-endian whatever the host: a size of 300 is written as 2C 01 00 00.
    put_le32(head + 1, h->size);
    if (fwrite(head, 1, sizeof head, file) != sizeof head) {
      VOS_ERROR("fwrite %d %s", errno, strerror(errno));
      return -1;
    }
    // A callback that fails ends the file here; its reader stops at the missing end tag.
    if (write(file, data_of(h), h->size, arg) != 1) return 1;
  }
  uint8_t end = VOS_CELL_TAG_END;
  if (fwrite(&end, 1, 1, file) != 1) {
    VOS_ERROR("fwrite %d %s", errno, strerror(errno));
    return -1;
  }
  return 1;
}

// Adds to what the list already holds. Cells read before a failure stay in it, for the caller to
// free.
int vos_cell_deserialize(vos_cell_list* list, FILE* file, vos_cell_read_fn read, void* arg) {
  for (;;) {
    uint8_t tag;
    size_t n = fread(&tag, 1, 1, file);
    if (n != 1) {
      VOS_ERROR("Invalid number of data read %d", static_cast<int>(n));
      return -1;
    }
    if (tag == VOS_CELL_TAG_END) return 1;
    if (tag != VOS_CELL_TAG_RECORD) {
      VOS_ERROR("Invalid tag %d", tag);
      return -1;
    }
    uint8_t b[4];
    n = fread(b, 1, sizeof b, file);
    if (n != sizeof b) {
      VOS_ERROR("Invalid number of data read %d", static_cast<int>(n));
      return -1;
    }
    // The top byte is widened to unsigned first, as shifting 0x80 or more by 24 would not fit an
    // int.
    uint32_t size = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
    if (size > VOS_CELL_MAX_OBJECT) {
      VOS_ERROR("Invalid object size %d", static_cast<int>(size));
      return 1;
    }
    void* cell = nullptr;
    int r = vos_cell_alloc(&cell, size);
    if (r != 1) return r;
    if (read(file, cell, size, arg) != 1) {
      // Not chained yet, so no release function runs: the read callback must undo what it attached
      // to the data.
      vos_cell_free(&cell);
      return -1;
    }
    vos_cell_append(list, cell);
  }
}
