/*
 * Keeps keys in persistent storage under text labels: each key has a record of its own, and one
 * table maps labels to the handles of those records. Set-up makes sure a readable table exists;
 * storing, loading and deleting then each read the table afresh and look the label up in that
 * copy. A change is made in the copy, sealed with a new CRC and written back whole. Storing writes
 * the record before its label, and deleting releases the record before its label, so a delete cut
 * short leaves a label without a record, which a second delete can clear.
 */
#include "ose_pkey_pers_keys.h"

#include "am_context.h"
#include "log.h"
#include "ose_pkey_der.h"
#include "ose_result.h"
#include "ose_tlv.h"
#include "ose_tools.h"
#include "setup.h"

#include <openssl/crypto.h>

#include <stdlib.h>
#include <string.h>

static const log_module ose_pkey_log = {"OSE_PKEY", 10, 0, 0xFFFFFFFF};

/* The table: its magic (the handle's eight characters), the entries (a label, then its record's
 * handle; those in use first, in the order they were added), the count in use, and the CRC-32 of
 * every byte before it. */
#define OSE_PKEY_ENTRY_SIZE (OSE_PKEY_LABEL_SIZE + AM_CTX_HANDLE_SIZE)
/* Each offset builds on the one before, so a new label size or entry limit moves the count and the
   CRC. A stored table whose size then differs fails the load check, and set-up replaces it with an
   empty one, losing the labels. */
#define OSE_PKEY_TABLE_ENTRIES_AT 8
#define OSE_PKEY_TABLE_COUNT_AT (OSE_PKEY_TABLE_ENTRIES_AT + OSE_PKEY_PERS_MAX * OSE_PKEY_ENTRY_SIZE)
#define OSE_PKEY_TABLE_CRC_AT (OSE_PKEY_TABLE_COUNT_AT + 4)
#define OSE_PKEY_TABLE_SIZE (OSE_PKEY_TABLE_CRC_AT + 4)

/* A key record: the CRC-32 of every byte behind it, the lengths of the private, public and
 * parameters parts, the magic, the key type (its NID); then the parts, in the order private,
 * parameters, public. */
#define OSE_PKEY_RECORD_CRC_AT 0
/* The record's CRC sits in front of the bytes it covers, unlike the table's, so its span starts
   here and runs to the end of the record. */
#define OSE_PKEY_RECORD_SEALED_AT 4
#define OSE_PKEY_RECORD_PRIVATE_LENGTH_AT 4
#define OSE_PKEY_RECORD_PUBLIC_LENGTH_AT 8
#define OSE_PKEY_RECORD_PARAMS_LENGTH_AT 12
#define OSE_PKEY_RECORD_TYPE_AT 24
/* The type's four bytes at 24 end the header, so the first part starts at 28. The lengths end at
   16, which leaves 16 to 23 for the eight magic bytes. */
#define OSE_PKEY_RECORD_HEADER 28

/* These bytes serve twice: as the fixed handle the table is stored under, and as the magic at its
   start. Changing them makes an existing table impossible to find. */
const uint8_t ose_pkey_table_handle[AM_CTX_HANDLE_SIZE] = {'P', 'K', 'E', 'Y', ' ', 'M', 'A', 'P'};
const uint8_t ose_pkey_record_magic[8] = {'P', 'E', 'R', 'S', ' ', 'K', 'E', 'Y'};

/* Does no range check: the index must come from a count that the load has already checked against
   OSE_PKEY_PERS_MAX. */
static uint8_t *ose_pkey_pers_keys_entry(uint8_t *table, size_t index)
{
    return table + OSE_PKEY_TABLE_ENTRIES_AT + index * OSE_PKEY_ENTRY_SIZE;
}

/* Must run after every change to the magic, the entries or the count and before the table is
   saved. A table saved with a stale CRC is refused at the next load, and set-up would then discard
   it with its labels. */
