// The grid's whole-object and whole-column commands and the field value dialog's engine work,
// without widgets: Zero Object, Delete Object, Zero Column, Set Column, Restore Object and the
// reading of the dialog's texts into values.
//
// Column walks: the first object is read with FIRST (locking), each next one with GREATER_THAN
// (locking) on the current object's ID; engine code 32 from a next read ends the walk quietly.
// An object that needs no change and was not in the changed set before has its lock given back
// at once (RestoreObject on the current object, releasing); a changed object stays locked and
// is recorded.  Any failure ends the walk; the objects changed before it keep their changes in
// the transaction.
//
// Set Column compares the whole stored value with the new one, lengths included, so that a
// new text that is a prefix of the stored one is written.
#pragma once

#include "editor/core/objectgrid.h"

#include <cstdint>
#include <string>
#include <vector>

// Zero Object: the fixed part zeroed and every variable value emptied ("Read Object",
// "Put Variable Values", "Rewrite Object"); *row gets the zero texts.
EditStatus ZeroObject(const TableEdit& edit, int64_t objectId, GridRow* row);
// Delete Object ("Delete Object"); Refused for ID 0 (the add row).
EditStatus DeleteObjectById(const TableEdit& edit, int64_t objectId);
// Zero Column on top-level field `field` ("Read First Object", then as the walk says).
EditStatus ZeroColumn(const TableEdit& edit, int32_t field);
// Set Column: the stored form of the new value (a variable value with its prefix or
// terminator, a fixed value of the field's size) written into every object where it differs.
EditStatus SetColumn(const TableEdit& edit, int32_t field, const std::vector<uint8_t>& value);
// Restore Object (keeps the lock): "Restore Object".
EditStatus RestoreObjectById(const TableEdit& edit, int64_t objectId);

// The dialog's decimal reading: leading blanks, an optional sign, digits up to the first other
// character; no digits give 0; out-of-range values are clamped.
int64_t ReadDecimalClamped(const char16_t* text);

// The new value of a column from the text of the dialog's control, a value of the field
// (FieldValueFits): "True" or "False" for a BOOL, a date (and time) as the grid's date editor
// reads it for DATE and FILETIME (a DATE takes its day at noon; a FILETIME typed as local time
// with TIME_FLAG_LOCAL is shifted to UTC, as in the grid).  False when the type cannot be set
// (the dialog beeps) or a date does not convert.
bool BuildColumnValue(const CQuarnix::SchemaField& field, const std::u16string& text, std::vector<uint8_t>* value);
