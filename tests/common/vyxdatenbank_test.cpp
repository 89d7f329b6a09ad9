#include <cstdlib>
#include <gtest/gtest.h>

#include "common/fileutil.h"
#include "common/netinfo.h"
#include "common/sysformat.h"
#include "common/textutil.h"
#include "common/vyxdatenbank.h"
#include "support/testdb.h"
#include "support/testenv.h"
#include "support/testutil.h"

using namespace vyx;
using vyx::test::ErrorOf;

namespace {

TVYXDatabaseConnectionInfo InfoFor(const TDatabaseOptions& o) {
    TVYXDatabaseConnectionInfo k;
    k.Reset();
    k.ServerName = o.Hostname;
    k.ServerPort = o.Port;
    k.DatabaseName = o.Database;
    k.Username = o.User;
    k.Password = o.Passwort;
    k.CACertificate = o.CACertificate;
    return k;
}

TVYXDatabaseConnectionInfo TestInfo() {
    return InfoFor(test::TestDatabase());
}

// A further database on the private server, filled by `sql` (statements separated by ";").
TDatabaseOptions Fixture(const std::string& suffix, const std::string& sql) {
    TDatabaseOptions o = test::ScratchDatabase(suffix);
    TDBConfig c = test::TestDBConfig();
    c.Database = o.Database;
    auto conn = TDBConnection::Connect(c);
    for (const std::string& s : SplitString(sql, ';'))
        if (!Trim(s).empty()) conn->ExecDirect(s);
    return o;
}

const char* kOptionenTable =
    "CREATE TABLE OPTIONEN (ID INT AUTO_INCREMENT PRIMARY KEY, NAME VARCHAR(100) NOT "
    "NULL UNIQUE, WERT TEXT NULL);";

class VYXDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        Db.AssignKonfig(TestInfo());
        Db.OpenDatabase();
        Db.ExecuteDBCommand("DELETE FROM OPTIONEN WHERE NAME LIKE 'TEST%'");
        Db.ExecuteDBCommand("DELETE FROM optionen_runtime WHERE name LIKE 'TEST%'");
    }
    TVYXDatabase Db;
};

} // namespace

