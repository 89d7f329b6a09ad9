// Situations and their messages over real HTTP: lifecycle and selection, additional functions, incidents
// with their journal, the release matrix, messages with numbers, recipients, tags, attachments, and
// external messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "auth/sessions.h"
#include "common/db.h"
#include "common/fileutil.h"
#include "common/passwordhash.h"
#include "common/textutil.h"
#include "dokumente/unc.h"
#include "einsatz/lagen.h"
#include "einsatztestenv.h"
#include "support/testdb.h"
#include "support/testutil.h"

using namespace vyx;
using test::TEinsatzEnv;

namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

std::string N(int n) {
    return std::to_string(n);
}

// Fixture for tests that post to a shared server and then look at four things: the answer, the
// telegrams sent, the log and the database rows. The environment and the seeded users outlive a
// single test, while the tables emptied in SetUp do not, so a test can rely on its own situations
// and messages being the sole ones there.
class Lagen : public ::testing::Test {
protected:
    void SetUp() override {
        Env = &TEinsatzEnv::Get();
        // SetUp runs before each test, but the users, functions and journal types are inserted
        // once per process. Their tables are not in the truncation list below, so inserting them
        // again would add the same rows a second time.
        if (!Seeded) {
            // The tests depend on these grants: Leiter holds S1 and S2 and may administer
            // situations, Funker holds S2 and S3 and may not. S1 is the default recipient and S2
            // the default information copy, which the import of an external message uses. SyncA
            // and SyncB carry SYNC_COMMAND, which the release matrix asks for.
            test::ExecScript(
                "INSERT INTO benutzer (BENUTZERNAME, PASSWORT, VYXWEB, ADMINRECHTE, LAGEADMIN, mfa_typ) "
                "VALUES "
                "('Leiter', '" +
                HashPassword("Leiter", "geheim") + "', 1, 4, 1, 0), ('Funker', '" +
                HashPassword("Funker", "geheim") +
                "', 1, 0, 0, 0);"
                "INSERT INTO benutzer (BENUTZERNAME, VYXWEB, SYNC_COMMAND) VALUES ('SyncA', 0, 1), ('SyncB', "
                "0, "
                "1);"
                "INSERT INTO lf_funktionen (FUNKTION, USERLEVEL, ALLGEMEIN, DEFAULT_AN, DEFAULT_CC) VALUES "
                "('S1', 'default', 0, 1, 0), ('S2', 'default', 0, 0, 1), ('S3', 'default', 0, 0, 0);"
                "INSERT INTO lf_benutzer_funktionen (FUNKTION, BENUTZER) VALUES ('S1', 'Leiter'), ('S2', "
                "'Leiter'), ('S2', 'Funker'), ('S3', 'Funker');"
                "INSERT INTO etb_typen (TYP, AUFTRAG) VALUES ('Auftrag', 1), ('Info', 0)");
            Seeded = true;
        }
        // Row counts and message numbers in the tests start from empty tables. Emptying optionen
        // also removes the attachment folder that the share test sets, so it cannot redirect
        // uploads of a later test. A table newly written by a test belongs in this list too.
        test::TruncateTables({"lf_lagen", "lf_funktionen_lage", "lf_einsaetze", "lf_nachrichten",
                              "lf_nachrichten_empf", "lf_nachrichten_verlauf_empf", "lf_nachrichten_tags",
                              "lf_nachrichten_anlagen", "lf_externe_nachrichten",
                              "lf_externe_nachrichten_anlagen", "lf_sync_lage", "optionen",
                              "einsatzverlauf"});
    }

    // Posts an action and records the telegrams sent meanwhile; a passed telegrams vector is
    // replaced, not appended to. It changes FMark and is therefore for the test's main thread,
    // which is why the parallel tests post through Env directly.
    test::THttpResult Call(const std::string& action, const TFields& fields, const std::string& cookie,
                           std::vector<std::string>* telegrams = nullptr) {
        // The mark is set before the request, so a refusal text logged by an earlier request
        // cannot satisfy the check on this one. It follows that Logged has to be asked before the
        // next Call.
        Mark();
        test::THttpResult r;
        auto t = Env->Telegrams([&] { r = Env->Post("/action/" + action, fields, cookie); });
        if (telegrams) *telegrams = t;
        return r;
    }
    // The error text of a failed answer as the error page shows it.
    static std::string Text(const test::THttpResult& r) {
        // Without the marker the whole body is returned, so a failed assertion still prints
        // something useful for answers that are not the error page.
        size_t at = r.Body.find("id=\"fehler-text\">");
        if (at == std::string::npos) return r.Body;
        // 17 is the length of the marker id="fehler-text"> searched above, so the text starts
        // right behind it. Both change together, here and in Upload.
        at += 17;
        return r.Body.substr(at, r.Body.find("</p>", at) - at);
    }
    // The log from here on is what Logged searches.
    void Mark() { FMark = Env->Server().LogText().size(); }
    // True when the log got the text since the last request.
    bool Logged(const std::string& text) {
        std::string log = Env->Server().LogText();
        // A log shorter than the mark counts as no match.
        return log.size() >= FMark && log.find(text, FMark) != std::string::npos;
    }
    // The cookie value is the session id, and the server's sessions can be read directly from the
    // test. This lets tests check and alter values that no page shows. The result is null for an
    // unknown id, and the tests dereference it at once, so pass the cookie of a live login.
    static TSessionPtr Session(const std::string& cookie) {
        for (auto& s : SessionList().Snapshot())
            if (s->SessionID() == cookie) return s;
        return nullptr;
    }
    // The second argument is the function the user logs in with. Tests call this repeatedly and
    // expect a separate session each time, for instance to select different situations side by
    // side.
    std::string Leiter() { return Env->Login("Leiter", "S1"); }
    std::string Funker() { return Env->Login("Funker", "S2"); }

    // A new open situation (through the action) and its id.
    int NewLage(const std::string& cookie, TFields extra = {}) {
        // Without funktionen[] in extra the situation is open to all functions; passing that field
        // limits it to the named ones.
        TFields f = {{"name", "Hochwasser"}, {"ort", "Musterstadt"}, {"dauerlage", "0"}};
        f.insert(f.end(), extra.begin(), extra.end());
        // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so does not
        // compile in a function that returns an int.
        EXPECT_EQ(Call("lage/addlage", f, cookie).Status, 200);
        // The highest id is the new situation only as long as nothing else creates one at the same
        // time, so situations are created before the threads start.
        return StrToIntDef(TEinsatzEnv::Scalar("SELECT MAX(ID) FROM lf_lagen"), 0);
    }
    void Select(const std::string& cookie, int lage) {
        auto r = Call("lage/selectlage", {{"lageid", N(lage)}}, cookie);
        // ASSERT leaves just this helper, not the calling test. The test goes on without a
        // selected situation, and its later checks then fail as a consequence.
        ASSERT_EQ(r.Status, 200) << Text(r);
    }
    // Sends a message in the selected situation; returns its id.
    int Send(const std::string& cookie, TFields fields) {
        // The action answers with the plain id of the new message. This is the row id and not the
        // running number within the situation; a body that is not a number gives 0.
        auto r = Call("vyxcommand/neuenachricht/senden", fields, cookie);
        EXPECT_EQ(r.Status, 200) << Text(r);
        return StrToIntDef(r.Body, 0);
    }

    TEinsatzEnv* Env = nullptr;
    // Offset in the server log from which Logged searches, moved by Mark and so by each Call.
    size_t FMark = 0;
    // Static because gtest builds a new fixture object for each test; a plain member would be
    // false again every time.
    static bool Seeded;
};
bool Lagen::Seeded = false;

} // namespace

