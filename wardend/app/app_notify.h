// The notifications that wardend's features raise, by index (the sender is snmp_notification.h).
#pragma once

#include "snmp_notification.h"

enum app_notification_t {
  APP_NOTIFY_POWER_LOST = 1,             // powerLost
  APP_NOTIFY_DOOR = 2,                   // doorEvent
  APP_NOTIFY_CONFIG_RESTORED = 5,        // previousConfigRestoration
  APP_NOTIFY_RAM = 6,                    // ramAlarm
  APP_NOTIFY_CPU = 7,                    // cpuAlarm
  APP_NOTIFY_DISK_SYSTEM = 8,            // diskSystemAlarm
  APP_NOTIFY_DISK_USER = 9,              // diskUserAlarm
  APP_NOTIFY_TEMPERATURE = 18,           // temperatureAlarm
  APP_NOTIFY_RSSI = 19,                  // rssiAlarm
  APP_NOTIFY_GPS = 20,                   // gpsAlarm
  APP_NOTIFY_NETWORK = 25,               // networkEvent
  APP_NOTIFY_BACKUP_RESTORED = 3,        // automaticSystemRestoration
  APP_NOTIFY_STOCK_RESTORED = 4,         // automaticSystemRestorationFactory
  APP_NOTIFY_UPDATE = 10,                // updateNotification
  APP_NOTIFY_UPDATE_ABORTED = 11,        // updateNotificationAborted
  APP_NOTIFY_FILE_TRANSFER = 12,         // fileTransferNotification
  APP_NOTIFY_FILE_TRANSFER_ABORTED = 13, // fileTransferNotificationAborted
  APP_NOTIFY_SPECTRUM = 14,              // spectrumNotification
  APP_NOTIFY_SPECTRUM_ABORTED = 15,      // spectrumNotificationAborted
  APP_NOTIFY_COMMAND = 16,               // specificCommandNotification
  APP_NOTIFY_COMMAND_ABORTED = 17,       // specificCommandNotificationAborted
  APP_NOTIFY_FILE_TRANSFER_EXT = 22,     // fileTransferNotificationExt
  APP_NOTIFY_COMMAND_EXT = 24,           // specificCommandNotificationExt
};
