// XML text (UTF-8) of script values.
//
// ParseXML reads a document into target (namespaces: 1 resolves prefixes, format XML; 0 keeps
// every name as written, XML_VERBATIM):
//  - The document element's attributes and content make target itself (a root with text alone
//    gives that one typed value, an empty root NONE); its (resolved) name is not a label of the
//    result but a WSTRING under "RootLabel" in *options (made a STRUCTURE first) when options
//    is given.  A caller that writes the value back under the same root copies "RootLabel"
//    to "RootLevel" of the writer's options.
//  - An element: NONE when it has neither attributes nor content; a text alone gives that one
//    typed value; attributes ("@" + name, an ASTRING of the decoded value; a name without "="
//    gives NONE) and child elements (labelled with their names) make it a STRUCTURE, and texts
//    among them are unlabelled elements.  Children met again under one name form a list: a
//    STRUCTURE of unlabelled elements in document order, marked as a list while the parent is
//    read, so a later sibling is appended to it and never merged into an earlier child.
//  - Texts: white space before a text is skipped; the run up to the next "<" is typed when it
//    reads as a date and time without the white space after it (yyyy-MM-ddTHH:mm[:ss[.fff]]
//    [+-hh:mm]: UTC_TIME), or when the whole run, up to "<" exactly, reads as a decimal (a point
//    or an exponent), an integer (no leading 0 unless 0 itself; a character literal such as 'A'
//    gives its code) or true/false ("12 " stays text, blank included); else an ASTRING of
//    the run up to "<" with &amp; &quot; &apos; &lt; &gt; decoded, &nbsp; as a blank and
//    numeric references (any code point but 0, surrogates and beyond 0x10FFFF, which stay as
//    written) as UTF-8.  CDATA sections are ASTRINGs of their content as written.  Comments
//    and processing instructions are skipped.
//  - Prolog: a UTF-8 byte-order mark, the declaration (version 1.0 only, else 30; encoding
//    utf-8, ascii or us-ascii in any case, else 30), processing instructions, comments and a
//    document type declaration (skipped whole: no entity of it is ever expanded and nothing is
//    fetched).  Text after the document element is not read.
//  - Names: with namespaces, "p:x" with p declared in scope reads as the namespace's text, ':'
//    and x; an unprefixed element name under a default namespace likewise; attributes without
//    prefix and declarations (xmlns, xmlns:p) stay as written.
//  - Nesting deeper than MAX_TEXT_DEPTH fails with 0x100E.  Codes: 0x1001 (end of text inside
//    a construct), 0x1003 (no '=' in the declaration), 0x1008 (an unquoted attribute value),
//    0x100A (no element where one must start, or a closing tag not ended by '>'), 0x100B (a
//    closing tag of another name), 0x100E (a malformed declaration, document type or nesting),
//    30 (version or encoding), 8.  On failure target keeps what was read, *outEnd is where
//    reading stopped and *errorText (while null) gets the message.
//
// WriteXML writes "<?xml version="1.0" encoding="utf-8"?>" and the value as the document
// element (the value is its content): named by the option "RootLevel", else by the value's
// label, else "_" and its index.  Labelled elements become elements of that name,
// "@" labels attributes, unlabelled structures "_N" elements, the elements of a list one
// element each under the list's name, unlabelled scalars text in place (an unlabelled scalar
// right after another is written as an "_N" element, so that the two do not run together);
// empty elements self-close.  Names keep only what the XML Name production allows (others
// become "_"); texts are escaped (& < > " ' and CR as references) and hold only characters XML
// allows (other controls and invalid UTF-8 become U+FFFD).  CR LF and TABs indent.
//
// WriteXMLCanonical ("XML_CANONICAL") is this engine's normalised form, not W3C Canonical XML:
// no declaration; the root named by the value's label, else "RootLevel", else "unknown";
// namespace declarations ("@xmlns", "@xmlns:p") written first on the element that brings them
// in scope, a repeated binding left out; attributes sorted by their expanded names; no
// self-closing tags.  A "RootLevel" holding "/" selects a path: the text after its first "/"
// names the elements to descend through; only the elements at its end are written, without
// the root.
//
// Both writers: 0, 8 or TEXT_TOO_DEEP; the date options "Timezone", "TimeFormat" and
// "DateFormat" format DATE and UTC_TIME values.
#pragma once

#include "script/value/engine_values.h"

#include <cstdint>

uint32_t ParseXML(EngineContext* engine, int namespaces, const unsigned char* start, const unsigned char* end,
                  TVariable* options, const unsigned char** outEnd, TVariable* target, char16_t** errorText);

uint32_t WriteXML(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                  int64_t* length);
uint32_t WriteXMLCanonical(const TVariable* value, TVariable* options, unsigned char** buffer, int64_t* capacity,
                           int64_t* length);

// Whether both writers write the label (an attribute's without its "@") as a name unchanged: a
// name that the XML Name production allows, not empty.  Labels that are not change on the way
// out, so two of them can come out as one name.
bool XmlNameWrittenAsIs(const char16_t* label);