TEST_F(Lagen, SituationsAreCreatedEditedClosedAndReopened) {
    std::string leiter = Leiter();
    std::vector<std::string> t;
    ASSERT_EQ(
        Call("lage/addlage", {{"name", "Sturm"}, {"ort", "Nord"}, {"dauerlage", "1"}}, leiter, &t).Status,
        200);
    int open = StrToIntDef(TEinsatzEnv::Scalar("SELECT MAX(ID) FROM lf_lagen"), 0);
    // The telegram carries the new id, so it has to be sent after the row has got its id.
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|LF|LAGEN|" + N(open)});
    // No functions were passed, hence ALLFUNKTIONS is 1; a new situation starts active.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(NAME, '/', ORT, '/', DAUERLAGE, '/', ALLFUNKTIONS, '/', AKTIV) "
                            "FROM lf_lagen WHERE ID = " +
                            N(open)),
        "Sturm/Nord/1/1/1");
    // A situation open to all functions is expressed by the flag alone and has no function rows.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_funktionen_lage"), 0);

    // One field carries several functions, one per line. Blanks around a name are cut and empty
    // lines dropped, so this value yields S1 and S2 and no third, empty function.
    int limited = NewLage(leiter, {{"funktionen[]", "S1\r\n  S2 \r\n\r\n"}});
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT ALLFUNKTIONS FROM lf_lagen WHERE ID = " + N(limited)), "0");
    // Name and AKTIV are joined, so S11 reads as S1 with AKTIV 1 and S21 as S2 with AKTIV 1.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(FUNKTION, AKTIV) ORDER BY FUNKTION) FROM "
                                  "lf_funktionen_lage WHERE LAGE = " +
                                  N(limited)),
              "S11,S21");

    // Editing replaces the functions; without functions the old rows stay.
    EXPECT_EQ(Call("lage/editlage",
                   {{"lageid", N(limited)}, {"name", "Neu"}, {"dauerlage", "0"}, {"funktionen[]", "S3"}},
                   leiter)
                  .Status,
              200);
    // S1 and S2 are gone: the edit swaps the list instead of adding S3 to it.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(FUNKTION) FROM lf_funktionen_lage WHERE LAGE = " +
                                  N(limited)),
              "S3");

    // Invalid input per action with the expected status and log text. The name of 201 characters
    // is one over the limit of 200. An empty lageid and a missing one give the same refusal.
    struct TCase {
        std::string Action;
        TFields Fields;
        long Status;
        std::string Text;
    } refusals[] = {
        {"lage/addlage",
         {{"name", "x"}, {"dauerlage", "zwei"}},
         500,
         "Ungültige Anfrage: Dauerlage muss eine Zahl sein."},
        {"lage/addlage",
         {{"name", std::string(201, 'x')}, {"dauerlage", "0"}},
         400,
         "Ungültiger Aufruf: Text zu lang für name (höchstens 200 Zeichen)"},
        {"lage/editlage",
         {{"lageid", "abc"}, {"dauerlage", "0"}},
         500,
         "Ungültige Anfrage: Die LageID ist keine Nummer."},
        {"lage/closelage", {{"lageid", ""}}, 500, "Ungültige Anfrage: Keine Lage ausgewählt."},
        {"lage/reopenlage", {}, 500, "Ungültige Anfrage: Keine Lage ausgewählt."},
    };
    for (auto& c : refusals) {
        // Counted anew per case, so that a refused addlage which had already inserted its row
        // would show up under its own action.
        int before = test::CountRows("SELECT COUNT(*) AS N FROM lf_lagen");
        auto r = Call(c.Action, c.Fields, leiter);
        EXPECT_EQ(r.Status, c.Status) << c.Action;
        // The exact reason is looked up in the log; the answer is checked by its status.
        EXPECT_TRUE(Logged(c.Text)) << c.Text << c.Action;
        EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_lagen"), before);
    }

    // Close, refused edit of the closed one, reopen (also of an id that does not exist).
    auto r = Call("lage/closelage", {{"lageid", N(open)}}, leiter, &t);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Header("content-type"), "application/html; charset=utf-8");
    // Closing has a telegram type of its own, while reopening below sends the LAGEN type that
    // creation also uses.
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|LF|CLOSE|" + N(open)});
    r = Call("lage/editlage", {{"lageid", N(open)}, {"dauerlage", "0"}}, leiter);
    EXPECT_TRUE(Logged("Ungültige Anfrage: Die ausgewählte Lage ist nicht aktiv."));
    r = Call("lage/closelage", {{"lageid", N(open)}}, leiter);
    EXPECT_TRUE(Logged("Ungültige Anfrage: Die ausgewählte Lage ist nicht aktiv."));
    EXPECT_EQ(Call("lage/reopenlage", {{"lageid", N(open)}}, leiter, &t).Status, 200);
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|LF|LAGEN|" + N(open)});
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT AKTIV FROM lf_lagen WHERE ID = " + N(open)), "1");
    // The id is not matched against existing rows: 9999 is answered with 200 and a telegram goes
    // out all the same.
    EXPECT_EQ(Call("lage/reopenlage", {{"lageid", "9999"}}, leiter, &t).Status, 200);
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|LF|LAGEN|9999"});

    // Only situation administrators.
    r = Call("lage/addlage", {{"name", "x"}, {"dauerlage", "0"}}, Funker());
    // Funker has LAGEADMIN 0 in the seed, and the refusal names the user.
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(Logged("Keine Berechtigung: Benutzer Funker hat keine Adminrechte für die Lageverwaltung"));
}

TEST_F(Lagen, SelectionAndClosingResetsTheSessionsThatHadIt) {
    std::string leiter = Leiter();
    int a = NewLage(leiter), b = NewLage(leiter);
    // One and three are the same user with the same function but will select different situations.
    // This shows later that closing resets sessions by their selected situation and not by user.
    std::string one = Funker(), two = Env->Login("Funker", "S3"), three = Funker();
    // Leading zeros are accepted, but the session stores the plain number. Otherwise comparing the
    // stored text with an id, as the next check does, would fail for the same situation.
    auto r = Call("lage/selectlage", {{"lageid", "00" + N(a)}}, one);
    ASSERT_EQ(r.Status, 200) << Text(r);
    EXPECT_EQ(Session(one)->Value("lageid"), N(a));
    // Written straight into the session to have something to lose: selecting a situation, even the
    // same one again, clears the additional functions.
    Session(one)->SetValue("zusatzfunktionen", "S3");
    Select(one, a);
    EXPECT_EQ(Session(one)->Value("zusatzfunktionen"), "");
    Select(two, a);
    Select(three, b);

    struct TCase {
        std::string Id, Text;
    } refusals[] = {
        {"", "Ungültige Anfrage: Keine Lage ausgewählt."},
        {"sieben", "Ungültige Anfrage: Die Lage-ID ist keine Zahl."},
        {"9999", "Ungültige Anfrage: Die ausgewählte Lage ist nicht aktiv."},
    };
    for (auto& c : refusals) {
        Call("lage/selectlage", {{"lageid", c.Id}}, three);
        EXPECT_TRUE(Logged(c.Text)) << c.Text;
    }
    // Three failed selections have left the earlier choice in place; a refusal must not deselect.
    EXPECT_EQ(Session(three)->Value("lageid"), N(b));

    // A situation of other functions is refused.
    int s1Only = NewLage(leiter, {{"funktionen[]", "S1"}});
    r = Call("lage/selectlage", {{"lageid", N(s1Only)}}, three);
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(Logged("Keine Berechtigung: Die Funktion S2 ist für die Lage nicht freigegeben."));

    ASSERT_EQ(Call("lage/closelage", {{"lageid", N(a)}}, leiter).Status, 200);
    // -1 is the value for no selected situation. Both sessions that had the closed one get it,
    // although the request came from a third session.
    EXPECT_EQ(Session(one)->Value("lageid"), "-1");
    EXPECT_EQ(Session(two)->Value("lageid"), "-1");
    // The same user's session in the other situation is untouched.
    EXPECT_EQ(Session(three)->Value("lageid"), N(b));
    // Working with messages needs an open situation again.
    r = Call("vyxcommand/neuenachricht/senden", {{"betreff", "x"}}, one);
    // After the reset the session holds -1, and sending is refused with the text used for an
    // inactive situation.
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(Logged("Keine Berechtigung: Die ausgewählte Lage ist nicht aktiv."));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten"), 0);
}

TEST_F(Lagen, AdditionalFunctionsAreCheckedAndKeptNormalised) {
    std::string leiter = Leiter();
    Select(leiter, NewLage(leiter));
    // Blanks are trimmed, the repeated S2 is dropped and the quotes around S1 are removed, while
    // the order of first mention stays: the result is S2,S1.
    auto r = Call("vyxcommand/savezusatzfunktionen", {{"zusatzfunktionen", " S2,S2 ,\"S1\""}}, leiter);
    ASSERT_EQ(r.Status, 200) << Text(r);
    EXPECT_EQ(Session(leiter)->Value("zusatzfunktionen"), "S2,S1");

    // In the first case S2 is permitted but S3 is not, and the whole list is refused. In the last,
    // the quotes make S1,S2 one single name containing a comma, which nobody holds, although
    // Leiter holds both functions separately.
    struct TCase {
        std::string Value, Text;
    } refusals[] = {
        {"S2,S3", "Keine Berechtigung: Benutzer Leiter hat keine Berechtigung für die Zusatzfunktion S3."},
        {"VYXInfo.exe", "Keine Berechtigung: Benutzer Leiter hat keine Berechtigung für die Zusatzfunktion "
                        "VYXInfo.exe."},
        {"\"S1,S2\"",
         "Keine Berechtigung: Benutzer Leiter hat keine Berechtigung für die Zusatzfunktion S1,S2."},
    };
    for (auto& c : refusals) {
        r = Call("vyxcommand/savezusatzfunktionen", {{"zusatzfunktionen", c.Value}}, leiter);
        EXPECT_EQ(r.Status, 403) << c.Value;
        EXPECT_TRUE(Logged(c.Text)) << c.Text;
        // The list saved before survives a refusal completely; no permitted part of the refused
        // one is taken over.
        EXPECT_EQ(Session(leiter)->Value("zusatzfunktionen"), "S2,S1");
    }
    // An empty value is valid and clears the list.
    ASSERT_EQ(Call("vyxcommand/savezusatzfunktionen", {{"zusatzfunktionen", ""}}, leiter).Status, 200);
    EXPECT_EQ(Session(leiter)->Value("zusatzfunktionen"), "");
}

