// The scalar objects of the management MIB (below 1.3.6.1.4.1.58213), all served by one handler
// from one table of object descriptions: kind (syntax, GET encoding and SET checks), access,
// range, character check and the data_station getter and setter. No value lives here: a GET reads
// the cache, a SET is checked in RESERVE1 (types, lengths, characters, the agent's ports) and
// ACTION (ranges) and handed to the setter in ACTION, which sends it to wardend or, for the
// management station, stores it; a setter that could not do so fails the SET (commitFailed). The
// cache follows wardend's echo, so a GET shows a sent value only once it is back.
//
// Agent's thread only: registration during init_mibhost, handlers from the agent's loop. The
// registrations stay until the process ends.
#pragma once

#include <cstddef>

// The number of scalar objects registered by mibhost_scalar_register.
size_t mibhost_scalar_count();

// Registers every scalar object, in the order of the MIB modules (see mibhost.cpp).
void mibhost_scalar_register();