TEST(VYXDatabaseConnectionInfo, IsVersionAtLeast) {
    struct {
        const char* version;
        const char* minimum;
        bool result;
    } cases[] = {
        {"2026.1", "2026.01.0", true},
        {"10.2", "9.9", true},
        {"2026.1.a", "2026.1.0", false},
        {"2027.a", "2026.1", true},
        {"2026.10", "2026.2", true},
        {"2026.01.01", "2026.01.01", true},
        {"2026.01.01", "2026.1.2", false},
        {"2025.12.31", "2026", false},
        {"2026", "2026.0.0.0", true},
        {"2026.0.0.1", "2026", true},
        {"a", "1", false},
        {"2026. 1", "2026.1", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TVYXDatabase::IsVersionAtLeast(c.version, c.minimum), c.result)
            << c.version << " " << c.minimum;
}

TEST(VYXDatabaseConnectionInfo, FilterJoins) {
    struct {
        const char* start;
        std::vector<const char*> add;
        const char* orResult;
        const char* andResult;
    } cases[] = {
        {"", {"A=1"}, "(A=1)", "(A=1)"},
        {"", {"A=1", "B=2"}, "(A=1) OR (B=2)", "(A=1) AND (B=2)"},
        {"X", {"A=1", "B=2"}, "X OR (A=1) OR (B=2)", "X AND (A=1) AND (B=2)"},
    };
    for (const auto& c : cases) {
        std::string orFilter = c.start, andFilter = c.start;
        for (const char* a : c.add) {
            TVYXDatabase::AddFilterORToSQL(orFilter, a);
            TVYXDatabase::AddFilterANDToSQL(andFilter, a);
        }
        EXPECT_EQ(orFilter, c.orResult);
        EXPECT_EQ(andFilter, c.andResult);
    }
    std::string f = "(A=1)";
    EXPECT_EQ(ErrorOf([&] { TVYXDatabase::AddFilterORToSQL(f, ""); }), "SQL-Bedingung ist leer");
    EXPECT_EQ(ErrorOf([&] { TVYXDatabase::AddFilterANDToSQL(f, ""); }), "SQL-Bedingung ist leer");
    EXPECT_EQ(f, "(A=1)");
}

TEST(VYXDatabaseConnectionInfo, IsLokalAndInfoString) {
    std::string computer = LowerCase(ComputerName());
    struct {
        std::string server;
        bool lokal;
    } cases[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {computer, !computer.empty()},
        {"LOCALHOST", false},
        {"::1", false},
        {"db.example", false},
        {UpperCase(computer), computer == UpperCase(computer)},
        {" 127.0.0.1", false},
    };
    for (const auto& c : cases) {
        TVYXDatabaseConnectionInfo k;
        k.Reset();
        k.ServerName = c.server;
        EXPECT_EQ(k.IsLokal(), c.lokal) << c.server;
    }
    TVYXDatabaseConnectionInfo k;
    k.Reset();
    EXPECT_EQ(k.ServerName, "127.0.0.1");
    EXPECT_EQ(k.DatabaseName, "VYXdb");
    EXPECT_EQ(k.Username, "root");
    EXPECT_EQ(k.Password, ""); // no built-in password
    EXPECT_EQ(k.ServerPort, 3306);
    EXPECT_TRUE(k.SSLConnection);
    k.Password = "geheim&<>";
    k.Username = "vyx";
    k.ServerName = "db1";
    k.ServerPort = 3307;
    EXPECT_EQ(k.ToInfoString(), "mariadb://vyx:****@db1:3307/VYXdb");
    k.Password.clear();
    EXPECT_EQ(k.ToInfoString(), "mariadb://vyx:****@db1:3307/VYXdb");
}

TEST(VYXDatabase, PropertiesTrimmedAndRefusedWhileConnected) {
    TVYXDatabase db;
    db.SetServerName("  db.example  ");
    EXPECT_EQ(db.ServerName(), "db.example");
    db.SetDBVersionCheckMin(" 2026.1 ");
    EXPECT_EQ(db.DBVersionCheckMin(), "2026.1");
    EXPECT_FALSE(db.Connected());
    db.CloseDatabase(); // nothing open: nothing happens
    EXPECT_EQ(db.Connection(), nullptr);
    EXPECT_EQ(ErrorOf([&] { db.CreateNewDBQuery(); }), "Datenbank nicht verbunden");
    EXPECT_EQ(ErrorOf([&] { db.GetDBVersion(); }), "Datenbank nicht verbunden");
    EXPECT_EQ(ErrorOf([&] { db.VerifyDBIdentity(); }), "Datenbank nicht verbunden");
    std::string msg;
    EXPECT_FALSE(db.CheckSQLExecute("SELECT 1", msg));
    EXPECT_EQ(msg, "Datenbank nicht verbunden");

    TVYXDatabase connected(TestInfo(), "");
    connected.OpenDatabase();
    ASSERT_TRUE(connected.Connected());
    const std::string refused =
        "Die Datenbank-Konfiguration kann nicht geändert werden, während die Datenbank verbunden ist.";
    std::string before = connected.ServerName();
    EXPECT_EQ(ErrorOf([&] { connected.SetServerName("other"); }), refused);
    EXPECT_EQ(ErrorOf([&] { connected.SetServerPort(1); }), refused);
    EXPECT_EQ(ErrorOf([&] { connected.Reset(); }), refused);
    EXPECT_EQ(connected.ServerName(), before);
    connected.CloseDatabase();
    connected.SetServerName("other");
    EXPECT_EQ(connected.ServerName(), "other");
}

TEST(VYXDatabase, OpenChecksTheRecordFirst) {
    test::TTempDir dir;
    dir.Write("cert.pem", "x");
    std::string missing = dir.File("fehlt.pem");
    struct {
        std::function<void(TVYXDatabaseConnectionInfo&)> change;
        const char* message;
    } cases[] = {
        {[](auto& k) { k.ServerName.clear(); }, "Kein Datenbank-Server definiert"},
        {[](auto& k) { k.DatabaseName.clear(); }, "Kein Datenbankname definiert"},
        {[](auto& k) { k.Username.clear(); }, "Kein Datenbank-Benutzer definiert"},
        {[&](auto& k) { k.SSLCertificate = dir.File("cert.pem"); },
         "Privater Schlüsel für SSL/TSL nicht definiert"},
        {[&](auto& k) {
             k.SSLCertificate = missing;
             k.SSLKey = dir.File("cert.pem");
         },
         "Zertifikatsdatei für SSL/TSL nicht gefunden"},
        {[&](auto& k) {
             k.SSLCertificate = dir.File("cert.pem");
             k.SSLKey = missing;
         },
         "Schlüsseldatei für SSL/TSL nicht gefunden"},
        {[&](auto& k) { k.CACertificate = missing; }, "CA-Zertifikat für Server-Verifikation nicht gefunden"},
    };
    for (const auto& c : cases) {
        TVYXDatabaseConnectionInfo k = TestInfo();
        c.change(k);
        TVYXDatabase db(k, "");
        int before = 0;
        db.OnBeforeConnect = [&](TVYXDatabase&) { ++before; };
        EXPECT_EQ(ErrorOf([&] { db.OpenDatabase(); }), c.message);
        EXPECT_EQ(before, 1);
        EXPECT_FALSE(db.Connected());
    }
}

TEST(VYXDatabase, DriverMessagesAndEmptyPassword) {
    TVYXDatabaseConnectionInfo k = TestInfo();
    k.Password = "falsch";
    TVYXDatabase db(k, "");
    int errors = 0;
    db.OnError = [&](TVYXDatabase&, std::exception_ptr&) { ++errors; };
    std::string msg = ErrorOf([&] { db.OpenDatabase(); });
    EXPECT_NE(msg.find("Access denied"), std::string::npos) << msg;
    EXPECT_EQ(errors, 1);
    k.Password.clear();
    db.AssignKonfig(k);
    msg = ErrorOf([&] { db.OpenDatabase(); });
    EXPECT_NE(msg.find("Access denied"), std::string::npos) << msg;
    EXPECT_FALSE(db.Connected());
    // An error handler may replace the error.
    db.OnError = [](TVYXDatabase&, std::exception_ptr& e) {
        e = std::make_exception_ptr(std::runtime_error("ersetzt"));
    };
    EXPECT_EQ(ErrorOf([&] { db.OpenDatabase(); }), "ersetzt");
}

TEST(VYXDatabase, IdentityAndVersion) {
    TDatabaseOptions leer = Fixture("leer", "");
    TDatabaseOptions fremd =
        Fixture("fremd", std::string(kOptionenTable) +
                             "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBNAME', 'ANDERE');"
                             "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBVERSION', '2026.1')");
    TDatabaseOptions klein =
        Fixture("klein", std::string(kOptionenTable) +
                             "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBNAME', 'vyx4mdb');"
                             "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBVERSION', '2026.1')");
    TDatabaseOptions ohne =
        Fixture("ohne", std::string(kOptionenTable) +
                            "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBNAME', 'VYX4MDB');"
                            "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('dbversion', '2026.1')");
    TDatabaseOptions leerversion =
        Fixture("leerversion", std::string(kOptionenTable) +
                                   "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBNAME', 'VYX4MDB');"
                                   "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBVERSION', '')");
    TDatabaseOptions neu =
        Fixture("neu", std::string(kOptionenTable) +
                           "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBNAME', 'VYX4MDB');"
                           "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('DBVERSION', '2026.10')");
    struct {
        TDatabaseOptions db;
        const char* minimum;
        std::string message;
    } cases[] = {
        {test::TestDatabase(), "", ""},
        {test::TestDatabase(), "2026.01.01", ""},
        {test::TestDatabase(), "2026.1", ""},
        {test::TestDatabase(), "2027",
         "Die VYX-Datenbank hat die falsche Version\r\n2026.01.01 (ist) < 2027 (soll)"},
        {leer, "", "Datenbank fehlerhaft (Tabelle OPTIONEN nicht vorhanden)"},
        {fremd, "", "Datenbank fehlerhaft (DBNAME ungültig)"},
        {klein, "", "Datenbank fehlerhaft (DBNAME ungültig)"},
        {ohne, "", "Datenbank fehlerhaft (DBVERSION nicht gefunden)."},
        {leerversion, "", "Datenbank fehlerhaft (DBVERSION fehlerhaft)."},
        {neu, "2026.2", ""},
        {neu, "2026.11", "Die VYX-Datenbank hat die falsche Version\r\n2026.10 (ist) < 2026.11 (soll)"},
    };
    for (const auto& c : cases) {
        TVYXDatabase db(InfoFor(c.db), c.minimum);
        int after = 0;
        db.OnAfterConnect = [&](TVYXDatabase&) { ++after; };
        EXPECT_EQ(ErrorOf([&] { db.OpenDatabase(); }), c.message) << c.db.Database << " " << c.minimum;
        EXPECT_EQ(db.Connected(), c.message.empty());
        EXPECT_EQ(after, c.message.empty() ? 1 : 0);
    }
}

TEST(VYXDatabase, ReopenClosesTheEarlierConnection) {
    TVYXDatabase db(TestInfo(), "");
    int before = 0, after = 0;
    db.OnBeforeClose = [&](TVYXDatabase&) { ++before; };
    db.OnAfterClose = [&](TVYXDatabase&) { ++after; };
    db.OpenDatabase();
    auto idOf = [&] {
        auto q = db.ExecuteNewDBQuery("SELECT CONNECTION_ID() AS id");
        return q->FieldByName("id").AsLargeInt();
    };
    int64_t first = idOf();
    db.OpenDatabase();
    int64_t second = idOf();
    EXPECT_NE(first, second);
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);
    // The first connection is gone on the server.
    auto q = db.PrepareNewDBQuery("SELECT COUNT(*) AS n FROM information_schema.processlist WHERE ID=:id");
    q->ParamByName("id") = first;
    q->Open();
    EXPECT_EQ(q->FieldByName("n").AsInteger(), 0);
    db.CloseDatabase();
    EXPECT_FALSE(db.Connected());
    EXPECT_EQ(before, 2);
    EXPECT_EQ(after, 2);
}