TEST_F(Lagen, MessagesGetRunningNumbersThreadsAndOrders) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    Select(leiter, lage);
    std::vector<std::string> t;
    test::THttpResult r;
    t = Env->Telegrams([&] {
        r = Env->Post("/action/vyxcommand/neuenachricht/senden",
                      {{"betreff", "Info: Pegel"},
                       {"inhalt", "Pegel steigt"},
                       {"empfaenger[]", " S2 "},
                       {"empfaenger[]", ""},
                       {"info[]", "S3"},
                       {"vorrang", "sofort"},
                       {"fieldINHALT", "Pegel steigt"}},
                      leiter);
    });
    ASSERT_EQ(r.Status, 200) << Text(r);
    int first = StrToIntDef(r.Body, 0);
    // One telegram per message, addressed to the situation; it does not carry the message id.
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|LF|NEWMSG|" + N(lage)});
    // Reads as number 1, author, function, priority, no order, not general, a checksum of 64
    // characters, and BEZUG being NULL, since no reference was sent.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(NUMMER, '/', ADD_USER, '/', ADD_FUNKTION, '/', VORRANG, '/', "
                            "AUFTRAG, '/', ALLGEMEIN, '/', LENGTH(CHECKSUM), '/', BEZUG IS NULL) FROM "
                            "lf_nachrichten WHERE ID = " +
                            N(first)),
        "1/Leiter/S1/sofort/0/0/64/1");
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(TYP, EMPFAENGER, STATUS) ORDER BY ID) FROM "
                                  "lf_nachrichten_empf WHERE NACHRICHT = " +
                                  N(first)),
              "ES2Ungelesen,IS3Ungelesen");

    // An order thread: the answer and the thread's first message become orders.
    int second = Send(leiter, {{"betreff", "Lagemeldung"}});
    // Inserted directly to get an imported message between the numbered ones. It stays without a
    // number of its own but still moves the numbering on.
    test::ExecScript("INSERT INTO lf_externe_nachrichten (BETREFF, ABSENDER_KLARTEXT) VALUES ('Von außen', "
                     "'Kreis')");
    std::string ext = TEinsatzEnv::Scalar("SELECT MAX(ID) FROM lf_externe_nachrichten");
    ASSERT_EQ(Call("vyxcommand/importexternenachricht", {{"extid", ext}}, leiter).Status, 200);
    // The prefix of the subject matches the seeded type Auftrag, whose AUFTRAG is 1; the Info
    // prefix of the first message does not make an order. The reference is given as a message
    // number, not as a row id.
    int fourth = Send(leiter, {{"betreff", "Auftrag: Sandsäcke"}, {"bezug", "2"}});
    int fifth = Send(leiter, {{"betreff", "Antwort"}, {"bezug", "4"}});
    // CONCAT_WS leaves out NULL values, so the parts vary. 1:0 is number and order flag; 2:1
    // became an order through the message that refers to it; the lone 0 is the import without a
    // number; 4:2:2:1 follows as number 4, not 3; 5:4:2:0 refers to 4 while its thread still
    // begins at 2.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT_WS(':', NUMMER, BEZUG, ERSTBEZUG, AUFTRAG) ORDER BY "
                            "ID) FROM lf_nachrichten WHERE LAGE = " +
                            N(lage)),
        "1:0,2:1,0,4:2:2:1,5:4:2:0");
    (void)second;
    (void)fourth;
    (void)fifth;

    // Sending as a function the user does not hold.
    r = Call("vyxcommand/neuenachricht/senden", {{"betreff", "x"}, {"sendenAls", "S2"}}, leiter);
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(
        Logged("Keine Berechtigung: Benutzer Leiter hat keine Berechtigung für die Zusatzfunktion S2."));
    // The seed grants S2 to Leiter, yet the send above was refused: what counts is the function
    // the session has taken on. After this call the same sender is accepted.
    ASSERT_EQ(Call("vyxcommand/savezusatzfunktionen", {{"zusatzfunktionen", "S2"}}, leiter).Status, 200);
    // The lower case s2 is matched without regard to case, and the message is stored with the
    // spelling S2.
    int asS2 = Send(leiter, {{"betreff", "x"}, {"sendenAls", "s2"}});
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT ADD_FUNKTION FROM lf_nachrichten WHERE ID = " + N(asS2)), "S2");

    // The long texts are one character over their limits of 500 and 250. In the case with S2 and
    // Presse one unknown recipient is enough to refuse the whole message, so it is not delivered
    // to S2 alone.
    struct TCase {
        TFields Fields;
        long Status;
        std::string Text;
    } refusals[] = {
        {{{"betreff", "x"}, {"bezug", "zwei"}}, 400, "Ungültiger Aufruf: Bezug ist keine Nummer: zwei"},
        {{{"betreff", std::string(501, 'b')}},
         400,
         "Ungültiger Aufruf: Text zu lang für betreff (höchstens 500 Zeichen)"},
        {{{"betreff", "x"}, {"empfaenger[]", std::string(251, 'e')}},
         400,
         "Ungültiger Aufruf: Text zu lang für empfaenger (höchstens 250 Zeichen)"},
        // a recipient is chosen from the situation's functions
        {{{"betreff", "x"}, {"empfaenger[]", "S2"}, {"empfaenger[]", "Presse"}},
         400,
         "Ungültiger Aufruf: Der Empfänger \"Presse\" ist keine Funktion der Lage."},
        {{{"betreff", "x"}, {"info[]", "Nirgendwo"}},
         400,
         "Ungültiger Aufruf: Der Empfänger \"Nirgendwo\" ist keine Funktion der Lage."},
    };
    int before = test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten");
    for (auto& c : refusals) {
        r = Call("vyxcommand/neuenachricht/senden", c.Fields, leiter);
        EXPECT_EQ(r.Status, c.Status);
        EXPECT_TRUE(Logged(c.Text)) << c.Text;
    }
    // The recipient check must come before anything is kept, since no refused case may leave a
    // message.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten"), before);
}

TEST_F(Lagen, ParallelSendsGetDistinctNumbers) {
    std::string leiter = Leiter();
    int a = NewLage(leiter), b = NewLage(leiter);
    std::vector<std::string> cookies;
    for (int i = 0; i < 8; ++i) {
        // Each thread gets its own login, because the selected situation is kept in the session.
        // Odd indexes go to a and even ones to b, four sessions each.
        cookies.push_back(Leiter());
        Select(cookies.back(), i % 2 ? a : b);
    }
    // The workers just count failures, and the count is checked after the join, when no thread
    // writes to it any more.
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; ++i)
        pool.emplace_back([&, i] {
            for (int k = 0; k < 25; ++k) {
                // Env is used directly because Call would write the shared FMark from several
                // threads.
                auto r = Env->Post("/action/vyxcommand/neuenachricht/senden", {{"betreff", "Meldung"}},
                                   cookies[i]);
                if (r.Status != 200) ++failed;
            }
        });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failed, 0);
    // Four sessions with 25 sends give 100 messages per situation. Count, distinct count, minimum
    // and maximum together prove the numbers 1 to 100 without gap or repeat, and that the two
    // situations count independently.
    for (int lage : {a, b}) {
        EXPECT_EQ(
            TEinsatzEnv::Scalar("SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT NUMMER), '/', MIN(NUMMER), '/', "
                                "MAX(NUMMER)) FROM lf_nachrichten WHERE LAGE = " +
                                N(lage)),
            "100/100/1/100");
    }
}

