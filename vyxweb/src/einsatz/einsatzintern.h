#pragma once
// What the files of the incident operations share among themselves (not for other subsystems).

#include <string>
#include <string_view>

namespace vyx {

// The incident number of a request text: an integer (decimal, or hexadecimal as the integer reader
// takes it); false otherwise.
bool TryEinsatznummer(std::string_view text, int& einsatznummer);
// Refuses with `message` (a refusal the user reads) unless the text is an incident number.
int EinsatznummerOrRaise(std::string_view text, const char* message);

// A text the system builds, cut to its column (logged when cut).
std::string CutToColumn(const std::string& text, size_t maxChars, const char* field);

// The actions of each file, registered by RegisterEinsatz.
void RegisterEinsaetze();
void RegisterVerlauf();
void RegisterFotos();
void RegisterAufgaben();

} // namespace vyx
