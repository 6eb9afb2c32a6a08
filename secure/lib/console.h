/* console: a secure-world program's console, the outside "logger" service. Provides the console
 * and uptime hooks of log.h on top of the kernel calls. Bytes collect in a 256-byte buffer that
 * the logger may read through a grant; the buffer is sent when full, at a line feed or on a flush.
 * A failed write is dropped: the console never reports. */
#ifndef SECURE_CONSOLE_H
#define SECURE_CONSOLE_H

#define CONSOLE_BUFFER_SIZE 256
#define CONSOLE_LOGGER_NAME "logger"
#define CONSOLE_WRITE_TYPE 1

#endif