// Page sends and a writer of another server number one situation at once: the numbers stay distinct, and
// each numbering has changed the situation's row (what a database cluster certifies).
TEST_F(Lagen, NumberingChangesTheSituationRow) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    std::vector<std::string> cookies;
    for (int i = 0; i < 4; ++i) {
        cookies.push_back(Leiter());
        Select(cookies.back(), lage);
    }
    // Counts failures of the page sends and of the direct writer alike.
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i)
        pool.emplace_back([&, i] {
            for (int k = 0; k < 15; ++k)
                if (Env->Post("/action/vyxcommand/neuenachricht/senden", {{"betreff", "Seite"}}, cookies[i])
                        .Status != 200)
                    ++failed;
        });
    // The other server: its own connection, the same numbering.
    pool.emplace_back([&] {
        // Opened inside the thread and used by it alone, so the database sees a writer separate
        // from the server's connections.
        auto conn = test::TestConnection();
        for (int k = 0; k < 20; ++k) {
            try {
                // The order matters: begin the transaction, lock the situation's numbering,
                // insert, number, commit. Numbering without the lock would let two writers work
                // from the same last number.
                TNummernTransaction t(*conn);
                LockLageNummern(*conn, lage);
                // RETURNING makes the insert deliver the new id as a result row, hence Open and
                // not ExecSQL. The row is inserted without a number and receives it in the same
                // transaction.
                TQuery ins(*conn,
                           "INSERT INTO LF_NACHRICHTEN (LAGE, ADD_USER, BETREFF) VALUES (:LAGE, 'Zweiter', "
                           "'Server') RETURNING ID");
                ins.ParamByName("LAGE").SetInteger(lage);
                ins.Open();
                SetNachrichtNummer(*conn, lage, ins.Field(0).AsInteger());
                t.Commit();
            } catch (...) {
                // An exception leaving a thread function would end the whole test process, so it
                // is turned into a counted failure.
                ++failed;
            }
        }
    });
    for (auto& th : pool) th.join();
    EXPECT_EQ(failed, 0);
    // 4 sessions with 15 sends make 60, plus 20 from the direct writer: 80 messages numbered 1 to
    // 80.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT NUMMER), '/', MIN(NUMMER), '/', "
                            "MAX(NUMMER)) FROM lf_nachrichten WHERE LAGE = " +
                            N(lage)),
        "80/80/1/80");
    // The counter in the situation's row has moved along with both kinds of writer and equals the
    // highest number.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT NACHRICHTEN_ZAEHLER FROM lf_lagen WHERE ID = " + N(lage)), "80");
}

// On a cluster a message of another node can hold a higher id and be numbered first: the message numbered
// after it gets the next number, not the count of the messages up to its own id.
TEST_F(Lagen, NumberFollowsTheHighestGivenWhenIdsComeOutOfOrder) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    auto conn = test::TestConnection();
    // Inserts a message with a chosen id and numbers it in one transaction, returning the number
    // given. The fixed id stands in for one handed out by another node.
    auto numbered = [&](int id) {
        TNummernTransaction t(*conn);
        LockLageNummern(*conn, lage);
        TQuery ins(*conn, "INSERT INTO LF_NACHRICHTEN (ID, LAGE, ADD_USER, BETREFF) VALUES (:ID, :LAGE, "
                          "'Knoten', 'Meldung')");
        ins.ParamByName("ID").SetInteger(id);
        ins.ParamByName("LAGE").SetInteger(lage);
        ins.ExecSQL();
        int nummer = SetNachrichtNummer(*conn, lage, id);
        t.Commit();
        return nummer;
    };
    // Starting 1000 above the highest id keeps the three ids used below free. With an empty table
    // IFNULL turns the NULL maximum into 0, so hoch is 1000.
    const int hoch = std::stoi(TEinsatzEnv::Scalar("SELECT IFNULL(MAX(ID), 0) + 1000 FROM lf_nachrichten"));
    EXPECT_EQ(numbered(hoch), 1);
    // With hoch at 1000 this is id 500. Counting messages up to its own id would give 1, which id
    // 1000 already has; going on from the highest number gives 2.
    EXPECT_EQ(numbered(hoch - 500), 2);
    EXPECT_EQ(numbered(hoch + 1), 3);
    // Sorted by id, the sequence is 500, 1000, 1001, and their numbers are 2, 1, 3.
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT GROUP_CONCAT(NUMMER ORDER BY ID) FROM lf_nachrichten WHERE LAGE = " + N(lage)),
              "2,1,3");
}

// Sends that meet are written together; one that fails in the database fails alone, and its number is not
// taken.
TEST_F(Lagen, ParallelSendWithOneFailingKeepsTheOthers) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    std::vector<std::string> cookies;
    // Eight sessions in the same situation make it likely that sends meet and are written
    // together.
    for (int i = 0; i < 8; ++i) {
        cookies.push_back(Leiter());
        Select(cookies.back(), lage);
    }
    // The subject "Kaputt" makes the insert fail ("Subquery returns more than 1 row").
    test::ExecScript(
        "CREATE OR REPLACE TRIGGER lf_nachrichten_kaputt BEFORE INSERT ON lf_nachrichten FOR EACH ROW "
        "SET NEW.BETREFF = IF(NEW.BETREFF = 'Kaputt', (SELECT 1 UNION SELECT 2), NEW.BETREFF)");
    // Exactly one of the 80 sends is expected to end up here.
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int i = 0; i < 8; ++i)
        pool.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k) {
                // Thread 3 sends the failing subject in its fifth round, while the other threads
                // are still likely to be sending.
                auto r =
                    Env->Post("/action/vyxcommand/neuenachricht/senden",
                              {{"betreff", i == 3 && k == 4 ? "Kaputt" : "Meldung"}, {"empfaenger[]", "S2"}},
                              cookies[i]);
                if (r.Status != 200) ++failed;
            }
        });
    for (auto& th : pool) th.join();
    // Dropped after the join, when no send is running. Emptying the tables does not remove a
    // trigger, so it would otherwise stay on the table for the following tests.
    test::ExecScript("DROP TRIGGER lf_nachrichten_kaputt");
    EXPECT_EQ(failed, 1);
    // 80 sends less the failed one leave 79. The maximum of 79 shows that the failure left no gap
    // in the numbers, and the last value that the kept messages are the ones with the valid
    // subject.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT NUMMER), '/', MIN(NUMMER), '/', "
                            "MAX(NUMMER), '/', SUM(BETREFF = 'Meldung')) FROM lf_nachrichten WHERE LAGE = " +
                            N(lage)),
        "79/79/1/79/79");
    // One S2 row per kept message: writing several sends together must neither lose recipients nor
    // store them twice.
    EXPECT_EQ(
        test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_empf e JOIN lf_nachrichten n ON n.ID = "
                        "e.NACHRICHT WHERE e.EMPFAENGER = 'S2' AND n.LAGE = " +
                        N(lage)),
        79);
}

// A function taken out of the situation after it was selected can no longer send into it.
TEST_F(Lagen, SendRefusedForFunctionNoLongerAdmitted) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    // Selected while the situation is still open to all functions, so the selection itself is
    // valid.
    Select(leiter, lage);
    ASSERT_EQ(Call("lage/editlage",
                   {{"lageid", N(lage)}, {"name", "L"}, {"dauerlage", "0"}, {"funktionen[]", "S2"}}, leiter)
                  .Status,
              200);
    auto r = Call("vyxcommand/neuenachricht/senden", {{"betreff", "x"}}, leiter);
    // The session still has the situation selected, so the permission has to be checked again on
    // each send and not just at selection.
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(Logged("Keine Berechtigung: Die Funktion S1 ist für die Lage nicht freigegeben."));
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten"), 0);
}

