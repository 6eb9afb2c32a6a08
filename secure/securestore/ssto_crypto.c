/*
 * Fetches two keys from the secure monitor, keeps them in a ssto_keys and encrypts, decrypts,
 * signs and checks with them. ssto_crypto_get_keys has to succeed first; until loaded is set,
 * these operations answer 95 and leave their output alone. Encryption and decryption only read the
 * keys, while sign and check run through the one HMAC state inside them, so two signatures cannot
 * be interleaved on the same ssto_keys.
 */
#include "ssto_crypto.h"

#include "kernel.h"
#include "log.h"

#include <string.h>

static const log_module ssto_crypto_log = {"ssto", 5, 0, 0xFFFFFFFF};

static int ssto_crypto_ready(const ssto_keys *keys)
{
    if (keys == NULL || !keys->loaded) {
        LOG_ERROR(&ssto_crypto_log, "Keys must be initialized before being used\n");
        return 95;
    }
    return 0;
}

int ssto_crypto_load_keys(ssto_keys *keys, const uint8_t encryption[SSTO_KEY_SIZE],
                          const uint8_t sign[SSTO_KEY_SIZE])
{
    if (keys == NULL || encryption == NULL || sign == NULL)
        return 22;
    if (aes_setkey(&keys->encryption, encryption, 256) != 0) {
        LOG_ERROR(&ssto_crypto_log, "failed to initialise AES encryption context\n");
        return 22;
    }
    hmac_sha256_init(&keys->sign, sign, SSTO_KEY_SIZE);
    /* Set after both keys are in place, as it is what the other functions test. */
    keys->loaded = 1;
    return 0;
}

/* A clear that the compiler may not drop as a dead store. */
static void ssto_crypto_wipe(void *p, size_t length)
{
    volatile uint8_t *v = p;
    while (length--)
        *v++ = 0;
}

int ssto_crypto_monitor_get(uint32_t id, uint32_t offset, uint8_t *place, size_t count)
{
    for (size_t piece = 0; piece * 16 < count; ++piece) {
        /* The monitor is asked by word index, 16 bytes a call: 32 bytes from offset 64 take the
           indexes 16 and 20. The offset must be a multiple of 4, as a remainder is dropped. */
        uint32_t in[8] = {id, (uint32_t)(offset / 4 + 4 * piece), 0, 0, 0, 0, 0, 0};
        uint32_t out[4] = {0, 0, 0, 0};
        int status = kernel_smc(in, out);
        if (status != 0) {
            LOG_ERROR(&ssto_crypto_log, "sys call failed (%d)\n", status);
            return status;
        }
        /* Taken as key material, this answer would make every board's keys the same public
         * constant. */
        if (out[0] == SSTO_MONITOR_NOT_OFFERED && out[1] == 0 && out[2] == 0 && out[3] == 0) {
            LOG_ERROR(&ssto_crypto_log, "monitor function %#x not offered: no device words\n", id);
            return SSTO_E_NOT_OFFERED;
        }
        /* Words are unpacked lowest byte first, so 0x11223344 becomes 44 33 22 11 whatever the
           processor's byte order. */
        for (int w = 0; w < 4 && piece * 16 + 4 * (size_t)w < count; ++w)
            for (int i = 0; i < 4; ++i)
                place[piece * 16 + 4 * w + i] = (uint8_t)(out[w] >> (8 * i));
    }
    return 0;
}

int ssto_crypto_get_keys(ssto_keys *keys)
{
    if (keys->loaded)
        return 0;
    uint8_t encryption[SSTO_KEY_SIZE], sign[SSTO_KEY_SIZE];
    int status = ssto_crypto_monitor_get(SSTO_MONITOR_DEVICE_WORDS, SSTO_ENCRYPTION_KEY_OFFSET, encryption,
                                         sizeof encryption);
    if (status != 0) {
        LOG_ERROR(&ssto_crypto_log, "encryption key not available (%d)\n", status);
        return status;
    }
    status = ssto_crypto_monitor_get(SSTO_MONITOR_DEVICE_WORDS, SSTO_SIGN_KEY_OFFSET, sign, sizeof sign);
    /* No early return here: a failed sign key still has to pass the wipes below, because the
       encryption key is already on the stack. */
    if (status != 0)
        LOG_ERROR(&ssto_crypto_log, "sign key not available (%d)\n", status);
    else
        status = ssto_crypto_load_keys(keys, encryption, sign);
    ssto_crypto_wipe(encryption, sizeof encryption);
    ssto_crypto_wipe(sign, sizeof sign);
    return status;
}

void ssto_crypto_forget_keys(ssto_keys *keys)
{
    if (keys == NULL)
        return;
    /* The AES context is handed to aes_wipe only once it has been set up. Clearing the whole
       structure also resets loaded, so ssto_crypto_get_keys fetches again. */
    if (keys->loaded)
        aes_wipe(&keys->encryption);
    ssto_crypto_wipe(keys, sizeof *keys);
}

/* For a = 1 and b = 2 the bytes are 01 00 00 00 twice, then 02 00 00 00 twice. */
void ssto_crypto_iv(uint8_t iv[16], uint32_t a, uint32_t b)
{
    const uint32_t words[4] = {a, a, b, b};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i)
            iv[4 * w + i] = (uint8_t)(words[w] >> (8 * i));
}

int ssto_crypto_encrypt(const ssto_keys *keys, const uint8_t *in, uint8_t *out, size_t length,
                        const uint8_t iv[16])
{
    int status = ssto_crypto_ready(keys);
    if (status == 0)
        aes_cbc_encrypt(&keys->encryption, in, out, length, iv);
    return status;
}

int ssto_crypto_decrypt(const ssto_keys *keys, const uint8_t *in, uint8_t *out, size_t length,
                        const uint8_t iv[16])
{
    int status = ssto_crypto_ready(keys);
    if (status == 0)
        aes_cbc_decrypt(&keys->encryption, in, out, length, iv);
    return status;
}

/* Data that a caller has already streamed into keys->sign and not finished would become part of
   this MAC. */
int ssto_crypto_sign(ssto_keys *keys, const uint8_t *data, size_t length, uint8_t mac[32])
{
    int status = ssto_crypto_ready(keys);
    if (status != 0)
        return status;
    hmac_sha256_update(&keys->sign, data, length);
    hmac_sha256_final(&keys->sign, mac);
    return 0;
}

/* Keys that are not loaded give 95 rather than 9, so a caller can tell this from a bad signature. */
int ssto_crypto_check(ssto_keys *keys, const uint8_t *data, size_t length, const uint8_t expected[32])
{
    uint8_t mac[32];
    int status = ssto_crypto_sign(keys, data, length, mac);
    if (status != 0)
        return status;
    return ssto_crypto_compare(mac, expected, sizeof mac) == 0 ? 0 : 9;
}

int ssto_crypto_compare(const uint8_t *a, const uint8_t *b, size_t length)
{
    return hmac_sha256_equal(a, b, length) ? 0 : 22;
}