static void ose_pkey_pers_keys_seal(uint8_t *table)
{
    ose_tlv_put_u32(table + OSE_PKEY_TABLE_CRC_AT, ose_tools_crc32(table, OSE_PKEY_TABLE_CRC_AT, 0));
}

/* On 0 the caller owns the table and frees it; on failure *table is left untouched. A missing
   table, a damaged one (OSE_E_BAD_MESSAGE) and a failed read are told apart because set-up treats
   each differently. */
int ose_pkey_load_pers_keys_table(uint8_t **table)
{
    uint8_t *buffer = NULL;
    size_t size = 0;
    int status = am_ctx_get_persistent_ctx_data(ose_pkey_table_handle, &buffer, &size);
    if (status == OSE_E_NOT_FOUND)
        return OSE_E_NOT_FOUND;
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve persistent keys mapping table...", status);
        return OSE_E_FAILED;
    }
    /* The order matters: the size comes first because the other checks read at fixed offsets. The
       count is checked even after a good CRC, since the label search and the entry moves trust it
       as their bound. */
    const char *fault = NULL;
    if (size != OSE_PKEY_TABLE_SIZE)
        fault = "Retrieved persistent keys mapping table size is not valid...";
    else if (memcmp(buffer, ose_pkey_table_handle, sizeof ose_pkey_table_handle) != 0)
        fault = "Retrieved persistent keys mapping table magic is not valid...";
    else if (ose_tools_crc32(buffer, OSE_PKEY_TABLE_CRC_AT, 0) != ose_tlv_get_u32(buffer + OSE_PKEY_TABLE_CRC_AT))
        fault = "Retrieved persistent keys mapping table crc is not valid...";
    else if (ose_tlv_get_u32(buffer + OSE_PKEY_TABLE_COUNT_AT) > OSE_PKEY_PERS_MAX)
        fault = "Retrieved persistent keys mapping table count is not valid...";
    if (fault != NULL) {
        LOG_ERROR(&ose_pkey_log, "%s", fault);
        free(buffer);
        return OSE_E_BAD_MESSAGE;
    }
    *table = buffer;
    return 0;
}

/* Writes the table as it stands, without resealing it; adding and removing a mapping have already
   done so. */
static int ose_pkey_save_pers_keys_table(const uint8_t *table)
{
    int status = am_ctx_update_persistent(ose_pkey_table_handle, table, OSE_PKEY_TABLE_SIZE, 0);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to update persistent keys mapping table NVM version...", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* An empty table, stored anew under the table's handle. */
static int ose_pkey_pers_keys_save_empty_table(void)
{
    uint8_t *table = calloc(1, OSE_PKEY_TABLE_SIZE);
    if (table == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate space to store new keys mapping table...");
        return OSE_E_NO_MEMORY;
    }
    /* The zeroed allocation already gives a count of 0 and blank entries, so only the magic and
       the CRC are left to fill in. */
    memcpy(table, ose_pkey_table_handle, sizeof ose_pkey_table_handle);
    ose_pkey_pers_keys_seal(table);
    /* The handle is set beforehand so that the table is stored under its known name, where the
       load looks for it. A key record passes NULL instead and takes the handle it is given. */
    const uint8_t *handle = ose_pkey_table_handle;
    int status = am_ctx_save_and_register_persistent(&handle, table, OSE_PKEY_TABLE_SIZE);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to save and register keys mapping table...", status);
        status = OSE_E_FAILED;
    }
    free(table);
    return status;
}

/* Run this before any label is used, since the other operations fail when there is no table. A
   table that reads well is only checked and freed; one that cannot be read for a reason other than
   damage is left alone and reported as OSE_E_FAILED. */
