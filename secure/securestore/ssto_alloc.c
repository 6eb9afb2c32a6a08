/*
 * Hands out runs of clusters under handles and takes them back, using an extent list in memory
 * that follows the handle table. A load has a fixed order: init lays down one free extent, the
 * caller counts a reference for each file slot, then load_handles carves the used runs out and
 * stacks the unused handles. After that, allocate and release change the extent list, the handle's
 * table entry and the header's counters together.
 */
#include "ssto_alloc.h"

#include "log.h"

#include <stdlib.h>
#include <string.h>

static const log_module ssto_alloc_log = {"ssto", 5, 0, 0xFFFFFFFF};

/* An extent list that is already there is kept as it is, while the references and the handle stack
   are cleared; a caller that wants a fresh list calls ssto_alloc_free_all first. The pointer must
   therefore be NULL or a live list on entry. */
int ssto_alloc_init(ssto_alloc *alloc, ssto_cache *cache)
{
    alloc->cache = cache;
    memset(alloc->references, 0, sizeof alloc->references);
    alloc->free_handle_count = 0;
    if (alloc->extents != NULL)
        return 0;
    ssto_header h;
    int status = ssto_cache_header_get(cache, &h);
    if (status != 0)
        return status;
    alloc->extent_capacity = 16;
    alloc->extents = calloc(alloc->extent_capacity, sizeof *alloc->extents);
    if (alloc->extents == NULL)
        return 12;
    alloc->extents[0] = (ssto_extent){0, h.total_clusters, 0};
    alloc->extent_count = h.total_clusters ? 1 : 0;
    return 0;
}

void ssto_alloc_free_all(ssto_alloc *alloc)
{
    free(alloc->extents);
    alloc->extents = NULL;
    alloc->extent_count = alloc->extent_capacity = 0;
    alloc->free_handle_count = 0;
}

void ssto_alloc_reference(ssto_alloc *alloc, uint16_t handle)
{
    if (handle < SSTO_HANDLES && alloc->references[handle] < UINT8_MAX)
        ++alloc->references[handle];
}

/* Replaces extent i by up to three parts, then joins neighbours of one flag: used and free
 * extents keep alternating. */
static int ssto_alloc_mark(ssto_alloc *alloc, uint16_t first, uint16_t length, uint8_t used)
{
    /* Finds the one extent that holds the whole run. The sums are taken in 32 bits: a run of 1000
       from 65000 ends at 66000, past what a uint16_t holds. */
    size_t i = 0;
    while (i < alloc->extent_count) {
        const ssto_extent *e = &alloc->extents[i];
        if (e->first <= first && (uint32_t)first + length <= (uint32_t)e->first + e->length)
            break;
        ++i;
    }
    /* A run already in the wanted state is refused, so two referenced handle entries that claim
       the same cluster make a load fail with 22. */
    if (i == alloc->extent_count || length == 0 || alloc->extents[i].used == used)
        return 22;
    /* A split adds at most two entries. Growing comes before any change, so a 12 leaves the list
       as it was. */
    if (alloc->extent_count + 2 > alloc->extent_capacity) {
        size_t capacity = alloc->extent_capacity * 2;
        ssto_extent *grown = realloc(alloc->extents, capacity * sizeof *grown);
        if (grown == NULL)
            return 12;
        alloc->extents = grown;
        alloc->extent_capacity = capacity;
    }
    /* Marking 20 clusters from 10 as used in a free extent of 100 from 0 gives three parts: 0 to 9
       free, 10 to 29 used, 30 to 99 free. */
    ssto_extent old = alloc->extents[i];
    ssto_extent parts[3];
    size_t n = 0;
    if (first > old.first)
        parts[n++] = (ssto_extent){old.first, (uint16_t)(first - old.first), old.used};
    parts[n++] = (ssto_extent){first, length, used};
    uint32_t end = (uint32_t)first + length, old_end = (uint32_t)old.first + old.length;
    if (end < old_end)
        parts[n++] = (ssto_extent){(uint16_t)end, (uint16_t)(old_end - end), old.used};
    memmove(&alloc->extents[i + n], &alloc->extents[i + 1], (alloc->extent_count - i - 1) * sizeof old);
    memcpy(&alloc->extents[i], parts, n * sizeof old);
    alloc->extent_count += n - 1;
    /* Join equal neighbours around the changed run. */
    size_t from = i ? i - 1 : 0, to = i + n < alloc->extent_count ? i + n : alloc->extent_count - 1;
    /* Runs downwards so that a removal does not shift the pairs still to be compared. Freeing the
       run 10 to 29 again first joins it to 30 to 99, then both to 0 to 9, which leaves one extent
       of 100. */
    for (size_t k = to; k > from; --k) {
        if (alloc->extents[k - 1].used == alloc->extents[k].used) {
            alloc->extents[k - 1].length = (uint16_t)(alloc->extents[k - 1].length + alloc->extents[k].length);
            memmove(&alloc->extents[k], &alloc->extents[k + 1], (alloc->extent_count - k - 1) * sizeof old);
            --alloc->extent_count;
        }
    }
    return 0;
}

