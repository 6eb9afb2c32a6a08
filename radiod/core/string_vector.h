/* A list of owned texts, embedded in its owner: only the items and the array are allocated. */
#ifndef RADIOD_STRING_VECTOR_H
#define RADIOD_STRING_VECTOR_H

#include <stddef.h>

typedef struct string_vector {
    char **items;
    size_t count;
} string_vector;

void util_vector_init(string_vector *v);
/* An owned copy of n bytes (or of a text with its NUL); null on exhaustion, the vector unchanged. */
char *util_vector_append(string_vector *v, const void *data, size_t n);
char *util_vector_append_string(string_vector *v, const char *text);
void util_vector_free(string_vector *v);

#endif