int ose_pkey_set_up_pers_keys_table(void)
{
    uint8_t *table = NULL;
    int status = ose_pkey_load_pers_keys_table(&table);
    if (status == OSE_E_NOT_FOUND) {
        status = ose_pkey_pers_keys_save_empty_table();
    } else if (status == OSE_E_BAD_MESSAGE) {
        /* Refusing every command of the family for good would lose the keys just the same. */
        LOG_ERROR(&ose_pkey_log, "Persistent keys mapping table is unreadable: starting with an empty one, "
                  "the keys stored under labels are lost");
        status = am_ctx_release_and_deregister_persistent(ose_pkey_table_handle); /* logged there */
        /* The empty table is written only once the damaged one has been released from the same
           handle; if that release fails, nothing is stored. */
        status = status == 0 ? ose_pkey_pers_keys_save_empty_table() : OSE_E_FAILED;
    } else if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to load keys mapping table...", status);
        status = OSE_E_FAILED;
    }
    /* Still NULL unless the load succeeded, and free accepts that. */
    free(table);
    return status;
}

/* Searches only the entries in use, and leaves *index unset when nothing matches. The comparison
   ends at the label field, so it can't run on into the handle behind it. */
static int ose_pkey_pers_keys_find_map(size_t *index, const char *label, uint8_t *table)
{
    uint32_t count = ose_tlv_get_u32(table + OSE_PKEY_TABLE_COUNT_AT);
    for (size_t i = 0; i < count; ++i) {
        if (strncmp(label, (const char *)ose_pkey_pers_keys_entry(table, i), OSE_PKEY_LABEL_SIZE) == 0) {
            *index = i;
            return 0;
        }
    }
    return OSE_E_NOT_FOUND;
}

/* Changes only the copy in memory; the caller has to save it. The checks all come before the first
   write, so a refused label leaves the table as it was. */
static int ose_pkey_pers_keys_add_map(uint8_t *table, const char *label, const uint8_t *handle)
{
    uint32_t count = ose_tlv_get_u32(table + OSE_PKEY_TABLE_COUNT_AT);
    size_t index;
    if (count >= OSE_PKEY_PERS_MAX) {
        LOG_ERROR(&ose_pkey_log, "No free slot to add requested mapping...");
        return OSE_E_FAILED;
    }
    /* A label may be at most OSE_PKEY_LABEL_SIZE - 1 characters, so the zeroed entry always keeps
       a terminator and the search can match the label exactly. */
    if (strlen(label) >= OSE_PKEY_LABEL_SIZE) {
        LOG_ERROR(&ose_pkey_log, "Provided label is too large!");
        return OSE_E_INVALID;
    }
    if (ose_pkey_pers_keys_find_map(&index, label, table) == 0) {
        LOG_ERROR(&ose_pkey_log, "Provided label is already present in the table, consider deleting existing key first!");
        return OSE_E_INVALID;
    }
    /* Entries in use have no gaps, so the count is also the index of the first free slot: with 3
       in use, the new one goes to index 3 and the count becomes 4. */
    uint8_t *entry = ose_pkey_pers_keys_entry(table, count);
    memset(entry, 0, OSE_PKEY_ENTRY_SIZE);
    memcpy(entry, label, strlen(label));
    memcpy(entry + OSE_PKEY_LABEL_SIZE, handle, AM_CTX_HANDLE_SIZE);
    ose_tlv_put_u32(table + OSE_PKEY_TABLE_COUNT_AT, count + 1);
    ose_pkey_pers_keys_seal(table);
    return 0;
}

static int ose_pkey_pers_keys_remove_map(uint8_t *table, const char *label)
{
    size_t index;
    int status = ose_pkey_pers_keys_find_map(&index, label, table);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to find requested key lable in the table!", status);
        return OSE_E_FAILED;
    }
    uint32_t count = ose_tlv_get_u32(table + OSE_PKEY_TABLE_COUNT_AT);
    /* Closes the gap so that the entries in use stay together and in order. With a count of 4 and
       index 1, two entries move down to 1 and 2, the stale copy at 3 is cleared and the count
       becomes 3. Removing the last entry moves nothing. */
    memmove(ose_pkey_pers_keys_entry(table, index), ose_pkey_pers_keys_entry(table, index + 1), (count - 1 - index) * OSE_PKEY_ENTRY_SIZE);
    memset(ose_pkey_pers_keys_entry(table, count - 1), 0, OSE_PKEY_ENTRY_SIZE);
    ose_tlv_put_u32(table + OSE_PKEY_TABLE_COUNT_AT, count - 1);
    ose_pkey_pers_keys_seal(table);
    return 0;
}

