/*
 * Runs the database layer against a real server: parsing of named parameters, typed fields, row
 * editing, the connection pool, unidirectional reading and the repetition of write transactions.
 * The fixture empties one shared table before each of its tests and opens the connection the test
 * works on. Results that must be visible from outside, such as whether a transaction was
 * committed, are read with test::Scalar, which does not go through that connection. Tests of locks
 * use threads with a connection each and order their steps by atomic flags, while the pool's
 * expiry test sets its own clock.
 */
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "common/db.h"
#include "support/scalar.h"
#include "support/testdb.h"

using namespace vyx;

namespace {
// The table is created once for the suite and emptied before each test, so tests may count rows
// from zero. The connection is replaced each time too, and the previous one is closed by its
// unique_ptr.
class DBTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A t_db that is already in the database stays as it is: a changed column list takes
        // effect once the old table is gone.
        test::ExecScript(
            "CREATE TABLE IF NOT EXISTS t_db (ID INT AUTO_INCREMENT PRIMARY KEY, NAME VARCHAR(10), "
            "BETRAG DOUBLE, GROSS BIGINT, ZEIT DATETIME, TAG DATE, UHR TIME, FLAG TINYINT(1), "
            "MENGE DECIMAL(10,2), NOTIZ MEDIUMTEXT, STAMP TIMESTAMP NULL)");
    }
    void SetUp() override {
        test::TruncateTables({"t_db"});
        Conn = test::TestConnection();
    }
    std::unique_ptr<TDBConnection> Conn;
};
} // namespace

TEST(ParseNamedParams, SkipsLiteralsAndComments) {
    // Each case gives the SQL, the text expected after parsing and the parameter names in order. A
    // doubled quote does not end a literal, a line comment ends at its newline (so the :a after it
    // counts), and neither := nor :: starts a parameter.
    struct {
        const char* sql;
        const char* text;
        std::vector<std::string> params;
    } cases[] = {
        {"SELECT * FROM x WHERE a=:A AND b = :b_2", "SELECT * FROM x WHERE a=? AND b = ?", {"A", "b_2"}},
        {"SELECT ':nicht' , \":auch\", `:x` FROM y WHERE z=:z",
         "SELECT ':nicht' , \":auch\", `:x` FROM y WHERE z=?",
         {"z"}},
        {"SELECT 'it''s :x', :y", "SELECT 'it''s :x', ?", {"y"}},
        {"SELECT '12:30' -- :kommentar\n, :a /* :b */ # :c\n",
         "SELECT '12:30' -- :kommentar\n, ? /* :b */ # :c\n",
         {"a"}},
        {"SET @v := 1, @w = :p", "SET @v := 1, @w = ?", {"p"}},
        {"SELECT :a + :A + :a", "SELECT ? + ? + ?", {"a", "A", "a"}},
        {"SELECT x::int", "SELECT x::int", {}},
    };
    for (auto& c : cases) {
        TParsedSQL p = ParseNamedParams(c.sql);
        EXPECT_EQ(p.Text, c.text) << c.sql;
        // There is one entry for each question mark, spelled as written: ":a + :A + :a" gives a,
        // A, a, so the position in the list matches the position of the placeholder.
        EXPECT_EQ(p.Params, c.params) << c.sql;
    }
}

