/*
 * Keeps variable-sized blocks inside a few storage slots, reached through read, write, backup and
 * restore operations that the caller supplies. The CTRL record holds the geometry and the open
 * transaction; the handles table says where blocks lie, and a block is known outside by its index
 * there. Start-up reads or formats the CTRL record, rolls back an unfinished transaction, loads
 * the table, defragments, then admits block operations. A save or release opens a transaction,
 * writes the data slot, then the table, and commits through the CTRL record. All of it shares
 * static images, so calls must not overlap.
 */
#include "am_ssto.h"

#include "log.h"
#include "ose_result.h"

#include <string.h>

static const log_module am_ssto_log = {"AM_SSTO", 5, 0, 0xFFFFFFFF};

/* Serves twice: it opens the CTRL record, where its absence makes start-up format the area, and it
   is the stored content of a data slot that holds no bytes. */
const uint8_t am_ssto_marker[AM_SSTO_MARKER_SIZE] = "*** AM SSTO ***";

/* CTRL record fields (little-endian). */
#define CTRL_MARKER 0
#define CTRL_HANDLES_SIZE 16
#define CTRL_DATA_SIZE 20
#define CTRL_HANDLES_SLOT 24
#define CTRL_FIRST_DATA 26
#define CTRL_NB_DATA 28
#define CTRL_TRANSACTION 30
#define CTRL_RBK_COUNT 32
/* Slot ids of two bytes each, of which the first CTRL_RBK_COUNT are meaningful; the list is the
   last field, so id i lies at 36 + 2 * i. */
#define CTRL_RBK_LIST 36

/* Handles table entry fields. */
#define HAN_TYPE 0
/* The type takes one byte at offset 0 and the 16-bit fields start at 2; the byte between them
   stays zero because an entry is cleared before it is filled. */
#define HAN_SIZE 2
#define HAN_SLOT 4
#define HAN_OFFSET 6
#define HAN_ASSET 8
#define HAN_ASSET_SIZE 8

/* Images whose addresses travel to securestore: static, so that they lie below 4 GiB. */
static uint8_t am_ssto_ctrl[AM_SSTO_CTRL_SIZE];
/* Only the first nb_handles entries are stored; the bytes behind them are kept zero, so that an
   entry appended later starts out as unused. */
static uint8_t am_ssto_handles[AM_SSTO_SLOT_MAX];

/* Everything known about the store apart from the two images. The counters and first_* indexes are
   derived from the handles table and must be brought up to date whenever an entry changes type. */
static struct {
    int initialised;
    int geometry; /* the CTRL record's geometry is loaded (or formatted) and valid */
    int abort_owed; /* an operation failed and so did its abort: its transaction is still open */
    am_ssto_ops ops;
    /* nb_handles counts the entries in use by the table, unused ones between others included;
       max_handles is how many the handles slot can hold under the loaded geometry. */
    uint16_t nb_handles, max_handles;
    /* Number of entries per type, indexed by the type byte itself, so a type must be range-checked
       before it is counted here. */
    uint16_t nb_type[3];
    /* Lowest index of a free block and of an unused entry, or AM_SSTO_NO_INDEX when there is none. */
    uint16_t first_free, first_unused;
} am_ssto;

/* Indexed by the type byte, so the order must follow the values of the type constants. */
static const char *const am_ssto_type_names[] = {"UNUSED_HANDLE", "FREE_BLOCK", "ALLOCATED_BLOCK"};

static uint16_t get16(const uint8_t *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static uint32_t get32(const uint8_t *p)
{
    /* The casts come before the shifts: a byte of 0x80 or more shifted by 24 as a plain int would
       overflow the sign bit. */
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t)(v >> (8 * i));
}

/* The geometry as the CTRL record gives it. */
static uint32_t handles_size(void) { return get32(am_ssto_ctrl + CTRL_HANDLES_SIZE); }
static uint32_t data_size(void) { return get32(am_ssto_ctrl + CTRL_DATA_SIZE); }
static uint16_t handles_slot(void) { return get16(am_ssto_ctrl + CTRL_HANDLES_SLOT); }
static uint16_t first_data(void) { return get16(am_ssto_ctrl + CTRL_FIRST_DATA); }
/* One past the last data slot: with first slot 18 and 3 slots this gives 21. The sum is cut to 16
   bits, which is why the geometry check refuses a range that would wrap. */
static uint16_t end_data(void) { return (uint16_t)(first_data() + get16(am_ssto_ctrl + CTRL_NB_DATA)); }
static int in_transaction(void) { return get16(am_ssto_ctrl + CTRL_TRANSACTION) != 0; }
static uint32_t rbk_count(void) { return get32(am_ssto_ctrl + CTRL_RBK_COUNT); }
static uint16_t rbk_slot(uint32_t i) { return get16(am_ssto_ctrl + CTRL_RBK_LIST + 2 * i); }

/* Answers no for any slot while the geometry is not loaded, so a data slot cannot be written
   before set-up knows where the data slots are. */
static int is_data_slot(uint16_t slot)
{
    return am_ssto.geometry && slot >= first_data() && slot < end_data();
}

static uint8_t *entry(uint16_t index)
{
    /* The bound is max_handles and not nb_handles, because trimming the table clears the entry
       just behind the new end. Before set-up max_handles is 0 and no index passes. */
    LOG_ASSERT(index < am_ssto.max_handles);
    return am_ssto_handles + (size_t)index * AM_SSTO_HANDLE_ENTRY_SIZE;
}

static uint8_t han_type(uint16_t i) { return entry(i)[HAN_TYPE]; }
static uint16_t han_size(uint16_t i) { return get16(entry(i) + HAN_SIZE); }
static uint16_t han_slot(uint16_t i) { return get16(entry(i) + HAN_SLOT); }
static uint16_t han_offset(uint16_t i) { return get16(entry(i) + HAN_OFFSET); }
/* Summed in 32 bits so that stored values cannot wrap past a check: offset 0xFFF0 with size 0x20
   gives 0x10010 here, where 16 bits would give 0x10. */
static uint32_t han_end(uint16_t i) { return (uint32_t)han_offset(i) + han_size(i); }

static const char *type_name(uint8_t type)
{
    return type <= AM_SSTO_ALLOCATED_BLOCK ? am_ssto_type_names[type] : "INVALID";
}

/* ---- slots ---- */

static int am_ssto_load_slot(uint16_t slot, uint8_t **buffer, size_t *size)
{
    /* Set-up has to read the CTRL record before any slot number is known, so the id is checked
       only once the module is initialised. */
    if (am_ssto.initialised && slot != AM_SSTO_CTRL_SLOT && slot != handles_slot() && !is_data_slot(slot)) {
        LOG_ERROR(&am_ssto_log, "Provided slot id (%hu) is not valid (should be %u, %hu or in [%hu; %hu])!", slot,
                  AM_SSTO_CTRL_SLOT, handles_slot(), first_data(), (uint16_t)(end_data() - 1));
        return OSE_E_INVALID;
    }
    /* A NULL buffer asks the read operation to supply its own; otherwise the caller passes its
       buffer with the capacity in *size. The difference matters below, where only a supplied
       buffer is cleared behind the data. */
    int internal = *buffer == NULL;
    int status = am_ssto.ops.read(slot, buffer, size);
    /* Kept apart from other failures because set-up treats a slot that was never written as a
       reason to format, and a failed read as a reason to stop. */
    if (status == OSE_E_NOT_FOUND) {
        LOG_ERROR(&am_ssto_log, "Slot %hu is being read before anything has been written in it!", slot);
        return OSE_E_NOT_FOUND;
    }
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to read slot %hu contents!", status, slot);
        return OSE_E_FAILED;
    }
    /* Once the geometry is known (the CTRL record read), every size is checked against it. */
    if (am_ssto.geometry && ((slot == AM_SSTO_CTRL_SLOT && *size != AM_SSTO_CTRL_SIZE) ||
                                (slot == handles_slot() && *size > handles_size()) ||
                                (is_data_slot(slot) && *size > data_size()))) {
        LOG_ERROR(&am_ssto_log,
                  "Loaded size (%zu) is not valid (CTRL slot size must be %zu, handles slot max size is %lu and data slots max size is %lu)!Slot %hu has probably been corrupted",
                  *size, (size_t)AM_SSTO_CTRL_SIZE, (unsigned long)handles_size(), (unsigned long)data_size(), slot);
        return OSE_E_FAILED;
    }
    if (is_data_slot(slot) && *size == AM_SSTO_MARKER_SIZE && memcmp(*buffer, am_ssto_marker, AM_SSTO_MARKER_SIZE) == 0)
        *size = 0;
    /* The working copy holds this slot only: nothing of an earlier one lies beyond its length. */
    if (internal && *size < AM_SSTO_SLOT_MAX)
        memset(*buffer + *size, 0, AM_SSTO_SLOT_MAX - *size);
    return 0;
}

