/*
 * Hands out memory blocks with a size header in front, and keeps totals of live blocks, live bytes
 * and their peak under one lock. counted_alloc adds to the totals and vos_os_free subtracts what
 * the header says, so callers never pass a size back. Mutexes and vos_mem buffers are built from
 * such blocks and show in the totals too.
 */
#include "vos_mem.h"

#include "vos_trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <unistd.h>

#define VOS_TRACE_MODULE "src/vos_mem"

namespace {

// The size needs only 4 bytes, but the caller's address follows the whole header and must keep
// malloc's alignment. With a header of 16, a request for 100 bytes takes 116 and counts as 100.
constexpr size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(uint32_t), "the header holds the size");

// The counters are guarded from the first allocation on: a library cannot know whether
// its program calls vos_os_init before starting threads.
pthread_mutex_t g_counters = PTHREAD_MUTEX_INITIALIZER;
// The handle vos_os_init gives out; the counters do not use it.
vos_mutex_t g_mem_mutex = nullptr;
uint32_t g_nb_pool = 0;
uint32_t g_curmem = 0;
uint32_t g_maxmem = 0;

void* counted_alloc(void** slot, size_t size, bool zero) {
  if (!slot) return nullptr;
  *slot = nullptr;
  // The limit makes the size fit the 32-bit header and keeps size + kHeader from wrapping. A
  // refused request leaves the slot null.
  if (size == 0 || size > std::numeric_limits<uint32_t>::max() - kHeader) return nullptr;
  void* raw = zero ? calloc(1, size + kHeader) : malloc(size + kHeader);
  if (!raw) return nullptr;
  *static_cast<uint32_t*>(raw) = static_cast<uint32_t>(size);
  pthread_mutex_lock(&g_counters);
  g_curmem += static_cast<uint32_t>(size);
  if (g_curmem > g_maxmem) g_maxmem = g_curmem;
  ++g_nb_pool;
  pthread_mutex_unlock(&g_counters);
  *slot = static_cast<char*>(raw) + kHeader;
  return *slot;
}

}  // namespace

vos_mutex_t vos_os_mutex_create(const char*) {
  pthread_mutex_t* m = nullptr;
  // The mutex is itself a counted block, so each live one adds 1 to vos_os_nb_pool. The name is
  // not used.
  if (!vos_os_malloc(&m, sizeof *m)) return nullptr;
  pthread_mutex_init(m, nullptr);
  return m;
}

void vos_os_mutex_kill(vos_mutex_t* mutex) {
  if (!mutex || !*mutex) return;
  pthread_mutex_destroy(*mutex);
  vos_os_free(mutex);
}

void vos_os_mutex_lock(vos_mutex_t mutex) {
  if (mutex) pthread_mutex_lock(mutex);
}

// Passes on the pthread result, so success is 0 here, not 1.
int vos_os_mutex_unlock(vos_mutex_t mutex) { return mutex ? pthread_mutex_unlock(mutex) : 0; }

vos_mutex_t vos_os_init() {
  if (!g_mem_mutex) g_mem_mutex = vos_os_mutex_create("mem");
  return g_mem_mutex;
}

void* vos_os_malloc(void** slot, size_t size) { return counted_alloc(slot, size, false); }
void* vos_os_calloc(void** slot, size_t size) { return counted_alloc(slot, size, true); }

// The slot must hold the exact address handed out, since the header is read kHeader bytes before
// it.
void vos_os_free(void** slot) {
  if (!slot || !*slot) return;
  char* raw = static_cast<char*>(*slot) - kHeader;
  uint32_t size = *reinterpret_cast<uint32_t*>(raw);
  pthread_mutex_lock(&g_counters);
  // More frees than allocations means a block this allocator does not know: keep it.
  if (g_nb_pool == 0) {
    pthread_mutex_unlock(&g_counters);
    return;
  }
  g_curmem -= size;
  --g_nb_pool;
  pthread_mutex_unlock(&g_counters);
  free(raw);
  *slot = nullptr;
}

uint32_t vos_os_nb_pool() {
  pthread_mutex_lock(&g_counters);
  uint32_t n = g_nb_pool;
  pthread_mutex_unlock(&g_counters);
  return n;
}

