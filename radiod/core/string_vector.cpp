/*
 * Grows an array of separately allocated copies by one slot per append, and releases copies and
 * array together.
 */
#include "string_vector.h"

#include <stdlib.h>
#include <string.h>

void util_vector_init(string_vector *v)
{
    v->items = NULL;
    v->count = 0;
}

char *util_vector_append(string_vector *v, const void *data, size_t n)
{
    // malloc(0) may return null, which would look like exhaustion, so an empty item still gets one
    // byte.
    char *copy = (char *)malloc(n ? n : 1);
    if (!copy)
        return NULL;
    if (n)
        memcpy(copy, data, n);
    // A failed realloc keeps the old array valid, so v->items is replaced only after success.
    // Growing moves the array but not the texts, so pointers returned earlier stay valid.
    char **items = (char **)realloc(v->items, (v->count + 1) * sizeof(*items));
    if (!items) {
        free(copy);
        return NULL;
    }
    items[v->count++] = copy;
    v->items = items;
    return copy;
}

char *util_vector_append_string(string_vector *v, const char *text)
{
    return util_vector_append(v, text, strlen(text) + 1);
}

void util_vector_free(string_vector *v)
{
    if (!v)
        return;
    for (size_t i = 0; i < v->count; i++)
        free(v->items[i]);
    free(v->items);
    // The reset makes a second free harmless and the vector usable again.
    v->items = NULL;
    v->count = 0;
}
