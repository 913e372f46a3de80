// The members and services of the script value whose behaviour comes with later parts of the
// scripting engine, gathered in one place (value_pending.cpp).  Until they are built each one
// answers "not built yet" in a defined way:
//  - the structure writers behind TVariable::ToString, TVariable::AString and
//    TVariable::WString: a structure converts to NONE (ToString) or the empty text (AString,
//    WString) until the structured-text writers are built (to_string.cpp, convert_text.cpp);
//  - TVariable::SetStructure(text, format, options, end) and SetStructure(const char16_t*,
//    format): empty the value, store no end position and leave options alone (the
//    structured-text readers are not built yet);
//  - ClosePendingResource: closes nothing (library modules, sockets, TLS sessions and
//    CryptoAPI keys come with the native library; no value holds one before then).
#pragma once

class ResourceHandle;

// Closes a handle of kind 2 to 5 (the last reference went).
void ClosePendingResource(ResourceHandle* node);