TEST(VYXDatabase, ReconnectsAfterALostConnection) {
    TVYXDatabase db(TestInfo(), "");
    db.OpenDatabase();
    auto idOf = [&] {
        return db.ExecuteNewDBQuery("SELECT CONNECTION_ID() AS id")->FieldByName("id").AsLargeInt();
    };
    int64_t first = idOf();
    test::TestConnection()->ExecDirect("KILL " + std::to_string(first));
    // the statement the loss interrupts fails; the next one runs on a new connection
    EXPECT_NE(ErrorOf([&] { idOf(); }), "");
    int64_t second = idOf();
    EXPECT_NE(second, first);
    EXPECT_TRUE(db.Connected());
    EXPECT_EQ(db.GetDBVersion(), "2026.01.01");
}

TEST(VYXDatabase, TlsVerifiesTheServer) {
    const char* ca = std::getenv("VYX_TEST_DB_CA");
    if (!ca || !*ca) GTEST_SKIP() << "kein CA-Zertifikat der Testdatenbank";
    test::TTempDir dir;
    ASSERT_TRUE(
        test::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=fremde CA' -keyout '" +
                         dir.File("other-key.pem") + "' -out '" + dir.File("other.pem") + "' 2>/dev/null"));
    TVYXDatabaseConnectionInfo k = TestInfo();
    k.SSLConnection = true;
    k.CACertificate = ca;
    {
        TVYXDatabase db(k, "");
        db.OpenDatabase();
        EXPECT_TRUE(db.Connected());
        auto q = db.ExecuteNewDBQuery("SHOW STATUS LIKE 'Ssl_cipher'");
        EXPECT_FALSE(q->Field(1).AsString().empty());
    }
    k.CACertificate = dir.File("other.pem");
    {
        TVYXDatabase db(k, "");
        std::string msg = ErrorOf([&] { db.OpenDatabase(); });
        EXPECT_FALSE(msg.empty());
        EXPECT_FALSE(db.Connected());
    }
    // The client certificate is presented: one of another CA is refused by the server, one of its own CA
    // is accepted.
    std::string caKey = ExtractFilePath(ca) + "ca-key.pem";
    if (!FileExists(caKey)) return;
    auto makeClient = [&](const std::string& name, const std::string& signer, const std::string& signerKey) {
        return test::RunCommand("openssl req -newkey rsa:2048 -nodes -subj '/CN=client' -keyout '" +
                                dir.File(name + "-key.pem") + "' -out '" + dir.File(name + ".csr") +
                                "' 2>/dev/null && openssl x509 -req -days 2 -in '" + dir.File(name + ".csr") +
                                "' -CA '" + signer + "' -CAkey '" + signerKey +
                                "' -CAcreateserial -CAserial '" + dir.File(name + ".srl") + "' -out '" +
                                dir.File(name + ".pem") + "' 2>/dev/null");
    };
    ASSERT_TRUE(makeClient("eigen", ca, caKey));
    ASSERT_TRUE(makeClient("fremd", dir.File("other.pem"), dir.File("other-key.pem")));
    k.CACertificate = ca;
    k.SSLCertificate = dir.File("eigen.pem");
    k.SSLKey = dir.File("eigen-key.pem");
    {
        TVYXDatabase db(k, "");
        db.OpenDatabase();
        EXPECT_TRUE(db.Connected());
    }
    k.SSLCertificate = dir.File("fremd.pem");
    k.SSLKey = dir.File("fremd-key.pem");
    {
        TVYXDatabase db(k, "");
        std::string msg = ErrorOf([&] { db.OpenDatabase(); });
        EXPECT_FALSE(msg.empty());
    }
}

