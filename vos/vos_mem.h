// vos mutexes, counted memory and growable byte buffers.
// vos operations return 1 on success and negative codes on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

constexpr int VOS_OK = 1;
constexpr int VOS_ERR = -1;
constexpr int VOS_ERR_MEMORY = -2;
constexpr int VOS_ERR_PARAM = -3;

// A plain, non-recursive mutex; a null handle makes lock and unlock do nothing.
typedef pthread_mutex_t* vos_mutex_t;

vos_mutex_t vos_os_mutex_create(const char* name);
void vos_os_mutex_kill(vos_mutex_t* mutex);
void vos_os_mutex_lock(vos_mutex_t mutex);
int vos_os_mutex_unlock(vos_mutex_t mutex);

// Counted blocks: every block carries its size in a header that is padded to the strictest
// fundamental alignment, so the caller's address is aligned for any type. Release counted
// blocks only with vos_os_free, and system blocks never with it.
vos_mutex_t vos_os_init();
void* vos_os_malloc(void** slot, size_t size);
void* vos_os_calloc(void** slot, size_t size);
void vos_os_free(void** slot);
uint32_t vos_os_nb_pool();   // live blocks
uint32_t vos_os_curmem();    // bytes in live blocks
uint32_t vos_os_maxmem();    // peak of vos_os_curmem
// Writes the counters as one line into path; the close result, or -1 when it cannot be opened.
int vos_os_print_mem(const char* path);

template <class T>
T* vos_os_malloc(T** slot, size_t size) {
  return static_cast<T*>(vos_os_malloc(reinterpret_cast<void**>(slot), size));
}
template <class T>
T* vos_os_calloc(T** slot, size_t size) {
  return static_cast<T*>(vos_os_calloc(reinterpret_cast<void**>(slot), size));
}
template <class T>
void vos_os_free(T** slot) {
  vos_os_free(reinterpret_cast<void**>(slot));
}

// A growable byte buffer with a single owner; its data block is a counted block.
struct vos_mem {
  uint32_t capacity;
  uint32_t free_bytes;   // used = capacity - free_bytes
  uint8_t* data;
};

int vos_mem_open(vos_mem** slot, uint32_t capacity);
int vos_mem_write(vos_mem* mem, const void* bytes, uint32_t length);
// Hands the data (free it with vos_os_free) and its used length over; the record is then empty
// and accepts no further writes.
int vos_mem_extract_buf(vos_mem* mem, uint8_t** data, uint32_t* length);
int vos_mem_close(vos_mem** slot);