TEST_F(DBTest, ParametersNullsDatesAnd64Bit) {
    // :name stands here twice; the one value set for it must reach both NAME and NOTIZ.
    TQuery ins(*Conn, "INSERT INTO t_db (NAME, BETRAG, GROSS, ZEIT, TAG, UHR, FLAG, MENGE, NOTIZ) "
                      "VALUES (:name, :betrag, :gross, :zeit, :tag, :uhr, :flag, :menge, :name)");
    // Exactly the 10 characters NAME can hold, with a quote and a colon that must be stored as
    // they are.
    ins.ParamByName("name").SetString("Grüße ':x'");
    ins.ParamByName("betrag").SetFloat(1.5);
    // This is 2^53 + 1, the first whole number a double cannot hold. A detour through floating
    // point would bring back a number ending in 992.
    ins.ParamByName("gross").SetInteger(9007199254740993LL);
    ins.ParamByName("zeit").SetDateTime(EncodeDateTime(2026, 3, 1, 14, 30, 15));
    ins.ParamByName("tag").SetString("2026-03-02");
    ins.ParamByName("uhr").SetString("08:15:00");
    ins.ParamByName("flag").SetBoolean(true);
    ins.ParamByName("menge").SetString("12.50");
    ins.ExecSQL();
    EXPECT_EQ(ins.RowsAffected(), 1u);
    EXPECT_GT(ins.LastInsertId(), 0u);
    TQuery nul(*Conn, "INSERT INTO t_db (NAME) VALUES (:n)");
    nul.ParamByName("n").Clear();
    nul.ExecSQL();

    // The ':id' is a literal. Taken for a parameter, it would have no value and the query would
    // raise.
    TQuery q(*Conn, "SELECT * FROM t_db WHERE ':id' <> '' ORDER BY ID");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2u);
    EXPECT_EQ(q.FieldByName("name").AsString(), "Grüße ':x'");
    EXPECT_EQ(q.FieldByName("NOTIZ").AsString(), "Grüße ':x'");
    EXPECT_EQ(q.FieldByName("BETRAG").DataType(), TFieldType::ftFloat);
    // Text uses the decimal comma. A DOUBLE shows no trailing zeros, whereas the DECIMAL(10,2)
    // below keeps its two places as "12,50".
    EXPECT_EQ(q.FieldByName("BETRAG").AsString(), "1,5");
    EXPECT_EQ(q.FieldByName("GROSS").DataType(), TFieldType::ftLargeint);
    EXPECT_EQ(q.FieldByName("GROSS").AsLargeInt(), 9007199254740993LL);
    EXPECT_EQ(q.FieldByName("ZEIT").DataType(), TFieldType::ftDateTime);
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss", q.FieldByName("ZEIT").AsDateTime()),
              "2026-03-01 14:30:15");
    EXPECT_EQ(q.FieldByName("ZEIT").AsString(), "01.03.2026 14:30:15");
    EXPECT_EQ(q.FieldByName("TAG").AsString(), "02.03.2026");
    EXPECT_EQ(q.FieldByName("UHR").AsString(), "08:15:00");
    EXPECT_EQ(q.FieldByName("FLAG").DataType(), TFieldType::ftBoolean);
    EXPECT_TRUE(q.FieldByName("FLAG").AsBoolean());
    EXPECT_EQ(q.FieldByName("MENGE").AsString(), "12,50");
    EXPECT_DOUBLE_EQ(q.FieldByName("MENGE").AsFloat(), 12.5);
    EXPECT_EQ(q.FieldByName("ID").DataType(), TFieldType::ftAutoInc);
    // The size counts characters, not the bytes a character may take in the connection's character
    // set.
    EXPECT_EQ(q.FieldByName("NAME").Size(), 10u);
    EXPECT_EQ(q.FieldByName("NOTIZ").DataType(), TFieldType::ftMemo);
    q.Next();
    EXPECT_TRUE(q.FieldByName("NAME").IsNull());
    // NULL reads as empty text, so a caller that must tell the two apart needs IsNull.
    EXPECT_EQ(q.FieldByName("NAME").AsString(), "");
    q.Next();
    EXPECT_TRUE(q.Eof());
    // An unknown column name raises even when the query stands at its end.
    EXPECT_THROW(q.FieldByName("GIBTSNICHT"), std::runtime_error);
}