/* Writes straight to storage, without backup. The CTRL record has to go this way, since it carries
   the rollback list itself; the handles and data slots come through
   am_ssto_push_slot_via_transaction. */
static int am_ssto_push_slot(uint16_t slot, const uint8_t *data, size_t size)
{
    if (slot != AM_SSTO_CTRL_SLOT && slot != handles_slot() && !is_data_slot(slot)) {
        LOG_ERROR(&am_ssto_log, "Provided slot id (%hu) is not valid (should be %u, %hu or in [%hu; %hu])!", slot,
                  AM_SSTO_CTRL_SLOT, handles_slot(), first_data(), (uint16_t)(end_data() - 1));
        return OSE_E_INVALID;
    }
    /* The CTRL record has one exact size, whereas the other slots may be shorter than their
       maximum, as trailing free space is not stored. */
    if ((slot == AM_SSTO_CTRL_SLOT && size != AM_SSTO_CTRL_SIZE) || (slot == handles_slot() && size > handles_size()) ||
        (is_data_slot(slot) && size > data_size())) {
        LOG_ERROR(&am_ssto_log, "Provided size (%zu) is not valid (handles slot max size is %lu and data slots max size is %lu)!",
                  size, (unsigned long)handles_size(), (unsigned long)data_size());
        return OSE_E_INVALID;
    }
    int status = am_ssto.ops.write(slot, data, size);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to write data to slot %hu!", status, slot);
        return OSE_E_FAILED;
    }
    return 0;
}

static int am_ssto_push_ctrl_slot(void)
{
    return am_ssto_push_slot(AM_SSTO_CTRL_SLOT, am_ssto_ctrl, sizeof am_ssto_ctrl);
}

/* Callers give the bytes up to the last one worth storing. A size of 0 is legal, and data is then
   not looked at, so it may be NULL. */
static int am_ssto_push_data_slot(uint16_t slot, const uint8_t *data, size_t size)
{
    if (!is_data_slot(slot)) {
        LOG_ERROR(&am_ssto_log, "Provided slot id (%hu) is not valid (should be such as %hu <= slot ID < %hu)!", slot,
                  first_data(), end_data());
        return OSE_E_INVALID;
    }
    if (size > data_size()) {
        LOG_ERROR(&am_ssto_log, "Provided size (%zu) is not valid (should be <= %lu)!", size, (unsigned long)data_size());
        return OSE_E_INVALID;
    }
    if (size == 0) /* securestore keeps no empty file: the marker stands for one */
        return am_ssto_push_slot_via_transaction(slot, am_ssto_marker, sizeof am_ssto_marker);
    return am_ssto_push_slot_via_transaction(slot, data, size);
}

/* The stored length is what tells the next load how many entries there are, so only nb_handles
   entries are written: 5 entries give 5 * AM_SSTO_HANDLE_ENTRY_SIZE bytes. */
static int am_ssto_push_handles_slot(void)
{
    return am_ssto_push_slot_via_transaction(handles_slot(), am_ssto_handles,
                                             (size_t)am_ssto.nb_handles * AM_SSTO_HANDLE_ENTRY_SIZE);
}

/* ---- transactions ---- */

int am_ssto_is_present_in_rbk(uint16_t slot)
{
    /* The second bound keeps the scan inside the record even if the count were larger than the
       list. */
    for (uint32_t i = 0; i < rbk_count() && i < AM_SSTO_RBK_MAX; ++i)
        if (rbk_slot(i) == slot)
            return 1;
    return 0;
}

/* Changes the image only. Callers keep a copy from before and push the record afterwards, so flag,
   count and list disappear from storage in a single write. */
static void am_ssto_clear_transaction(void)
{
    put16(am_ssto_ctrl + CTRL_TRANSACTION, 0);
    put32(am_ssto_ctrl + CTRL_RBK_COUNT, 0);
    memset(am_ssto_ctrl + CTRL_RBK_LIST, 0, 2 * AM_SSTO_RBK_MAX);
}

/* Writes the CTRL record as changed; when the write fails, the image goes back to what is stored. */
static int am_ssto_push_ctrl_or_revert(const uint8_t *before)
{
    /* Keeping image and storage equal matters beyond the transaction code: am_ssto_check_medium
       compares the two byte for byte to detect a formatted storage. */
    if (am_ssto_push_ctrl_slot() == 0)
        return 0;
    memcpy(am_ssto_ctrl, before, AM_SSTO_CTRL_SIZE);
    return OSE_E_FAILED;
}

/* Marks the transaction as open in storage before any slot is touched, so that after an
   interruption start-up finds the flag and undoes the slots listed by then. The reference handed
   out is always 0, and commit and abort ignore it. */
int am_ssto_transaction_start(uint32_t *reference)
{
    if (in_transaction()) {
        LOG_ERROR(&am_ssto_log, "A transaction has already been started, can't start a nested one!");
        return OSE_E_FAILED;
    }
    uint8_t before[AM_SSTO_CTRL_SIZE];
    memcpy(before, am_ssto_ctrl, sizeof before);
    /* Start with an empty rollback list, or a later abort would restore slots this transaction
       never backed up. */
    am_ssto_clear_transaction();
    put16(am_ssto_ctrl + CTRL_TRANSACTION, 1);
    int status = am_ssto_push_ctrl_or_revert(before);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push CTRL slot!", status);
        return OSE_E_FAILED;
    }
    if (reference)
        *reference = 0;
    return 0;
}

/* The CTRL record is not accepted here: undoing a transaction needs the list it holds, so it
   cannot be one of the slots rolled back. */
static int am_ssto_backup_slot(uint16_t slot)
{
    if (slot != handles_slot() && !is_data_slot(slot)) {
        LOG_ERROR(&am_ssto_log, "Provided slot id (%hu) is not valid (should be %hu or in [%hu; %hu])!", slot,
                  handles_slot(), first_data(), (uint16_t)(end_data() - 1));
        return OSE_E_INVALID;
    }
    int status = am_ssto.ops.backup(slot);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to backup slot %hu!", status, slot);
        return OSE_E_FAILED;
    }
    return 0;
}

/* Appends the slot to the stored rollback list. Since abort restores what is listed, the slot's
   backup must exist before this call, and the slot may be overwritten only after it. */
static int am_ssto_add_to_rbk(uint16_t slot)
{
    /* The count is also the position of the new entry: with two slots listed, the third id goes to
       offset 36 + 2 * 2 = 40 and the count becomes 3. */
    uint32_t count = rbk_count();
    if (count >= AM_SSTO_RBK_MAX) {
        LOG_ERROR(&am_ssto_log, "No more space in rollback buffer (nb elements is %lu)", (unsigned long)count);
        return OSE_E_NO_MEMORY;
    }
    uint8_t before[AM_SSTO_CTRL_SIZE];
    memcpy(before, am_ssto_ctrl, sizeof before);
    put16(am_ssto_ctrl + CTRL_RBK_LIST + 2 * count, slot);
    put32(am_ssto_ctrl + CTRL_RBK_COUNT, count + 1);
    int status = am_ssto_push_ctrl_or_revert(before);
    if (status != 0)
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push CTRL slot contents!", status);
    return status;
}

/* Write path of the handles slot and the data slots. Inside a transaction the first write to a
   slot runs backup, listing, then write, so an interruption at any point leaves either the old
   content or a listed backup of it. Outside a transaction, as during formatting or a lone
   am_ssto_update_block, it writes directly. */
