#pragma once
// What the command-sync engine's source files share: record readers and checks and the message
// columns (for the engine and its endpoints only).

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db.h"

namespace vyx::commandsyncintern {

// A member that is present and not null; nullptr otherwise.
const nlohmann::json* Member(const nlohmann::json& record, const char* name);
// A member's text: absent gives empty; an array gives its values joined by ", ".
std::string TextMember(const nlohmann::json& record, const char* name);
bool HasMember(const nlohmann::json& record, const char* name);
// An integer member: absent or not an integer gives -1.
int IntMember(const nlohmann::json& record, const char* name);
// An optional text column: absent gives NULL.
void BindOptionalText(TParam& p, const nlohmann::json& record, const char* name);

// A UNIQUE_ID that may name a folder.
bool FolderSafeID(const std::string& id);

struct TAttachment {
    std::string Name;
    std::string Bytes;
};
// The attachments of a message record that are to be stored, decoded; `faults` receives the names
// skipped for a bad name with the reason.
std::vector<TAttachment> ReadAttachments(const nlohmann::json& record,
                                         std::vector<std::pair<std::string, std::string>>& faults);
// The checks of a message record before anything is written (raises "Ungültiger Aufruf: ...").
void CheckNachrichtRecord(const nlohmann::json& record);

// The message columns of the exports, selected on "n" (the messages) with "l" (their situation),
// followed by the selection.
extern const char* kMessageColumns;

} // namespace vyx::commandsyncintern