/* The record of a key: header, then the private part, the parameters and the public point. */
static int ose_pkey_pers_keys_encode_key(EVP_PKEY *key, uint8_t **record, size_t *size)
{
    static const char *const what[3] = {"public key", "key parameters", "private key"};
    uint8_t *part[3] = {NULL, NULL, NULL};
    size_t length[3] = {0, 0, 0};
    int status = 0;
    /* Goes from the private part (2) down to the public one (0) and stops at the first real error.
       A part the key lacks is no error: its length stays 0 and its buffer NULL, which the copying
       and the clean-up below both accept. */
    for (int i = OSE_PKEY_PART_PRIVATE; i >= OSE_PKEY_PART_PUBLIC && status == 0; --i) {
        status = ose_pkey_der_encode_key_part(key, i, &part[i], &length[i]);
        if (status == OSE_E_NOT_FOUND) {
            status = 0;
        } else if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to encode %s!", status, what[i]);
            status = OSE_E_FAILED;
        }
    }
    /* A private part is enough by itself, because the curve and the point can be had from it.
       Without one, both other parts are needed to rebuild the key on loading. */
    if (status == 0 && length[OSE_PKEY_PART_PRIVATE] == 0 &&
        (length[OSE_PKEY_PART_PUBLIC] == 0 || length[OSE_PKEY_PART_PARAMS] == 0)) {
        LOG_ERROR(&ose_pkey_log, "To be stored, a key must have a private key part, or both public key and parameters!");
        status = OSE_E_FAILED;
    }
    size_t total = OSE_PKEY_RECORD_HEADER + length[0] + length[1] + length[2];
    uint8_t *out = status == 0 ? calloc(1, total) : NULL;
    if (status == 0 && out == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate memory for persistent key storage!");
        status = OSE_E_NO_MEMORY;
    }
    if (status == 0) {
        ose_tlv_put_u32(out + OSE_PKEY_RECORD_PRIVATE_LENGTH_AT, (uint32_t)length[OSE_PKEY_PART_PRIVATE]);
        ose_tlv_put_u32(out + OSE_PKEY_RECORD_PUBLIC_LENGTH_AT, (uint32_t)length[OSE_PKEY_PART_PUBLIC]);
        ose_tlv_put_u32(out + OSE_PKEY_RECORD_PARAMS_LENGTH_AT, (uint32_t)length[OSE_PKEY_PART_PARAMS]);
        memcpy(out + OSE_PKEY_RECORD_MAGIC_AT, ose_pkey_record_magic, sizeof ose_pkey_record_magic);
        ose_tlv_put_u32(out + OSE_PKEY_RECORD_TYPE_AT, (uint32_t)EVP_PKEY_id(key));
        uint8_t *at = out + OSE_PKEY_RECORD_HEADER;
        /* This order differs from that of the length fields, where public comes before parameters.
           Decoding finds the parts by adding up lengths in the same order, so the two must change
           together. */
        static const int order[3] = {OSE_PKEY_PART_PRIVATE, OSE_PKEY_PART_PARAMS, OSE_PKEY_PART_PUBLIC};
        for (size_t i = 0; i < 3; ++i) {
            if (length[order[i]] != 0)
                memcpy(at, part[order[i]], length[order[i]]);
            at += length[order[i]];
        }
        /* Comes last, since it covers the lengths, magic, type and parts written above. For a
           record of 224 bytes it runs over the 220 from offset 4. */
        ose_tlv_put_u32(out + OSE_PKEY_RECORD_CRC_AT,
                        ose_tools_crc32(out + OSE_PKEY_RECORD_SEALED_AT, total - OSE_PKEY_RECORD_SEALED_AT, 0));
        *record = out;
        *size = total;
    }
    /* The private part is among these buffers, so they are wiped on success and on failure alike. */
    for (size_t i = 0; i < 3; ++i)
        OPENSSL_clear_free(part[i], length[i]);
    return status;
}

