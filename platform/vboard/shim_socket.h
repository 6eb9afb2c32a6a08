/*
 * The preloaded library's connection to vboard: both of its halves (the sysfs writes and the
 * fast SPI link) reach vboard on an abstract unix socket that vboard names in the environment.
 */
#ifndef VBOARD_SHIM_SOCKET_H
#define VBOARD_SHIM_SOCKET_H

/* A connected SOCK_SEQPACKET descriptor (close-on-exec) to the abstract socket NAME, which is
 * written "@name"; -1 when NAME is missing or malformed or nothing listens there. */
__attribute__((visibility("hidden"))) int shim_socket_connect(const char *name);

#endif
