/*
 * Radio API conventions shared by every client and server of the radio daemon, in C and C++:
 * the default endpoints, the one-byte subscription prefix of the uplink channel and the table of
 * remote-call services with the payload message each takes and returns.
 *
 * Header only, so that libradiomsg and libradiomsg++ stay pure generator output.
 */
#ifndef PROTOS_RADIOAPI_H
#define PROTOS_RADIOAPI_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RADIOAPI_UPLINK_ENDPOINT "ipc:///var/run/lora/uplink"
#define RADIOAPI_DOWNLINK_ENDPOINT "ipc:///var/run/lora/downlink"
#define RADIOAPI_CONTROL_ENDPOINT "ipc:///var/run/lora/radiod"
#define RADIOAPI_SKYRELAY_CONTROL_ENDPOINT "ipc:///var/run/lora/skyrelay"

/*
 * First byte of a serialized proto.uplink.Container that holds a member: the protobuf key of
 * that member (field number * 8 + wire type 2). Subscribers filter on this byte. All member
 * numbers are below 16, so the prefix is always exactly one byte. An empty container
 * serializes to zero bytes and has no prefix.
 */
enum radioapi_prefix {
  RADIOAPI_PREFIX_LORA = 0x0A,
  RADIOAPI_PREFIX_GFSK = 0x12,
  RADIOAPI_PREFIX_EVENT = 0x1A,
  RADIOAPI_PREFIX_SCAN = 0x22,
};

#define RADIOAPI_PREFIX_SIZE 1

/*
 * Member number (1 lora, 2 gfsk, 3 event, 4 scan) that a serialized uplink container starts
 * with, read from its prefix byte; 0 for an empty message or a first byte that is no member key.
 * It is the container's oneof case when the message parses.
 */
static inline int radioapi_prefix_member(const void *msg, size_t size)
{
  if (msg == NULL || size < RADIOAPI_PREFIX_SIZE)
    return 0;
  switch (((const uint8_t *)msg)[0]) {
  case RADIOAPI_PREFIX_LORA: return 1;
  case RADIOAPI_PREFIX_GFSK: return 2;
  case RADIOAPI_PREFIX_EVENT: return 3;
  case RADIOAPI_PREFIX_SCAN: return 4;
  default: return 0;
  }
}

/*
 * One remote-call service: its name (compared exactly) and the full names of the messages
 * carried serialized in the envelope's `protobuf` field, NULL where the direction carries
 * no payload. A client sends no `protobuf` field for a service without request payload;
 * a reply carries its payload only with status OK.
 */
struct radioapi_service {
  const char *name;
  const char *request;
  const char *reply;
};

#define RADIOAPI_SERVICE_COUNT 15

/* The services of radiod and of skyrelay's control endpoint, in a fixed order. */
static inline const struct radioapi_service *radioapi_services(void)
{
  static const struct radioapi_service services[RADIOAPI_SERVICE_COUNT] = {
    {"set_verbosity", "proto.verbosity.Request", NULL},
    {"get_version", NULL, "proto.version.Reply"},
    {"get_statistics", NULL, "proto.statistic.Reply"},
    {"scan_status", NULL, "proto.scan.StatusReply"},
    {"scan_start", "proto.scan.StartRequest", NULL},
    {"scan_stop", "proto.scan.StopRequest", NULL},
    {"cw_start", "proto.cw.StartRequest", NULL},
    {"cw_stop", NULL, NULL},
    {"cw_status", NULL, "proto.cw.StatusReply"},
    {"set_channels", "proto.channel.Request", NULL},
    {"set_freqranges", "proto.freqrange.Request", NULL},
    {"set_beacons", "proto.beacon.Request", NULL},
    {"set_lbt", "proto.lbt.Request", NULL},
    {"apply_configuration", NULL, NULL},
    {"abort_configuration", NULL, NULL},
  };
  return services;
}

/* The service of that exact name, or NULL: a server answers such a call NOT_IMPLEMENTED. */
static inline const struct radioapi_service *radioapi_service_find(const char *name)
{
  const struct radioapi_service *services = radioapi_services();
  if (name == NULL)
    return NULL;
  for (size_t i = 0; i < RADIOAPI_SERVICE_COUNT; i++)
    if (strcmp(services[i].name, name) == 0)
      return &services[i];
  return NULL;
}

#ifdef __cplusplus
}
#endif

#endif
