// vos_queue_t: a doubly linked list of data words addressed by position (0 is the first).
// No lock: the owner serialises access.
#pragma once

#include <cstdint>

constexpr uint16_t VOS_QUEUE_UNIQUE = 0x0001;   // adding an equal word does not add it

struct vos_queue_ops_t {
  int (*compare)(const void* key, const void* data);   // 0: equal; null: strcmp of texts
  void (*release)(void** data);                        // null: vos_os_free (words >= 4)
};

struct vos_queue_elem_t {
  vos_queue_elem_t* next;
  vos_queue_elem_t* prev;
  void* data;
  uint8_t mark;
};

struct vos_queue_s {
  vos_queue_elem_t* first;
  vos_queue_elem_t* last;
  uint16_t flags;
  const vos_queue_ops_t* ops;
  int16_t count;
};
typedef vos_queue_s* vos_queue_t;

constexpr uint16_t VOS_QUEUE_END = 0xFFFF;   // end mark of vos_queueFindAllElem's array
constexpr int16_t VOS_QUEUE_MAX = 32767;     // the count is a signed 16-bit value

// Null when memory is exhausted.
vos_queue_t vos_queueCreate(uint16_t flags, const vos_queue_ops_t* ops);
int16_t vos_queueGetNbElem(vos_queue_t q);
// Position of the word; -1 when the queue is full or memory is exhausted.
int16_t vos_queueAddElem(vos_queue_t q, void* data);
int16_t vos_queueInsertElem(vos_queue_t q, void* data, int16_t pos);
void* vos_queueGetElem(vos_queue_t q, int16_t pos);
void* vos_queueGetAndDelElem(vos_queue_t q, int16_t pos);
int16_t vos_queueDelElem(vos_queue_t q, int16_t pos);
void vos_queueClear(vos_queue_t q);
void vos_queueDestroy(vos_queue_t* q);
int16_t vos_queueFindElem(vos_queue_t q, const void* key);
void* vos_queueFindAndGetElem(vos_queue_t q, const void* key);
// Counted array of positions ended by VOS_QUEUE_END; free it with vos_os_free.
uint16_t* vos_queueFindAllElem(vos_queue_t q, const void* key);
int16_t vos_queueFindNextElem(vos_queue_t q, const void* key);
void vos_queueResetElem(vos_queue_t q, const void* key);
int16_t vos_queueFindPtr(vos_queue_t q, const void* data);
