// Repair Object without widgets: mending the variable values of one object as whole values.
//
// RepairVariableArea walks a copy of an object's variable values in field order and returns
// the mended values, one for every variable-size field of the table:
//   ASTR, USTR     up to the terminator; without one, the last whole character before the
//                  end becomes the terminator;
//   SBSTR, BSTR    by the length prefix; a value passing the end is cut to the end;
//   SUB_TABLE      by its length prefix; one passing the end is cut to its last whole row;
//   PATTERN2D/3D   by the length prefix; a length that is not the prefix plus whole points, or
//                  that passes the end, keeps only the whole points that lie inside the data.
// Values that the walk does not reach (the data ended before them) become empty values, so the
// object handed back always has all of its values.  A healthy object comes back byte for byte.
#pragma once

#include "editor/core/objectgrid.h"

#include <cstdint>
#include <vector>

// The mended variable values of `firstVariableField` onwards from area[0, length).
std::vector<uint8_t> RepairVariableArea(const CQuarnix::Schema& schema, int32_t firstVariableField,
                                        const uint8_t* area, uint32_t length);

// Repair Object on a grid row: locking read by ID, the mended values written back
// ("Put Variable Values to zero", "Put Variable Values", "Rewrite Object").  Refused when the
// table's last field is fixed-size or the ID is 0.  On success *row holds the new texts.
EditStatus RepairObject(const TableEdit& edit, int64_t objectId, GridRow* row);
