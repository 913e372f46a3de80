// Texts of the engine error box and addresses of the documentation pages.
//
// An engine result is 0 or a 64-bit word whose high half says where the code comes from (1 the
// engine, 2 Windows) and whose low 32 bits hold the code; the box shows both halves as signed
// decimals, "1.22" for engine code 22.
#pragma once

#include <cstdint>
#include <string>

// "Unable to %s.\n%s\nError Code = %d.%d".
std::u16string FormatEngineErrorText(const std::u16string& operation, const std::u16string& engineText,
                                     uint64_t result);
// The page of a help topic, or the documentation start page for a null or empty topic.
std::u16string DocumentationAddress(const char16_t* topic);

// The maker's documentation site.
extern const char16_t* const documentationSite;
