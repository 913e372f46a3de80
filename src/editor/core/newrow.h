// A new row filled in before it is added: the values of a new object typed as the grid's
// cells show them, written into the blank object that NewObject makes, and only then added.
// A table whose unique index already holds the zero values of an earlier new row refuses a
// blank object; a filled one goes in under its own key.
//
// Fields: one text per top-level field (missing or empty texts leave the zero value).  The
// field kinds filled in here are those a cell's text box edits (numbers, characters, ARRAY,
// RECT, CUBE, object IDs and the texts and byte strings ASTR, USTR, SBSTR, BSTR), and BOOL
// ("True" / "False"), DATE and FILETIME by their grid text.  SUB_TABLE and the patterns keep
// their zero value and are edited once the row is there.
#pragma once

#include "editor/core/objectgrid.h"

#include <string>
#include <vector>

// Whether a field of this type takes its value in the new-row form.
bool FillableNewRowType(uint32_t type);

// Adds an object whose fields hold the texts' values ("New Object", "Put Variable Values",
// "Add Object" on failure; Refused with *field set when a text cannot be read as its field's
// value; Unstorable with *field set when it holds a character the field cannot hold; Unfit
// with *field set when it is not a value of the field, FieldValueFits).  On
// success the ID is recorded and the changed flag set, and row holds the new row's texts.
EditStatus AddFilledObject(const TableEdit& edit, const std::vector<std::u16string>& texts, GridRow* row,
                           int32_t* field);
