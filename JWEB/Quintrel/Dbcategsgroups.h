// Event categories and groups read out of each events database on every event-list request, and their
// merge into the process-wide category list of the events configuration.
#pragma once

#include <chrono>
#include <cstdint>

#include "Jevstypes.h"

// Replaces the database's categories, groups and icons by what its CATEGORIES_LIST and GROUPS_LIST hold.
// Takes the database's lock, waiting until the deadline at most (without it nothing changes); a failure
// keeps what was read before it and never raises.
void ReadDBCategsGroups(TDBEvents& db, const uint8_t* stop, std::chrono::steady_clock::time_point deadline);
// Adds the database's groups whose names EvsCategs does not yet hold; nothing without the database's lock
// by the deadline.
void MergeEvsGroups(TDBEvents& db, std::chrono::steady_clock::time_point deadline);