/* A public key from the parameters and the point of a record. */
static int ose_pkey_pers_keys_decode_public(EVP_PKEY **key, int key_type, const uint8_t *params,
                                            size_t params_length, const uint8_t *point, size_t point_length)
{
    /* *key is set on every path, to NULL on failure, so the caller can free it without looking at
       the status. */
    if ((*key = EVP_PKEY_new()) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to create a new EVP_PKEY structure");
        return OSE_E_FAILED;
    }
    int status = ose_pkey_der_decode_key_part(*key, OSE_PKEY_PART_PARAMS, key_type, params, params_length);
    if (status != 0)
        LOG_ERROR(&ose_pkey_log, "Failed to decode key parameters!");
    else if ((status = ose_pkey_der_decode_key_part(*key, OSE_PKEY_PART_PUBLIC, key_type, point, point_length)) != 0)
        LOG_ERROR(&ose_pkey_log, "Failed to decode public key part!");
    if (status != 0) {
        EVP_PKEY_free(*key);
        *key = NULL;
    }
    return status;
}

/* Relies on the caller having matched the three lengths to the record's size and checked magic and
   CRC, as it does no bounds checks itself. *key is set only on success. */
static int ose_pkey_pers_keys_decode_key(const uint8_t *record, size_t size, EVP_PKEY **key)
{
    uint32_t p = ose_tlv_get_u32(record + OSE_PKEY_RECORD_PRIVATE_LENGTH_AT);
    uint32_t q = ose_tlv_get_u32(record + OSE_PKEY_RECORD_PUBLIC_LENGTH_AT);
    uint32_t r = ose_tlv_get_u32(record + OSE_PKEY_RECORD_PARAMS_LENGTH_AT);
    int key_type = (int)ose_tlv_get_u32(record + OSE_PKEY_RECORD_TYPE_AT);
    /* With lengths of 121 private, 10 parameters and 65 public, the parts start at 28, 149 and
       159, and the record ends at 224. An absent part has length 0 and takes no room. */
    const uint8_t *private_part = record + OSE_PKEY_RECORD_HEADER, *params = private_part + p, *point = params + r;
    (void)size;
    if (p == 0) {
        if (q == 0 || r == 0) {
            LOG_ERROR(&ose_pkey_log, "Either private key part must be present, or both public key and parameters!");
            return OSE_E_INVALID;
        }
        return ose_pkey_pers_keys_decode_public(key, key_type, params, r, point, q);
    }
    /* Decoding moves the pointer on, so it works on a copy. */
    const uint8_t *at = private_part;
    EVP_PKEY *decoded = d2i_PrivateKey(key_type, NULL, &at, (long)p);
    if (decoded == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to decode private key!");
        return OSE_E_FAILED;
    }
    /* The private part carries the parameters and the point too: the other parts, when stored,
     * must agree with it (a provider key cannot have them decoded into it). */
    if (q > 0 && r > 0) {
        /* Reached only when both parts are stored; with just one of them, the private part is used
           without a comparison. The public key built here serves for the comparison alone and is
           freed either way. */
        EVP_PKEY *public_key;
        int status = ose_pkey_pers_keys_decode_public(&public_key, key_type, params, r, point, q);
        int agree = status == 0 && setup_pkey_eq(decoded, public_key) == 1;
        EVP_PKEY_free(public_key);
        if (!agree) {
            LOG_ERROR(&ose_pkey_log, "Persistent key parts do not agree with each other (probable corruption)");
            EVP_PKEY_free(decoded);
            return OSE_E_FAILED;
        }
    }
    *key = decoded;
    return 0;
}

