/*
 * Expands the channel's list of objects into the descriptor table, and finds a descriptor by
 * received name through a separate sorted index of ids, so the table itself stays in id order.
 */
#include "mibhost_value.h"

#include <algorithm>
#include <array>
#include <cstring>

// The id enum expands the same list, so entry i carries id i and mibhost_value_of can index
// directly.
#define ZVP_VALUE(name, feature, form, kind, rows, capacity, flags, number_default, ...) \
  {MVAL_##name, #name, ZVP_FEATURE_##feature, MK_##kind, rows, capacity, flags, number_default, ZVP_##form == ZVP_GET_SET},
const mibhost_value mibhost_values[MVAL_COUNT] = {
#include "zvp_objects.def"
};

// One descriptor per answer name of the vocabulary.
static_assert(MVAL_COUNT == 115, "one descriptor per answer name");

const mibhost_value* mibhost_value_find(const char* zvp) {
  // The ids in the byte order of their names, made once.
  static const std::array<mibhost_value_id, MVAL_COUNT> sorted = [] {
    std::array<mibhost_value_id, MVAL_COUNT> ids{};
    for (int i = 0; i < MVAL_COUNT; ++i) ids[i] = static_cast<mibhost_value_id>(i);
    std::sort(ids.begin(), ids.end(), [](mibhost_value_id a, mibhost_value_id b) {
      return strcmp(mibhost_values[a].zvp, mibhost_values[b].zvp) < 0;
    });
    return ids;
  }();
  auto at = std::lower_bound(sorted.begin(), sorted.end(), zvp, [](mibhost_value_id id, const char* name) {
    return strcmp(mibhost_values[id].zvp, name) < 0;
  });
  // For an unknown name the bisection stops at the next greater name or at the end, hence both
  // tests.
  if (at == sorted.end() || strcmp(mibhost_values[*at].zvp, zvp) != 0) return nullptr;
  return &mibhost_values[*at];
}
