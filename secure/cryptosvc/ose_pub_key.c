/*
 * Answers a client's public-key commands. ose_pkey_process_command checks the family and
 * algorithm, makes sure the table of stored keys is registered, then calls the handler that the op
 * byte selects. A handler checks the parameter count, turns handles into OpenSSL objects, runs the
 * operation and writes the response. Contexts and keys live between commands in the asset
 * manager's registry, so a client first obtains a handle (init, keygen, import or load), names it
 * in later commands, and ends with cleanup or free. Signatures and shared secrets take two
 * commands, one for the length and one for the bytes.
 */
#include "ose_pub_key.h"

#include "am_context.h"
#include "log.h"
#include "ose_digests.h"
#include "ose_pkey_der.h"
#include "ose_pkey_pers_keys.h"
#include "ose_result.h"
#include "ose_tlv.h"
#include "ose_tools.h"
#include "setup.h"

#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <string.h>

static const log_module ose_pkey_log = {"OSE_PKEY", 10, 0, 0xFFFFFFFF};

/* Set once the table of stored keys has been loaded or made; never cleared. */
static int ose_pkey_table_ready;

/* Pairs the algo byte of a command with the OpenSSL NID of the key type it stands for. The lookup,
   the support check and the list sent to clients all read this table, so a row added here reaches
   the three together. */
static const ose_tools_algo ose_pkey_algos[] = {{0x01, NID_X9_62_id_ecPublicKey}};
#define OSE_PKEY_ALGO_COUNT (sizeof ose_pkey_algos / sizeof ose_pkey_algos[0])

/* Control commands a client may pass (OpenSSL's public numbers). */
enum {
    /* The integer that follows this command is a digest NID, which the parser turns into a digest
       descriptor before OpenSSL sees it. */
    OSE_PKEY_CTRL_MD = EVP_PKEY_CTRL_MD,
    /* Takes an integer and a key handle. It is carried out by EVP_PKEY_derive_set_peer and not by
       the general ctrl call. */
    OSE_PKEY_CTRL_PEER_KEY = EVP_PKEY_CTRL_PEER_KEY,
    /* Takes no parameter: anything after the command number is refused. */
    OSE_PKEY_CTRL_DIGESTINIT = EVP_PKEY_CTRL_DIGESTINIT,
    /* The integer that follows is the curve's NID and travels in p1. */
    OSE_PKEY_CTRL_EC_CURVE_NID = EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID,
};

/* Adapter with the signature that ose_tools_process_get_supported_algos expects of its callback,
   so the list a client gets can depend on what the library in use offers. */
static int ose_pkey_available(int32_t nid)
{
    return setup_pkey_type_available(nid);
}

/* Gives 0 and fills *nid when the algo byte is in the family's table. On any other result *nid
   must not be used, as the callers here leave at once. */
int ose_pkey_get_algo_nid(int32_t *nid, uint8_t algo)
{
    return ose_tools_get_algo_nid(nid, algo, ose_pkey_algos, OSE_PKEY_ALGO_COUNT);
}

/* Accepts a parameter count from min to max, both included: (cmd, 1, 2) lets 1 and 2 through and
   refuses 0 and 3. Handlers run it before they fetch parameters by index, so that an optional
   parameter can afterwards be recognised by the count alone. */
static int ose_pkey_check_nb_params(const uint8_t *cmd, uint32_t min, uint32_t max)
{
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    if (h.nb_params < min || h.nb_params > max) {
        LOG_ERROR(&ose_pkey_log, "Invalid number of parameters!");
        return OSE_E_INVALID;
    }
    return 0;
}

/* Reads the count straight from the command header, for handlers whose behaviour depends on an
   optional parameter. They have bounded it with ose_pkey_check_nb_params beforehand, except
   ose_pkey_process_sign, which tests the two counts it allows itself. */
static uint32_t ose_pkey_nb_params(const uint8_t *cmd)
{
    return ose_tlv_get_u32(cmd + 8);
}

/* Turns the handle at index into the registered key context. The pointer is borrowed: the registry
   goes on naming the object, so a caller must not free it unless it also deregisters the handle,
   as cleanup does. *ctx is written on success alone. */
int ose_pkey_get_and_check_ctx(const uint8_t *cmd, size_t index, EVP_PKEY_CTX **ctx)
{
    void *data;
    /* The kind passed here keeps a handle of another sort of object, such as a key, from being
       used as an EVP_PKEY_CTX; without it the cast from void * below would have nothing to rest
       on. */
    int status = ose_tools_get_ctx_structure(cmd, index, AM_CTX_KIND_PKEY, &data);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve registered context...", status);
        return OSE_E_INVALID;
    }
    int32_t nid;
    if (ose_pkey_get_algo_nid(&nid, cmd[1]) != 0) {
        LOG_ERROR(&ose_pkey_log, "Command algo does not match provided context one...");
        return OSE_E_INVALID;
    }
    *ctx = data;
    return 0;
}

/* Like ose_pkey_get_and_check_ctx but for a key, and with the key's own type compared to the
   command's algo. The key is borrowed from the registry. *key is set to NULL on a type mismatch
   and left untouched by the earlier failures, so only a result of 0 makes it usable. */
int ose_pkey_get_and_check_pkey_st(const uint8_t *cmd, size_t index, EVP_PKEY **key)
{
    void *data;
    int status = ose_tools_get_key_structure(cmd, index, AM_CTX_KIND_KEY, &data);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve registered asymmetric key structure...", status);
        return OSE_E_INVALID;
    }
    int32_t nid;
    status = ose_pkey_get_algo_nid(&nid, cmd[1]);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve NID corresponding to provided command ID...", status);
        return OSE_E_INVALID;
    }
    /* The operations that follow assume a key of the type named in the command; with the one row
       of the table, algo 0x01 lets an EC key through and stops, for example, an RSA key. */
    if (EVP_PKEY_id(data) != nid) {
        LOG_ERROR(&ose_pkey_log, "Command algo does not match provided key structure one...");
        *key = NULL;
        return OSE_E_INVALID;
    }
    *key = data;
    return 0;
}

/* Every operation's context or key, with the caller's failure line. */
static int ose_pkey_ctx_at(const uint8_t *cmd, size_t index, EVP_PKEY_CTX **ctx)
{
    int status = ose_pkey_get_and_check_ctx(cmd, index, ctx);
    if (status != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered context (or is invalid)!", status);
    return status;
}

/* Fetches a key for a handler and logs which operand failed. The text in which is pasted directly
   after the word "key", so it is either empty or starts with a space, as in " (a)". */
static int ose_pkey_key_at(const uint8_t *cmd, size_t index, const char *which, EVP_PKEY **key)
{
    int status = ose_pkey_get_and_check_pkey_st(cmd, index, key);
    if (status != 0)
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered asymmetric key%s structure (or is invalid)!", status,
                  which);
    return status;
}

/* Registers a new object of the family and answers with its handle alone. On failure the
 * registration is undone; the object stays the caller's to free. */