int am_ssto_push_slot_via_transaction(uint16_t slot, const uint8_t *data, size_t size)
{
    LOG_ASSERT(slot == handles_slot() || is_data_slot(slot));
    LOG_ASSERT(size <= (slot == handles_slot() ? handles_size() : data_size()));
    /* A slot is backed up once per transaction. If a save defragments slot 18 and then writes its
       new block there, the second write skips the backup; taking another would replace the
       original content with the half-changed one. */
    if (in_transaction() && !am_ssto_is_present_in_rbk(slot)) {
        int status = am_ssto_backup_slot(slot);
        if (status != 0) {
            LOG_ERROR(&am_ssto_log, "Failed (%d) to backup slot %hu!", OSE_E_FAILED, slot);
            return OSE_E_FAILED;
        }
        status = am_ssto_add_to_rbk(slot);
        if (status != 0) {
            LOG_ERROR(&am_ssto_log, "Failed (%d) to add slot ID %hu to rollback buffer!", status, slot);
            return OSE_E_FAILED;
        }
    }
    int status = am_ssto_push_slot(slot, data, size);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push slot %hu to NVM!", status, slot);
        return OSE_E_FAILED;
    }
    return 0;
}

/* The CTRL record without a transaction. For a commit this write is the commit point; when it
 * fails, the transaction stays open, in the image as in storage, for an abort to undo. */
static int am_ssto_close_transaction(void)
{
    /* The copy holds the open flag and the rollback list; putting them back after a failed write
       is what lets the abort still find the slots to restore. */
    uint8_t before[AM_SSTO_CTRL_SIZE];
    memcpy(before, am_ssto_ctrl, sizeof before);
    am_ssto_clear_transaction();
    int status = am_ssto_push_ctrl_or_revert(before);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push CTRL slot!", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* With no transaction open this succeeds without writing anything. */
int am_ssto_transaction_commit(uint32_t reference)
{
    (void)reference;
    return in_transaction() ? am_ssto_close_transaction() : 0;
}

static int am_ssto_load_and_process_handles(am_ssto_register_cb register_cb);

/* Abort passes ids read from the CTRL record. Only slots that am_ssto_backup_slot accepts can have
   been listed, so another id means a damaged list and is asserted. */
static int am_ssto_restore_slot(uint16_t slot)
{
    if (slot != handles_slot() && !is_data_slot(slot)) {
        LOG_ERROR(&am_ssto_log, "Found slot ID (%hu) is not valid for restoration (handles slot ID is %hu and data are %hu <= < %hu)!",
                  slot, handles_slot(), first_data(), end_data());
        LOG_ASSERT(0);
    }
    int status = am_ssto.ops.restore(slot);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to restore slot %hu!", status, slot);
        return OSE_E_FAILED;
    }
    return 0;
}

/* Undoes the open transaction: restores the listed slots, closes the transaction in storage, then
   reloads the handles table so that memory matches it again. Without an open transaction it
   returns 0 at once, which is the normal case at start-up. */
int am_ssto_transaction_abort(uint32_t reference)
{
    (void)reference;
    if (!in_transaction())
        return 0;
    uint32_t count = rbk_count();
    LOG_ASSERT(count <= AM_SSTO_RBK_MAX);
    /* If a restore fails, the transaction stays open with its full list, and a later abort begins
       again at the first slot. The restore operation may therefore run more than once for the same
       slot. */
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t slot = rbk_slot(i);
        if (am_ssto_restore_slot(slot) != 0) {
            LOG_ERROR(&am_ssto_log, "Failed (%d) to restore slot %hu!", OSE_E_FAILED, slot);
            return OSE_E_FAILED;
        }
    }
    /* Closed only after the restores have succeeded, for closing erases the list that says what is
       left to undo. */
    if (am_ssto_close_transaction() != 0)
        return OSE_E_FAILED;
    /* NULL as callback reloads the entries without registering them again and without compacting
       the table, so indexes already given out keep their meaning. */
    int status = am_ssto_load_and_process_handles(NULL);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to reload and process handles slot!", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* ---- the handles table ---- */

static uint16_t am_ssto_get_first_han_type(uint8_t type, uint16_t from)
{
    for (uint16_t i = from; i < am_ssto.nb_handles; ++i)
        if (han_type(i) == type)
            return i;
    return AM_SSTO_NO_INDEX;
}

/* Both indexes are found again by scanning the table, which costs a pass per change but cannot
   drift from the entries. */
static void am_ssto_update_firsts(void)
{
    am_ssto.first_free = am_ssto_get_first_han_type(AM_SSTO_FREE_BLOCK, 0);
    am_ssto.first_unused = am_ssto_get_first_han_type(AM_SSTO_UNUSED_HANDLE, 0);
}

/* Rewrites an entry as a whole and keeps counters and first indexes in step, so changes of type go
   through here. Callers may pass values read from the same entry, as those are copied into the
   parameters before the entry is cleared. Without an asset the id field is left zero. */
static void am_ssto_update_handle(uint16_t index, uint8_t type, uint16_t slot, uint16_t offset, uint16_t size,
                                  const uint8_t *asset)
{
    /* The entry must already lie inside the table and be counted under its old type; a new one is
       therefore first appended as unused by am_ssto_get_unused_handle. */
    LOG_ASSERT(index < am_ssto.nb_handles && type <= AM_SSTO_ALLOCATED_BLOCK);
    LOG_ASSERT(type == AM_SSTO_UNUSED_HANDLE || (size > 0 && (uint32_t)offset + size <= data_size()));
    uint8_t *e = entry(index);
    uint8_t old = e[HAN_TYPE];
    memset(e, 0, AM_SSTO_HANDLE_ENTRY_SIZE);
    e[HAN_TYPE] = type;
    put16(e + HAN_SIZE, size);
    put16(e + HAN_SLOT, slot);
    put16(e + HAN_OFFSET, offset);
    if (asset)
        memcpy(e + HAN_ASSET, asset, HAN_ASSET_SIZE);
    /* For an allocated block that becomes free, the allocated count drops and the free count
       rises, and their sum stays equal to nb_handles. Rewriting an entry with the same type leaves
       the counts as they were. */
    --am_ssto.nb_type[old];
    ++am_ssto.nb_type[type];
    am_ssto_update_firsts();
}

/* Moves used entries into unused places from the end, so that the table has no hole. */
static void am_ssto_clean_handles_table(void)
{
    if (am_ssto.nb_handles == 0) {
        LOG_ERROR(&am_ssto_log, "Ooops, there is no handle in the table...");
        return;
    }
    /* Two positions close in on each other. For entries allocated, unused, free, unused: the last
       is dropped, the free one moves from index 2 to 1, and nb_handles becomes 2. The counters are
       not touched here; am_ssto_process_handles counts afresh afterwards. */
    uint16_t low = 0, high = (uint16_t)(am_ssto.nb_handles - 1);
    /* The test on high keeps it from wrapping below zero, and means that at least one entry
       remains even if all of them are unused. */
    while (high > 0 && low <= high) {
        if (han_type(high) == AM_SSTO_UNUSED_HANDLE) {
            memset(entry(high), 0, AM_SSTO_HANDLE_ENTRY_SIZE);
            --high;
            continue;
        }
        if (han_type(low) == AM_SSTO_UNUSED_HANDLE) {
            memcpy(entry(low), entry(high), AM_SSTO_HANDLE_ENTRY_SIZE);
            memset(entry(high), 0, AM_SSTO_HANDLE_ENTRY_SIZE);
            --high;
        }
        ++low;
    }
    am_ssto.nb_handles = (uint16_t)(high + 1);
}

/* Validates the loaded entries, rebuilds the counters and reports allocated blocks to the
   callback, if there is one. It stops at the first bad entry or failed callback, so blocks before
   that one may already have been registered. */