/* The table, and the entry of a label that must (want_present) or must not be in it. */
static int ose_pkey_pers_keys_table_with_label(uint8_t **table, const char *label, int want_present, size_t *index)
{
    /* Every load failure becomes OSE_E_FAILED, a missing table included, so that OSE_E_NOT_FOUND
       from here can only mean that the label is absent. */
    int status = ose_pkey_load_pers_keys_table(table);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to load persistent keys table!", status);
        return OSE_E_FAILED;
    }
    size_t found = 0;
    int present = ose_pkey_pers_keys_find_map(&found, label, *table) == 0;
    /* On 0 the caller owns the table and must free it. On any other result there is nothing to
       free, which is why the callers return at once. */
    if (present == want_present) {
        if (index)
            *index = found;
        return 0;
    }
    if (present)
        LOG_ERROR(&ose_pkey_log, "Provided label (%s) is already present in the table!", label);
    else
        LOG_ERROR(&ose_pkey_log, "Provided label (%s) is not present in the table!", label);
    free(*table);
    *table = NULL;
    /* A label in the way when storing gives OSE_E_INVALID; a label missing when loading or
       deleting gives OSE_E_NOT_FOUND. */
    return present ? OSE_E_INVALID : OSE_E_NOT_FOUND;
}

/* A label already in use is refused before anything is encoded or written, so an existing key is
   never replaced. The key stays the caller's. */
int ose_pkey_pers_keys_store_key(EVP_PKEY *key, const char *label)
{
    uint8_t *table, *record = NULL;
    size_t size = 0;
    int status = ose_pkey_pers_keys_table_with_label(&table, label, 0, NULL);
    if (status != 0)
        return status;
    status = ose_pkey_pers_keys_encode_key(key, &record, &size);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to prepare key structure for storage!", status);
        status = OSE_E_FAILED;
    } else {
        const uint8_t *handle = NULL;
        status = am_ctx_save_and_register_persistent(&handle, record, size);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to save and register created persistent key...", status);
            status = OSE_E_FAILED;
        } else {
            /* The handle chosen for the record is copied, as both the table entry and the undo
               step below need it. */
            uint8_t saved[AM_CTX_HANDLE_SIZE];
            memcpy(saved, handle, sizeof saved);
            /* A full table or an overlong label shows up only here, after the record has been
               written, and so ends in the undo step too. */
            if ((status = ose_pkey_pers_keys_add_map(table, label, saved)) != 0) {
                LOG_ERROR(&ose_pkey_log, "Failed (%d) to create a new mapping entry for the key...", status);
                status = OSE_E_FAILED;
            } else if ((status = ose_pkey_save_pers_keys_table(table)) != 0) {
                LOG_ERROR(&ose_pkey_log, "Failed (%d) to update mapping table in NVM...", status);
            }
            /* Without a saved table entry no label leads to the record, so it is taken out again.
               If that fails there is only a warning, and the first error is still the one
               returned. */
            int undone = status != 0 ? am_ctx_release_and_deregister_persistent(saved) : 0;
            if (undone != 0)
                LOG_WARNING(&ose_pkey_log, "Warning: Failed (%d) to release and deregister persistent key structure",
                            undone);
        }
    }
    /* The record may hold the private key in plain DER, so it is wiped; it is still NULL with size
       0 if encoding failed. */
    OPENSSL_clear_free(record, size);
    free(table);
    return status;
}

/* Returns OSE_E_NOT_FOUND for an unknown label and OSE_E_FAILED for any other trouble. On success
   the caller owns the new key. */
