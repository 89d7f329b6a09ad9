#pragma once
// The language-model chat and tasks: conversations in the database, each request handed to the
// outside interface program as a task row, and the answer notice pushed to the user's channel.

#include <map>
#include <string>
#include <vector>

#include "common/db.h"
#include "core/request.h"

namespace vyx {

class TSession;
class Tvyxwebservice;

struct TLLMMessage {
    std::string Role;
    std::string Content;
};

struct TLLMContext {
    std::string Benutzer, Funktion, Abteilung, LageId, Zusatzfunktionen, PagePath, PageTitle;
};

extern const char* const DefaultLLMSystemPrompt;

// {"success": true, "data": value} and {"success": false, "error": message}; value is JSON text.
void LLMErfolg(TResponseInfo& response, const std::string& valueJson = "null");
void LLMFehler(TResponseInfo& response, const std::string& message);

// The id of the language-model interface, -1 when none is configured.
int AktiveLLMSchnittstelle(TDBConnection& conn);
void PruefeKonversationsBesitzer(TDBConnection& conn, int conversationId, const std::string& benutzer);
// The system message, the earlier turns of the conversation and the new user message.
std::vector<TLLMMessage> BaueLLMNachrichten(TDBConnection& conn, int conversationId,
                                            const std::string& systemPrompt, const std::string& text);
// The task row's WERT of a chat turn.
std::string ChatRequestJSON(int conversationId, int turn, const std::string& userlevel,
                            const TLLMContext& context, const std::vector<TLLMMessage>& messages);
int ErstelleChatAufgabe(TDBConnection& conn, const std::string& benutzer, const std::string& userlevel,
                        int anstId, int conversationId, int turn, const std::vector<TLLMMessage>& messages,
                        const TLLMContext& context);
// The task row's WERT of a task; paramsJson is an object's text or empty.
std::string TaskRequestJSON(const std::string& taskType, int einsatznummer, const std::string& paramsJson);
int ErstelleLLMAufgabe(TDBConnection& conn, const std::string& benutzer, const std::string& taskType,
                       int anstId, int einsatznummer, const std::string& paramsJson);

// "UPDATE|LLM|ANTWORT|<conversation>|<task>|<status>": the notice to the owner's channel.
bool HandleLLMTelegramm(const std::vector<std::string>& fields);

// Front matter of a prompt file ("---" lines) and the command-name rule.
void LiesFrontMatter(const std::string& text, std::map<std::string, std::string>& members, std::string& body);
bool IstGueltigerCommandName(const std::string& name);

// The llm/ actions and the hand-off of answer telegrams.
void RegisterLLM(Tvyxwebservice& service);

} // namespace vyx