static int am_ssto_process_handles(am_ssto_register_cb register_cb)
{
    memset(am_ssto.nb_type, 0, sizeof am_ssto.nb_type);
    for (uint16_t i = 0; i < am_ssto.nb_handles; ++i) {
        uint8_t type = han_type(i);
        /* Checked before the type is used as an index into nb_type. */
        if (type > AM_SSTO_ALLOCATED_BLOCK) {
            LOG_ERROR(&am_ssto_log, "Invalid slot type %hhu!", type);
            return OSE_E_FAILED;
        }
        /* Stored bytes: a block outside its data slot would take the working copy out of bounds. */
        if (type != AM_SSTO_UNUSED_HANDLE &&
            (!is_data_slot(han_slot(i)) || han_size(i) == 0 || han_end(i) > data_size())) {
            LOG_ERROR(&am_ssto_log, "Handle %hu is not valid (slot %hu, offset %hu, size %hu)!", i, han_slot(i),
                      han_offset(i), han_size(i));
            return OSE_E_FAILED;
        }
        ++am_ssto.nb_type[type];
        if (type == AM_SSTO_ALLOCATED_BLOCK && register_cb) {
            /* The callback receives the asset id as a pointer into the handles image, which later
               operations change, along with the block's index and size. */
            const uint8_t *asset = entry(i) + HAN_ASSET;
            int status = register_cb(&asset, &i, han_size(i));
            if (status != 0) {
                LOG_ERROR(&am_ssto_log, "Failed (%d) to register handle %hu!", status, i);
                return OSE_E_FAILED;
            }
        }
    }
    am_ssto_update_firsts();
    uint16_t total = (uint16_t)(am_ssto.nb_type[0] + am_ssto.nb_type[1] + am_ssto.nb_type[2]);
    if (total != am_ssto.nb_handles) {
        LOG_ERROR(&am_ssto_log, "There is an inconsistency in number of handles: (total: %hu, unused: %hu, free_block: %hu and allocated_block: %hu!",
                  am_ssto.nb_handles, am_ssto.nb_type[0], am_ssto.nb_type[1], am_ssto.nb_type[2]);
        return OSE_E_FAILED;
    }
    return 0;
}

/* The callback decides the mode: with one, at start-up, the table may be compacted because no
   index has been given out yet; with NULL, after an abort, the entries must stay where they are. */
static int am_ssto_load_and_process_handles(am_ssto_register_cb register_cb)
{
    uint8_t *buffer = am_ssto_handles;
    size_t size = sizeof am_ssto_handles;
    int status = am_ssto_load_slot(handles_slot(), &buffer, &size);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to load handles slot (%hu)!", status, handles_slot());
        return OSE_E_FAILED;
    }
    /* An empty table is refused because blocks, free or allocated, always cover the data slots
       completely, so a written table has at least one entry. */
    if (size == 0 || size > handles_size() || size % AM_SSTO_HANDLE_ENTRY_SIZE != 0) {
        LOG_ERROR(&am_ssto_log, "Handles slot size (%zu) is not valid (should be like 0 < <= %lu)!", size,
                  (unsigned long)handles_size());
        return OSE_E_FAILED;
    }
    /* Clears what a longer previous table may have left, so that only entries from storage remain
       in the image. */
    memset(am_ssto_handles + size, 0, sizeof am_ssto_handles - size);
    am_ssto.nb_handles = (uint16_t)(size / AM_SSTO_HANDLE_ENTRY_SIZE);
    /* Must come before processing: the indexes passed to the callback have to be the final ones. */
    if (register_cb)
        am_ssto_clean_handles_table();
    status = am_ssto_process_handles(register_cb);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to process handles table!", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* ---- blocks ---- */

static int am_ssto_load_slot_and_check_handle(uint16_t index, uint8_t **buffer, size_t *length)
{
    *buffer = NULL;
    /* Data slots are stored without their trailing free space, so length can be smaller than
       data_size(); the supplied buffer is zero behind it. */
    int status = am_ssto_load_slot(han_slot(index), buffer, length);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to load slot 0x%hx (%hu)!", status, han_slot(index), han_slot(index));
        return OSE_E_FAILED;
    }
    /* A block just allocated from the trailing free space starts exactly where the stored bytes
       end. With 100 bytes stored and a new block of 32 at offset 100, length becomes 132, and
       bytes 100 to 131 are zero until the caller fills them. */
    uint8_t type = han_type(index);
    if (type == AM_SSTO_ALLOCATED_BLOCK && han_offset(index) == *length)
        *length += han_size(index); /* a block placed at the end of the stored bytes */
    /* A trailing free block is the one case allowed to reach beyond the stored bytes, and only if
       it starts right at their end. */
    int fits = han_end(index) <= *length || (type == AM_SSTO_FREE_BLOCK && han_offset(index) == *length);
    if (!fits || *length > AM_SSTO_SLOT_MAX) {
        LOG_ERROR(&am_ssto_log, "The slot or the handle have probably been corrupted... Slot size is %zu while the block type, offset and size are %s, %hu and %hu",
                  *length, type_name(type), han_offset(index), han_size(index));
        return OSE_E_FAILED;
    }
    return 0;
}

/* An index handed back by a caller is accepted only if it names an allocated block; free and
   unused entries keep their place in the table, so the range check alone would let them through. */
int am_ssto_check_init_and_handle(uint16_t index)
{
    if (!am_ssto.initialised) {
        LOG_ERROR(&am_ssto_log, "The module is not initialized!");
        return OSE_E_FAILED;
    }
    if (index >= am_ssto.nb_handles) {
        LOG_ERROR(&am_ssto_log, "Provided handle 0x%hx (%hu) is not valid (nb handles: %hu)!", index, index,
                  am_ssto.nb_handles);
        return OSE_E_INVALID;
    }
    if (han_type(index) != AM_SSTO_ALLOCATED_BLOCK) {
        LOG_ERROR(&am_ssto_log, "Provided handle type (%s) is not valid (expected %s)!", type_name(han_type(index)),
                  "ALLOCATED_BLOCK");
        return OSE_E_INVALID;
    }
    return 0;
}

/* The prologue of the operations on one block, each failure logged again as theirs. */
static int am_ssto_check_block(uint16_t index)
{
    int status = am_ssto_check_init_and_handle(index);
    if (status != 0)
        LOG_ERROR(&am_ssto_log, "Check init and handle failed!");
    return status;
}

static int am_ssto_load_block_slot(uint16_t index, uint8_t **buffer, size_t *length)
{
    int status = am_ssto_load_slot_and_check_handle(index, buffer, length);
    if (status != 0)
        LOG_ERROR(&am_ssto_log, "Failed (%d) to load and check slot 0x%hx (%hu)!", status, han_slot(index),
                  han_slot(index));
    return status;
}

/* First fit in table order, not the tightest fit. The search ends once as many free entries have
   been seen as the counter gives; with no free block that count is 0 and the loop does not run. */
static uint16_t am_ssto_get_free_block(size_t size)
{
    uint16_t seen = 0;
    for (uint16_t i = am_ssto.first_free; i < am_ssto.nb_handles && seen < am_ssto.nb_type[AM_SSTO_FREE_BLOCK]; ++i) {
        if (han_type(i) != AM_SSTO_FREE_BLOCK)
            continue;
        ++seen;
        if (han_size(i) >= size)
            return i;
    }
    return AM_SSTO_NO_INDEX;
}

/* Prefers an unused entry inside the table over a longer table. Either way the entry returned is
   of the unused type and counted as such, which am_ssto_update_handle relies on when it lowers the
   old type's count. */
static int am_ssto_get_unused_handle(uint16_t *index)
{
    if (am_ssto.first_unused != AM_SSTO_NO_INDEX) {
        *index = am_ssto.first_unused;
        return 0;
    }
    if (am_ssto.nb_handles >= am_ssto.max_handles) {
        LOG_ERROR(&am_ssto_log, "No more space available to create a new handle!");
        return OSE_E_NO_MEMORY;
    }
    *index = am_ssto.nb_handles++;
    /* An all-zero entry is an unused one, so clearing it sets the type that the next line counts. */
    memset(entry(*index), 0, AM_SSTO_HANDLE_ENTRY_SIZE);
    ++am_ssto.nb_type[AM_SSTO_UNUSED_HANDLE];
    am_ssto_update_firsts();
    return 0;
}

/* Adds a free block for a whole slot during formatting, or for what is left over when an
   allocation splits a block. The caller must make sure that the range is not covered by another
   entry. */
static int am_ssto_create_free_block(uint16_t slot, uint32_t offset, uint32_t size, uint16_t *index)
{
    if (!is_data_slot(slot)) {
        LOG_ERROR(&am_ssto_log, "Slot ID (%hu) is not valid, should be %hu <= x < %hu!", slot, first_data(), end_data());
        return OSE_E_INVALID;
    }
    /* A block of size 0 would share its offset with its neighbour and confuse the searches by
       offset. The limit of 0xFFFF comes from the 16-bit size and offset fields. */
    if (size == 0 || offset + size > 0xFFFF || offset + size > data_size()) {
        LOG_ERROR(&am_ssto_log, "Size (%hu) and offset (%hu) are not valid (N.B. data slot max size is %lu)!",
                  (uint16_t)size, (uint16_t)offset, (unsigned long)data_size());
        return OSE_E_INVALID;
    }
    int status = am_ssto_get_unused_handle(index);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to get a usable hanlde!", status);
        return OSE_E_FAILED;
    }
    am_ssto_update_handle(*index, AM_SSTO_FREE_BLOCK, slot, (uint16_t)offset, (uint16_t)size, NULL);
    return 0;
}

