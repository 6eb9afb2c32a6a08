// A crash injector for SQLite: registers, as the process's default file-system layer, a layer
// that forwards everything to the real one and kills the process with SIGKILL just before its
// n-th change to the disk (a write, truncate, sync or file deletion). Run it in a forked child:
// the parent then finds the files exactly as a crash at that point leaves them.
#pragma once

namespace crash_vfs {

// Installs the layer; `kill_at` counts changes from 1; 0 never kills, only counts.
void install(unsigned kill_at);
// Changes to the disk made through the layer so far.
unsigned changes();

} // namespace crash_vfs
