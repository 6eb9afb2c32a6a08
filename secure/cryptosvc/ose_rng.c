/*
 * Answers the commands of the random-number family out of the OpenSSL generator, with no state of
 * its own between calls. The entry point has the family checked, picks a handler by the operation
 * byte, and closes the response with the handler's result. A handler reads its parameters first,
 * then sets up an empty response and appends its answer as one parameter.
 */
#include "ose_rng.h"

#include "log.h"
#include "ose_result.h"
#include "ose_tlv.h"
#include "ose_tools.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

static const log_module ose_rng_log = {"OSE_RNG", 5, 0, 0xFFFFFFFF};

/* The generator's state travels as an int parameter, not as the response status: when RAND_status
   gives 0, the command still succeeds and carries the value 0. */
static int ose_rng_process_status(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    ose_cmd_header h;
    ose_tlv_read_cmd_header(cmd, &h);
    int status = 0;
    if (h.nb_params != 0) {
        LOG_ERROR(&ose_rng_log, "The command is not well formatted (%u params while it should have none)",
                  h.nb_params);
        status = OSE_E_INVALID;
    } else if ((status = ose_tlv_prepare_empty_response(resp, cmd)) != 0) {
        LOG_ERROR(&ose_rng_log, "Failed (%d) to set up an empty response", status);
        status = OSE_E_FAILED;
    } else if ((status = ose_tlv_add_int_to_resp_params(resp, area_size, RAND_status())) != 0) {
        LOG_ERROR(&ose_rng_log, "Failed (%d) to add RAND_status returned value to the response", status);
        status = OSE_E_FAILED;
    }
    if (status != 0)
        LOG_ERROR(&ose_rng_log, "Status failed (%d) to be retrieved", status);
    return status;
}

/* A size of 0 is valid and yields a successful response without parameters. */
static int ose_rng_process_generate(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    int32_t n;
    int status = ose_tlv_get_int_from_cmd_params(cmd, 0, &n);
    if (status != 0) {
        LOG_ERROR(&ose_rng_log, "Failed (%d) to retrieve needed command parameter (requested size)", status);
        return OSE_E_INVALID;
    }
    if (n < 0) {
        LOG_ERROR(&ose_rng_log, "Requested size (%d) is not valid (should be positive)", n);
        return OSE_E_INVALID;
    }
    /* The room in the area is known before anything is drawn: a request for up to 2^31 - 1
     * bytes never reaches the allocator unless the response can carry it. */
    if (n > 0 && !ose_tlv_resp_has_room(resp, area_size, (size_t)n)) {
        LOG_ERROR(&ose_rng_log, "Failed to add generated data as a response parameter (%d)", OSE_E_INVALID);
        return OSE_E_FAILED;
    }
    /* For n = 0 one byte is allocated, because OPENSSL_zalloc(0) returns NULL and would look like
       a failed allocation. */
    uint8_t *bytes = OPENSSL_zalloc(n ? (size_t)n : 1);
    if (bytes == NULL) {
        LOG_ERROR(&ose_rng_log, "Failed to allocate memory for data generation");
        return OSE_E_NO_MEMORY;
    }
    /* RAND_bytes reports failure as 0 or -1, hence the comparison with 1. */
    if (n > 0 && RAND_bytes(bytes, n) != 1) {
        LOG_ERROR(&ose_rng_log, "Failed to generate %d random bytes", n);
        status = OSE_E_FAILED;
    } else if ((status = ose_tlv_prepare_empty_response(resp, cmd)) != 0) {
        LOG_ERROR(&ose_rng_log, "Failed to set up an empty response (%d)", status);
    } else if (n > 0 && (status = ose_tlv_add_param_to_resp(resp, area_size, bytes, (size_t)n, OSE_TLV_DATA)) != 0) {
        LOG_ERROR(&ose_rng_log, "Failed to add generated data as a response parameter (%d)", status);
        status = OSE_E_FAILED;
    }
    /* The client may use the bytes as key material: no copy stays on the heap. */
    OPENSSL_clear_free(bytes, n ? (size_t)n : 1);
    return status;
}

int ose_rng_process_command(const uint8_t *cmd, uint8_t *resp, size_t area_size)
{
    int status = ose_tools_check_family(cmd, resp, area_size, OSE_FAMILY_RNG);
    if (status != 0)
        return status;
    switch (cmd[3]) {
    case OSE_RNG_STATUS:
        status = ose_rng_process_status(cmd, resp, area_size);
        break;
    case OSE_RNG_GENERATE:
        status = ose_rng_process_generate(cmd, resp, area_size);
        if (status != 0)
            LOG_ERROR(&ose_rng_log, "Random data generation failed (%d)", status);
        break;
    default:
        LOG_ERROR(&ose_rng_log, "Command ID operation not supported (0x%02hhx)", cmd[3]);
        return ose_tools_close_response(cmd, resp, area_size, OSE_E_INVALID);
    }
    /* Handler codes are folded here: a negative size gives OSE_E_INVALID in the handler but
       reaches the client as OSE_E_FAILED. An unknown operation, closed above, keeps OSE_E_INVALID. */
    return ose_tools_close_response(cmd, resp, area_size, status ? OSE_E_FAILED : 0);
}