int ssto_alloc_load_handles(ssto_alloc *alloc)
{
    ssto_header h;
    int status = ssto_cache_header_get(alloc->cache, &h);
    for (uint32_t handle = 0; status == 0 && handle <= h.highest_handle && handle < SSTO_HANDLES; ++handle) {
        uint16_t first, count;
        status = ssto_cache_handle_entry_get(alloc->cache, handle, &first, &count);
        if (status != 0)
            break;
        /* An entry with clusters but no reference is what a write leaves when it is cut before the
           file table names its handle; its clusters stay in the free extent and the handle is
           reused. */
        if (alloc->references[handle] && count)
            status = ssto_alloc_mark(alloc, first, count, 1);
        else
            alloc->free_handles[alloc->free_handle_count++] = (uint16_t)handle;
    }
    if (status != 0)
        return status;
    /* A write cut after its allocation left the header's counters short of what the tables now
     * say; kept as they were, every such cut would cost a handle for good. */
    uint32_t free_clusters = 0;
    for (size_t i = 0; i < alloc->extent_count; ++i)
        if (!alloc->extents[i].used)
            free_clusters += alloc->extents[i].length;
    /* With highest handle 9 and 3 handles stacked, 10 - 3 = 7 are used; a capacity of 100 then
       leaves 93 free. */
    uint32_t used_handles = (uint32_t)h.highest_handle + 1u - (uint32_t)alloc->free_handle_count;
    uint32_t free_handles = h.handle_capacity > used_handles ? h.handle_capacity - used_handles : 0;
    if (free_clusters == h.free_clusters && free_handles == h.free_handles)
        return 0;
    LOG_WARNING(&ssto_alloc_log, "counters recounted: %u free clusters (header %u), %u free handles (header %u)\n",
                free_clusters, h.free_clusters, free_handles, h.free_handles);
    h.free_clusters = (uint16_t)free_clusters;
    h.free_handles = (uint16_t)free_handles;
    status = ssto_cache_header_put(alloc->cache, &h);
    if (status != 0)
        LOG_ERROR(&ssto_alloc_log, "failed to update metadata (%d)\n", status);
    return status;
}

/* Changes the caller's header copy, which the caller still has to store. The highest handle is
   dropped by lowering the mark, which shortens the span of entries a load reads. */
static void ssto_alloc_give_back(ssto_alloc *alloc, ssto_header *h, uint16_t handle)
{
    if (handle == h->highest_handle && h->highest_handle != 0)
        --h->highest_handle;
    else if (alloc->free_handle_count < SSTO_HANDLES)
        alloc->free_handles[alloc->free_handle_count++] = handle;
    ++h->free_handles;
}