TEST_F(Lagen, ReadingStatesSightingsAndTags) {
    std::string leiter = Leiter(), funker = Funker();
    int lage = NewLage(leiter);
    Select(leiter, lage);
    Select(funker, lage);
    // Recipients are stored in the order S2, S1, then the copy for S3; the checks below sort by
    // row id and depend on it.
    int id =
        Send(leiter, {{"betreff", "Lage"}, {"empfaenger[]", "S2"}, {"empfaenger[]", "S1"}, {"info[]", "S3"}});

    // The information copy read becomes done at once; a recipient's read stays read.
    ASSERT_EQ(Call("vyxcommand/savezusatzfunktionen", {{"zusatzfunktionen", "S3"}}, funker).Status, 200);
    std::vector<std::string> t;
    // The message is named by its running number here, whereas addsichtung and addtag take the row
    // id. One request covers the functions of the session, S2 from the login and S3 as additional
    // function.
    auto r = Call("vyxcommand/bearbeitungsstatus", {{"nummer", "1"}, {"status", "Gelesen"}}, funker, &t);
    ASSERT_EQ(r.Status, 200) << Text(r);
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|LF|UPDATEMSG|" + N(lage) + "|" + N(id)});
    // S2 is read but not done, S1 is untouched and has no reader, so CONCAT_WS skips that part,
    // and S3 went straight to Erledigt with a time set.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT_WS(':', EMPFAENGER, STATUS, GELESEN_USER, "
                                  "ERLEDIGT_TIME IS NOT NULL) ORDER BY ID) FROM lf_nachrichten_empf WHERE "
                                  "NACHRICHT = " +
                                  N(id)),
              "S2:Gelesen:Funker:0,S1:Ungelesen:0,S3:Erledigt:Funker:1");
    // The history records the recipient's change alone; the information copy of S3 leaves no
    // entry.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(EMPFAENGER, '=', STATUS)) FROM "
                                  "lf_nachrichten_verlauf_empf WHERE NACHRICHT = " +
                                  N(id)),
              "S2=Gelesen");
    ASSERT_EQ(
        Call("vyxcommand/bearbeitungsstatus", {{"nummer", "1"}, {"status", "In_Bearbeitung"}}, leiter).Status,
        200);
    // Leiter's session acts for S1, so this changes the S1 row and records who is working on it.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT(STATUS, INPROGRESS_USER) FROM lf_nachrichten_empf WHERE "
                                  "EMPFAENGER = 'S1' AND NACHRICHT = " +
                                  N(id)),
              "In_BearbeitungLeiter");

    // Adding S2 as E is refused because that function already has a sighting of this type; the
    // same function with another type is accepted further down. The other cases are unknown
    // numbers, ids, states and types.
    struct TCase {
        std::string Action;
        TFields Fields;
        long Status;
        std::string Text;
    } refusals[] = {
        {"vyxcommand/bearbeitungsstatus",
         {{"nummer", "7"}, {"status", "Gelesen"}},
         400,
         "Ungültiger Aufruf: Nachricht nicht gefunden."},
        {"vyxcommand/bearbeitungsstatus",
         {{"nummer", "eins"}, {"status", "Gelesen"}},
         400,
         "Ungültiger Aufruf: Nachricht nicht gefunden."},
        {"vyxcommand/bearbeitungsstatus",
         {{"nummer", "1"}, {"status", "Verloren"}},
         400,
         "Ungültiger Aufruf: Unbekannter Bearbeitungsstatus: Verloren"},
        {"vyxcommand/addsichtung",
         {{"id", N(id)}, {"funktion", "S2"}, {"typ", "E"}},
         400,
         "Ungültiger Aufruf: Sichtung bereits vorhanden."},
        {"vyxcommand/addsichtung",
         {{"id", "x"}, {"funktion", "S2"}, {"typ", "E"}},
         400,
         "Ungültiger Aufruf: Nachricht ist keine Nummer: x"},
        {"vyxcommand/addsichtung",
         {{"id", N(id + 100)}, {"funktion", "S2"}, {"typ", "E"}},
         400,
         "Ungültiger Aufruf: Nachricht nicht gefunden."},
        {"vyxcommand/addsichtung",
         {{"id", N(id)}, {"funktion", "S4"}, {"typ", "X"}},
         400,
         "Ungültiger Aufruf: Typ der Sichtung muss E oder I sein."},
        {"vyxcommand/addtag",
         {{"nachricht", "zwei"}, {"tag", "wichtig"}},
         400,
         "Ungültiger Aufruf: Nachricht ist keine Nummer: zwei"},
    };
    // The two counts taken after the loop show that none of the refused calls added a sighting or
    // a tag.
    int rows = test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_empf");
    for (auto& c : refusals) {
        r = Call(c.Action, c.Fields, leiter);
        EXPECT_EQ(r.Status, c.Status) << c.Action;
        EXPECT_TRUE(Logged(c.Text)) << c.Text << c.Action;
    }
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_empf"), rows);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_tags"), 0);

    // A new sighting, then a change of its type (the status stays).
    ASSERT_EQ(Call("vyxcommand/addsichtung", {{"id", N(id)}, {"funktion", " S4 "}, {"typ", "I"}}, leiter, &t)
                  .Status,
              200);
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|LF|UPDATEMSG|" + N(lage) + "|" + N(id)});
    ASSERT_EQ(
        Call("vyxcommand/addsichtung", {{"id", N(id)}, {"funktion", "S2"}, {"typ", "I"}}, leiter).Status,
        200);
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(EMPFAENGER, TYP, STATUS) ORDER BY ID) FROM "
                                  "lf_nachrichten_empf WHERE NACHRICHT = " +
                                  N(id)),
              "S2IGelesen,S1EIn_Bearbeitung,S3IErledigt,S4IUngelesen");

    // Tags: once per message; removing.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Call("vyxcommand/addtag", {{"nachricht", N(id)}, {"tag", "wichtig"}}, leiter, &t).Status,
                  200);
    // These are the telegrams of the second, repeated addtag: there are none.
    EXPECT_TRUE(t.empty());
    // Count and user joined: one row although the tag was added twice.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT(COUNT(*), MAX(ADD_USER)) FROM lf_nachrichten_tags"),
              "1Leiter");
    ASSERT_EQ(Call("vyxcommand/removetag", {{"nachricht", N(id)}, {"tag", "wichtig"}}, leiter).Status, 200);
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_tags"), 0);
}

namespace {
// Sends files to a message as a multipart form and returns the body. The status and the error text
// are optional outputs. It does not set the log mark, so call Mark first when Logged is to be
// checked afterwards.
std::string Upload(TEinsatzEnv* env, const std::string& cookie, const std::string& nachricht,
                   const std::vector<std::pair<std::string, std::string>>& files, long* status = nullptr,
                   std::string* text = nullptr) {
    // A part is name, file name and data. The empty file name makes this one a plain form field
    // rather than a file.
    std::vector<test::TMultipartPart> parts = {{"nachricht", "", nachricht}};
    for (auto& [name, data] : files) parts.push_back({"anhang", name, data});
    // The boundary in the body and the one in the content type have to be identical, or the server
    // cannot split the parts.
    auto r = env->PostRaw("/action/vyxcommand/savenachrichtanhang", test::MultipartBody("grenze42", parts),
                          "multipart/form-data; boundary=grenze42", cookie);
    if (status) *status = r.Status;
    if (text) {
        // Same extraction as Lagen::Text, with the same marker length of 17.
        size_t at = r.Body.find("id=\"fehler-text\">");
        *text = at == std::string::npos ? r.Body : r.Body.substr(at + 17, r.Body.find("</p>", at) - at - 17);
    }
    return r.Body;
}
} // namespace

TEST_F(Lagen, AttachmentsAreStoredNeverOverwrittenAndServed) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    Select(leiter, lage);
    int id = Send(leiter, {{"betreff", "Mit Anhang"}});
    long status = 0;
    std::string text;
    // The second name loses its directory part and then equals the first, so both files compete
    // for one name within a single request.
    Upload(Env, leiter, N(id), {{"Lagebericht.txt", "eins"}, {"C:\\temp\\Lagebericht.txt", "zwei"}}, &status,
           &text);
    ASSERT_EQ(status, 200) << text;
    // Files lie below uploads/nachrichten, by situation id and then message id.
    const std::string folder =
        Env->Server().Folder().Path() + "/uploads/nachrichten/" + N(lage) + "/" + N(id) + "/";
    test::TTempDir none;
    (void)none;
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(folder + "Lagebericht.txt", bytes));
    EXPECT_EQ(bytes, "eins");
    // The later file gets a counter before the extension, and the first keeps its content.
    ASSERT_TRUE(ReadFileBytes(folder + "Lagebericht (2).txt", bytes));
    EXPECT_EQ(bytes, "zwei");
    // The table holds the names as finally stored, including the counter, since these are what the
    // page offers.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(FILENAME ORDER BY ID SEPARATOR '|') FROM "
                                  "lf_nachrichten_anlagen WHERE NACHRICHT = " +
                                  N(id)),
              "Lagebericht.txt|Lagebericht (2).txt");
    // The upload also sets the flag on the message row.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT ANLAGE FROM lf_nachrichten WHERE ID = " + N(id)), "1");
    EXPECT_NE(Env->Server().LogText().find("Nachrichten-Anhang gespeichert: " + folder + "Lagebericht.txt"),
              std::string::npos);

    // The page lists the files with links that serve them.
    auto page = Env->Get("/html/lage/nachrichten", leiter);
    ASSERT_EQ(page.Status, 200);
    size_t link = page.Body.find("href=\"/file/");
    ASSERT_NE(link, std::string::npos) << Env->Server().LogText();
    // 6 is the length of href=" so the cut begins at the slash and ends before the closing quote.
    std::string href = page.Body.substr(link + 6, page.Body.find('"', link + 6) - link - 6);
    auto file = Env->Get(href, leiter);
    EXPECT_EQ(file.Status, 200);
    EXPECT_EQ(file.Body, "eins");
    // The name is sent twice, plain and in the encoded filename* form, which can carry characters
    // outside ASCII.
    EXPECT_EQ(file.Header("content-disposition"),
              "inline; filename=\"Lagebericht.txt\"; filename*=UTF-8''Lagebericht.txt");

    // The first two cases fail on the file name, the last two on the message. In a/.. nothing
    // usable remains as a name once the directory is cut off.
    struct TCase {
        std::string Nachricht, Name;
        long Status;
        std::string Text;
    } refusals[] = {
        {N(id), "bild.exe", 400, "Ungültige Dateiendung: .exe"},
        {N(id), "a/..", 400, "Ungültiger Dateiname: a/.."},
        {"x", "ok.txt", 400, "Ungültiger Aufruf: Nachricht ist keine Nummer: x"},
        {N(id + 100), "ok.txt", 400, "Ungültiger Aufruf: Nachricht nicht gefunden."},
    };
    int rows = test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_anlagen");
    for (auto& c : refusals) {
        Mark();
        // The valid gut.txt comes first on purpose: if files were stored one by one while being
        // checked, it would already be on disk when the second part is refused.
        Upload(Env, leiter, c.Nachricht, {{"gut.txt", "g"}, {c.Name, "x"}}, &status, &text);
        EXPECT_EQ(status, c.Status) << c.Name;
        EXPECT_TRUE(Logged(c.Text)) << c.Name;
        EXPECT_FALSE(FileExists(folder + "gut.txt")) << c.Name;
    }
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_anlagen"), rows);

    // A message of another situation.
    int other = NewLage(leiter);
    // The message exists, but the session now works in another situation. The answer is the same
    // as for an unknown id, so it does not reveal that the message exists elsewhere.
    Select(leiter, other);
    Mark();
    Upload(Env, leiter, N(id), {{"gut.txt", "g"}}, &status, &text);
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(Logged("Ungültiger Aufruf: Nachricht nicht gefunden."));
}