static int ose_pkey_register_and_respond(uint8_t *resp, const uint8_t *cmd, size_t area_size, void *object,
                                         uint8_t kind, const char *what)
{
    /* The registry hands out the handle by pointer; it is read again below for the response and,
       if that fails, for the undo, so it has to be used before the deregistration. */
    const uint8_t *handle = NULL;
    /* Registration comes before the response because the response consists of the handle, which
       does not exist until then. That order is why a response that cannot be built has to be
       undone. */
    int status = am_ctx_register_transient(&handle, object, 0, kind);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to register the %s", status, what);
        return OSE_E_FAILED;
    }
    status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to set up an empty response", status);
    } else {
        /* The client has to send the handle back under the matching type, since cleanup and free
           look for a context handle and a key handle respectively. */
        uint8_t type = kind == AM_CTX_KIND_KEY ? OSE_TLV_KEY_HANDLE : OSE_TLV_CTX_HANDLE;
        status = ose_tlv_add_param_to_resp(resp, area_size, handle, AM_CTX_HANDLE_SIZE, type);
        if (status != 0)
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to add %s handle as a response parameter", status, what);
    }
    if (status == 0)
        return 0;
    /* Without this a handle the client never received would stay registered and point to an object
       the caller is about to free. A failed undo is only logged; the command fails either way. */
    int undone = am_ctx_deregister(handle);
    if (undone != 0)
        LOG_WARNING(&ose_pkey_log, "Warning: Failed (%d) to deregister %s", undone, what);
    return OSE_E_FAILED;
}

/* Starts a response without parameters. Handlers with nothing to return finish with it, and the
   others add their parameters after it, so it has to run before the first ose_tlv_add_ call on the
   same response. */
static int ose_pkey_respond_empty(uint8_t *resp, const uint8_t *cmd)
{
    int status = ose_tlv_prepare_empty_response(resp, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to set up an empty response", status);
        return OSE_E_FAILED;
    }
    return 0;
}

/* Answers with a single integer. The value is the operation's own result, so a command can succeed
   while the integer says no, as a verification that gives 0 does; the text in what serves the log
   alone. */
static int ose_pkey_respond_int(uint8_t *resp, const uint8_t *cmd, size_t area_size, int32_t value,
                                const char *what)
{
    int status = ose_pkey_respond_empty(resp, cmd);
    if (status != 0)
        return status;
    status = ose_tlv_add_int_to_resp_params(resp, area_size, value);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to add %s returned value to the response", status, what);
        return OSE_E_FAILED;
    }
    return 0;
}

/* init, copy, cleanup */

static int ose_pkey_process_init(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    /* The one optional parameter is a key handle. With it the context is bound to that key, as
       signing, verifying and deriving need; without it the context knows only the key type, which
       is enough for generating parameters or keys. */
    if (ose_pkey_check_nb_params(cmd, 0, 1) != 0)
        return OSE_E_INVALID;
    EVP_PKEY *key = NULL;
    int status;
    /* The status is assigned inside the condition, so with no parameter the lookup is skipped and
       key stays NULL, which later selects the keyless constructor. */
    if (ose_pkey_nb_params(cmd) == 1 && (status = ose_pkey_get_and_check_pkey_st(cmd, 0, &key)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered public key structure!", status);
        return OSE_E_INVALID;
    }
    int32_t nid;
    status = ose_pkey_get_algo_nid(&nid, cmd[1]);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get requested algo NID (not supported)!", status);
        return OSE_E_INVALID;
    }
    /* EVP_PKEY_CTX_new takes its own reference to the key, so the client may free the key's handle
       while this context is still in use. */
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new(key, NULL) : EVP_PKEY_CTX_new_id(nid, NULL);
    if (ctx == NULL) {
        LOG_ERROR(&ose_pkey_log, "Context failed to be created!");
        return OSE_E_FAILED;
    }
    /* Once this succeeds the registry names the context and a later cleanup frees it; until then
       it belongs to this function, hence the free on failure. */
    status = ose_pkey_register_and_respond(resp, cmd, area_size, ctx, AM_CTX_KIND_PKEY, "PKEY context");
    if (status != 0)
        EVP_PKEY_CTX_free(ctx);
    return status;
}

static int ose_pkey_process_copy(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0)
        return OSE_E_INVALID;
    /* The duplicate gets a handle of its own. Source and copy are then cleaned up separately, and
       the source's registration is not touched here. */
    EVP_PKEY_CTX *copy = EVP_PKEY_CTX_dup(ctx);
    if (copy == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to copy source context!");
        return OSE_E_FAILED;
    }
    int status = ose_pkey_register_and_respond(resp, cmd, area_size, copy, AM_CTX_KIND_PKEY, "newly copied PKEY context");
    if (status != 0)
        EVP_PKEY_CTX_free(copy);
    return status;
}

/* Deregisters what the handle at 0 names (its context or key freed already); what names the
 * registration in the log: "the PKEY context", "the PKEY structure from asset manager". */
static int ose_pkey_release_at_0(const uint8_t *cmd, uint8_t *resp, uint8_t handle_type, const char *what)
{
    const uint8_t *handle;
    /* The object lookups give only the object, not its handle, so the handle is fetched a second
       time here. handle_type has to suit the kind that was freed: a context handle for cleanup, a
       key handle for free. */
    int status = ose_tlv_get_handle_from_cmd(cmd, 0, handle_type, &handle);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch a handle (pos: 0) from the command", status);
        return OSE_E_FAILED;
    }
    status = am_ctx_deregister(handle);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to deregister %s", status, what);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_empty(resp, cmd);
}

/* Ends a context's life in two steps, the free and then the deregistration. Between them the
   handle still names released memory, so nothing that looks the handle up may be put between the
   two calls. */
static int ose_pkey_process_cleanup(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)area_size;
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0)
        return OSE_E_INVALID;
    EVP_PKEY_CTX_free(ctx);
    return ose_pkey_release_at_0(cmd, resp, OSE_TLV_CTX_HANDLE, "the PKEY context");
}

/* Drops the registry's hold on a key and then its handle. EVP_PKEY is reference counted: a context
   made from this key keeps it alive until that context is cleaned up too. */
static int ose_pkey_process_pkey_free(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)area_size;
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    /* EVP_PKEY_free clears the private scalar before the memory goes back. */
    EVP_PKEY_free(key);
    return ose_pkey_release_at_0(cmd, resp, OSE_TLV_KEY_HANDLE, "the PKEY structure from asset manager");
}

/* The operation initialisations */

typedef int (*ose_pkey_init_fn)(EVP_PKEY_CTX *ctx);

/* Shared by the five init commands: puts a registered context into the state for one operation.
   Nothing but the context changes and the answer is empty, so the client continues with the same
   handle, for example sign_init, then ctrl to set the digest, then sign. */
static int ose_pkey_process_op_init(const uint8_t *cmd, uint8_t *resp, ose_pkey_init_fn init, const char *name)
{
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0)
        return OSE_E_INVALID;
    int result = init(ctx);
    /* Only 1 counts as success here, OpenSSL's 0 and negative values being failures. An init
       function that can report success with a larger number needs a wrapper, as
       ose_pkey_derive_init is. */
    if (result != 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to process %s", result, name);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_empty(resp, cmd);
}

typedef int (*ose_pkey_gen_fn)(EVP_PKEY_CTX *ctx, EVP_PKEY **key);

/* Shared by paramgen and keygen, which differ only in the OpenSSL call. The context must have been
   through the matching init command before; the result is a new key object with its own handle,
   and the context stays registered for further use. */
static int ose_pkey_process_gen(const uint8_t *cmd, uint8_t *resp, size_t area_size, ose_pkey_gen_fn gen,
                                const char *name)
{
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0)
        return OSE_E_INVALID;
    /* Has to start as NULL: OpenSSL then allocates the EVP_PKEY itself, whereas a non-NULL value
       would be taken as an existing key to fill. */
    EVP_PKEY *key = NULL;
    int result = gen(ctx, &key);
    if (result < 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to process %s", result, name);
        return OSE_E_FAILED;
    }
    int status = ose_pkey_register_and_respond(resp, cmd, area_size, key, AM_CTX_KIND_KEY, "EVP_PKEY structure");
    if (status != 0)
        EVP_PKEY_free(key);
    return status;
}

/* Outputs of a length the client first asks for (sign, signctx, derive) */