int ssto_alloc_allocate(ssto_alloc *alloc, uint16_t clusters, uint16_t *handle)
{
    ssto_header h;
    int status = ssto_cache_header_get(alloc->cache, &h);
    if (status != 0)
        return status;
    const ssto_header before = h;
    if (h.free_handles == 0 || (alloc->free_handle_count == 0 && h.highest_handle + 1u >= SSTO_HANDLES)) {
        LOG_ERROR(&ssto_alloc_log, "cannot allocate memory for new file\n");
        LOG_ERROR(&ssto_alloc_log, "Cannot allocate handle %d\n", 12);
        return 12;
    }
    uint16_t new_handle = alloc->free_handle_count ? alloc->free_handles[--alloc->free_handle_count]
                                                   : ++h.highest_handle;
    --h.free_handles;
    /* Best fit: of free runs of 12, 5 and 8 clusters, a request for 6 takes the 8. An exact fit
       ends the search, as nothing can beat it. */
    const ssto_extent *best = NULL;
    for (size_t i = 0; i < alloc->extent_count; ++i) {
        const ssto_extent *e = &alloc->extents[i];
        if (e->used || e->length < clusters)
            continue;
        if (best == NULL || e->length < best->length)
            best = e;
        if (e->length == clusters)
            break;
    }
    if (best == NULL || clusters == 0) {
        LOG_ERROR(&ssto_alloc_log, "failed to allocate %hx contigous clusters\n", clusters);
        ssto_alloc_give_back(alloc, &h, new_handle);
        return 12;
    }
    /* Copied out now because ssto_alloc_mark may reallocate the list that best points into. */
    uint16_t first = best->first;
    status = ssto_alloc_mark(alloc, first, clusters, 1);
    if (status == 0) {
        h.free_clusters = (uint16_t)(h.free_clusters - clusters);
        alloc->references[new_handle] = 1;
        /* The entry is stored before the header, so the highest handle on the medium does not come
           to cover an entry that has not been written. */
        status = ssto_cache_handle_entry_put(alloc->cache, new_handle, first, clusters);
        if (status == 0)
            status = ssto_cache_header_put(alloc->cache, &h);
        if (status != 0) {
            alloc->references[new_handle] = 0;
            (void)ssto_alloc_mark(alloc, first, clusters, 0);
        }
    }
    if (status != 0) {
        /* Everything as before the call: the handle back on its stack, the counters restored. */
        if (new_handle != before.highest_handle + 1u)
            alloc->free_handles[alloc->free_handle_count++] = new_handle;
        ssto_media_header_encode(&before, alloc->cache->memory + SSTO_HEADER_OFFSET);
        return status;
    }
    *handle = new_handle;
    return 0;
}

int ssto_alloc_release(ssto_alloc *alloc, uint16_t handle, int deferred)
{
    ssto_header h;
    int status = ssto_cache_header_get(alloc->cache, &h);
    if (status != 0)
        return status;
    uint16_t first, count;
    if (handle > h.highest_handle || handle >= SSTO_HANDLES || alloc->references[handle] == 0)
        return 0;
    status = ssto_cache_handle_entry_get(alloc->cache, handle, &first, &count);
    if (status != 0 || count == 0)
        return status;
    if (--alloc->references[handle] > 0)
        return 0;
    if (deferred) {
        ssto_media_handle_entry_put(alloc->cache->memory, handle, 0, 0);
    } else if ((status = ssto_cache_handle_entry_put(alloc->cache, handle, 0, 0)) != 0) {
        return status;
    }
    status = ssto_alloc_mark(alloc, first, count, 0);
    if (status != 0)
        return status;
    h.free_clusters = (uint16_t)(h.free_clusters + count);
    ssto_alloc_give_back(alloc, &h, handle);
    if (deferred) {
        /* The next deferred release reads this image back through ssto_cache_header_get, so the
           counters add up over a series without a write. */
        ssto_media_header_encode(&h, alloc->cache->memory + SSTO_HEADER_OFFSET);
        return 0;
    }
    return ssto_cache_header_put(alloc->cache, &h);
}