TEST_F(Lagen, ExternalMessagesAreTakenOverArchivedAndRestored) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    Select(leiter, lage);
    const std::string p = Env->Server().Folder().Path();
    // Two files, one inside a folder that external attachments may come from and one outside of
    // it.
    Env->Server().Folder().Write("command_files/x1/plan.pdf", "PDF");
    Env->Server().Folder().Write("keys/geheim.txt", "nein");
    // Message 41 lists the same file twice to force a name clash, 42 has no attachment and 43
    // points to the file outside the attachment folders.
    test::ExecScript(
        "INSERT INTO lf_externe_nachrichten (ID, BETREFF, INHALT, ART, VORRANG, ABSENDER_KLARTEXT) "
        "VALUES (41, 'Hilfeersuchen', 'Pumpen', 'Funk', 'sofort', 'Kreis Süd'), (42, 'Zweite', '', '', "
        "'', 'Kreis'), (43, 'Fremd', '', '', '', 'X');"
        "INSERT INTO lf_externe_nachrichten_anlagen (EXTERNE_NACHRICHT_ID, FILENAME, PFAD) VALUES "
        "(41, 'plan.pdf', '" +
        p + "/command_files/x1/plan.pdf'), (41, 'plan.pdf', '" + p +
        "/command_files/x1/plan.pdf'), (43, 'geheim.txt', '" + p + "/keys/geheim.txt')");
    std::vector<std::string> t;
    auto r = Call("vyxcommand/importexternenachricht", {{"extid", "41"}}, leiter, &t);
    ASSERT_EQ(r.Status, 200) << Text(r);
    EXPECT_EQ(t, std::vector<std::string>{"UPDATE|LF|NEWMSG|" + N(lage)});
    std::string id = TEinsatzEnv::Scalar("SELECT MAX(ID) FROM lf_nachrichten");
    // The plain sender text becomes VON and the importing session's function ADD_FUNKTION. NUMMER
    // is NULL: an imported message has no running number. ANLAGE is set because of the
    // attachments.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT_WS('/', BETREFF, INHALT, ART, VORRANG, VON, ADD_FUNKTION, "
                                  "NUMMER IS NULL, ANLAGE) FROM lf_nachrichten WHERE ID = " +
                                  id),
              "Hilfeersuchen/Pumpen/Funk/sofort/Kreis Süd/S1/1/1");
    // The recipients come from the seeded defaults: S1 has DEFAULT_AN and becomes E, S2 has
    // DEFAULT_CC and becomes I.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(TYP, EMPFAENGER) ORDER BY TYP) FROM "
                                  "lf_nachrichten_empf WHERE NACHRICHT = " +
                                  id),
              "ES1,IS2");
    const std::string folder = p + "/uploads/nachrichten/" + N(lage) + "/" + id + "/";
    // The attachments are copied into the message's own folder under the same naming rule as
    // uploads, so the double entry gives plan.pdf and plan (2).pdf.
    EXPECT_TRUE(FileExists(folder + "plan.pdf"));
    EXPECT_TRUE(FileExists(folder + "plan (2).pdf"));
    // Taking over is marked by LAGE and the closing fields while ARCHIVIERT stays 0. This keeps a
    // message that was taken over apart from one that was archived.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT_WS('/', LAGE, ARCHIVIERT, CLOSE_USER, CLOSE_FUNKTION, "
                                  "CLOSE_TIMESTAMP IS NOT NULL) FROM lf_externe_nachrichten WHERE ID = 41"),
              N(lage) + "/0/Leiter/S1/1");

    // 41 already belongs to a situation and cannot be imported twice. 43 is refused for the place
    // of its attachment. 42 has not been archived at this point, so there is nothing to restore.
    struct TCase {
        std::string Action, Extid;
        long Status;
        std::string Text;
    } refusals[] = {
        {"vyxcommand/importexternenachricht", "41", 400,
         "Ungültiger Aufruf: Die externe Nachricht wurde bereits in eine Lage übernommen."},
        {"vyxcommand/importexternenachricht", "", 400,
         "Ungültige Anfrage: Keine externe Nachricht ausgewählt."},
        {"vyxcommand/importexternenachricht", "x", 400,
         "Ungültige Anfrage: Die externe Nachricht ist keine Nummer."},
        {"vyxcommand/importexternenachricht", "99", 400,
         "Ungültiger Aufruf: Externe Nachricht nicht gefunden."},
        {"vyxcommand/importexternenachricht", "43", 400,
         "Ungültiger Aufruf: Anhang der externen Nachricht liegt nicht in einem Anhangsordner: " + p +
             "/keys/geheim.txt"},
        {"vyxcommand/reopenexternenachricht", "42", 400,
         "Die externe Nachricht ist nicht mehr archiviert und wurde nicht verändert."},
    };
    int messages = test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten");
    for (auto& c : refusals) {
        r = Call(c.Action, {{"extid", c.Extid}}, leiter);
        EXPECT_EQ(r.Status, c.Status) << c.Extid;
        EXPECT_TRUE(Logged(c.Text)) << c.Text << c.Extid;
    }
    // This matters most for 43, where the refusal comes from the attachment: no message without
    // its file may remain.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten"), messages);

    // Archive twice, restore once.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Call("vyxcommand/closeexternenachricht", {{"extid", "42"}}, leiter).Status, 200);
    // Archiving an archived message again is accepted, unlike restoring one that is not archived.
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT CONCAT(ARCHIVIERT, CLOSE_USER) FROM lf_externe_nachrichten WHERE ID = 42"),
              "1Leiter");
    ASSERT_EQ(Call("vyxcommand/reopenexternenachricht", {{"extid", "42"}}, leiter).Status, 200);
    // Restoring clears the closing user, and the message belongs to no situation, so it is open
    // again.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT_WS('/', ARCHIVIERT, LAGE IS NULL, CLOSE_USER IS NULL) FROM "
                                  "lf_externe_nachrichten WHERE ID = 42"),
              "0/1/1");
}

