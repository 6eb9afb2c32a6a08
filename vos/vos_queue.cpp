/*
 * Keeps data words in a linked list and finds them by walking from the first element, either by
 * position or by equality with a key. Equality and release go through the queue's ops when given,
 * so one set of functions serves texts, structures and plain numbers. Deleting, clearing and
 * destroying release the words, while taking one out hands it to the caller. Marks on the elements
 * let a search resume where it left off.
 */
#include "vos_queue.h"

#include "vos_mem.h"
#include "vos_trace.h"

#include <cstdint>
#include <cstring>

#define VOS_TRACE_MODULE "src/vos_queue"

namespace {

// The key is the first argument of compare and the stored word the second. Without compare, a null
// equals only another null, which keeps strcmp away from null pointers.
bool equal(vos_queue_t q, const void* key, const void* data) {
  if (q->ops && q->ops->compare) return q->ops->compare(key, data) == 0;
  if (!key || !data) return key == data;
  return strcmp(static_cast<const char*>(key), static_cast<const char*>(data)) == 0;
}

vos_queue_elem_t* at(vos_queue_t q, int16_t pos) {
  if (!q || pos < 0) return nullptr;
  vos_queue_elem_t* e = q->first;
  for (int16_t i = 0; e && i < pos; ++i) e = e->next;
  return e;
}

void unlink_elem(vos_queue_t q, vos_queue_elem_t* e) {
  (e->prev ? e->prev->next : q->first) = e->next;
  (e->next ? e->next->prev : q->last) = e->prev;
  --q->count;
}

// The callback gets the address of a local copy, so what it writes there does not reach the list.
// Without a callback, words 0 to 3 are only logged, not freed.
void release(vos_queue_t q, void* data) {
  if (q->ops && q->ops->release) {
    q->ops->release(&data);
  } else if (reinterpret_cast<uintptr_t>(data) < 4) {
    VOS_ERROR("BAD POINTER");
  } else {
    vos_os_free(&data);
  }
}

}  // namespace

vos_queue_t vos_queueCreate(uint16_t flags, const vos_queue_ops_t* ops) {
  vos_queue_t q = nullptr;
  // Only flags and ops are set below; the empty list and zero count rely on the allocation being
  // zeroed.
  if (!vos_os_calloc(&q, sizeof *q)) return nullptr;
  q->flags = flags;
  q->ops = ops;
  return q;
}

int16_t vos_queueGetNbElem(vos_queue_t q) { return q ? q->count : 0; }

int16_t vos_queueInsertElem(vos_queue_t q, void* data, int16_t pos) {
  if (!q || q->count >= VOS_QUEUE_MAX) return -1;
  vos_queue_elem_t* e = nullptr;
  if (!vos_os_calloc(&e, sizeof *e)) return -1;
  e->data = data;
  int16_t used = pos < 0 ? 0 : pos;
  vos_queue_elem_t* before = at(q, used);
  if (!before) {
    e->prev = q->last;
    (q->last ? q->last->next : q->first) = e;
    q->last = e;
    int16_t end = q->count;
    ++q->count;
    return used > end ? -1 : end;
  }
  // Links the new element in front of the one now at this position; that one and its followers
  // move up by one.
  e->next = before;
  e->prev = before->prev;
  (before->prev ? before->prev->next : q->first) = e;
  before->prev = e;
  ++q->count;
  return used;
}

// In a unique queue an equal word yields the position of the one already stored; the new word is
// not kept and stays the caller's.
int16_t vos_queueAddElem(vos_queue_t q, void* data) {
  if (!q) return -1;
  if (q->flags & VOS_QUEUE_UNIQUE) {
    int16_t found = vos_queueFindElem(q, data);
    if (found >= 0) return found;
  }
  return vos_queueInsertElem(q, data, q->count);
}

// A negative position reads the first word here, whereas taking out or deleting refuses it.
void* vos_queueGetElem(vos_queue_t q, int16_t pos) {
  vos_queue_elem_t* e = at(q, pos < 0 ? 0 : pos);
  return e ? e->data : nullptr;
}

// The word is not released: it now belongs to the caller. Null means no such position or a stored
// null.
void* vos_queueGetAndDelElem(vos_queue_t q, int16_t pos) {
  vos_queue_elem_t* e = at(q, pos);
  if (!e) return nullptr;
  void* data = e->data;
  unlink_elem(q, e);
  vos_os_free(&e);
  return data;
}

// Returns the number of words left, or -1 if the position does not exist. The element is unlinked
// before the word is released, so a release callback sees a consistent list.
int16_t vos_queueDelElem(vos_queue_t q, int16_t pos) {
  vos_queue_elem_t* e = at(q, pos);
  if (!e) return -1;
  void* data = e->data;
  unlink_elem(q, e);
  vos_os_free(&e);
  release(q, data);
  return q->count;
}

void vos_queueClear(vos_queue_t q) {
  while (q && q->first) vos_queueDelElem(q, 0);
}

void vos_queueDestroy(vos_queue_t* q) {
  if (!q || !*q) return;
  vos_queueClear(*q);
  vos_os_free(q);
}

int16_t vos_queueFindElem(vos_queue_t q, const void* key) {
  int16_t i = 0;
  for (vos_queue_elem_t* e = q ? q->first : nullptr; e; e = e->next, ++i)
    if (equal(q, key, e->data)) return i;
  return -1;
}

void* vos_queueFindAndGetElem(vos_queue_t q, const void* key) {
  for (vos_queue_elem_t* e = q ? q->first : nullptr; e; e = e->next)
    if (equal(q, key, e->data)) return e->data;
  return nullptr;
}

// Starts with room for three positions plus the end mark and grows by three: a fourth match moves
// the array to 7 entries. No match gives an array holding just the end mark; null means memory ran
// out.
uint16_t* vos_queueFindAllElem(vos_queue_t q, const void* key) {
  size_t room = 3, found = 0;
  uint16_t* out = nullptr;
  if (!vos_os_malloc(&out, (room + 1) * sizeof *out)) return nullptr;
  uint16_t i = 0;
  for (vos_queue_elem_t* e = q ? q->first : nullptr; e; e = e->next, ++i) {
    if (!equal(q, key, e->data)) continue;
    if (found == room) {
      uint16_t* grown = nullptr;
      if (!vos_os_malloc(&grown, (room + 3 + 1) * sizeof *grown)) {
        vos_os_free(&out);
        return nullptr;
      }
      memcpy(grown, out, found * sizeof *out);
      vos_os_free(&out);
      out = grown;
      room += 3;
    }
    out[found++] = i;
  }
  out[found] = VOS_QUEUE_END;
  return out;
}

// Each call marks and returns the next unmarked match, then -1 once all are marked.
// vos_queueResetElem with the same key starts the search over.
int16_t vos_queueFindNextElem(vos_queue_t q, const void* key) {
  int16_t i = 0;
  for (vos_queue_elem_t* e = q ? q->first : nullptr; e; e = e->next, ++i) {
    if (e->mark == 0 && equal(q, key, e->data)) {
      e->mark = 1;
      return i;
    }
  }
  return -1;
}

void vos_queueResetElem(vos_queue_t q, const void* key) {
  for (vos_queue_elem_t* e = q ? q->first : nullptr; e; e = e->next)
    if (equal(q, key, e->data)) e->mark = 0;
}

int16_t vos_queueFindPtr(vos_queue_t q, const void* data) {
  int16_t i = 0;
  for (vos_queue_elem_t* e = q ? q->first : nullptr; e; e = e->next, ++i)
    if (e->data == data) return i;
  return -1;
}