// A date-time at midnight keeps its time as text (a date column stays a date); a parameter that was
// never given a value raises instead of binding NULL, one cleared on purpose is NULL.
TEST_F(DBTest, MidnightTimesAndParametersNeverSet) {
    // One value goes into a DATETIME, a DATE and a TIMESTAMP column, so the difference in the text
    // read back comes from the column's type.
    TQuery ins(*Conn, "INSERT INTO t_db (NAME, ZEIT, TAG, STAMP) VALUES (:n, :z, :z, :z)");
    ins.ParamByName("n").SetString("nacht");
    ins.ParamByName("z").SetDateTime(EncodeDateTime(2026, 12, 16, 0, 0, 0));
    ins.ExecSQL();
    TQuery q(*Conn, "SELECT ZEIT, TAG, STAMP FROM t_db WHERE NAME = 'nacht'");
    q.Open();
    EXPECT_EQ(q.FieldByName("ZEIT").AsString(), "16.12.2026 00:00:00");
    EXPECT_EQ(q.FieldByName("STAMP").AsString(), "16.12.2026 00:00:00");
    EXPECT_EQ(q.FieldByName("TAG").AsString(), "16.12.2026");

    TQuery unset(*Conn, "INSERT INTO t_db (NAME, BETRAG) VALUES (:n, :b)");
    unset.ParamByName("n").SetString("ohne");
    try {
        unset.ExecSQL();
        ADD_FAILURE() << "a parameter without a value was bound";
    } catch (const TDBError& e) {
        EXPECT_STREQ(e.what(), "Der Parameter 'b' hat keinen Wert");
    }
    // The error came before the row was written: a missing value must not leave a half-filled row
    // behind.
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db WHERE NAME = 'ohne'"), "0");
    // The same query object goes on after the error. The name set earlier is still there, so
    // clearing the other parameter is enough.
    unset.ParamByName("b").Clear();
    unset.ExecSQL();
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db WHERE NAME = 'ohne' AND BETRAG IS NULL"), "1");
}

TEST_F(DBTest, ValueNeverBecomesSQL) {
    TQuery ins(*Conn, "INSERT INTO t_db (NAME) VALUES (:n)");
    ins.ParamByName("n").SetString("x'); DROP TABLE t_db; --");
    EXPECT_THROW(ins.ExecSQL(), TDBError); // too long for VARCHAR(10) in strict mode, and never run as SQL
    // Eight characters, so this one fits the column and is stored with its quotes as plain text.
    ins.ParamByName("n").SetString("a' OR '1");
    ins.ExecSQL();
    TQuery q(*Conn, "SELECT COUNT(*) AS N FROM t_db WHERE NAME = :n");
    // Pasted into the statement, this text would make the condition true for the stored row. As a
    // bound value it is compared with NAME and matches nothing.
    q.ParamByName("n").SetString("' OR 1=1 --");
    q.Open();
    EXPECT_EQ(q.FieldByName("N").AsInteger(), 0);
}

TEST_F(DBTest, InsertReturningAndRowEditor) {
    // An INSERT with RETURNING delivers rows, so it is run with Open and read like a SELECT.
    TQuery r(*Conn, "INSERT INTO t_db (NAME) VALUES (:n) RETURNING ID, NAME");
    r.ParamByName("n").SetString("eins");
    r.Open();
    ASSERT_EQ(r.RecordCount(), 1u);
    int64_t id = r.FieldByName("ID").AsLargeInt();
    EXPECT_GT(id, 0);

    TQuery e(*Conn, "SELECT ID, NAME, BETRAG, ZEIT FROM t_db WHERE ID = :id");
    e.ParamByName("id").SetInteger(id);
    e.Open();
    e.Edit();
    // The row editor shortens the text to fit the column, unlike a parameter, where the server
    // refuses an overlong value with an error.
    e.FieldByName("NAME").SetString("zwei mit Überlänge");
    e.FieldByName("BETRAG").SetFloat(2.25);
    e.Post();
    e.Append();
    e.FieldByName("NAME").SetString("drei");
    e.Post();
    // After Post the appended row is the current one and carries the key the server gave it,
    // without opening the query again.
    int64_t newId = e.FieldByName("ID").AsLargeInt();
    EXPECT_GT(newId, id);

    TQuery q(*Conn, "SELECT NAME, BETRAG FROM t_db ORDER BY ID");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 2u);
    EXPECT_EQ(q.FieldByName("NAME").AsString(), "zwei mit Ü"); // cut to the column's 10 characters
    EXPECT_DOUBLE_EQ(q.FieldByName("BETRAG").AsFloat(), 2.25);
    q.Next();
    EXPECT_EQ(q.FieldByName("NAME").AsString(), "drei");
    EXPECT_TRUE(q.FieldByName("BETRAG").IsNull());
}