int ose_pkey_pers_keys_load_key(EVP_PKEY **key, const char *label)
{
    uint8_t *table;
    size_t index;
    int status = ose_pkey_pers_keys_table_with_label(&table, label, 1, &index);
    if (status != 0)
        return status;
    uint8_t *record = NULL;
    size_t size = 0;
    /* The record's handle lies in the entry right behind the label field. */
    status = am_ctx_get_persistent_ctx_data(ose_pkey_pers_keys_entry(table, index) + OSE_PKEY_LABEL_SIZE, &record, &size);
    /* The size test comes first because the later checks and the decoding trust the lengths. It
       adds them in 64 bits, so that huge lengths can't wrap round to a matching sum; for example
       28 + 121 + 65 + 10 must equal a size of 224. */
    const char *fault = NULL;
    if (status != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to load persistent key structure...", status);
    else if (size < OSE_PKEY_RECORD_HEADER ||
             (uint64_t)size != (uint64_t)OSE_PKEY_RECORD_HEADER +
                                   ose_tlv_get_u32(record + OSE_PKEY_RECORD_PRIVATE_LENGTH_AT) +
                                   ose_tlv_get_u32(record + OSE_PKEY_RECORD_PUBLIC_LENGTH_AT) +
                                   ose_tlv_get_u32(record + OSE_PKEY_RECORD_PARAMS_LENGTH_AT))
        fault = "Loaded persistent key size is not consistent with its contents...";
    else if (memcmp(record + OSE_PKEY_RECORD_MAGIC_AT, ose_pkey_record_magic, sizeof ose_pkey_record_magic) != 0)
        fault = "Loaded persistent key magic value is not valid...";
    else if (ose_tools_crc32(record + OSE_PKEY_RECORD_SEALED_AT, size - OSE_PKEY_RECORD_SEALED_AT, 0) !=
             ose_tlv_get_u32(record + OSE_PKEY_RECORD_CRC_AT))
        fault = "Loaded persistent key CRC value is not valid...";
    else if ((status = ose_pkey_pers_keys_decode_key(record, size, key)) != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to extract persistent key structure contents!", status);
    if (fault != NULL)
        LOG_ERROR(&ose_pkey_log, "%s", fault);
    if (record != NULL)
        OPENSSL_clear_free(record, size);
    free(table);
    /* A fault leaves the status at 0, so both have to be tested. */
    return status != 0 || fault != NULL ? OSE_E_FAILED : 0;
}

/* Unlike loading, this reports an unknown label as OSE_E_INVALID. */
int ose_pkey_pers_keys_delete_key(const char *label)
{
    uint8_t *table;
    size_t index;
    int status = ose_pkey_pers_keys_table_with_label(&table, label, 1, &index);
    if (status != 0)
        return status == OSE_E_NOT_FOUND ? OSE_E_INVALID : status;
    /* Points into the table itself, so it must be used before the mapping is removed, which shifts
       other entries over it. */
    const uint8_t *handle = ose_pkey_pers_keys_entry(table, index) + OSE_PKEY_LABEL_SIZE;
    /* A record lost between a delete's two writes would otherwise keep its label forever:
     * without a record there is nothing to release, and the label goes. */
    if (am_ctx_get_persistent_desc(handle) == NULL) {
        LOG_WARNING(&ose_pkey_log, "Warning: the record of label (%s) is missing; only the label is removed", label);
    } else if ((status = am_ctx_release_and_deregister_persistent(handle)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to release and deregister persistent key!", status);
        free(table);
        return OSE_E_FAILED;
    }
    /* If the save fails, the stored table still has the label although its record is gone;
       deleting the label again then takes the missing-record path above. */
    if ((status = ose_pkey_pers_keys_remove_map(table, label)) != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to remove persistent key mapping from the table...", status);
    else if ((status = ose_pkey_save_pers_keys_table(table)) != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to update mapping table in NVM...", status);
    free(table);
    return status ? OSE_E_FAILED : 0;
}
