/* ose_result: the results of cryptosvc's library, one vocabulary for all its modules: 0 for
 * success, else an errno-style number as everywhere in the secure world, or the service's own
 * "failed". Each function's comment says which of them it gives.
 *
 * A failure is logged where it is decided, with what decided it. A caller that passes a result
 * up adds no line of its own beyond the one that names its own step ("Failed to process hash init
 * (%d)" and the like, the texts the service has always written), and a result it only passes on
 * keeps its code.
 *
 * These are not the answers to the normal world (enum ose_answer, openssl_engine.h): a family
 * writes 0, OSE_E_INVALID or OSE_E_FAILED as a response's status, and any other code of its
 * operations is logged and becomes OSE_E_FAILED there. */
#ifndef OSE_RESULT_H
#define OSE_RESULT_H

enum ose_result {
    /* No such object: a persistent handle, a label, a key part, a file never written. */
    OSE_E_NOT_FOUND = 2,
    /* An allocation failed, or a bounded table or buffer is full. */
    OSE_E_NO_MEMORY = 12,
    /* Malformed input, a missing argument, an unsupported algorithm, operation or value. */
    OSE_E_INVALID = 22,
    /* Refused by design, or a random source the board does not offer. */
    OSE_E_NOT_SUPPORTED = 38,
    /* Stored bytes that do not decode (probable corruption). */
    OSE_E_BAD_MESSAGE = 74,
    /* A step was attempted and failed: the cryptographic library, the store, a nested step. */
    OSE_E_FAILED = 200,
};

#endif