TEST_F(DBTest, TransactionRollsBackUnlessCommitted) {
    {
        // Leaving the block without Commit makes the destructor roll back, so 'weg' must be
        // missing below.
        TTransaction t(*Conn);
        Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('weg')");
    }
    {
        TTransaction t(*Conn);
        Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('bleibt')");
        t.Commit();
    }
    TQuery q(*Conn, "SELECT NAME FROM t_db");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 1u);
    EXPECT_EQ(q.FieldByName("NAME").AsString(), "bleibt");
}

TEST_F(DBTest, TextProtocolForShowAndDDL) {
    // The backslash makes LIKE take the underscore literally; without it the underscore would
    // stand for any one character.
    TQuery q(*Conn, "SHOW TABLES LIKE 't\\_db'");
    q.Open();
    EXPECT_EQ(q.RecordCount(), 1u);
    Conn->ExecDirect("CREATE TABLE IF NOT EXISTS t_ddl (A INT)");
    TQuery d(*Conn, "DROP TABLE t_ddl");
    d.ExecSQL();
}

// A statement kept prepared on the connection sees the table as it is after a change of its columns.
TEST_F(DBTest, CachedStatementAfterTheTableChanged) {
    Conn->ExecDirect("CREATE OR REPLACE TABLE t_wechsel (A INT)");
    Conn->ExecDirect("INSERT INTO t_wechsel (A) VALUES (1)");
    // Runs the same SQL text each time with a new TQuery and returns the columns in the server's
    // order with their values. The equal text is what lets a statement kept on the connection be
    // used again.
    auto columns = [&] {
        TQuery q(*Conn, "SELECT * FROM t_wechsel WHERE A = :a");
        q.ParamByName("a") = 1;
        q.Open();
        std::string r;
        for (const TFieldDef& d : q.FieldDefs()) r += d.Name + "=" + q.FieldByName(d.Name).AsString() + ";";
        return r;
    };
    EXPECT_EQ(columns(), "A=1;");
    Conn->ExecDirect("ALTER TABLE t_wechsel ADD COLUMN B VARCHAR(10) NOT NULL DEFAULT 'neu'");
    EXPECT_EQ(columns(), "A=1;B=neu;");
    // A leaves its place and comes back at the end, so the column count and the positions change
    // while the name remains. Its default of 1 keeps the row matching the WHERE clause. Columns
    // remembered from the earlier run would give wrong names or values here.
    Conn->ExecDirect(
        "ALTER TABLE t_wechsel DROP COLUMN A, ADD COLUMN C INT NOT NULL DEFAULT 7, ADD COLUMN A INT "
        "NOT NULL DEFAULT 1");
    EXPECT_EQ(columns(), "B=neu;C=7;A=1;");
    Conn->ExecDirect("DROP TABLE t_wechsel");
}

TEST_F(DBTest, LargeValuesAreReadWhole) {
    // 200,004 bytes, more than a plain TEXT column could hold. The different ending shows whether
    // the tail was lost.
    std::string big(200000, 'x');
    big += "ende";
    TQuery ins(*Conn, "INSERT INTO t_db (NOTIZ) VALUES (:n)");
    ins.ParamByName("n").SetString(big);
    ins.ExecSQL();
    TQuery q(*Conn, "SELECT NOTIZ FROM t_db");
    q.Open();
    EXPECT_EQ(q.FieldByName("NOTIZ").AsString(), big);
}

TEST(DBPool, LimitAndExpiry) {
    // The pool reads this variable through the ClockMs lambda, so time passes without waiting. The
    // lambda holds a reference: the variable is declared before the pool so that it outlives it.
    int64_t now = 1000;
    TDBPool::TOptions o;
    o.MaximumItems = 3;
    o.ExpireTimeoutMs = 30000;
    o.CleanupIntervalMs = 60000;
    o.ClockMs = [&] { return now; };
    auto pool = TDBPool::Create(test::TestDBConfig(), o);
    {
        auto a = pool->Acquire();
        auto b = pool->Acquire();
        auto c = pool->Acquire();
        EXPECT_EQ(pool->InUse(), 3u);
        // With three of three connections in use the fourth request raises an error; the failed
        // request must not count as in use afterwards.
        EXPECT_THROW(pool->Acquire(), TDBError);
    }
    EXPECT_EQ(pool->InUse(), 0u);
    EXPECT_EQ(pool->Idle(), 3u);
    // The clock goes from 1000 to 21000. One connection is then used again, while the other two
    // were last used at 1000.
    now += 20000;
    {
        auto a = pool->Acquire(); // reused
        EXPECT_EQ(pool->Physical(), 3u);
    }
    now += 10000;
    // At 31000 two connections have been idle for 30000 ms, which already counts as expired, and
    // the third for 10000 ms.
    pool->Cleanup();
    EXPECT_EQ(pool->Idle(), 1u); // idle for 30 s: closed; the one used 10 s ago stays
    // At 91001 the last cleanup is 60001 ms ago, just past the interval, and the remaining
    // connection has been idle for 70001 ms. Acquire therefore closes it and opens a new one,
    // which is the single idle connection counted at the end.
    now += 60001;
    {
        auto a = pool->Acquire(); // the cleanup interval has passed: expired connections go first
    }
    EXPECT_EQ(pool->Idle(), 1u);
}