/* Joins two free blocks if they touch, in either argument order; the lower entry survives and the
   upper becomes unused. Only offsets are compared, so the caller must pass blocks of the same
   slot. Sizes 32 at offset 0 and 64 at offset 32 become one block of 96 at offset 0. */
static void am_ssto_merge_free_blocks(uint16_t a, uint16_t b, uint16_t *out)
{
    LOG_ASSERT(han_type(a) == AM_SSTO_FREE_BLOCK && han_type(b) == AM_SSTO_FREE_BLOCK);
    *out = AM_SSTO_NO_INDEX;
    uint16_t lower, upper;
    if (han_end(b) == han_offset(a)) {
        lower = b;
        upper = a;
    } else if (han_end(a) == han_offset(b)) {
        lower = a;
        upper = b;
    } else {
        return;
    }
    am_ssto_update_handle(lower, AM_SSTO_FREE_BLOCK, han_slot(lower), han_offset(lower),
                          (uint16_t)(han_size(lower) + han_size(upper)), NULL);
    am_ssto_update_handle(upper, AM_SSTO_UNUSED_HANDLE, 0, 0, 0, NULL);
    *out = lower;
}

/* Lowest by offset, not by table index: defragmentation pushes this one to the right and so meets
   the slot's other free blocks on its way. */
static uint16_t am_ssto_get_first_free_block_in_slot(uint16_t slot)
{
    uint16_t best = AM_SSTO_NO_INDEX;
    for (uint16_t i = 0; i < am_ssto.nb_handles; ++i)
        if (han_type(i) == AM_SSTO_FREE_BLOCK && han_slot(i) == slot &&
            (best == AM_SSTO_NO_INDEX || han_offset(i) < han_offset(best)))
            best = i;
    return best;
}

/* The free or allocated block of slot that starts at offset. */
static uint16_t am_ssto_get_next_block(uint16_t slot, uint32_t offset)
{
    for (uint16_t i = 0; i < am_ssto.nb_handles; ++i)
        if (han_type(i) != AM_SSTO_UNUSED_HANDLE && han_slot(i) == slot && han_offset(i) == offset)
            return i;
    return AM_SSTO_NO_INDEX;
}

/* The allocated block moves down to where the free one starts; the free one goes behind it. */
static void am_ssto_swap_blocks(uint16_t free_block, uint16_t allocated, uint8_t *buffer)
{
    /* With a free block of 16 at offset 0 and an allocated one of 32 at offset 16, the data moves
       to 0 and the free block to offset 32. */
    uint16_t at = han_offset(free_block), size = han_size(allocated);
    /* The two ranges overlap whenever the allocated block is larger than the free one, so memcpy
       would not do. */
    memmove(buffer + at, buffer + han_offset(allocated), size);
    /* Offsets are written straight into the entries because neither type nor size changes. The
       allocated block keeps its index, so handles held by callers survive defragmentation. */
    put16(entry(allocated) + HAN_OFFSET, at);
    put16(entry(free_block) + HAN_OFFSET, (uint16_t)(at + size));
    /* Clears the bytes the free block now covers, which may still hold the tail of the moved data. */
    memset(buffer + at + size, 0, han_size(free_block));
}

/* Carries the free block to the end of its slot, one neighbour per step: a free neighbour is
   absorbed, an allocated one is passed. In a slot of 64 with free 0-15, allocated 16-47 and free
   48-63, one swap and one merge leave free 32-63. Table and working copy change together; nothing
   is stored here. */
static int am_ssto_defrag_slot(uint16_t *free_block, uint8_t *buffer)
{
    uint16_t slot = han_slot(*free_block);
    /* A step uses up one right-hand neighbour, and there are fewer of those than table entries, so
       the bound is enough and also stops a table that contradicts itself. */
    for (uint16_t steps = 0; steps < am_ssto.nb_handles; ++steps) {
        if (han_end(*free_block) == data_size())
            return 0;
        /* The blocks of a slot adjoin without gaps, so a free block that does not reach the slot's
           end must have a neighbour starting there. */
        uint16_t next = am_ssto_get_next_block(slot, han_end(*free_block));
        if (next == AM_SSTO_NO_INDEX) {
            LOG_ERROR(&am_ssto_log, "No right neighbour while the block is not the last on in the slot...");
            LOG_ASSERT(0);
        }
        if (han_type(next) == AM_SSTO_FREE_BLOCK) {
            uint16_t merged;
            am_ssto_merge_free_blocks(*free_block, next, &merged);
            *free_block = merged;
        } else {
            am_ssto_swap_blocks(*free_block, next, buffer);
        }
    }
    return han_end(*free_block) == data_size() ? 0 : OSE_E_FAILED;
}

/* Gathers the free space of each slot into one block at its end. The caller must have opened a
   transaction and must store the handles table afterwards: the data slots written here match only
   the changed table in memory. */
static int am_ssto_defrag_no_trans(void)
{
    int status = 0;
    uint16_t slot;
    for (slot = first_data(); slot < end_data() && status == 0; ++slot) {
        uint16_t free_block = am_ssto_get_first_free_block_in_slot(slot);
        /* A full slot, or one whose lowest free block already reaches the end, has nothing to
           gather and is not rewritten. */
        if (free_block == AM_SSTO_NO_INDEX || han_end(free_block) == data_size())
            continue;
        /* Kept to check the result: moving right and absorbing neighbours can only raise the
           offset and the size. */
        uint16_t old_offset = han_offset(free_block), old_size = han_size(free_block);
        uint8_t *buffer;
        size_t length;
        status = am_ssto_load_slot_and_check_handle(free_block, &buffer, &length);
        if (status != 0) {
            LOG_ERROR(&am_ssto_log, "Failed (%d) to load and check slot 0x%hx (%hu)!", status, slot, slot);
            break;
        }
        status = am_ssto_defrag_slot(&free_block, buffer);
        if (status != 0) {
            LOG_ERROR(&am_ssto_log, "Failed (%d) to defragment slot 0x%hx (%hu)!", status, slot, slot);
            break;
        }
        if (han_offset(free_block) < old_offset || han_size(free_block) < old_size ||
            han_end(free_block) != data_size() || han_offset(free_block) > length) {
            LOG_ERROR(&am_ssto_log, "Something really unexpected happened during slot 0x%hx (%hu) defrag!", slot, slot);
            LOG_ERROR(&am_ssto_log, "- slot size: %zu, old block offset: %hu, old block size: %hu!", length, old_offset,
                      old_size);
            LOG_ERROR(&am_ssto_log, "- new block offset: %hu, new block size: %hu, total: %hu", han_offset(free_block),
                      han_size(free_block), (uint16_t)han_end(free_block));
            status = OSE_E_FAILED;
            break;
        }
        /* What lies in front of the free block is all the data of the slot, so its offset is the
           new stored length. */
        status = am_ssto_push_data_slot(slot, buffer, han_offset(free_block));
        if (status != 0) {
            LOG_ERROR(&am_ssto_log, "Failed (%d) to push slot 0x%hx (%hu)!", status, slot, slot);
            break;
        }
    }
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Something must have gone wrong during defrags: status is %d and slot ID is %hu (exp. %hu)",
                  status, slot, end_data());
        return OSE_E_FAILED;
    }
    return 0;
}

/* Ends an operation's transaction after a failure; the stored state is the one before it. */
static int am_ssto_abort_after(void)
{
    /* Besides restoring the slots, the abort reloads the handles table, which also discards
       entries the failed operation changed in memory only. */
    int aborted = am_ssto_transaction_abort(0);
    if (aborted != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to abort transaction (ref: %lu)", aborted, 0ul);
        am_ssto.abort_owed = 1;
    }
    /* The result is the same whatever went wrong: a save that finds no room also reports
       OSE_E_FAILED, not the OSE_E_NO_MEMORY of the allocation. */
    return OSE_E_FAILED;
}

