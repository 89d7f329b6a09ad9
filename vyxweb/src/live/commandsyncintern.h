#pragma once
// What the command-sync engine's source files share: record readers and checks and the message
// columns (for the engine and its endpoints only).

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/db.h"

namespace vyx::commandsyncintern {

// Record readers (a member holding null counts as absent, see JSONMember).
// A member's text: absent gives empty; an array gives its values joined by ", ".
std::string TextMember(const nlohmann::json& record, const char* name);
bool HasMember(const nlohmann::json& record, const char* name);
// An integer member: absent or not an integer gives -1.
int IntMember(const nlohmann::json& record, const char* name);
// An optional text column: absent gives NULL.
void BindOptionalText(TParam& p, const nlohmann::json& record, const char* name);
// Raises "Ungültiger Aufruf: Text zu lang für <name> ..." for a text member longer than max characters.
void CheckLength(const nlohmann::json& record, const char* name, size_t max);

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
// Creates a folder of attachments. Raises: a full disk the refusal 507, any other failure
// std::runtime_error with the reason.
void ForceAttachmentFolder(const std::string& folder);
// Writes an attachment's bytes; nothing of the file stays when that fails. Raises like
// ForceAttachmentFolder.
void WriteAttachmentFile(const std::string& path, const std::string& bytes);
// The checks of a message record before anything is written (raises "Ungültiger Aufruf: ...").
void CheckNachrichtRecord(const nlohmann::json& record);

// The message columns of the exports, selected on "n" (the messages) with "l" (their situation),
// followed by the selection.
extern const char* kMessageColumns;

} // namespace vyx::commandsyncintern