typedef struct ose_pkey_output {
    /* Borrowed from the registry, like md_ctx below; ose_pkey_respond_output frees neither. */
    EVP_PKEY_CTX *ctx;
    EVP_MD_CTX *md_ctx; /* signctx */
    /* Points into the command, so it is valid only while that command is being processed. It stays
       NULL when the client asks just for the length. */
    const uint8_t *data; /* sign */
    size_t data_length;
    /* Called once with out NULL to learn the length and, if the client asked for the bytes, a
       second time with a buffer. In the second call *length holds the room on entry and the bytes
       written on return. 1 means success. */
    int (*produce)(const struct ose_pkey_output *o, uint8_t *out, size_t *length);
    /* The parameter type under which the bytes go into the response; a length is answered as
       OSE_TLV_POS_INT whatever this says. */
    uint8_t type;
    /* Serves as the log format itself, so it must contain exactly one %d, for the int result, and
       no other conversion. */
    const char *failure; /* the line of a failed production */
} ose_pkey_output;

/* Signs the bytes as they are: EVP_PKEY_sign does not hash, so the client supplies a digest and
   not the message. The context needs sign_init first. */
static int ose_pkey_sign_output(const ose_pkey_output *o, uint8_t *out, size_t *length)
{
    return EVP_PKEY_sign(o->ctx, out, length, o->data, o->data_length);
}

/* Signs what the digest context has gathered, so there is no data parameter; the digest context
   must have been set up by signctx_init beforehand. */
static int ose_pkey_signctx_output(const ose_pkey_output *o, uint8_t *out, size_t *length)
{
    return setup_pkey_digest_sign(o->ctx, o->md_ctx, out, length);
}

/* Computes the secret from the context's own key and its peer key, so derive_init and then a ctrl
   command with the peer's handle must have come before. */
static int ose_pkey_derive_output(const ose_pkey_output *o, uint8_t *out, size_t *length)
{
    return EVP_PKEY_derive(o->ctx, out, length);
}

/* The requested size at index: type 5, exactly 4 bytes, read as they are. */
static int ose_pkey_get_requested_size(const uint8_t *cmd, size_t index, uint32_t *size)
{
    const uint8_t *payload;
    uint32_t length;
    int status = ose_tlv_get_param_from_cmd(&payload, &length, index, OSE_TLV_POS_INT, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch provided output buffer size!", status);
        return OSE_E_INVALID;
    }
    if (length != 4) {
        LOG_ERROR(&ose_pkey_log, "Command parameter size (%lu) is not valid!", (unsigned long)length);
        return OSE_E_INVALID;
    }
    *size = ose_tlv_get_u32(payload);
    return 0;
}

/* Without a requested size (size_index 0): the expected length. With one: the output itself,
 * which must then be asked for at exactly the expected length. */
static int ose_pkey_respond_output(const uint8_t *cmd, uint8_t *resp, size_t area_size, size_t size_index,
                                   const ose_pkey_output *o)
{
    uint32_t requested = 0;
    /* Index 0 can stand for "no size given" because parameter 0 is the context handle in all three
       commands that come here. */
    if (size_index != 0 && ose_pkey_get_requested_size(cmd, size_index, &requested) != 0)
        return OSE_E_INVALID;
    size_t expected = 0;
    /* The length is asked for again in the second command too, since nothing is remembered from
       the first; the context may have changed in between. */
    int result = o->produce(o, NULL, &expected);
    /* The upper limit makes the cast to 32 bits for the response exact, and an expected length of
       0 is refused before it could become an allocation of no bytes. */
    if (result != 1 || expected == 0 || expected > UINT32_MAX) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get expected size for the output", result);
        return OSE_E_FAILED;
    }
    int status;
    if (size_index == 0) {
        uint8_t raw[4];
        ose_tlv_put_u32(raw, (uint32_t)expected);
        status = ose_pkey_respond_empty(resp, cmd);
        if (status == 0 && (status = ose_tlv_add_param_to_resp(resp, area_size, raw, sizeof raw, OSE_TLV_POS_INT)) != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to add parameter to built response", status);
            status = OSE_E_FAILED;
        }
        return status;
    }
    /* Equality is demanded, not just enough room. A P-256 shared secret is 32 bytes: the first
       command answers 32, and the second must ask for 32; 31 and 64 are both refused. */
    if (requested != expected) {
        LOG_ERROR(&ose_pkey_log, "Provided output buffer size is not the same as expected output size");
        return OSE_E_INVALID;
    }
    uint8_t *out = OPENSSL_zalloc(expected);
    if (out == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate memory to store the output!");
        return OSE_E_NO_MEMORY;
    }
    /* Tells the producer how much room there is; it comes back as the number of bytes really
       written. */
    size_t length = expected;
    /* The real length can be below the expected one. An ECDSA signature on P-256 takes at most 72
       bytes in DER but often 70 or 71, so the response carries length while the allocation, and
       the clearing at the end, go by expected. */
    result = o->produce(o, out, &length);
    if (result < 1) {
        LOG_ERROR(&ose_pkey_log, o->failure, result);
        status = OSE_E_FAILED;
    } else if ((status = ose_pkey_respond_empty(resp, cmd)) == 0 &&
               (status = ose_tlv_add_param_to_resp(resp, area_size, out, length, o->type)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to add parameter to built response", status);
        status = OSE_E_FAILED;
    }
    /* Signatures and, above all, shared secrets do not linger on the heap. */
    OPENSSL_clear_free(out, expected);
    return status;
}

static int ose_pkey_process_sign(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_pkey_output o = {.produce = ose_pkey_sign_output, .type = OSE_TLV_SIGNATURE,
                         .failure = "Signature operation failed (%d)"};
    uint32_t n = ose_pkey_nb_params(cmd);
    /* The size and the data come together or not at all: 1 parameter asks for the length, 3 are
       context, size and data. Two would leave one of them out, which a plain range from 1 to 3
       could not refuse. */
    if ((n != 1 && n != 3) ) {
        LOG_ERROR(&ose_pkey_log, "Invalid number of parameters!");
        return OSE_E_INVALID;
    }
    if (ose_pkey_ctx_at(cmd, 0, &o.ctx) != 0)
        return OSE_E_INVALID;
    /* The data is not needed to learn the length, so o.data stays NULL and o.data_length 0 here. */
    if (n == 1)
        return ose_pkey_respond_output(cmd, resp, area_size, 0, &o);
    uint32_t length;
    int status = ose_tlv_get_param_from_cmd(&o.data, &length, 2, OSE_TLV_DATA, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch data to sign!", status);
        return OSE_E_INVALID;
    }
    if (length == 0) {
        LOG_ERROR(&ose_pkey_log, "No data to sign has been provided!");
        return OSE_E_INVALID;
    }
    o.data_length = length;
    return ose_pkey_respond_output(cmd, resp, area_size, 1, &o);
}

static int ose_pkey_process_derive(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_pkey_output o = {.produce = ose_pkey_derive_output, .type = OSE_TLV_SECRET,
                         .failure = "Shared secret derivation failed (%d)"};
    if (ose_pkey_check_nb_params(cmd, 1, 2) != 0 || ose_pkey_ctx_at(cmd, 0, &o.ctx) != 0)
        return OSE_E_INVALID;
    /* The size, if given, is parameter 1, right behind the context; a lone context asks for the
       length. */
    return ose_pkey_respond_output(cmd, resp, area_size, ose_pkey_nb_params(cmd) == 2 ? 1 : 0, &o);
}

/* The signature at index: type 12, not empty. */
static int ose_pkey_get_signature(const uint8_t *cmd, size_t index, const uint8_t **sig, uint32_t *length)
{
    int status = ose_tlv_get_param_from_cmd(sig, length, index, OSE_TLV_SIGNATURE, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch the signature from the command!", status);
        return OSE_E_INVALID;
    }
    if (*length == 0) {
        LOG_ERROR(&ose_pkey_log, "Provided signature size (%lu) is not valid!", (unsigned long)*length);
        return OSE_E_INVALID;
    }
    return 0;
}