uint32_t vos_os_curmem() {
  pthread_mutex_lock(&g_counters);
  uint32_t n = g_curmem;
  pthread_mutex_unlock(&g_counters);
  return n;
}

uint32_t vos_os_maxmem() {
  pthread_mutex_lock(&g_counters);
  uint32_t n = g_maxmem;
  pthread_mutex_unlock(&g_counters);
  return n;
}

int vos_os_print_mem(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  char line[110];
  // One lock covers all three totals so that they belong to the same moment. The file is written
  // after the unlock, so allocations do not wait for the disk.
  pthread_mutex_lock(&g_counters);
  int n = snprintf(line, sizeof line, "Nbpools=%d memsize=%d maxmem=%d (most recent first):\n",
                   static_cast<int>(g_nb_pool), static_cast<int>(g_curmem),
                   static_cast<int>(g_maxmem));
  pthread_mutex_unlock(&g_counters);
  if (n > 0) {
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    if (write(fd, line, len) < 0) VOS_ERROR("Can't write \"%s\" : %s", path, strerror(errno));
  }
  return close(fd);
}

int vos_mem_close(vos_mem** slot) {
  if (!slot || !*slot) return -1;
  // The data goes first, because its address is kept in the record.
  vos_os_free(&(*slot)->data);
  vos_os_free(slot);
  return 1;
}

// The slot must hold null or an open buffer: an open one is closed first, even if the new
// allocation then fails.
int vos_mem_open(vos_mem** slot, uint32_t capacity) {
  if (!slot || capacity == 0) {
    VOS_ERROR("Invalid parameter\n");
    return -1;
  }
  if (*slot) vos_mem_close(slot);
  vos_mem* m = nullptr;
  if (!vos_os_calloc(&m, sizeof *m) || !vos_os_calloc(&m->data, capacity)) {
    if (m) vos_os_free(&m);
    VOS_ERROR("Memory overflow\n");
    return -1;
  }
  m->capacity = m->free_bytes = capacity;
  *slot = m;
  return 1;
}

int vos_mem_write(vos_mem* mem, const void* bytes, uint32_t length) {
  if (!mem || !bytes || length == 0) {
    VOS_ERROR("Invalid parameter\n");
    return -1;
  }
  // An extracted record has no capacity to double: it is only closed.
  if (mem->capacity == 0) {
    VOS_ERROR("Invalid buffer\n");
    return -1;
  }
  uint32_t used = mem->capacity - mem->free_bytes;
  // With capacity 100, 90 used and 250 to add, want is 340, cap goes to 200 and 400, and 310 bytes
  // are free before the copy. 64-bit arithmetic keeps the doubling from wrapping before the 32-bit
  // check.
  if (mem->free_bytes < length) {
    uint64_t want = uint64_t{used} + length;
    uint64_t cap = mem->capacity;
    do cap *= 2; while (cap < want);
    if (cap > std::numeric_limits<uint32_t>::max()) {
      VOS_ERROR("Memory overflow\n");
      return -1;
    }
    // The old block stays until the new one is filled, so a failed growth loses nothing. bytes
    // must not point into mem->data, which is released before the final copy.
    uint8_t* grown = nullptr;
    if (!vos_os_calloc(&grown, cap)) {
      VOS_ERROR("Memory overflow\n");
      return -1;
    }
    if (used > 0 && !mem->data) {
      vos_os_free(&grown);
      VOS_ERROR("Invalid buffer\n");
      return -1;
    }
    if (used > 0) memcpy(grown, mem->data, used);
    vos_os_free(&mem->data);
    mem->data = grown;
    mem->capacity = static_cast<uint32_t>(cap);
    mem->free_bytes = mem->capacity - used;
  }
  memcpy(mem->data + used, bytes, length);
  mem->free_bytes -= length;
  return 1;
}

int vos_mem_extract_buf(vos_mem* mem, uint8_t** data, uint32_t* length) {
  if (!mem || !data || !length) {
    VOS_ERROR("Invalid parameter\n");
    return -1;
  }
  *data = mem->data;
  *length = mem->capacity - mem->free_bytes;
  // Zero capacity marks the record as emptied: vos_mem_write refuses it, and vos_mem_close has
  // only the record left to release.
  mem->data = nullptr;
  mem->capacity = mem->free_bytes = 0;
  return 1;
}