/* An abort that failed (securestore gone, say) leaves its transaction open, in the image as in
 * storage, and the next start of the service would finish it. The service is not started again
 * for that: the next operation finishes it first, or fails while it cannot, instead of every
 * later transaction being refused as nested and an in-memory table that storage does not hold
 * being served. */
static int am_ssto_finish_owed_abort(void)
{
    if (!am_ssto.abort_owed)
        return 0;
    int status = am_ssto_transaction_abort(0);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to abort uncompleted transaction!", status);
        return OSE_E_FAILED;
    }
    am_ssto.abort_owed = 0;
    return 0;
}

/* The end of a save or a release: the handles table, then the commit; undone on failure. */
static int am_ssto_push_handles_and_commit(uint32_t reference)
{
    /* The table is a rollback slot like the data slots, so it must be written while the
       transaction is open; until the commit, an abort brings back old data and old table together. */
    int status = am_ssto_push_handles_slot();
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push handles slot!", status);
        return am_ssto_abort_after();
    }
    status = am_ssto_transaction_commit(reference);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to commit transaction (ref: %lu)!", status, (unsigned long)reference);
        return am_ssto_abort_after();
    }
    return 0;
}

/* Finds room for size bytes and turns it into an allocated entry, in memory only unless it has to
   defragment. It needs an open transaction, and on failure the caller must abort, since entries
   may have been changed by then. */
static int am_ssto_allocate_block(size_t size, const uint8_t *handle, uint16_t *index)
{
    /* A block cannot span slots, so a size above data_size() is refused without a search. The
       limit also makes the later narrowing of size to 16 bits lossless. */
    uint16_t found = size <= data_size() ? am_ssto_get_free_block(size) : AM_SSTO_NO_INDEX;
    if (found == AM_SSTO_NO_INDEX && size <= data_size()) {
        /* Free space may be sufficient but scattered; this joins it within each slot. A request
           can still fail if the space is spread over several slots. */
        int status = am_ssto_defrag_no_trans();
        if (status != 0) {
            LOG_ERROR(&am_ssto_log, "An error (%d) occured during defragmentation", status);
            return OSE_E_FAILED;
        }
        found = am_ssto_get_free_block(size);
    }
    if (found == AM_SSTO_NO_INDEX) {
        LOG_ERROR(&am_ssto_log, "Could not find a large enough free block ( >= %zu bytes)", size);
        return OSE_E_NO_MEMORY;
    }
    uint16_t slot = han_slot(found), offset = han_offset(found), block = han_size(found);
    /* Splits a larger block: taking 32 bytes from a free block of 200 at offset 100 leaves a free
       block of 168 at offset 132. This needs a further entry and fails if the table is full; an
       exact fit needs none. */
    if (block > size) {
        uint16_t rest;
        int status = am_ssto_create_free_block(slot, offset + (uint32_t)size, block - (uint32_t)size, &rest);
        if (status != 0) {
            LOG_ERROR(&am_ssto_log, "Failed (%d) to create a free block (slot: %hu, offset: %zu, size: %zu)", status,
                      slot, offset + size, block - size);
            return OSE_E_FAILED;
        }
    }
    am_ssto_update_handle(found, AM_SSTO_ALLOCATED_BLOCK, slot, offset, (uint16_t)size, handle);
    *index = found;
    return 0;
}

/* Stores data as a new block under the given asset id and returns its index. The table is not
   searched for that id, so saving the same id twice makes two blocks. *index is written only after
   the commit. */
int am_ssto_save_block(uint16_t *index, const uint8_t *data, size_t size, const uint8_t *handle)
{
    if (!am_ssto.initialised) {
        LOG_ERROR(&am_ssto_log, "The module is not initialized!");
        return OSE_E_FAILED;
    }
    if (index == NULL || data == NULL || handle == NULL) {
        LOG_ERROR(&am_ssto_log, "NULL pointer!");
        return OSE_E_INVALID;
    }
    if (size == 0) {
        LOG_ERROR(&am_ssto_log, "Provided data size (%zu) is not valid!", size);
        return OSE_E_INVALID;
    }
    /* Must precede the start below, which refuses to run while the old transaction is still open. */
    if (am_ssto_finish_owed_abort() != 0)
        return OSE_E_FAILED;
    uint32_t reference = 0;
    int status = am_ssto_transaction_start(&reference);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to start a transaction!", status);
        return OSE_E_FAILED;
    }
    uint16_t found = AM_SSTO_NO_INDEX;
    status = am_ssto_allocate_block(size, handle, &found);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to allocate a block!", status);
        return am_ssto_abort_after();
    }
    /* Runs inside the transaction opened above, so the data slot is backed up before it changes.
       The owed abort was settled earlier, so the check for it in am_ssto_update_block cannot undo
       this transaction. */
    status = am_ssto_update_block(found, data, size, 0);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to update block 0x%hx (%hu)!", status, found, found);
        return am_ssto_abort_after();
    }
    status = am_ssto_push_handles_and_commit(reference);
    if (status == 0)
        *index = found;
    return status;
}

/* Overwrites part or all of an existing block; its size and place stay the same, so the handles
   table is not written. Called on its own it opens no transaction, as writing the one data slot is
   the whole change. */
int am_ssto_update_block(uint16_t index, const uint8_t *data, size_t size, size_t offset)
{
    if (am_ssto_finish_owed_abort() != 0)
        return OSE_E_FAILED;
    int status = am_ssto_check_block(index);
    if (status != 0)
        return status;
    if (data == NULL) {
        LOG_ERROR(&am_ssto_log, "NULL pointer!");
        return OSE_E_INVALID;
    }
    uint16_t block = han_size(index);
    /* Compared by subtraction, since size + offset could wrap. For a block of 32 and offset 24, a
       size of 8 is accepted and 9 is not. */
    if (size == 0 || offset >= block || size > (size_t)block - offset) {
        LOG_ERROR(&am_ssto_log,
                  "Provided size (0x%zx) and offset (0x%lx) are not valid(expected: 0 < size <= 0x%hx, offset < 0x%hx, and 0 < size + offset (0x%lx) <= 0x%hx)!",
                  size, (unsigned long)offset, block, block, (unsigned long)(size + offset), block);
        return OSE_E_INVALID;
    }
    uint8_t *buffer;
    size_t length;
    if (am_ssto_load_block_slot(index, &buffer, &length) != 0)
        return OSE_E_FAILED;
    memcpy(buffer + han_offset(index) + offset, data, size);
    /* The whole slot is written back, other blocks included; length already counts this block if
       it was placed at the end of the stored bytes. */
    status = am_ssto_push_data_slot(han_slot(index), buffer, length);
    /* The working copy holds the contents of the other blocks in the slot too, so it is cleared
       whether or not the write succeeded. */
    memset(buffer, 0, length);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push slot 0x%hx (%hu)!", status, han_slot(index), han_slot(index));
        return OSE_E_FAILED;
    }
    return 0;
}

/* Copies from a block, starting at offset. A *size of 0 on entry asks for everything up to the
   block's end, so the caller's buffer must have room for that; *size is set to the copied length
   on success and left alone on failure. */
int am_ssto_read_block(uint16_t index, uint8_t *buffer, size_t *size, size_t offset)
{
    if (am_ssto_finish_owed_abort() != 0)
        return OSE_E_FAILED;
    int status = am_ssto_check_block(index);
    if (status != 0)
        return status;
    if (buffer == NULL || size == NULL) {
        LOG_ERROR(&am_ssto_log, "NULL pointer!");
        return OSE_E_INVALID;
    }
    uint16_t block = han_size(index);
    /* For a block of 32 and offset 8, a request of 0 becomes 24. The test on offset keeps the
       subtraction from wrapping; an offset equal to the block size gives 0 here and is refused on
       the next line. */
    size_t want = *size == 0 && offset <= block ? block - offset : *size;
    if (offset >= block || want > (size_t)block - offset) {
        LOG_ERROR(&am_ssto_log,
                  "Provided size (0x%zx) and offset (0x%lx) are not valid(expected: size <= 0x%hx, offset < 0x%hx, and size + offset (0x%lx) <= 0x%hx)!",
                  *size, (unsigned long)offset, block, block, (unsigned long)(*size + offset), block);
        return OSE_E_INVALID;
    }
    uint8_t *slot;
    size_t length;
    if (am_ssto_load_block_slot(index, &slot, &length) != 0)
        return OSE_E_FAILED;
    memcpy(buffer, slot + han_offset(index) + offset, want);
    /* Clears the full length and not just the part copied, as the slot was loaded whole. */
    memset(slot, 0, length);
    *size = want;
    return 0;
}