/* A verification's 1 or 0 as the answer; a negative result is a failure. */
static int ose_pkey_respond_verdict(const uint8_t *cmd, uint8_t *resp, size_t area_size, int result)
{
    if (result < 0) {
        LOG_ERROR(&ose_pkey_log, "Execution of signature verification function failed (%d)", result);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "verify");
}

static int ose_pkey_process_verify(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY_CTX *ctx;
    const uint8_t *sig, *data;
    uint32_t sig_length, data_length;
    /* The checks run from left to right and stop at the first failure: the count comes first, then
       the context at 0 and the signature at 1. The data at 2 is fetched separately below to get
       log lines of its own. */
    if (ose_pkey_check_nb_params(cmd, 3, 3) != 0 || ose_pkey_ctx_at(cmd, 0, &ctx) != 0 ||
        ose_pkey_get_signature(cmd, 1, &sig, &sig_length) != 0)
        return OSE_E_INVALID;
    int status = ose_tlv_get_param_from_cmd(&data, &data_length, 2, OSE_TLV_DATA, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to fetch data to check against provided signature!", status);
        return OSE_E_INVALID;
    }
    if (data_length == 0) {
        LOG_ERROR(&ose_pkey_log, "Size (%lu) of the data to check against provided signature is not valid!",
                  (unsigned long)data_length);
        return OSE_E_INVALID;
    }
    /* As with signing, the data is the digest that was signed, and the context must have been
       through verify_init. */
    return ose_pkey_respond_verdict(cmd, resp, area_size, EVP_PKEY_verify(ctx, sig, sig_length, data, data_length));
}

/* Signing and verifying over a digest context */

static int ose_pkey_process_sigverctx_init_core(const uint8_t *cmd, uint8_t *resp, size_t area_size,
                                                const char *name)
{
    EVP_PKEY_CTX *ctx;
    if (ose_pkey_check_nb_params(cmd, 1, 2) != 0)
        return OSE_E_INVALID;
    int status = ose_pkey_get_and_check_ctx(cmd, 0, &ctx);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered public key context (or is invalid)!", status);
        return OSE_E_INVALID;
    }
    EVP_MD_CTX *md_ctx = NULL;
    int given = ose_pkey_nb_params(cmd) == 2;
    if (given && (status = ose_dgst_get_registered_context_from_cmd(cmd, 1, &md_ctx)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve registered digest context...", status);
        return OSE_E_INVALID;
    }
    if (!given && (md_ctx = EVP_MD_CTX_new()) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate a digest context");
        return OSE_E_NO_MEMORY;
    }
    /* Only the key is taken out of the key context, as a borrowed pointer; the key context itself
       is not passed on. */
    int result = setup_pkey_digest_init(md_ctx, EVP_PKEY_CTX_get0_pkey(ctx));
    if (result != 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to process %s_init", result, name);
        status = OSE_E_FAILED;
    } else if (given) {
        /* Leaves early so that a digest context the client already owns never reaches the
           registration and clean-up meant for a new one. */
        return ose_pkey_respond_empty(resp, cmd);
    } else {
        const uint8_t *handle;
        /* The digest family does the registering, so the new handle is one that
           ose_dgst_get_registered_context_from_cmd finds again when signctx or verifyctx names it. */
        status = ose_dgst_register_new_context(&handle, md_ctx);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to register newly created hash context", status);
            status = OSE_E_FAILED;
        } else {
            if ((status = ose_pkey_respond_empty(resp, cmd)) == 0 &&
                (status = ose_tlv_add_param_to_resp(resp, area_size, handle, AM_CTX_HANDLE_SIZE, OSE_TLV_CTX_HANDLE)) != 0) {
                LOG_ERROR(&ose_pkey_log, "Failed (%d) to add newly created hash context handle as a response parameter",
                          status);
                status = OSE_E_FAILED;
            }
            if (status == 0)
                return 0;
            int undone = ose_dgst_deregister_and_free_new_context(handle);
            if (undone != 0)
                LOG_WARNING(&ose_pkey_log, "Warning: Failed (%d) to undo digest context registration", undone);
        }
    }
    if (!given)
        EVP_MD_CTX_free(md_ctx);
    return status;
}

static int ose_pkey_process_signctx_init(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_sigverctx_init_core(cmd, resp, area_size, "signctx");
}

static int ose_pkey_process_verifyctx_init(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_sigverctx_init_core(cmd, resp, area_size, "verifyctx");
}

/* The key context at 0 and the digest context at 1 of signctx and verifyctx. */
static int ose_pkey_get_ctx_pair(const uint8_t *cmd, EVP_PKEY_CTX **ctx, EVP_MD_CTX **md_ctx)
{
    int status = ose_pkey_get_and_check_ctx(cmd, 0, ctx);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered public key context (or is invalid)!", status);
        return OSE_E_INVALID;
    }
    status = ose_dgst_get_registered_context_from_cmd(cmd, 1, md_ctx);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get registered digest context!", status);
        return OSE_E_INVALID;
    }
    return 0;
}

static int ose_pkey_process_signctx(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_pkey_output o = {.produce = ose_pkey_signctx_output, .type = OSE_TLV_SIGNATURE,
                         .failure = "Actual signature operation failed (%d)"};
    if (ose_pkey_check_nb_params(cmd, 2, 3) != 0 || ose_pkey_get_ctx_pair(cmd, &o.ctx, &o.md_ctx) != 0)
        return OSE_E_INVALID;
    /* Parameters 0 and 1 are the two contexts, so the optional size sits at 2: two parameters ask
       for the length, three for the signature. */
    return ose_pkey_respond_output(cmd, resp, area_size, ose_pkey_nb_params(cmd) == 3 ? 2 : 0, &o);
}

static int ose_pkey_process_verifyctx(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY_CTX *ctx;
    EVP_MD_CTX *md_ctx;
    const uint8_t *sig;
    uint32_t sig_length;
    /* The pair and the signature must all be at hand before verifying; the signed data is not
       among the parameters because the digest context has already taken it in. */
    if (ose_pkey_check_nb_params(cmd, 3, 3) != 0 || ose_pkey_get_ctx_pair(cmd, &ctx, &md_ctx) != 0 ||
        ose_pkey_get_signature(cmd, 2, &sig, &sig_length) != 0)
        return OSE_E_INVALID;
    return ose_pkey_respond_verdict(cmd, resp, area_size, setup_pkey_digest_verify(ctx, md_ctx, sig, sig_length));
}

/* ctrl */

typedef struct ose_pkey_ctrl_cmd {
    /* The number the client sent, checked against the four supported commands before it is used. */
    int command;
    /* Stays 0 for commands that have no integer argument of this kind. */
    int p1;
    /* Borrowed: NULL, a digest descriptor that belongs to OpenSSL, or a peer key that stays
       registered. It is not to be freed by whoever holds this structure. */
    void *p2;
} ose_pkey_ctrl_cmd;

/* The integer of a list descriptor, or 22 with the line of the step. */
static int ose_pkey_ctrl_int(const ose_tlv_param *d, int *value, const char *step)
{
    int32_t v;
    if (d == NULL || ose_tlv_get_int_from_param_desc(d, &v) != 0) {
        LOG_ERROR(&ose_pkey_log, "Built parameters list is not valid %s", step);
        return OSE_E_INVALID;
    }
    *value = v;
    return 0;
}

/* Walks the parameters as a list: context handle, command number, then what that command requires.
   Every case moves d past the parameters it consumed, and the check after the switch relies on
   that to detect extra ones. */