TEST_F(VYXDatabaseTest, OptionStrings) {
    EXPECT_EQ(Db.GetOptionString("TEST_FEHLT", "def"), "def");
    Db.SetOptionString("TEST_A", "eins");
    Db.SetOptionString("TEST_A", "zwei");
    EXPECT_EQ(test::CountRows("SELECT COUNT(*) AS N FROM optionen WHERE NAME='TEST_A'"), 1);
    EXPECT_EQ(Db.GetOptionString("test_a", "def"), "zwei");
    Db.ExecuteDBCommand("INSERT INTO OPTIONEN (NAME, WERT) VALUES ('TEST_NULL', NULL), ('TEST_LEER', '')");
    EXPECT_EQ(Db.GetOptionString("TEST_NULL", "def"), "def");
    EXPECT_EQ(Db.GetOptionString("TEST_LEER", "def"), "");
    // the same name in another case: the options read it, GetDBVersion does not
    EXPECT_EQ(Db.GetOptionString("dbversion", "unbekannt - Fehler"), "2026.01.01");
    EXPECT_EQ(Db.GetDBVersion(), "2026.01.01");
    Db.DeleteOptionValue("test_a");
    EXPECT_EQ(Db.GetOptionString("TEST_A", "weg"), "weg");
    Db.SetOptionString("TEST_UMLAUT", "Übung & <x>");
    EXPECT_EQ(Db.GetOptionString("TEST_UMLAUT", ""), "Übung & <x>");
}