/* Looks for the free blocks that touch this one in its slot; at most one can end where it starts
   and one start where it ends. Either result is AM_SSTO_NO_INDEX if there is none. */
static void am_ssto_get_free_neighbours(uint16_t index, uint16_t *left, uint16_t *right)
{
    *left = *right = AM_SSTO_NO_INDEX;
    for (uint16_t i = 0; i < am_ssto.nb_handles; ++i) {
        if (i == index || han_type(i) != AM_SSTO_FREE_BLOCK || han_slot(i) != han_slot(index))
            continue;
        if (han_offset(i) == han_end(index))
            *right = i;
        if (han_end(i) == han_offset(index))
            *left = i;
    }
}

/* Shortens the table only from its end. Unused entries in the middle stay, because moving a later
   entry into their place would change an index that a caller holds. */
static void am_ssto_remove_trailing_unused_handles(void)
{
    while (am_ssto.nb_handles > 0 && han_type((uint16_t)(am_ssto.nb_handles - 1)) == AM_SSTO_UNUSED_HANDLE) {
        --am_ssto.nb_handles;
        memset(entry(am_ssto.nb_handles), 0, AM_SSTO_HANDLE_ENTRY_SIZE);
        --am_ssto.nb_type[AM_SSTO_UNUSED_HANDLE];
    }
    am_ssto_update_firsts();
}

/* The block becomes free and joins its free neighbours; the surviving free entry in *merged. */
static void am_ssto_free_block(uint16_t index, uint16_t *merged)
{
    am_ssto_update_handle(index, AM_SSTO_FREE_BLOCK, han_slot(index), han_offset(index), han_size(index), NULL);
    /* Right first, then left: with free 0-31, the released block 32-63 and free 64-95, the first
       merge gives 32-95 under index and the second 0-95 under left. The left entry survives if
       there is one, so the result may differ from index. */
    uint16_t left, right, survivor = index, m;
    am_ssto_get_free_neighbours(index, &left, &right);
    if (right != AM_SSTO_NO_INDEX) {
        am_ssto_merge_free_blocks(survivor, right, &m);
        survivor = m;
    }
    if (left != AM_SSTO_NO_INDEX) {
        am_ssto_merge_free_blocks(left, survivor, &m);
        survivor = m;
    }
    am_ssto_remove_trailing_unused_handles();
    *merged = survivor;
}

/* Frees a block, overwrites its bytes with zeros in storage and drops trailing free space from the
   slot. The slot is loaded before the transaction starts, so a slot that cannot be read fails
   without anything to undo. */
int am_ssto_release_block(uint16_t index)
{
    if (am_ssto_finish_owed_abort() != 0)
        return OSE_E_FAILED;
    int status = am_ssto_check_block(index);
    if (status != 0)
        return status;
    uint8_t *buffer;
    size_t length;
    if (am_ssto_load_block_slot(index, &buffer, &length) != 0)
        return OSE_E_FAILED;
    /* Taken now because freeing rewrites the entry, and a merge can turn it into an unused one
       with all fields zero. */
    uint16_t slot = han_slot(index), offset = han_offset(index), size = han_size(index);
    uint32_t reference = 0;
    status = am_ssto_transaction_start(&reference);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to start a transaction!", status);
        memset(buffer, 0, length);
        return OSE_E_FAILED;
    }
    uint16_t merged = AM_SSTO_NO_INDEX;
    am_ssto_free_block(index, &merged);
    if (merged == AM_SSTO_NO_INDEX || han_slot(merged) != slot || han_type(merged) != AM_SSTO_FREE_BLOCK) {
        LOG_ERROR(&am_ssto_log, "Something unexpected happened while trying to free block %hu!", index);
        return am_ssto_abort_after();
    }
    /* The loaded buffer must still be intact here and until the push below, so the write and
       backup operations that run in between must not reuse it. */
    memset(buffer + offset, 0, size);
    uint32_t end = han_end(merged);
    /* With 132 bytes stored and block 100-131 released, the merged free block reaches the slot's
       end and 100 bytes remain. If other data lies behind the free block, length stays and the
       zeros are stored. */
    if (end == length || end == data_size()) {
        length = han_offset(merged); /* nothing stored behind it: the slot shrinks */
    } else if (end > length) {
        LOG_ERROR(&am_ssto_log, "Inconsistency between block position/size (offset: %hu, size: %hu (total: %hu)) and slot size (%zu)!",
                  han_offset(merged), han_size(merged), (uint16_t)end, length);
        return am_ssto_abort_after();
    }
    status = am_ssto_push_data_slot(slot, buffer, length);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push slot 0x%hx (%hu)!", status, slot, slot);
        return am_ssto_abort_after();
    }
    return am_ssto_push_handles_and_commit(reference);
}

/* ---- set-up ---- */