static int ose_pkey_parse_ctrl_list(const ose_tlv_param *list, int32_t nid, ose_pkey_ctrl_cmd *c)
{
    if (list == NULL || list->type != OSE_TLV_CTX_HANDLE) {
        LOG_ERROR(&ose_pkey_log, "Built parameters list is not valid (handle step)");
        return OSE_E_INVALID;
    }
    const ose_tlv_param *d = list->next;
    if (ose_pkey_ctrl_int(d, &c->command, "(cmd step)") != 0)
        return OSE_E_INVALID;
    d = d->next;
    /* Defaults for the commands that set only one of the two or neither. */
    c->p1 = 0;
    c->p2 = NULL;
    switch (c->command) {
    case OSE_PKEY_CTRL_MD: {
        int md_nid;
        if (ose_pkey_ctrl_int(d, &md_nid, "((only) p2 step)") != 0)
            return OSE_E_INVALID;
        /* Goes from NID to short name to descriptor: 672 gives "SHA256", which gives the SHA-256
           descriptor. An unknown NID has no name and one that is no digest has no descriptor; both
           end with md NULL. */
        const char *name = OBJ_nid2sn(md_nid);
        const EVP_MD *md = name ? EVP_get_digestbyname(name) : NULL;
        if (md == NULL) {
            LOG_ERROR(&ose_pkey_log, "Retrieved NID does not match an digest algo implementation descriptor");
            return OSE_E_INVALID;
        }
        /* The cast drops const because p2 is a plain void * in OpenSSL's ctrl interface; the
           descriptor is not changed here. */
        c->p2 = (void *)md;
        d = d->next;
        break;
    }
    case OSE_PKEY_CTRL_PEER_KEY: {
        /* The integer must be present although ose_pkey_process_ctrl passes only the key on for
           this command. */
        if (ose_pkey_ctrl_int(d, &c->p1, "wrong p1 in 'both p1 and p2 step'") != 0)
            return OSE_E_INVALID;
        d = d->next;
        void *peer;
        uint32_t size;
        if (d == NULL || d->type != OSE_TLV_KEY_HANDLE || d->length != AM_CTX_HANDLE_SIZE) {
            LOG_ERROR(&ose_pkey_log, "Built parameters list is not valid: wrong p_p2 in 'both p1 and p2 step'");
            return OSE_E_INVALID;
        }
        /* The handle comes from the list and not from a command index, so the registry is asked
           directly. That skips ose_pkey_get_and_check_pkey_st, which is why the key type is
           compared again below. */
        int status = am_ctx_get_transient_ctx_data(d->payload, AM_CTX_KIND_KEY, &peer, &size);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve peer key from provided handle", status);
            return OSE_E_INVALID;
        }
        if (EVP_PKEY_id(peer) != nid) {
            LOG_ERROR(&ose_pkey_log, "Retrieved key NID does not match command ID...");
            return OSE_E_INVALID;
        }
        c->p2 = peer;
        d = d->next;
        break;
    }
    case OSE_PKEY_CTRL_DIGESTINIT:
        break;
    case OSE_PKEY_CTRL_EC_CURVE_NID:
        if (ose_pkey_ctrl_int(d, &c->p1, "((only) p1 step)") != 0)
            return OSE_E_INVALID;
        d = d->next;
        break;
    default:
        LOG_ERROR(&ose_pkey_log, "Provided cmd (%d) is not supported", c->command);
        return OSE_E_INVALID;
    }
    /* For example a DIGESTINIT command must end after its number and a curve command after one
       integer; one parameter more leaves d non-NULL and the whole command is refused, before
       anything has been changed in the context. */
    if (d != NULL) {
        LOG_ERROR(&ose_pkey_log, "There are unexpected parameters in the command");
        return OSE_E_INVALID;
    }
    return 0;
}

static int ose_ctrl_parse_ctrl_cmd_params(const uint8_t *cmd, int32_t nid, EVP_PKEY_CTX **ctx, ose_pkey_ctrl_cmd *c)
{
    if (ose_pkey_ctx_at(cmd, 0, ctx) != 0)
        return OSE_E_INVALID;
    /* Used instead of fetching by index because the number and types of the parameters depend on
       the command number, which is itself a parameter. */
    ose_tlv_param *list = NULL;
    int status = ose_tlv_add_cmd_params_to_list(cmd, &list);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to build a parameters list from received command", status);
        return OSE_E_INVALID;
    }
    status = ose_pkey_parse_ctrl_list(list, nid, c);
    /* The list can go before the command is carried out, since c holds integers and pointers to
       objects outside the list. It is freed here whether or not the parsing succeeded. */
    ose_tlv_free_param_list(&list);
    return status;
}

static int ose_pkey_process_ctrl(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    int32_t nid;
    int status = ose_pkey_get_algo_nid(&nid, cmd[1]);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve NID corresponding to provided command ID...", status);
        return OSE_E_FAILED;
    }
    EVP_PKEY_CTX *ctx;
    ose_pkey_ctrl_cmd c;
    status = ose_ctrl_parse_ctrl_cmd_params(cmd, nid, &ctx, &c);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to retrieve ctrl command parameters", status);
        return OSE_E_FAILED;
    }
    /* EVP_PKEY_derive_set_peer does the peer key's checks and the setting in one call and needs
       derive_init first. The other commands go through the general ctrl with the context's current
       operation, so they apply to whatever init ran last. */
    int result = c.command == OSE_PKEY_CTRL_PEER_KEY
                     ? EVP_PKEY_derive_set_peer(ctx, c.p2)
                     : setup_pkey_ctx_ctrl(ctx, nid, EVP_PKEY_CTX_get_operation(ctx), c.command, c.p1, c.p2);
    /* OpenSSL's ctrl gives a positive value on success, and -2 for a command the key type does not
       know. The positive value itself is returned to the client. */
    if (result <= 0) {
        LOG_ERROR(&ose_pkey_log, "Execution of ctrl function failed (%d)", result);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "ctrl");
}

/* Key encodings, comparisons and checks */

static int ose_pkey_process_pub_encode(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    X509_PUBKEY *spki = NULL;
    /* Allocates the SubjectPublicKeyInfo structure, as spki is NULL on entry; it holds the public
       part with its algorithm and is freed at the end. */
    int result = X509_PUBKEY_set(&spki, key);
    if (result != 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to build X509_PUBKEY structure from provided public key!", result);
        return OSE_E_FAILED;
    }
    /* Starts as a failure, so the branches for a bad size and for a differing second length need
       only log. */
    int status = OSE_E_FAILED;
    uint8_t *der = NULL;
    /* With no output pointer i2d only reports the encoded length, which decides the allocation. */
    int size = i2d_X509_PUBKEY(spki, NULL);
    if (size < 1) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get the size needed for encoded data", size);
    } else if ((der = OPENSSL_zalloc((size_t)size)) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate data (%lu bytes) to store DER-encoded key", (unsigned long)size);
        status = OSE_E_NO_MEMORY;
    } else {
        /* i2d moves the pointer it is given past the bytes it wrote. A second pointer takes that
           movement, leaving der at the start for the response and the free. */
        uint8_t *at = der;
        int written = i2d_X509_PUBKEY(spki, &at);
        if (written != size) {
            LOG_ERROR(&ose_pkey_log, "DER-encoded key size (%d) is not what expected (%lu)", written, (unsigned long)size);
        } else if ((status = ose_pkey_respond_empty(resp, cmd)) == 0 &&
                   (status = ose_tlv_add_param_to_resp(resp, area_size, der, (size_t)size, OSE_TLV_DER)) != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to add encoded data as a response parameter", status);
            status = OSE_E_FAILED;
        }
    }
    OPENSSL_free(der);
    X509_PUBKEY_free(spki);
    return status;
}

