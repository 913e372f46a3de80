// The recovery that the first process to open a database runs.
//
// Contract: run by CreateDatabase and OpenDatabase under the database mutex; it does its work
// only when no other process has the database open (the exclusive range can be locked and no
// other instance holds the second mutex, which it then keeps), passing through the record
// state EXCLUSIVE, RANGE with memberSlotOffset 1 (core/metadata.h), and leaves the record OPEN.
#pragma once

#include "core/metadata.h"

#include <cstdint>

// When no other process has the database open: empties the memory files, brings the tables up
// to date from the log for dead members and removes the member slots.  The tables the replays
// open go into the record's open-table tree.
uint64_t RecoverIfSoleMember(MetaData* md);