// A connection that lost its server takes the idle ones with it (they went to the same server, which a
// fail-over list then passes by): the next request gets a fresh connection instead of the next dead one.
TEST(DBPool, LostConnectionDropsTheIdleOnes) {
    auto pool = TDBPool::Create(test::TestDBConfig(), {});
    {
        // All three are held at once, which forces the pool to open three connections instead of
        // handing out one again.
        auto a = pool->Acquire();
        auto b = pool->Acquire();
        auto c = pool->Acquire();
    }
    ASSERT_EQ(pool->Idle(), 3u);
    {
        auto lost = pool->Acquire();
        TQuery id(*lost, "SELECT CONNECTION_ID()");
        id.Open();
        // The kill comes from a connection outside the pool. The pool's side does not notice until
        // the next statement fails, and that failure marks the connection as broken.
        test::TestConnection()->ExecDirect("KILL " + std::to_string(id.Field(0).AsLargeInt()));
        TQuery q(*lost, "SELECT 1");
        EXPECT_THROW(q.Open(), TDBError);
        EXPECT_TRUE(lost->Broken());
    }
    // Returning the broken connection dropped it together with the two idle ones that had not
    // failed themselves.
    EXPECT_EQ(pool->Idle(), 0u);
    EXPECT_EQ(pool->InUse(), 0u);
    auto next = pool->Acquire();
    TQuery q(*next, "SELECT 2");
    q.Open();
    EXPECT_EQ(q.Field(0).AsInteger(), 2);
}

TEST(DBPool, ManyThreads) {
    auto pool = TDBPool::Create(test::TestDBConfig(), {});
    std::vector<std::thread> threads;
    // Counted by all the threads at once, hence atomic; the checks wait until every thread has
    // been joined.
    std::atomic<int> ok{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Declared before the query, so the query is destroyed first and the connection
                // goes back to the pool with no result open on it.
                auto c = pool->Acquire();
                TQuery q(*c, "SELECT :v AS V");
                q.ParamByName("v").SetInteger(i);
                q.Open();
                if (q.FieldByName("V").AsInteger() == i) ++ok;
            }
        });
    for (auto& th : threads) th.join();
    // 8 threads with 50 rounds each. A thread holds one connection at a time, so 8 physical
    // connections are enough.
    EXPECT_EQ(ok.load(), 400);
    EXPECT_LE(pool->Physical(), 8u);
}