typedef int (*ose_pkey_cmp_fn)(const EVP_PKEY *a, const EVP_PKEY *b);

/* Compares the keys at 0 and 1 with the function given: whole public keys or just their
   parameters. Zero and positive results are answers for the client, negative ones fail the
   command. */
static int ose_pkey_process_pkey_cmp_core(const uint8_t *cmd, uint8_t *resp, size_t area_size, ose_pkey_cmp_fn cmp)
{
    EVP_PKEY *a, *b;
    if (ose_pkey_check_nb_params(cmd, 2, 2) != 0 || ose_pkey_key_at(cmd, 0, " (a)", &a) != 0 ||
        ose_pkey_key_at(cmd, 1, " (b)", &b) != 0)
        return OSE_E_INVALID;
    int result = cmp(a, b);
    if (result < 0) {
        LOG_ERROR(&ose_pkey_log, "An error (%d) occured during comparison!", result);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "comparison operation");
}

static int ose_pkey_process_priv_decode(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0)
        return OSE_E_INVALID;
    const uint8_t *der;
    uint32_t length;
    int status = ose_tlv_get_param_from_cmd(&der, &length, 0, OSE_TLV_DER, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get DER-encoded (encoded) private key from the command!", status);
        return OSE_E_INVALID;
    }
    /* Checked before the cast to long, which is the signed length type d2i takes. */
    if (length > OSE_TLV_INT_MAX) {
        LOG_ERROR(&ose_pkey_log, "Provided DER-encoded (encoded) private key size is too large!");
        return OSE_E_INVALID;
    }
    /* d2i moves der forward, which matters to nobody else: it is a local pointer into the command. */
    PKCS8_PRIV_KEY_INFO *info = d2i_PKCS8_PRIV_KEY_INFO(NULL, &der, (long)length);
    if (info == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to decode provided DER-encoded (encoded) private!");
        return OSE_E_FAILED;
    }
    EVP_PKEY *key = EVP_PKCS82PKEY(info);
    /* The decoded key does not depend on this structure, so it can be freed at once, on the
       failing path as well. */
    PKCS8_PRIV_KEY_INFO_free(info);
    if (key == NULL) {
        LOG_ERROR(&ose_pkey_log, "Actual priv_decode operation failed!");
        return OSE_E_FAILED;
    }
    status = ose_pkey_register_and_respond(resp, cmd, area_size, key, AM_CTX_KIND_KEY, "newly created private key");
    if (status != 0)
        EVP_PKEY_free(key);
    return status;
}

/* Present in the table of operations only to refuse: the command is recognised and logged as
   forbidden, not reported as unknown, and none of its parameters is read. */
static int ose_pkey_process_priv_encode(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)cmd;
    (void)resp;
    (void)area_size;
    LOG_ERROR(&ose_pkey_log, "Private keys export is not allowed");
    return OSE_E_NOT_SUPPORTED;
}

/* The default stands for OSE_PKEY_SECURITY_BITS, since the caller lets only the three size
   operations through. EVP_PKEY_size gives bytes, the other two bits. */
static int ose_pkey_size_of(EVP_PKEY *key, int op)
{
    switch (op) {
    case OSE_PKEY_SIZE:
        return EVP_PKEY_size(key);
    case OSE_PKEY_BITS:
        return EVP_PKEY_bits(key);
    default:
        return EVP_PKEY_security_bits(key);
    }
}

static int ose_pkey_process_pkey_sizes_and_checks_core(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    /* One handler serves six operations, so the op byte is read from the command again to tell
       them apart; the handler signature does not carry it. */
    int op = cmd[3], result;
    if (op == OSE_PKEY_SIZE || op == OSE_PKEY_BITS || op == OSE_PKEY_SECURITY_BITS) {
        result = ose_pkey_size_of(key, op);
    } else {
        /* The check functions work on a context, not on a key. This one is temporary and is never
           registered; freeing it drops only its own reference to the key. */
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, NULL);
        if (ctx == NULL) {
            LOG_ERROR(&ose_pkey_log, "Failed to initialize a pkey context!");
            return OSE_E_FAILED;
        }
        /* The last arm takes OSE_PKEY_PARAM_CHECK by exclusion. An operation newly routed to this
           handler would end up there unless it gets an arm of its own. */
        result = op == OSE_PKEY_CHECK ? EVP_PKEY_check(ctx)
                 : op == OSE_PKEY_PUB_CHECK ? EVP_PKEY_public_check(ctx)
                                            : EVP_PKEY_param_check(ctx);
        EVP_PKEY_CTX_free(ctx);
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "get size operation");
}

static int ose_pkey_process_param_missing(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    /* 1 means that parameters are missing, 0 that they are not: both are valid answers. */
    int result = EVP_PKEY_missing_parameters(key);
    if (result != 0 && result != 1) {
        LOG_ERROR(&ose_pkey_log, "Param missing operation returned an unexpected error (%d)!", result);
        return OSE_E_FAILED;
    }
    return ose_pkey_respond_int(resp, cmd, area_size, result, "param missing operation");
}

/* The target comes first, as in OpenSSL, while the command names the source first; callers have to
   swap the two. */
static int ose_pkey_copy_parameters(EVP_PKEY *to, EVP_PKEY *from)
{
    int result = EVP_PKEY_copy_parameters(to, from);
    if (result != 1) {
        LOG_ERROR(&ose_pkey_log, "Parameters copy failed (%d)", result);
        return OSE_E_FAILED;
    }
    return 0;
}

static int ose_pkey_process_param_copy(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *from, *to;
    if (ose_pkey_check_nb_params(cmd, 1, 2) != 0 || ose_pkey_key_at(cmd, 0, " (from)", &from) != 0)
        return OSE_E_INVALID;
    /* Two handles copy into an existing key and give an empty answer. One handle copies into a new
       key and answers with its handle. */
    if (ose_pkey_nb_params(cmd) == 2) {
        if (ose_pkey_key_at(cmd, 1, " (b)", &to) != 0)
            return OSE_E_INVALID;
        return ose_pkey_copy_parameters(to, from) ? OSE_E_FAILED : ose_pkey_respond_empty(resp, cmd);
    }
    /* The new container has no type yet; OpenSSL's copy gives it the source's type together with
       the parameters. */
    if ((to = EVP_PKEY_new()) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to create a new key container!");
        return OSE_E_FAILED;
    }
    /* Registered only after the copy worked, so a client cannot obtain a handle to an empty key.
       Both failures end in the one free below. */
    int status = ose_pkey_copy_parameters(to, from);
    if (status == 0)
        status = ose_pkey_register_and_respond(resp, cmd, area_size, to, AM_CTX_KIND_KEY, "newly created PKEY structure");
    if (status != 0)
        EVP_PKEY_free(to);
    return status;
}

/* The two type 9 parameters of import_pub_key: the parameters, then the point. */
static int ose_pkey_get_der_pair(const uint8_t *cmd, const uint8_t *part[2], uint32_t length[2])
{
    static const char *const what[2] = {"key parameters", "public key"};
    for (size_t i = 0; i < 2; ++i) {
        int status = ose_tlv_get_param_from_cmd(&part[i], &length[i], i, OSE_TLV_DER, cmd);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to get DER-encoded %s from the command!", status, what[i]);
            return OSE_E_INVALID;
        }
        if (length[i] < 1 || length[i] > OSE_TLV_INT_MAX) {
            LOG_ERROR(&ose_pkey_log, "Provided DER-encoded data sizes are not valid!");
            return OSE_E_INVALID;
        }
    }
    return 0;
}