TEST_F(Lagen, IncidentsJoinASituationWithTheirJournal) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    Select(leiter, lage);
    // Five earlier messages, so the journal entries have to continue at number 6 instead of
    // starting at 1.
    for (int i = 0; i < 5; ++i) Send(leiter, {{"betreff", "Vorher"}});
    int enr = TEinsatzEnv::NewEinsatz();
    // Three entries with different users and times; VON and AN are filled, empty and NULL, and
    // each of these forms has to be copied without failing.
    test::ExecScript(
        "INSERT INTO einsatzverlauf (EINSATZNUMMER, ADD_USER, ADD_TIMESTAMP, TYP, VON, AN, EINTRAG) "
        "VALUES (" +
        N(enr) + ", 'Meier', '2026-01-02 10:00:00', 'Lage', 'ELW', 'S2', 'Erster'), (" + N(enr) +
        ", 'Meier', '2026-01-02 10:05:00', 'Auftrag', '', '', 'Zweiter'), (" + N(enr) +
        ", 'Stab1', '2026-01-02 10:10:00', 'Info', NULL, NULL, 'Dritter')");
    std::vector<std::string> t;
    auto r = Call("vyxcommand/addeinsatztolage",
                  {{"lageid", N(lage)}, {"einsatznummer", N(enr)}, {"addetb", "1"}}, leiter, &t);
    ASSERT_EQ(r.Status, 200) << Text(r);
    // The incident's journal is announced once; the three copied messages send no NEWMSG
    // telegrams.
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|VERLAUF|" + N(enr)});
    // Each entry becomes a message that keeps its own author and time instead of those of the
    // request. The type and the incident number form the subject, and the function ETB-Doku marks
    // the origin.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT_WS('|', NUMMER, ADD_USER, ADD_FUNKTION, ADD_TIME, "
                            "BETREFF, INHALT) ORDER BY ID SEPARATOR ';') FROM lf_nachrichten WHERE "
                            "ADD_FUNKTION = 'ETB-Doku'"),
        "6|Meier|ETB-Doku|2026-01-02 10:00:00|Lage (Einsatz " + N(enr) +
            ")|Erster;7|Meier|ETB-Doku|2026-01-02 10:05:00|Auftrag (Einsatz " + N(enr) +
            ")|Zweiter;8|Stab1|ETB-Doku|2026-01-02 10:10:00|Info (Einsatz " + N(enr) + ")|Dritter");
    // The assignment itself is written to the incident's journal with a checksum. It is not among
    // the three messages above, so it does not end up in the situation.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT CONCAT_WS('|', ADD_USER, TYP, EINTRAG, LENGTH(CHECKSUM)) FROM "
                                  "einsatzverlauf WHERE ID = (SELECT MAX(ID) FROM einsatzverlauf)"),
              "Leiter|Einsatz in Lage übernommen|Der Einsatz wurde der Lage " + N(lage) + " zugeordnet|64");
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT LFID FROM lf_einsaetze WHERE EINSATZNUMMER = " + N(enr)), N(lage));

    // Already in a situation: the answer says so and nothing changes.
    int other = NewLage(leiter);
    r = Call("vyxcommand/addeinsatztolage", {{"lageid", N(other)}, {"einsatznummer", N(enr)}}, leiter);
    // Not treated as an error: the status is 200, and the caller can tell the case by the text of
    // the body alone.
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Body, "Der Einsatz ist bereits einer Lage zugeordnet!");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_einsaetze"), 1);

    // Two parallel assignments of one incident leave one row and no failure.
    int second = TEinsatzEnv::NewEinsatz();
    // Sized before the threads start, so each one writes to its own element and the vector never
    // moves.
    std::vector<test::THttpResult> answers(4);
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; ++i)
        pool.emplace_back([&, i] {
            // The threads compete for two different situations. Which one wins is open, so just
            // the number of rows is checked below.
            answers[i] =
                Env->Post("/action/vyxcommand/addeinsatztolage",
                          {{"lageid", N(i % 2 ? lage : other)}, {"einsatznummer", N(second)}}, leiter);
        });
    for (auto& th : pool) th.join();
    for (auto& a : answers) EXPECT_EQ(a.Status, 200) << a.Body;
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_einsaetze WHERE EINSATZNUMMER = " + N(second)),
              1);

    int closed = TEinsatzEnv::NewEinsatz("Geschlossen");
    // The case with 9999 and a closed incident reports the situation, which shows that the
    // situation is checked before the incident. The removal of a closed incident is refused just
    // like its assignment.
    struct TCase {
        std::string Action;
        TFields Fields;
        long Status;
        std::string Text;
    } refusals[] = {
        {"vyxcommand/addeinsatztolage",
         {{"einsatznummer", N(enr)}},
         500,
         "Ungültige Anfrage: Keine Lage ausgewählt."},
        {"vyxcommand/addeinsatztolage",
         {{"lageid", N(lage)}},
         500,
         "Ungültige Anfrage: Keine Einsatznummer ausgewählt."},
        {"vyxcommand/addeinsatztolage",
         {{"lageid", "x"}, {"einsatznummer", "1"}},
         500,
         "Ungültige Anfrage: Die LageID ist keine Nummer."},
        {"vyxcommand/addeinsatztolage",
         {{"lageid", "9999"}, {"einsatznummer", N(closed)}},
         500,
         "Ungültige Anfrage: Die ausgewählte Lage ist nicht aktiv."},
        {"vyxcommand/addeinsatztolage",
         {{"lageid", N(lage)}, {"einsatznummer", N(closed)}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"vyxcommand/removeeinsatzfromlage",
         {{"einsatznummer", N(closed)}},
         403,
         "Keine Berechtigung: Einsatz bereits geschlossen"},
        {"vyxcommand/removeeinsatzfromlage", {}, 500, "Ungültige Anfrage: Keine Einsatznummer ausgewählt."},
    };
    int journal = test::CountRows("SELECT COUNT(*) AS N FROM einsatzverlauf");
    for (auto& c : refusals) {
        r = Call(c.Action, c.Fields, leiter);
        EXPECT_EQ(r.Status, c.Status) << c.Text;
        EXPECT_TRUE(Logged(c.Text)) << c.Text;
    }
    // A refused request leaves no trace in the journal either.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM einsatzverlauf"), journal);

    r = Call("vyxcommand/removeeinsatzfromlage", {{"einsatznummer", N(enr)}}, leiter, &t);
    ASSERT_EQ(r.Status, 200) << Text(r);
    EXPECT_EQ(t, std::vector<std::string>{"EINSATZ|VERLAUF|" + N(enr)});
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_einsaetze WHERE EINSATZNUMMER = " + N(enr)), 0);
    // The removal is journalled with a checksum as well, so the journal shows both directions.
    EXPECT_EQ(
        TEinsatzEnv::Scalar("SELECT CONCAT_WS('|', TYP, EINTRAG, LENGTH(CHECKSUM)) FROM einsatzverlauf WHERE "
                            "ID = (SELECT MAX(ID) FROM einsatzverlauf)"),
        "Einsatz aus Lage entfernt|Der Einsatz wurde aus der Lage entfernt|64");
}

