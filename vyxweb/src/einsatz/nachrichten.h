#pragma once
// Messages of the selected situation: sending with running numbers, recipients and their processing
// status, tags, attachments, and the take-over, archiving and restoring of external messages.

#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

class TSession;

void CommandSendNachricht(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandSetBearbeitungsstatus(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandAddSichtung(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandAddTag(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandRemoveTag(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandSaveNachrichtAnhang(TRequestInfo& request, TSession* session,
                                std::vector<std::string>& memStreams, std::vector<std::string>& fileNames);
void CommandImportExterneNachricht(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandCloseExterneNachricht(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandReopenExterneNachricht(TRequestInfo& request, TResponseInfo& response, TSession* session);

// The folder of a message's files: the option LF_NR_PATH (the program folder when empty), then
// "uploads", "nachrichten", the situation and the message. A share path keeps its "\\server\share"
// form with "\" separators; any other path is absolute with "/".
std::string NachrichtenAnlagenOrdner(int lage, int nachricht);
// The local folder of a path as NachrichtenAnlagenOrdner gives it (a share through its mount point);
// empty when a share path maps to no configured share.
std::string LocalAnlagenPath(const std::string& path);

void RegisterNachrichten();

} // namespace vyx