static int ose_pkey_process_import_pub_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    const uint8_t *part[2];
    uint32_t length[2];
    int32_t nid;
    if (ose_pkey_check_nb_params(cmd, 2, 2) != 0 || ose_pkey_get_der_pair(cmd, part, length) != 0)
        return OSE_E_INVALID;
    if (ose_pkey_get_algo_nid(&nid, cmd[1]) != 0) {
        LOG_ERROR(&ose_pkey_log, "Requested algo for the key is not supported!");
        return OSE_E_INVALID;
    }
    /* Starts empty and is completed in two steps; it is registered only when both parts were read,
       and freed here if any step fails. */
    EVP_PKEY *key = EVP_PKEY_new();
    if (key == NULL) {
        LOG_ERROR(&ose_pkey_log, "Failed to allocate space for a new EVP_PKEY structure");
        return OSE_E_FAILED;
    }
    /* The point can only be read against known parameters. */
    int status = ose_pkey_der_decode_key_part(key, OSE_PKEY_PART_PARAMS, nid, part[0], length[0]);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to decode provided key parameters!", status);
    } else if ((status = ose_pkey_der_decode_key_part(key, OSE_PKEY_PART_PUBLIC, nid, part[1], length[1])) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to decode provided public key!", status);
    } else {
        status = ose_pkey_register_and_respond(resp, cmd, area_size, key, AM_CTX_KIND_KEY, "newly created public key");
    }
    if (status != 0)
        EVP_PKEY_free(key);
    return status ? OSE_E_FAILED : 0;
}

static int ose_pkey_process_export_pub_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    EVP_PKEY *key;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0)
        return OSE_E_INVALID;
    /* The same order as import_pub_key expects, so the two values of an export can be sent back as
       they are. The private part is not in the list. */
    static const int parts[2] = {OSE_PKEY_PART_PARAMS, OSE_PKEY_PART_PUBLIC};
    static const char *const what[2] = {"key parameters", "public key part"};
    /* NULL to begin with, so that the closing loop can free both entries even when the first
       encoding failed; OPENSSL_free ignores NULL. */
    uint8_t *der[2] = {NULL, NULL};
    size_t length[2] = {0, 0};
    int status = 0;
    /* The status in the loop condition stops at the first failure, and the response is begun only
       after both encodings exist. */
    for (size_t i = 0; i < 2 && status == 0; ++i) {
        status = ose_pkey_der_encode_key_part(key, parts[i], &der[i], &length[i]);
        if (status != 0)
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to DER-encode %s", status, what[i]);
    }
    if (status == 0)
        status = ose_pkey_respond_empty(resp, cmd);
    for (size_t i = 0; i < 2 && status == 0; ++i) {
        status = ose_tlv_add_param_to_resp(resp, area_size, der[i], length[i], OSE_TLV_DER);
        if (status != 0)
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to add encoded %s as a response parameter", status, what[i]);
    }
    for (size_t i = 0; i < 2; ++i)
        OPENSSL_free(der[i]);
    return status ? OSE_E_FAILED : 0;
}

/* Keys stored under a label: the label checked here, the table and records in ose_pkey_pers_keys. */

/* The label at index: 1 to 32 bytes, its last the only zero. */
static int ose_pkey_get_label(const uint8_t *cmd, size_t index, const char **label)
{
    const uint8_t *payload;
    uint32_t length;
    int status = ose_tlv_get_param_from_cmd(&payload, &length, index, OSE_TLV_LABEL, cmd);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to get key label from the command!", status);
        return OSE_E_INVALID;
    }
    /* The bytes before the last must be free of zeros and the last must be one. "abc" with its
       zero has length 4 and strnlen 3, which fits; four letters without a zero give 4, and "a",
       zero, "b", zero gives 1, so both are refused. A single zero passes as the empty label. */
    if (length < 1 || length > OSE_PKEY_LABEL_SIZE || strnlen((const char *)payload, length) != length - 1) {
        LOG_ERROR(&ose_pkey_log, "Provided label size is not valid or consistent with contained string!");
        return OSE_E_INVALID;
    }
    *label = (const char *)payload;
    return 0;
}

static int ose_pkey_process_pers_store_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)area_size;
    EVP_PKEY *key;
    const char *label;
    if (ose_pkey_check_nb_params(cmd, 2, 2) != 0 || ose_pkey_key_at(cmd, 0, "", &key) != 0 ||
        ose_pkey_get_label(cmd, 1, &label) != 0)
        return OSE_E_INVALID;
    /* The response is prepared before the key is stored, so that a response that cannot be built
       leaves storage unchanged. The other way round, a client could be told of a failure while its
       label was already taken. */
    int status = ose_pkey_respond_empty(resp, cmd);
    if (status == 0 && (status = ose_pkey_pers_keys_store_key(key, label)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to store the key", status);
        status = OSE_E_FAILED;
    }
    return status;
}

static int ose_pkey_process_load_pers_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    const char *label;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_get_label(cmd, 0, &label) != 0)
        return OSE_E_INVALID;
    EVP_PKEY *key = NULL;
    /* Yields a new key object that this function owns until it is registered. Loading the same
       label twice therefore gives two handles, each to be freed by the client. */
    int status = ose_pkey_pers_keys_load_key(&key, label);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to load persistent key!", status);
        return OSE_E_FAILED;
    }
    status = ose_pkey_register_and_respond(resp, cmd, area_size, key, AM_CTX_KIND_KEY, "newly created key structure");
    if (status != 0)
        EVP_PKEY_free(key);
    return status;
}

static int ose_pkey_process_delete_pers_key(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    (void)area_size;
    const char *label;
    if (ose_pkey_check_nb_params(cmd, 1, 1) != 0 || ose_pkey_get_label(cmd, 0, &label) != 0)
        return OSE_E_INVALID;
    /* Same order as in storing: the response first, since a deleted key could not be brought back
       if the response then failed. Keys loaded earlier from this label are separate objects and
       keep their handles. */
    int status = ose_pkey_respond_empty(resp, cmd);
    if (status == 0 && (status = ose_pkey_pers_keys_delete_key(label)) != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to delete the key", status);
        status = OSE_E_FAILED;
    }
    return status;
}

/* Dispatch */

static int ose_pkey_paramgen_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_paramgen_init(ctx); }
static int ose_pkey_keygen_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_keygen_init(ctx); }
static int ose_pkey_sign_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_sign_init(ctx); }
static int ose_pkey_verify_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_verify_init(ctx); }
/* Only derive_init's results above 1 are success too. */
static int ose_pkey_derive_init(EVP_PKEY_CTX *ctx) { return EVP_PKEY_derive_init(ctx) >= 1 ? 1 : 0; }

/* Makes a handler with the signature the table of operations needs out of one init function. #name
   becomes the text in the log, and area_size goes unused because the answer has no parameters. */