TEST_F(Lagen, ReleaseMatrixWritesItsRowsOrNone) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    Select(leiter, lage);
    // The fields are columns of one table, one line per row: the first lines give SyncA, voll,
    // write yes, edit no. Case and blanks in the scope are ignored. The ziel[] fields name targets
    // with a scope only; SyncA occurs there a second time.
    auto r = Call("vyxcommand/savelagefreigabe",
                  {{"sync_benutzer[]", "SyncA\r\nSyncB\r\n"},
                   {"umfang[]", "VOLL \r\ngerichtet\r\n"},
                   {"schreiben[]", "1\r\n0\r\n"},
                   {"edit_lage[]", "0\r\n1\r\n"},
                   {"ziel[]", " Kreis Nord \r\nSyncA\r\n"},
                   {"ziel_umfang[]", "keine\r\nvoll\r\n"}},
                  leiter);
    ASSERT_EQ(r.Status, 200) << Text(r);
    EXPECT_EQ(r.Body, "OK");
    // voll gives 1:0, gerichtet 1:1 and keine 0:0 for AKTIV and NUR_GERICHTETE. SyncA has one row
    // and keeps its write permission despite the second mention as a target. Kreis Nord is stored
    // although it is switched off.
    EXPECT_EQ(TEinsatzEnv::Scalar(
                  "SELECT GROUP_CONCAT(CONCAT_WS(':', SYNC_BENUTZER, AKTIV, NUR_GERICHTETE, "
                  "SCHREIBEN, EDIT_LAGE, LASTCHANGE_USER) ORDER BY SYNC_BENUTZER) FROM lf_sync_lage "
                  "WHERE LAGE = " +
                  N(lage)),
              "Kreis Nord:0:0:0:0:Leiter,SyncA:1:0:1:0:Leiter,SyncB:1:1:0:1:Leiter");

    // In the first case there are two systems but one scope line, so the rows cannot be matched.
    // The scope Alles is reported in lower case, as it is after normalising. Leiter exists as a
    // user but has no SYNC_COMMAND.
    struct TCase {
        TFields Fields;
        std::string Text;
    } refusals[] = {
        {{{"sync_benutzer[]", "SyncA\r\nSyncB\r\n"},
          {"umfang[]", "keine\r\n"},
          {"schreiben[]", "0\r\n0\r\n"},
          {"edit_lage[]", "0\r\n0\r\n"}},
         "Ungültige Anfrage: Freigabematrix ist unvollständig."},
        {{{"sync_benutzer[]", "SyncA\r\n"},
          {"umfang[]", "Alles\r\n"},
          {"schreiben[]", "0\r\n"},
          {"edit_lage[]", "0\r\n"}},
         "Ungültige Anfrage: Unbekannter Freigabe-Umfang \"alles\"."},
        {{{"sync_benutzer[]", "Leiter\r\n"},
          {"umfang[]", "voll\r\n"},
          {"schreiben[]", "0\r\n"},
          {"edit_lage[]", "0\r\n"}},
         "Ungültige Anfrage: Sync-System ist nicht für Command-Sync freigegeben."},
        {{{"umfang[]", "voll\r\n"}}, "Ungültige Anfrage: Keine Freigaben übermittelt."},
    };
    // Snapshot of the stored matrix, compared after each refusal to show that no part of a refused
    // matrix was written.
    std::string before =
        TEinsatzEnv::Scalar("SELECT GROUP_CONCAT(CONCAT(SYNC_BENUTZER, AKTIV, NUR_GERICHTETE) "
                            "ORDER BY ID) FROM lf_sync_lage");
    for (auto& c : refusals) {
        r = Call("vyxcommand/savelagefreigabe", c.Fields, leiter);
        EXPECT_EQ(r.Status, 500);
        EXPECT_TRUE(Logged(c.Text)) << c.Text;
        EXPECT_EQ(TEinsatzEnv::Scalar(
                      "SELECT GROUP_CONCAT(CONCAT(SYNC_BENUTZER, AKTIV, NUR_GERICHTETE) ORDER BY ID) "
                      "FROM lf_sync_lage"),
                  before);
    }

    // Administrators only: by level or by admin level 4.
    TFields one = {{"sync_benutzer[]", "SyncA\r\n"},
                   {"umfang[]", "voll\r\n"},
                   {"schreiben[]", "0\r\n"},
                   {"edit_lage[]", "0\r\n"}};
    // The pointer refers to the live session, so values set through it apply to the next request.
    // Stufe 3 with the level from the login is refused, and the level Admin is enough even with
    // stufe 0.
    auto s = Session(leiter);
    s->SetValue("stufe", "3");
    r = Call("vyxcommand/savelagefreigabe", one, leiter);
    EXPECT_EQ(r.Status, 403);
    EXPECT_TRUE(
        Logged("Keine Berechtigung: Die Lagefreigabe darf nur von Administratoren bearbeitet werden."));
    s->SetValue("userlevel", "Admin");
    s->SetValue("stufe", "0");
    EXPECT_EQ(Call("vyxcommand/savelagefreigabe", one, leiter).Status, 200);
}

// A share of unc.ini as the folder of message files.
TEST_F(Lagen, AttachmentsOnAShareGoBelowItsMountPoint) {
    std::string leiter = Leiter();
    int lage = NewLage(leiter);
    Select(leiter, lage);
    int id = Send(leiter, {{"betreff", "Auf Freigabe"}});
    // A temporary folder plays the mounted share.
    test::TTempDir mount("vyxshare");
    Env->Server().Folder().Write("unc.ini",
                                 "[Share1]\nPath=\\\\srv\\daten\nMountPoint=" + mount.Path() + "\n");
    // unc.ini was written while the server was already running, so the known shares are dropped
    // and read again.
    ResetUNCConnections();
    InitUNCConnections();
    // Backslashes are halved twice, by C++ and by the SQL literal: eight in the source are two in
    // the table. The stored value is \\SRV\daten\vyx, with the server in capitals although unc.ini
    // has srv, so the match must ignore case.
    test::ExecScript(
        "INSERT INTO optionen (NAME, WERT) VALUES ('LF_NR_PATH', '\\\\\\\\SRV\\\\daten\\\\vyx')");
    long status = 0;
    std::string text;
    Upload(Env, leiter, N(id), {{"Plan.pdf", "%PDF"}}, &status, &text);
    ASSERT_EQ(status, 200) << text;
    std::string bytes;
    // The share part \\srv\daten is replaced by the mount point, and the rest of the path,
    // beginning with vyx, is kept below it.
    EXPECT_TRUE(
        ReadFileBytes(mount.File("vyx/uploads/nachrichten/" + N(lage) + "/" + N(id) + "/Plan.pdf"), bytes));
    EXPECT_EQ(bytes, "%PDF");
    // The table keeps the share notation and not the mount path, so the entry does not depend on
    // where this machine mounts the share.
    EXPECT_EQ(TEinsatzEnv::Scalar("SELECT PFAD FROM lf_nachrichten_anlagen WHERE NACHRICHT = " + N(id)),
              "\\\\SRV\\daten\\vyx\\uploads\\nachrichten\\" + N(lage) + "\\" + N(id) + "\\Plan.pdf");

    // The page links the file on the share, and that of a message taken in from a sync system.
    const std::string uuid = "7f1c2a9e-0b3d-4c55-9a61-2d8e4f0a1b2c";
    ASSERT_TRUE(ForceDirectories(Env->Server().Folder().File("command_files/" + uuid)));
    Env->Server().Folder().Write("command_files/" + uuid + "/Lagekarte.txt", "Karte vom Stab");
    // UNIQUE_ID equals the folder name below command_files, which ties the message to its files.
    test::ExecScript("INSERT INTO lf_nachrichten (LAGE, NUMMER, BETREFF, UNIQUE_ID) VALUES (" + N(lage) +
                     ", 99, 'Vom Stab', '" + uuid + "')");
    const std::string sync = TEinsatzEnv::Scalar("SELECT MAX(ID) FROM lf_nachrichten");
    // Backslashes in the path are doubled because the text goes into an SQL literal.
    test::ExecScript(
        "INSERT INTO lf_nachrichten_anlagen (NACHRICHT, LAGE, FILENAME, PFAD) VALUES (" + sync + ", " +
        N(lage) + ", 'Lagekarte.txt', '" +
        ReplaceAll(Env->Server().Folder().File("command_files/" + uuid + "/Lagekarte.txt"), "\\", "\\\\") +
        "')");
    auto page = Env->Get("/html/lage/nachrichten", leiter);
    ASSERT_EQ(page.Status, 200);
    for (const char* name : {"Plan.pdf", "Lagekarte.txt"}) {
        // The link is found by its visible name and the href is then searched backwards from
        // there, because the page holds several links and their order should not matter.
        const size_t at = page.Body.find("\">" + std::string(name) + "</a>");
        ASSERT_NE(at, std::string::npos) << name << "\n" << Env->Server().LogText();
        const size_t href = page.Body.rfind("href=\"/file/", at);
        ASSERT_NE(href, std::string::npos) << name;
        // The cut runs from behind href=" up to the quote at which the name pattern begins.
        auto file = Env->Get(page.Body.substr(href + 6, at - href - 6), leiter);
        EXPECT_EQ(file.Status, 200) << name;
        EXPECT_EQ(file.Body, std::string(name) == "Plan.pdf" ? "%PDF" : "Karte vom Stab");
    }
    // A stored path outside the folders of message files is not linked.
    test::ExecScript("UPDATE lf_nachrichten_anlagen SET PFAD = '/etc/passwd' WHERE NACHRICHT = " + sync);
    page = Env->Get("/html/lage/nachrichten", leiter);
    EXPECT_EQ(page.Body.find(">passwd</a>"), std::string::npos);
    // Removed so that the final count of 1 stands for Plan.pdf alone.
    test::ExecScript("DELETE FROM lf_nachrichten_anlagen WHERE NACHRICHT = " + sync);

    // A path on a share unc.ini does not name is refused.
    test::ExecScript("UPDATE optionen SET WERT = '\\\\\\\\andere\\\\daten' WHERE NAME = 'LF_NR_PATH'");
    Mark();
    Upload(Env, leiter, N(id), {{"Zwei.pdf", "x"}}, &status, &text);
    EXPECT_EQ(status, 500);
    // The log names the folder in share notation, which is what an administrator has to compare
    // with unc.ini.
    EXPECT_TRUE(Logged("Ordner konnte nicht erstellt werden: \\\\andere\\daten\\uploads\\nachrichten\\" +
                       N(lage) + "\\" + N(id)));
    // Still just Plan.pdf: no row is written for a file that could not be stored.
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM lf_nachrichten_anlagen"), 1);
    // The server's folder and the known shares outlive this test. Both are reset so that later
    // tests do not resolve paths to this test's mount folder.
    ResetUNCConnections();
    DeleteFileIfExists(Env->Server().Folder().File("unc.ini"));
}