static int am_ssto_format(void)
{
    /* Builds an empty store: handles in slot 17 and data in slots 18 to 20, each data slot covered
       by one free block of full size. The transaction field is zero in the cleared record, so the
       writes below go directly to storage without backups. */
    memset(am_ssto_ctrl, 0, sizeof am_ssto_ctrl);
    memset(am_ssto_handles, 0, sizeof am_ssto_handles);
    memcpy(am_ssto_ctrl + CTRL_MARKER, am_ssto_marker, AM_SSTO_MARKER_SIZE);
    put32(am_ssto_ctrl + CTRL_HANDLES_SIZE, AM_SSTO_SLOT_MAX);
    put32(am_ssto_ctrl + CTRL_DATA_SIZE, AM_SSTO_SLOT_MAX);
    put16(am_ssto_ctrl + CTRL_HANDLES_SLOT, 17);
    put16(am_ssto_ctrl + CTRL_FIRST_DATA, 18);
    put16(am_ssto_ctrl + CTRL_NB_DATA, 3);
    /* Needed before the loop, for no slot counts as a data slot without it. */
    am_ssto.geometry = 1;
    am_ssto.max_handles = AM_SSTO_SLOT_MAX / AM_SSTO_HANDLE_ENTRY_SIZE;
    am_ssto.nb_handles = 0;
    memset(am_ssto.nb_type, 0, sizeof am_ssto.nb_type);
    am_ssto.first_free = am_ssto.first_unused = AM_SSTO_NO_INDEX;
    int status = 0;
    for (uint16_t slot = first_data(); slot < end_data() && status == 0; ++slot) {
        uint16_t index;
        status = am_ssto_create_free_block(slot, 0, data_size(), &index);
        if (status != 0) {
            LOG_ERROR(&am_ssto_log, "Failed (%d) to create a free block with full slot %lu!", status, (unsigned long)slot);
            break;
        }
        /* Stores the marker, so that a later load finds the slot and reads it as empty instead of
           reporting it as never written. */
        status = am_ssto_push_data_slot(slot, NULL, 0);
        if (status != 0)
            LOG_ERROR(&am_ssto_log, "Failed (%d) to initialize data slot slot %lu!", status, (unsigned long)slot);
    }
    if (status == 0 && (status = am_ssto_push_handles_slot()) != 0)
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push handles slot in NVM!", status);
    /* Last: an interrupted format is found unformatted and done again. */
    if (status == 0 && (status = am_ssto_push_ctrl_slot()) != 0)
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push CTRL slot in NVM!", status);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to format am_ssto area!", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* A record with our marker whose geometry our images cannot hold, or whose slots overlap, is
 * damaged: refused, not formatted over (formatting would drop every stored key). */
static int am_ssto_geometry_valid(void)
{
    /* With the flag at 0, is_data_slot would say no to everything and the overlap tests would pass
       whatever the record holds. */
    am_ssto.geometry = 1; /* the checks below read the record as the store would */
    uint16_t nb_data = get16(am_ssto_ctrl + CTRL_NB_DATA);
    /* The order of the tests matters: the range is known to fit in 16 bits before is_data_slot
       uses end_data(). A first slot of 65530 with 10 slots would otherwise wrap to an end of 4.
       The data size must exceed the marker because an empty slot stores the marker, and the
       rollback count must fit its list. */
    return handles_size() >= AM_SSTO_HANDLE_ENTRY_SIZE && handles_size() <= AM_SSTO_SLOT_MAX &&
           handles_size() % AM_SSTO_HANDLE_ENTRY_SIZE == 0 && data_size() > AM_SSTO_MARKER_SIZE &&
           data_size() <= AM_SSTO_SLOT_MAX && nb_data > 0 && handles_slot() != AM_SSTO_CTRL_SLOT &&
           (uint32_t)first_data() + nb_data <= 0xFFFF && !is_data_slot(AM_SSTO_CTRL_SLOT) &&
           !is_data_slot(handles_slot()) && rbk_count() <= AM_SSTO_RBK_MAX;
}

static int am_ssto_geometry_check(void)
{
    int valid = am_ssto_geometry_valid();
    /* The flag remains set only for a valid record; am_ssto_load_slot checks sizes against the
       geometry from then on. */
    am_ssto.geometry = valid;
    return valid;
}

/* Leaves a valid CTRL record in the image and max_handles set, by loading the record or by
   formatting. It does not roll back a transaction it finds; am_ssto_init does that next. */
static int am_ssto_set_up(void)
{
    uint8_t *buffer = am_ssto_ctrl;
    size_t size = sizeof am_ssto_ctrl;
    /* Cleared first so that the read below is not checked against a geometry left from an earlier
       attempt. */
    am_ssto.geometry = 0;
    memset(am_ssto_ctrl, 0, sizeof am_ssto_ctrl);
    int status = am_ssto_load_slot(AM_SSTO_CTRL_SLOT, &buffer, &size);
    if (status != 0 && status != OSE_E_NOT_FOUND) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to load CTRL slot (%u)", status, AM_SSTO_CTRL_SLOT);
        return OSE_E_FAILED;
    }
    /* No record, a short one, or one without the marker means that the area was never formatted to
       the end, so it is formatted now. */
    if (status == OSE_E_NOT_FOUND || size < AM_SSTO_CTRL_SIZE || memcmp(am_ssto_ctrl, am_ssto_marker, AM_SSTO_MARKER_SIZE) != 0)
        return am_ssto_format();
    if (!am_ssto_geometry_check()) {
        LOG_ERROR(&am_ssto_log, "CTRL record is not valid (handles slot %hu of %lu bytes, data slots [%hu; %hu[ of %lu bytes, %lu to roll back)!",
                  handles_slot(), (unsigned long)handles_size(), first_data(), end_data(), (unsigned long)data_size(),
                  (unsigned long)rbk_count());
        memset(am_ssto_ctrl, 0, sizeof am_ssto_ctrl);
        return OSE_E_FAILED;
    }
    /* Must be set before entries are accessed, as entry() asserts against it. */
    am_ssto.max_handles = (uint16_t)(handles_size() / AM_SSTO_HANDLE_ENTRY_SIZE);
    /* The format writes the handles table before the CTRL record, and securestore replaces a file
     * whole: a CTRL record whose handles table was never written was put on a store formatted
     * under it (the normal world formatted securestore, and an operation began its transaction
     * there). Nothing it names exists, and it would refuse every start for good. */
    uint8_t *handles = am_ssto_handles;
    size_t handles_length = sizeof am_ssto_handles;
    /* Read only to learn whether the table exists; its contents are dropped again below. */
    status = am_ssto_load_slot(handles_slot(), &handles, &handles_length);
    memset(am_ssto_handles, 0, sizeof am_ssto_handles); /* loaded again, checked, by the caller */
    if (status == OSE_E_NOT_FOUND) {
        LOG_WARNING(&am_ssto_log, "CTRL record without its handles table: the area is set up anew");
        return am_ssto_format();
    }
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to load handles slot (%hu)!", status, handles_slot());
        return OSE_E_FAILED;
    }
    return 0;
}

/* Start-up defragmentation in a transaction of its own. The handles table and the CTRL record are
   written even if no slot needed moving. */
static int am_ssto_defrag(void)
{
    uint32_t reference = 0;
    int status = am_ssto_transaction_start(&reference);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to start a transaction!", status);
        return OSE_E_FAILED;
    }
    if ((status = am_ssto_defrag_no_trans()) != 0)
        LOG_ERROR(&am_ssto_log, "Failed (%d) to complete defragmentation!", status);
    else if ((status = am_ssto_push_handles_slot()) != 0)
        LOG_ERROR(&am_ssto_log, "Failed (%d) to push handles slot in NVM!", status);
    else if ((status = am_ssto_transaction_commit(reference)) != 0)
        LOG_ERROR(&am_ssto_log, "Failed (%d) to commit transaction (ref: %lu)!", status, (unsigned long)reference);
    if (status != 0)
        return am_ssto_abort_after();
    return 0;
}

/* Tells whether storage still holds the CTRL record this module is working with. Returns 0 if it
   matches or nothing is set up, OSE_E_NOT_FOUND if the record is missing or differs, and
   OSE_E_FAILED if it could not be read. */
int am_ssto_check_medium(void)
{
    if (!am_ssto.initialised)
        return 0;
    /* Into the operations' own buffer, which takes any file the store may hold: a longer one is
     * another record, not a failure to read. */
    uint8_t *buffer = NULL;
    size_t size = 0;
    int status = am_ssto.ops.read(AM_SSTO_CTRL_SLOT, &buffer, &size);
    if (status != 0 && status != OSE_E_NOT_FOUND) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to read slot %u contents!", status, AM_SSTO_CTRL_SLOT);
        return OSE_E_FAILED;
    }
    /* The full record is compared, transaction fields included; this works because a failed CTRL
       write takes the image back to its earlier state. */
    int same = status == 0 && size == sizeof am_ssto_ctrl && memcmp(buffer, am_ssto_ctrl, sizeof am_ssto_ctrl) == 0;
    if (status == 0)
        memset(buffer, 0, size < AM_SSTO_SLOT_MAX ? size : AM_SSTO_SLOT_MAX);
    if (!same) {
        LOG_ERROR(&am_ssto_log, "CTRL slot (%u) no longer holds the store set up: the storage was formatted",
                  AM_SSTO_CTRL_SLOT);
        return OSE_E_NOT_FOUND;
    }
    return 0;
}

/* Forgets everything in memory, the operations included, and leaves storage alone. am_ssto_init
   must run again before blocks can be used, and will report them to its callback anew. */
void am_ssto_reset(void)
{
    memset(am_ssto_ctrl, 0, sizeof am_ssto_ctrl);
    memset(am_ssto_handles, 0, sizeof am_ssto_handles);
    memset(&am_ssto, 0, sizeof am_ssto);
}

/* Brings the store up; a repeated call returns 0 without calling register_cb or taking over ops.
   The order is fixed: the rollback needs the geometry from set-up, the table may be read only
   after the rollback, and defragmentation needs the table. */
int am_ssto_init(am_ssto_register_cb register_cb, const am_ssto_ops *ops)
{
    if (am_ssto.initialised)
        return 0;
    if (ops == NULL || ops->read == NULL || ops->write == NULL || ops->backup == NULL || ops->restore == NULL) {
        LOG_ERROR(&am_ssto_log, "Invalid SSTO low level API");
        return OSE_E_INVALID;
    }
    am_ssto.ops = *ops;
    int status = am_ssto_set_up();
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to set up control area", status);
        return OSE_E_FAILED;
    }
    status = am_ssto_transaction_abort(0); /* what an interruption left unfinished */
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to abort uncompleted transaction!", status);
        LOG_ERROR(&am_ssto_log, "Failed (%d) to set up control area", status);
        return OSE_E_FAILED;
    }
    am_ssto.abort_owed = 0;
    /* Indexes reported here stay valid through the defragmentation below, which moves data and not
       allocated entries. The callback cannot use the block operations yet, as they refuse to run
       until initialised is set. */
    status = am_ssto_load_and_process_handles(register_cb);
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Failed (%d) to load and process handles table", status);
        return OSE_E_FAILED;
    }
    status = am_ssto_defrag();
    if (status != 0) {
        LOG_ERROR(&am_ssto_log, "Defragmentation failed (%d)", status);
        return OSE_E_FAILED;
    }
    /* Set last, so a failed start leaves the block operations refusing and lets the next call try
       again from the beginning. */
    am_ssto.initialised = 1;
    return 0;
}
