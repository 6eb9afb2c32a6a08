/* A growing heap text. */
#ifndef RADIOD_TEXT_H
#define RADIOD_TEXT_H

/* Appends formatted text to a heap text (null = empty); new length or -1. */
int util_append_printf(char **text, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