TEST_F(VYXDatabaseTest, OptionKinds) {
    Db.ExecuteDBCommand(
        "INSERT INTO OPTIONEN (NAME, WERT) VALUES ('TEST_NULL', NULL), ('TEST_LEER', ''), "
        "('TEST_TRUE', 'true'), ('TEST_01', '01'), ('TEST_1', '1'), ('TEST_HEX', '$1F'), "
        "('TEST_0X', '0x10'), ('TEST_ABC', 'abc'), ('TEST_500', '500'), ('TEST_ZEIT', '12:34:56'), "
        "('TEST_DATUMZEIT', '01.02.2026 07:08:09'), ('TEST_ZEICHEN', 'Ärger')");
    struct {
        const char* name;
        bool boolean;    // default false
        int32_t integer; // default 7
        const char* character;
    } cases[] = {
        {"TEST_FEHLT", false, 7, "#"},   {"TEST_NULL", false, 7, "#"}, {"TEST_LEER", false, 7, "#"},
        {"TEST_TRUE", false, 7, "t"},    {"TEST_01", false, 1, "0"},   {"TEST_1", true, 1, "1"},
        {"TEST_HEX", false, 31, "$"},    {"TEST_0X", false, 16, "0"},  {"TEST_ABC", false, 7, "a"},
        {"TEST_ZEICHEN", false, 7, "Ä"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Db.GetOptionBoolean(c.name, false), c.boolean) << c.name;
        EXPECT_EQ(Db.GetOptionInteger(c.name, 7), c.integer) << c.name;
        EXPECT_EQ(Db.GetOptionChar(c.name, "#"), c.character) << c.name;
    }
    EXPECT_TRUE(Db.GetOptionBoolean("TEST_LEER", true));
    EXPECT_TRUE(Db.GetOptionBoolean("TEST_NULL", true));

    Db.SetOptionBoolean("TEST_B", true);
    EXPECT_EQ(Db.GetOptionString("TEST_B", ""), "1");
    Db.SetOptionBoolean("TEST_B", false);
    EXPECT_EQ(Db.GetOptionString("TEST_B", ""), "0");
    Db.SetOptionInteger("TEST_I", -42);
    EXPECT_EQ(Db.GetOptionString("TEST_I", ""), "-42");
    Db.SetOptionChar("TEST_C", "Öl");
    EXPECT_EQ(Db.GetOptionString("TEST_C", ""), "Ö");

    EXPECT_EQ(Db.GetOptionIntegerRange("TEST_500", 1, 100, 50), 100);
    EXPECT_EQ(Db.GetOptionIntegerRange("TEST_I", 1, 100, 50), 1);
    EXPECT_EQ(Db.GetOptionIntegerRange("TEST_FEHLT", 1, 100, 50), 50);
    EXPECT_EQ(ErrorOf([&] { Db.GetOptionIntegerRange("TEST_500", 1, 1, 1); }),
              "Grenzen der Option sind fehlerhaft definiert (MaxValue <= MinValue)");
    EXPECT_EQ(ErrorOf([&] { Db.GetOptionIntegerRange("TEST_500", 1, 100, 101); }),
              "Standartwert liegt außerhalb der Grenzen [MinValue ... MaxValue] der Option");
    // the bounds are checked before the database is asked
    TVYXDatabase closed;
    EXPECT_EQ(ErrorOf([&] { closed.GetOptionIntegerRange("X", 5, 2, 3); }),
              "Grenzen der Option sind fehlerhaft definiert (MaxValue <= MinValue)");

    TDateTime def = EncodeTime(6, 30, 0);
    EXPECT_NEAR(Db.GetOptionTime("TEST_ZEIT", def), EncodeTime(12, 34, 56), 1e-9);
    EXPECT_NEAR(Db.GetOptionTime("TEST_FEHLT", def), def, 1e-9);
    EXPECT_NEAR(Db.GetOptionTime("TEST_ABC", def), def, 1e-9);
    EXPECT_NEAR(Db.GetOptionTime("TEST_LEER", def), def, 1e-9);
}

