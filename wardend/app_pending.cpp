// Stand-ins for the feature and device modules still to come (see app_features.h). Each answers
// nothing and says so once per call in the log, so that the SNMP side sees no value that
// nothing measured. A module that arrives removes its functions from here.
#include "app_features.h"
#include "app_log.h"

int app_info_answer(const char* feature, const char* keyword, int) {
  APP_WARNING("%s %s: not available in this build, no answer\n", feature, keyword);
  return 0;
}