#define OSE_PKEY_INIT_HANDLER(name, fn)                                                   \
    static int ose_pkey_process_##name(const uint8_t *cmd, uint8_t *resp, size_t area_size) \
    {                                                                                      \
        (void)area_size;                                                                   \
        return ose_pkey_process_op_init(cmd, resp, fn, #name);                             \
    }
/* Expands to ose_pkey_process_paramgen_init, the name the table of operations refers to; the lines
   below work alike. */
OSE_PKEY_INIT_HANDLER(paramgen_init, ose_pkey_paramgen_init)
OSE_PKEY_INIT_HANDLER(keygen_init, ose_pkey_keygen_init)
OSE_PKEY_INIT_HANDLER(sign_init, ose_pkey_sign_init)
OSE_PKEY_INIT_HANDLER(verify_init, ose_pkey_verify_init)
OSE_PKEY_INIT_HANDLER(derive_init, ose_pkey_derive_init)

static int ose_pkey_process_paramgen(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_gen(cmd, resp, area_size, EVP_PKEY_paramgen, "paramgen");
}

static int ose_pkey_process_keygen(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_gen(cmd, resp, area_size, EVP_PKEY_keygen, "keygen");
}

static int ose_pkey_process_pub_cmp(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_pkey_cmp_core(cmd, resp, area_size, setup_pkey_eq);
}

static int ose_pkey_process_param_cmp(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    return ose_pkey_process_pkey_cmp_core(cmd, resp, area_size, setup_pkey_parameters_eq);
}

typedef int (*ose_pkey_handler)(const uint8_t *cmd, uint8_t *resp, size_t area_size);

/* One row of the dispatch table. Supporting another operation takes a handler of this signature
   and a row, nothing in the dispatcher itself. */
typedef struct ose_pkey_operation {
    uint8_t op;
    const char *name; /* as the failure line spells it */
    ose_pkey_handler handler;
} ose_pkey_operation;

/* Searched by op value and not by position, so the order of the rows does not matter, but an op
   should appear once: the search keeps the last match. */
static const ose_pkey_operation ose_pkey_operations[] = {
    {OSE_PKEY_INIT, "init", ose_pkey_process_init},
    {OSE_PKEY_COPY, "copy", ose_pkey_process_copy},
    {OSE_PKEY_CLEANUP, "cleanup", ose_pkey_process_cleanup},
    {OSE_PKEY_CTRL, "ctrl", ose_pkey_process_ctrl},
    {OSE_PKEY_PARAMGEN_INIT, "paramgen_init", ose_pkey_process_paramgen_init},
    {OSE_PKEY_PARAMGEN, "paramgen", ose_pkey_process_paramgen},
    {OSE_PKEY_KEYGEN_INIT, "keygen_init", ose_pkey_process_keygen_init},
    {OSE_PKEY_KEYGEN, "keygen", ose_pkey_process_keygen},
    {OSE_PKEY_SIGN_INIT, "sign_init", ose_pkey_process_sign_init},
    {OSE_PKEY_SIGN, "sign", ose_pkey_process_sign},
    {OSE_PKEY_VERIFY_INIT, "verify_init", ose_pkey_process_verify_init},
    {OSE_PKEY_VERIFY, "verify", ose_pkey_process_verify},
    {OSE_PKEY_SIGNCTX_INIT, "signctx_init", ose_pkey_process_signctx_init},
    {OSE_PKEY_SIGNCTX, "signctx", ose_pkey_process_signctx},
    {OSE_PKEY_VERIFYCTX_INIT, "verifyctx_init", ose_pkey_process_verifyctx_init},
    {OSE_PKEY_VERIFYCTX, "verifyctx", ose_pkey_process_verifyctx},
    {OSE_PKEY_DERIVE_INIT, "derive_init", ose_pkey_process_derive_init},
    {OSE_PKEY_DERIVE, "derive", ose_pkey_process_derive},
    {OSE_PKEY_PUB_ENCODE, "pub_encode", ose_pkey_process_pub_encode},
    {OSE_PKEY_PUB_CMP, "pub_cmp", ose_pkey_process_pub_cmp},
    {OSE_PKEY_PRIV_DECODE, "priv_decode", ose_pkey_process_priv_decode},
    {OSE_PKEY_PRIV_ENCODE, "priv_encode", ose_pkey_process_priv_encode},
    {OSE_PKEY_SIZE, "size", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_BITS, "bits", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_SECURITY_BITS, "security bits", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_PARAM_MISSING, "param missing", ose_pkey_process_param_missing},
    {OSE_PKEY_PARAM_COPY, "param copy", ose_pkey_process_param_copy},
    {OSE_PKEY_PARAM_CMP, "param_cmp", ose_pkey_process_param_cmp},
    {OSE_PKEY_FREE, "free", ose_pkey_process_pkey_free},
    {OSE_PKEY_CHECK, "check", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_PUB_CHECK, "pub_check", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_PARAM_CHECK, "param check", ose_pkey_process_pkey_sizes_and_checks_core},
    {OSE_PKEY_IMPORT_PUB_KEY, "import_pub_key", ose_pkey_process_import_pub_key},
    {OSE_PKEY_EXPORT_PUB_KEY, "export_pub_key", ose_pkey_process_export_pub_key},
    {OSE_PKEY_PERS_STORE_KEY, "pers_store_key", ose_pkey_process_pers_store_key},
    {OSE_PKEY_LOAD_PERS_KEY, "load_pers_key", ose_pkey_process_load_pers_key},
    {OSE_PKEY_DELETE_PERS_KEY, "delete_pers_key", ose_pkey_process_delete_pers_key},
};

int ose_pkey_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    /* A non-zero status is returned as it is, with nothing more done to the response here. Every
       later exit goes through ose_tools_close_response, and a new one should do the same. */
    int status = ose_tools_check_family(cmd, resp, area_size, OSE_FAMILY_PKEY);
    if (status != 0)
        return status;
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    /* The question which algorithms exist is exempt, as a client asks it before it knows a valid
       algo byte. */
    if (h.op != OSE_TOOLS_SUPPORTED_ALGOS_OP && ose_tools_is_algo_supported(ose_pkey_algos, OSE_PKEY_ALGO_COUNT, h.algo) == NULL) {
        LOG_ERROR(&ose_pkey_log, "Requested PKEY algorithm (0x%02hhx) is not supported", h.algo);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    /* Stored key handles must be known before any key operation, so the table is set up by
     * the family's first command, whatever it is, and again by the first one after the asset
     * store was set up anew (the storage was formatted: the table's registration went with it). */
    if (!ose_pkey_table_ready || am_ctx_get_persistent_desc(ose_pkey_table_handle) == NULL) {
        status = ose_pkey_set_up_pers_keys_table();
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to set up persistent keys table", status);
            return ose_tools_close_response(cmd, resp, area_size, OSE_E_FAILED);
        }
        /* Set only after success, so a failed set-up is tried again by the next command instead of
           being taken as done. */
        ose_pkey_table_ready = 1;
    }
    /* Answered here and not through the table, because it needs the list of algorithms and the
       availability callback. It still comes after the set-up, so it too can trigger the set-up or
       fail with it. */
    if (h.op == OSE_TOOLS_SUPPORTED_ALGOS_OP) {
        status = ose_tools_process_get_supported_algos(cmd, resp, area_size, ose_pkey_algos, OSE_PKEY_ALGO_COUNT,
                                                       ose_pkey_available);
        if (status != 0) {
            LOG_ERROR(&ose_pkey_log, "Failed (%d) to process get supported algos for Pub Key", status);
            status = OSE_E_FAILED;
        }
        return ose_tools_close_response(cmd, resp, area_size, status);
    }
    const ose_pkey_operation *operation = NULL;
    for (size_t i = 0; i < sizeof ose_pkey_operations / sizeof ose_pkey_operations[0]; ++i)
        if (ose_pkey_operations[i].op == h.op)
            operation = &ose_pkey_operations[i];
    if (operation == NULL) {
        LOG_ERROR(&ose_pkey_log, "Command ID operation not supported (0x%02hhx)", h.op);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    /* Handlers can count on the algo byte being in the table and on the stored keys being set up;
       the parameters they check themselves. */
    status = operation->handler(cmd, resp, area_size);
    if (status != 0) {
        LOG_ERROR(&ose_pkey_log, "Failed (%d) to process PKEY %s", status, operation->name);
        /* Handler codes are reduced to one for the client: a malformed label (OSE_E_INVALID) and a
           refused private key export (OSE_E_NOT_SUPPORTED) both arrive as OSE_E_FAILED, and only
           the log line above keeps the difference. */
        status = OSE_E_FAILED;
    }
    return ose_tools_close_response(cmd, resp, area_size, status);
}
