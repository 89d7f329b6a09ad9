#pragma once
// Situations: their records and admitted functions, selection, additional functions, incidents grouped
// under a situation and the release matrix for the command sync; the numbering of situation messages.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/request.h"

namespace vyx {

class TSession;
class TDBConnection;

// True when the situation exists and is open (AKTIV 1); false for a text that is no number.
bool IsLageAktiv(const std::string& lageId);
// The new situation's id; `funktionen` one function per entry (empty: open to every function).
int InsertLage(const std::string& name, const std::string& ort, int dauerlage,
               const std::vector<std::string>& funktionen);
// Writes the fields the request carries ("name", "ort", "dauerlage", "funktionen[]") after the version
// check of the form (409 over a newer change).
void UpdateLage(const TRequestInfo& request, const std::string& lageId, const std::string& benutzer);
// Every session that has the situation selected gets lageid "-1" (under the session list's lock).
void ResetLageInSessions(int lageId);
// Every entry trimmed, empty ones dropped.
std::vector<std::string> CleanList(const std::vector<std::string>& list);
// The values of a list parameter ("name[]", every value on a line of its own), cleaned.
std::vector<std::string> RequestList(const TRequestInfo& request, const std::string& name);
// The lines of a list parameter as sent (positions kept; an entry may be empty).
std::vector<std::string> RequestLines(const TRequestInfo& request, const std::string& name);

// The session's additional functions (the checked list it holds).
std::vector<std::string> SessionZusatzfunktionen(const TSession* session);

// Numbering of situation messages, shared by every writer of messages. Inside a transaction of the
// connection, after the messages are inserted: LockLageNummern locks the situation's row, so that the
// counts of two writers of the same situation (any process of the database) are not interleaved;
// SetNachrichtNummer then gives a message of this transaction the number of the situation's messages up
// to its id, at least one above the highest number given so far (NACHRICHTEN_ZAEHLER of the situation's
// row, written with it, so that a cluster certifies two numberings of one situation against each other)
// and returns it. The lock is taken last, so that a replicated numbering of another node aborts only a
// transaction that is about to commit, not one still inserting. NummeriereNachrichten does both for
// the messages just inserted, in their order.
void LockLageNummern(TDBConnection& conn, int lage);
int SetNachrichtNummer(TDBConnection& conn, int lage, int nachrichtId);
void NummeriereNachrichten(TDBConnection& conn, int lage, const std::vector<int>& ids);
// The transaction of a numbered insert: read committed, so that the count sees every message committed
// before the lock was granted. Rolls back unless committed. Its messages stand among the open writers of
// common/dbschreiber.h until it ends.
class TNummernTransaction {
public:
    explicit TNummernTransaction(TDBConnection& conn);
    ~TNummernTransaction();
    TNummernTransaction(const TNummernTransaction&) = delete;
    TNummernTransaction& operator=(const TNummernTransaction&) = delete;
    void Commit();
    void Rollback();

private:
    TDBConnection& FConn;
    bool FDone = false;
};

// A reader of messages by id: StartPagedSnapshot (common/dbschreiber.h) of the messages, INT_MAX when
// no message is being written. The caller commits.
int StartMessageSnapshot(TDBConnection& conn);

int ReadMatrixFlag(const std::vector<std::string>& list, size_t index);
void ParseFreigabeUmfang(const std::vector<std::string>& list, size_t index, int& aktiv, int& nurGerichtete);

void LageSave(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LageClose(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LageReopen(TRequestInfo& request, TResponseInfo& response, TSession* session);
void LageSelect(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandSaveZusatzfunktionen(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandAddEinsatzToLage(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandRemoveEinsatzFromLage(TRequestInfo& request, TResponseInfo& response, TSession* session);
void CommandSaveLageFreigabe(TRequestInfo& request, TResponseInfo& response, TSession* session);

// Called with the id after a situation was closed (the command sync drops what it kept for it).
void SetLageClosedHook(std::function<void(int)> hook);
// Called with the situation and the sync system after a release made the situation visible to it.
void SetLageReleasedHook(std::function<void(int, const std::string&)> hook);
// The sync systems with an active release on the situation.
std::vector<std::string> ActiveLageReleases(TDBConnection& conn, int lage);

// The actions of situations and their messages.
void RegisterLagen();

} // namespace vyx
