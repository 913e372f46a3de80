// HTML text (UTF-8) of script values: a small tag reader and a writer, not a full HTML parser.
//
// ParseHTML reads the root element of a document into target: one element is a STRUCTURE
// holding "@tag" (an ASTRING of the tag name as written) at its next free index, then its
// attributes ("@" + name: an ASTRING of the decoded value, BOOLEAN true without "="; a
// repeated name replaces the earlier value) and its content in document order (child elements
// and decoded texts, unlabelled).
//  - A UTF-8 byte-order mark and white space are skipped; "<!doctype html>" (any case) may come
//    first, any other document type is 30.  Comments are dropped everywhere.  Text after the
//    root element is not read.
//  - Tag names: letters, digits, '_', '-', ':' and '.'.  Attribute values in double quotes or
//    apostrophes, or unquoted up to white space or '>'.
//  - Void elements (area base br col embed hr img input link meta param source track wbr) end
//    with their start tag; the content of script, style, textarea and title is one text up to
//    its closing tag.  A closing tag closes the element of that whole name (case-insensitive);
//    one that belongs to no open element is text.
//  - Texts: runs of white space become one blank; &amp; &quot; &apos; &lt; &gt; and numeric
//    references (as UTF-8) are decoded; white space before a child element is dropped.
//  - Tables: a cell start tag inside an open cell ends that cell, a row start tag inside an open
//    row or cell ends that row; </td> or </th> ends the open cell, </tr> the open row and its
//    cell, </table> the open table with its row and cell.  A table inside a cell is a table of
//    its own.  Every such path reads on past the tag, so reading always progresses.
//  - Nesting deeper than MAX_TEXT_DEPTH fails with 0x100E.  Codes: 0x1001 (end of text inside
//    an element, a comment or a quoted value), 0x100A (no element where one must start, a
//    closing tag not ended by '>'), 30 (document type), 8.  On failure target keeps what was
//    read, *outEnd is where reading stopped and *errorText (while null) gets "Pass error %s:-"
//    and up to 50 bytes of the failing element.
//
// WriteHTML writes "<!doctype html>" and the value: a STRUCTURE with a text "@tag" is an element
// of that name; one with labelled elements but no text "@tag" is "_" and its index; one whose
// elements all lack labels writes them one after another; any other value is text.  Attributes
// are the "@" elements but "@tag" (any case) in index order; the content the other elements.
// Tag and attribute names keep only [A-Za-z0-9_:.-] (others become "_"); texts escape
// " & ' < >; void elements without content have no closing tag, other empty elements are
// written as <x></x>.  Child elements start on a new line (CR LF and TABs).  Decimals in the
// shortest digits that read back to the same double, BSTRING as Base64, dates under the
// options "DateFormat", "TimeFormat" and "Timezone".  0, 8 or TEXT_TOO_DEEP.
#pragma once

#include "script/value/engine_values.h"

#include <cstdint>

uint32_t ParseHTML(EngineContext* engine, const unsigned char* start, const unsigned char* end,
                   const unsigned char** outEnd, TVariable* target, char16_t** errorText);

uint32_t WriteHTML(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                   int64_t* length);
