/*
 * Wraps SQLite's default file-system layer: x_open puts a small header before the real file
 * object, and later calls on that file unwrap it and forward to the real methods. Writes,
 * truncates, syncs and deletions go through change() first, which counts them and kills the
 * process once the threshold is reached. Count and threshold are unguarded globals shared by the
 * files opened through the layer, so install() must run before the database is opened and changes
 * must come from one thread.
 */
#include "crash_vfs.h"

#include <sqlite3.h>

#include <csignal>
#include <cstring>

namespace crash_vfs {
namespace {

sqlite3_vfs* real = nullptr;
sqlite3_vfs layer;
unsigned kill_at_change = 0;
unsigned counted = 0;

// Runs before the real operation: with a threshold of 3, two changes are forwarded and the third
// is never performed. SIGKILL cannot be caught, so no rollback or destructor tidies up afterwards.
void change() {
    ++counted;
    if (kill_at_change != 0 && counted >= kill_at_change)
        raise(SIGKILL);
}

// The layer's file: its own header followed by the real layer's file object.
struct File {
    // Must stay first: SQLite holds only a pointer to this member, and inner() casts it back to
    // File.
    sqlite3_file base;
    sqlite3_file* inner;
};

sqlite3_file* inner(sqlite3_file* file) { return reinterpret_cast<File*>(file)->inner; }

int x_close(sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); }
int x_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return inner(f)->pMethods->xRead(inner(f), buffer, amount, offset);
}
int x_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    change();
    return inner(f)->pMethods->xWrite(inner(f), buffer, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    change();
    return inner(f)->pMethods->xTruncate(inner(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
    change();
    return inner(f)->pMethods->xSync(inner(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); }
int x_lock(sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); }
int x_unlock(sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) {
    return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); }
int x_sector_size(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
int x_device_characteristics(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
int x_shm_unmap(sqlite3_file* f, int remove) { return inner(f)->pMethods->xShmUnmap(inner(f), remove); }
// Memory-mapped access would bypass the counted writes; refuse it so every change is seen.
int x_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    // Null with SQLITE_OK sends SQLite back to xRead.
    return SQLITE_OK;
}
int x_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods methods = {
    3,          x_close,     x_read,      x_write,           x_truncate,         x_sync,
    x_file_size, x_lock,     x_unlock,    x_check_reserved_lock, x_file_control, x_sector_size,
    x_device_characteristics, x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = reinterpret_cast<File*>(file);
    // SQLite calls xClose only when the methods are set, so they stay null unless the real open
    // set its own, whatever rc says.
    f->base.pMethods = nullptr;
    f->inner = reinterpret_cast<sqlite3_file*>(f + 1);
    int rc = real->xOpen(real, name, f->inner, flags, out_flags);
    if (f->inner->pMethods != nullptr)
        f->base.pMethods = &methods;
    return rc;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
    change();
    return real->xDelete(real, name, sync_dir);
}

int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return real->xAccess(real, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return real->xFullPathname(real, name, size, out);
}

} // namespace

void install(unsigned kill_at) {
    kill_at_change = kill_at;
    counted = 0;
    // A second call only sets a new threshold and restarts the count; looking up the default again
    // would find this layer, which would then forward to itself without end.
    if (real != nullptr)
        return;
    real = sqlite3_vfs_find(nullptr);
    layer = *real;
    layer.iVersion = real->iVersion;
    // SQLite allocates this many bytes per file, so the size must cover both the header and the
    // real object placed behind it.
    layer.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    layer.zName = "crash";
    layer.pNext = nullptr;
    layer.xOpen = x_open;
    layer.xDelete = x_delete;
    layer.xAccess = x_access;
    layer.xFullPathname = x_full_pathname;
    sqlite3_vfs_register(&layer, 1);
}

unsigned changes() { return counted; }

} // namespace crash_vfs