// A unidirectional query reads each row from the server as it moves on: values of every kind, one longer
// than the first buffer, NULLs; a query left early frees its connection for the next statement.
TEST_F(DBTest, UnidirectionalRowsComeOneAtATime) {
    const std::string big(100000, 'x');
    {
        TQuery ins(*Conn, "INSERT INTO t_db (NAME, BETRAG, GROSS, ZEIT, NOTIZ) VALUES (:n, :b, :g, :z, :t)");
        for (int i = 1; i <= 5; ++i) {
            ins.ParamByName("n").SetString("n" + std::to_string(i));
            ins.ParamByName("b").SetFloat(i + 0.5);
            // Runs from 2^31 in the first row to 2^35 in the fifth, all beyond a signed 32-bit
            // integer.
            ins.ParamByName("g").SetInteger(int64_t(1) << (30 + i));
            ins.ParamByName("z").SetString("2026-03-0" + std::to_string(i) + " 10:00:00");
            if (i == 3)
                ins.ParamByName("t").SetString(big);
            else if (i == 4)
                ins.ParamByName("t").Clear();
            else
                ins.ParamByName("t").SetString("kurz");
            ins.ExecSQL();
        }
    }
    TQuery q(*Conn, "SELECT NAME, BETRAG, GROSS, ZEIT, NOTIZ FROM t_db WHERE ID > :von ORDER BY ID");
    // Has to be set before Open, which decides how the rows are fetched.
    q.SetUnidirectional(true);
    q.ParamByName("von").SetInteger(0);
    q.Open();
    std::vector<std::string> names;
    for (; !q.Eof(); q.Next()) {
        names.push_back(q.FieldByName("NAME").AsString());
        // The number of names read so far is the 1-based row number, the same i the insert loop
        // used to make the values.
        const size_t i = names.size();
        EXPECT_DOUBLE_EQ(q.FieldByName("BETRAG").AsFloat(), double(i) + 0.5);
        EXPECT_EQ(q.FieldByName("GROSS").AsLargeInt(), int64_t(1) << (30 + i));
        EXPECT_EQ(q.FieldByName("ZEIT").AsString(), "0" + std::to_string(i) + ".03.2026 10:00:00");
        if (i == 3) {
            EXPECT_EQ(q.FieldByName("NOTIZ").AsString(), big);
        }
        // Row 4, with its NULL, follows the long value of row 3, and row 5 has text again: neither
        // the length nor the NULL state may carry over to the next row.
        EXPECT_EQ(q.FieldByName("NOTIZ").IsNull(), i == 4);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
    // Again, left after two rows: the connection serves the next statement.
    q.Open();
    q.Next();
    EXPECT_EQ(q.FieldByName("NAME").AsString(), "n2");
    // Three rows are still unread on the server's side. Close must clear them away, or the count
    // on the same connection would fail.
    q.Close();
    TQuery count(*Conn, "SELECT COUNT(*) FROM t_db");
    count.Open();
    EXPECT_EQ(count.Field(0).AsInteger(), 5);
    // Without rows it is at its end at once.
    q.ParamByName("von").SetInteger(99);
    // Expects no rows because the five IDs lie below 99, which relies on numbering starting low
    // again after SetUp.
    q.Open();
    EXPECT_TRUE(q.Eof());
    {
        // Destroyed in the middle.
        TQuery early(*Conn, "SELECT NAME FROM t_db ORDER BY ID");
        early.SetUnidirectional(true);
        early.Open();
        EXPECT_FALSE(early.Eof());
    }
    count.Open();
    EXPECT_EQ(count.Field(0).AsInteger(), 5);
}

namespace {
// Waits (bounded) until `flag` is set.
bool WaitFor(const std::atomic<bool>& flag) {
    // At most 1000 waits of 10 ms, about ten seconds, so a partner that failed cannot hang the
    // test. The caller learns from the result whether the flag was set.
    for (int i = 0; i < 1000 && !flag; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag;
}
} // namespace

TEST_F(DBTest, WriteTransactionThatLosesADeadlockRunsAgain) {
    test::ExecScript("INSERT INTO t_db (ID, GROSS) VALUES (1, 0), (2, 0)");
    auto other = test::TestConnection();
    std::atomic<bool> firstHolds{false}, secondHolds{false};
    std::atomic<int> tries{0};
    // Each takes one row and then the other's: InnoDB ends one of them with 1213.
    auto writer = [&](TDBConnection& conn, int mine, int theirs, std::atomic<bool>& holds,
                      std::atomic<bool>& waitFor) {
        // The flags stay set after the first try, so the repeated work does not wait for a partner
        // that may already have finished.
        RunWriteTransaction(conn, [&] {
            ++tries;
            TQuery q(conn, "UPDATE t_db SET GROSS = GROSS + 1 WHERE ID = :id");
            q.ParamByName("id").SetInteger(mine);
            q.ExecSQL();
            // Set once the own row is locked. As each side waits for the other's flag before its
            // second UPDATE, both locks are held and the deadlock is certain, not a matter of
            // timing.
            holds = true;
            WaitFor(waitFor);
            q.ParamByName("id").SetInteger(theirs);
            q.ExecSQL();
        });
    };
    std::string failure;
    std::thread second([&] {
        // An exception that left the thread function would end the whole program. Its text is kept
        // instead and checked after the join.
        try {
            writer(*other, 2, 1, secondHolds, firstHolds);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    writer(*Conn, 1, 2, firstHolds, secondHolds);
    second.join();
    EXPECT_EQ(failure, "");
    // Two first tries and one repetition by the side that lost.
    EXPECT_EQ(tries.load(), 3);
    // Both committed their two increments once.
    EXPECT_EQ(test::Scalar("SELECT SUM(GROSS) FROM t_db"), "4");
}

// A cluster node can end a transaction for a replicated one and let the next prepared statement run as
// if none had been started. Here the server ends it in the middle (a ROLLBACK the layer does not see):
// what ran after it neither commits by itself nor is committed as the whole, and the work runs again.
TEST_F(DBTest, TransactionEndedByTheServerInTheMiddleRunsAgainWhole) {
    int tries = 0;
    RunWriteTransaction(*Conn, [&] {
        ++tries;
        Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('vorher')");
        if (tries == 1) {
            // Sent through a TQuery, so the transaction object still believes that its transaction
            // is open.
            TQuery end(*Conn, "ROLLBACK");
            end.ExecSQL();
        }
        TQuery after(*Conn, "INSERT INTO t_db (NAME) VALUES (:name)");
        after.ParamByName("name").SetString("danach");
        after.ExecSQL();
        // not committed yet: another connection sees nothing of this try
        EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db"), "0");
    });
    // The first try loses 'vorher' to the ROLLBACK and must not keep 'danach'. The second runs
    // undisturbed and writes both, which is why the names appear once and in order.
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(test::Scalar("SELECT GROUP_CONCAT(NAME ORDER BY ID) FROM t_db"), "vorher,danach");
    EXPECT_FALSE(Conn->InTransaction());
    // The connection is back in autocommit: a single statement commits by itself.
    Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('allein')");
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db"), "3");
    // Always ended the same way, the work is refused as busy and nothing of it stays.
    test::TruncateTables({"t_db"});
    EXPECT_THROW(RunWriteTransaction(*Conn,
                                     [&] {
                                         Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('nie')");
                                         // Ends every try, not just the first, so the allowed
                                         // tries run out and the last failure becomes a TRefusal.
                                         Conn->ExecDirect("ROLLBACK");
                                         Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('nie')");
                                     }),
                 TRefusal);
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db"), "0");
    // A refused transaction must also leave the connection in autocommit, or this row would stay
    // invisible to the count.
    Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('allein')");
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db"), "1");
}

TEST_F(DBTest, WriteTransactionRetriesOnlyLockRacesAndThenRefusesInGerman) {
    // The server's message names the table together with its database, so the expected text needs
    // the real name.
    const std::string db = test::Scalar("SELECT DATABASE()");
    // The code alone does not decide. 1146 is repeated when the message names t_db, which exists,
    // but not for t_fehlt or a text without a table. 1064 is repeated when it is reported for a
    // trigger's body, but not for the statement's own syntax.
    struct {
        unsigned Code;
        int Tries;
        std::string Text = "Fehler";
    } cases[] = {
        {1213, kWriteTries},
        {1205, kWriteTries},
        {1467, kWriteTries},
        {1020, kWriteTries},
        // how a cluster node's abort can show while the statement opens its tables
        {1711, kWriteTries, "Unknown trigger has an error in its body: 'Query was empty'"},
        {1064, kWriteTries,
         "Trigger 't_db_bi' has an error in its body: 'You have an error in your SQL syntax; check the "
         "manual that corresponds to your MariaDB server version for the right syntax to use near '' at "
         "line 2'"},
        {1146, kWriteTries, "Table '" + db + ".t_db' doesn't exist"},
        {1064, 1, "You have an error in your SQL syntax"},
        {1146, 1, "Table '" + db + ".t_fehlt' doesn't exist"},
        {1062, 1},
        {1146, 1},
        {0, 1}};
    for (auto& c : cases) {
        test::TruncateTables({"t_db"});
        int tries = 0;
        try {
            RunWriteTransaction(*Conn, [&] {
                ++tries;
                // A real insert before the simulated error, so that a try that was not rolled back
                // would show up in the count below.
                Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('halb')");
                throw TDBError(c.Text, c.Code);
            });
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << c.Code << " " << c.Text;
        } catch (const TRefusal& e) {
            // The type of the exception tells the two outcomes apart: tries used up give a
            // TRefusal with status 503, while an error not worth repeating arrives after one try
            // as the TDBError with its own code.
            EXPECT_EQ(c.Tries, kWriteTries) << c.Code << " " << c.Text;
            EXPECT_STREQ(e.what(), "Die Datenbank ist gerade stark ausgelastet; die Änderung wurde nicht "
                                   "gespeichert. Bitte versuchen Sie es noch einmal.");
            EXPECT_EQ(e.ResponseCode(), 503);
        } catch (const TDBError& e) {
            EXPECT_EQ(c.Tries, 1) << c.Code << " " << c.Text;
            EXPECT_EQ(e.Code(), c.Code);
        }
        EXPECT_EQ(tries, c.Tries) << c.Code << " " << c.Text;
        // Every try was rolled back.
        EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db"), "0") << c.Code;
        EXPECT_FALSE(Conn->InTransaction());
    }
    // A refusal of the work is no lock race: rolled back, raised as it is.
    EXPECT_THROW(RunWriteTransaction(*Conn,
                                     [&] {
                                         Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('nein')");
                                         // Thrown after an insert, so the empty table below proves
                                         // the rollback.
                                         throw TRefusal("Ungültiger Aufruf: nein");
                                     }),
                 TRefusal);
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db"), "0");
    // The work's result is the helper's.
    EXPECT_EQ(RunWriteTransaction(*Conn, [&] { return 7; }), 7);
}

TEST_F(DBTest, WriteTransactionInsideATransactionIsPartOfIt) {
    TTransaction outer(*Conn);
    int tries = 0;
    // The inner call starts no transaction of its own and does not repeat. A deadlock undoes the
    // outer statements too, and the inner call could not run those again. The error therefore
    // passes through as TDBError, not as a refusal.
    EXPECT_THROW(RunWriteTransaction(*Conn,
                                     [&] {
                                         ++tries;
                                         Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('innen')");
                                         throw TDBError("Deadlock", 1213);
                                     }),
                 TDBError);
    EXPECT_EQ(tries, 1); // the outer transaction's helper runs the whole again
    EXPECT_TRUE(Conn->InTransaction());
    // An inner call that succeeds must not commit either: the outer rollback still has to remove
    // its row.
    RunWriteTransaction(*Conn, [&] { Conn->ExecSQL("INSERT INTO t_db (NAME) VALUES ('innen')"); });
    outer.Rollback();
    EXPECT_EQ(test::Scalar("SELECT COUNT(*) FROM t_db"), "0");
}

TEST_F(DBTest, StatementOutsideATransactionThatTimesOutOnALockRunsAgain) {
    test::ExecScript("INSERT INTO t_db (ID, GROSS) VALUES (1, 0)");
    auto holder = test::TestConnection();
    std::atomic<bool> held{false}, done{false};
    std::thread lock([&] {
        TTransaction t(*holder);
        holder->ExecSQL("UPDATE t_db SET GROSS = 10 WHERE ID = 1");
        // Set after the UPDATE, so the other connection starts its own one when the row is
        // certainly locked.
        held = true;
        // Held past the first lock wait time-out of the other connection.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        t.Commit();
        done = true;
    });
    ASSERT_TRUE(WaitFor(held));
    // With a limit of 1 s the first attempt gives up while the lock is held for 1.5 s; the
    // repeated one gets the row after the commit.
    Conn->ExecDirect("SET SESSION innodb_lock_wait_timeout = 1");
    TQuery q(*Conn, "UPDATE t_db SET GROSS = GROSS + 1 WHERE ID = 1");
    q.ExecSQL();
    lock.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(q.RowsAffected(), 1u);
    // The holder's committed 10 plus one increment: the attempt that timed out added nothing.
    EXPECT_EQ(test::Scalar("SELECT GROSS FROM t_db WHERE ID = 1"), "11");
}