TEST_F(VYXDatabaseTest, RuntimeOptions) {
    Db.ExecuteDBCommand(
        "INSERT INTO optionen_runtime (name, wert) VALUES ('TEST_R', 'wert'), ('TEST_RN', NULL), "
        "('TEST_RL', ''), ('TEST_RI', '12')");
    EXPECT_EQ(Db.GetLaufzeitString("test_r", "d"), "wert");
    EXPECT_EQ(Db.GetLaufzeitString("TEST_RN", "d"), "d");
    EXPECT_EQ(Db.GetLaufzeitString("TEST_RL", "d"), "");
    EXPECT_EQ(Db.GetLaufzeitString("TEST_FEHLT", "d"), "d");
    EXPECT_EQ(Db.GetLaufzeitInteger("TEST_RI", 3), 12);
    EXPECT_EQ(Db.GetLaufzeitInteger("TEST_R", 3), 3);
    EXPECT_EQ(Db.GetLaufzeitInteger("TEST_RL", 3), 3);
    EXPECT_EQ(Db.GetLaufzeitInteger("TEST_FEHLT", 3), 3);
}

TEST_F(VYXDatabaseTest, QueriesAndCatalogue) {
    Db.ExecuteDBCommand("CREATE TABLE IF NOT EXISTS t_vyxdb (ID INT PRIMARY KEY, `NAME` VARCHAR(20))");
    Db.ExecuteDBCommand("DELETE FROM t_vyxdb");
    EXPECT_TRUE(Db.CheckTabelleExistiert("T_VYXDB"));
    EXPECT_FALSE(Db.CheckTabelleExistiert("t_fehlt"));
    EXPECT_TRUE(Db.CheckColumnExistiert("t_vyxdb", "name"));
    EXPECT_FALSE(Db.CheckColumnExistiert("t_vyxdb", "fehlt"));
    EXPECT_EQ(Db.CountRecordsets("t_vyxdb", ""), 0);
    EXPECT_FALSE(Db.CheckTabelleExistiertAndContainsData("t_vyxdb", ""));
    EXPECT_FALSE(Db.CheckTabelleExistiertAndContainsData("t_fehlt", ""));
    Db.ExecuteDBCommand("INSERT INTO t_vyxdb VALUES (1, 'a'), (2, 'b'), (3, 'b')");
    EXPECT_EQ(Db.CountRecordsets("t_vyxdb", ""), 3);
    EXPECT_EQ(Db.CountRecordsets("t_vyxdb", "NAME='b'"), 2);
    EXPECT_TRUE(Db.CheckTabelleExistiertAndContainsData("T_VYXDB", "ID=1"));
    EXPECT_FALSE(Db.CheckTabelleExistiertAndContainsData("T_VYXDB", "ID=9"));
    // the table name is a quoted identifier
    EXPECT_NE(ErrorOf([&] { Db.CountRecordsets("t_vyxdb`; DROP TABLE t_vyxdb; --", ""); }), "");
    EXPECT_TRUE(Db.CheckTabelleExistiert("t_vyxdb"));

    Db.ExecuteDBCommand("CREATE TRIGGER IF NOT EXISTS trg_vyxdb BEFORE INSERT ON t_vyxdb FOR EACH ROW SET "
                        "NEW.NAME = UPPER(NEW.NAME)");
    EXPECT_TRUE(Db.CheckTriggerExistiert("TRG_VYXDB"));
    EXPECT_NE(Db.TriggerRumpf("trg_vyxdb").find("UPPER"), std::string::npos);
    EXPECT_EQ(Db.TriggerRumpf("trg_fehlt"), "");
    EXPECT_FALSE(Db.CheckTriggerExistiert("trg_fehlt"));

    std::string msg;
    EXPECT_TRUE(Db.CheckSQLExecute("SELECT * FROM t_vyxdb", msg));
    EXPECT_FALSE(Db.CheckSQLExecute("SELECT * FROM t_fehlt", msg));
    EXPECT_NE(msg.find("t_fehlt"), std::string::npos) << msg;
    auto q = Db.PrepareNewDBQuery("SELECT NAME FROM t_vyxdb WHERE ID=:id");
    EXPECT_FALSE(q->Active());
    q->ParamByName("id") = 2;
    q->Open();
    EXPECT_EQ(q->FieldByName("NAME").AsString(), "b");
    EXPECT_NE(ErrorOf([&] { Db.ExecuteDBCommand("INSERT INTO t_fehlt VALUES (1)"); }), "");
    // "!" and "&" in SQL text are literal
    auto lit = Db.ExecuteNewDBQuery("SELECT '!x&y' AS t");
    EXPECT_EQ(lit->FieldByName("t").AsString(), "!x&y");
}
