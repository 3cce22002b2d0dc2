// The SQLite wrappers against real database files, checked through the
// sqlite3 command line where the file's content matters.

#include "SqlDatabase.h"
#include "SqlQuery.h"
#include "storage_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

using namespace storage_test;

namespace {

// Every test gets a fixture of its own with a database named after the running test, so files
// don't collide between tests. Statements go in through m_db or a SqlQuery built on it, and cli()
// reads the same file back from another process, which shows what was really committed.
class SqlWrapperTest : public ::testing::Test {
protected:
    SqlWrapperTest()
        : m_db(std::string("sql_") + ::testing::UnitTest::GetInstance()->current_test_info()->name(), "") {}

    void SetUp() override {
        m_path = m_db.filePath();
        ASSERT_FALSE(m_path.empty());
        // Removing the file before the first statement keeps CREATE TABLE from failing on a table
        // t that an earlier run left behind.
        std::remove(m_path.c_str());
        ASSERT_TRUE(m_db.execSql("CREATE TABLE t(a INTEGER, b REAL, c TEXT)"));
    }

    std::string cli(const std::string& sql) { return sqlite3Cli(m_path, sql); }

    SqlDatabase m_db;
    std::string m_path;
};

TEST_F(SqlWrapperTest, OnlyTheFirstStatementOfATextRuns) {
    EXPECT_TRUE(m_db.execSql("INSERT INTO t(a) VALUES(1); INSERT INTO t(a) VALUES(2)"));
    // Had the second INSERT run as well, group_concat would give "1,2".
    EXPECT_EQ(cli("SELECT group_concat(a) FROM t"), "1\n");
    EXPECT_TRUE(m_db.execSql("CREATE TABLE u(x); CREATE TABLE v(y)"));
    const std::vector<std::string> names = m_db.tableNames();
    EXPECT_EQ(names, (std::vector<std::string>{"t", "u"}));
}

// exec must not use up the first row: if it did, the loop below would collect 2 and 3 but not 1.
TEST_F(SqlWrapperTest, ExecOfASelectLeavesEveryRowToNext) {
    ASSERT_TRUE(m_db.execSql("INSERT INTO t(a) VALUES(3),(1),(2)"));
    SqlQuery query(m_db);
    ASSERT_TRUE(query.exec("SELECT a FROM t ORDER BY a"));
    std::vector<double> rows;
    while (query.next())
        rows.push_back(query.intAt(0));
    EXPECT_EQ(rows, (std::vector<double>{1, 2, 3}));
}

TEST_F(SqlWrapperTest, BoundValuesAreStoredAsGiven) {
    struct Case {
        const char* what;
        int intValue;
        double wideValue;
        std::string text;
        // What the command line prints for column b after the cast to INTEGER, so -2.9 is expected
        // as "-2".
        const char* storedWide;
    };
    const Case cases[] = {
        {"smallest int", INT_MIN, 0, "plain", "0"},
        // Doubles travel as 64-bit integers: exact up to 2^53, truncated
        // toward zero below one.
        {"2^53 + 1 rounds to 2^53", 7, 9007199254740993.0, "x", "9007199254740992"},
        {"negative fraction", 0, -2.9, "y", "-2"},
        {"large time", 1, 4102444800.0, "y", "4102444800"},
        {"text with SQL in it", 2, 5, "O'Brien'); DROP TABLE t; --", "5"},
        {"UTF-8 text", 3, 6, "\xe4\xb8\xad\xe6\x96\x87 clip.mp4", "6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty table, because the selects below have no WHERE clause and
        // expect exactly one row.
        ASSERT_TRUE(m_db.execSql("DELETE FROM t"));
        SqlQuery insert(m_db);
        ASSERT_TRUE(insert.prepareStatement("INSERT INTO t(a,b,c) VALUES(?,?,?)"));
        insert.addBindValue(c.intValue);
        insert.addBindValue(c.wideValue);
        insert.addBindValue(c.text);
        ASSERT_TRUE(m_db.execQuery(insert, ""));

        EXPECT_EQ(cli("SELECT a FROM t"), std::to_string(c.intValue) + "\n");
        // The cast makes the shell print whole digits instead of a floating-point form. typeof
        // gives real even for a value bound as an integer, because the REAL affinity of column b
        // converts it on storage.
        EXPECT_EQ(cli("SELECT CAST(b AS INTEGER), typeof(b) FROM t"), std::string(c.storedWide) + "|real\n");
        SqlQuery select(m_db);
        ASSERT_TRUE(select.exec("SELECT a,c FROM t"));
        ASSERT_TRUE(select.next());
        EXPECT_EQ(select.intAt(0), static_cast<double>(c.intValue));
        EXPECT_EQ(select.stringAt(1), c.text);
    }
    // The table is still there, so the DROP TABLE inside the bound text was kept as data and not
    // run.
    EXPECT_EQ(cli("SELECT count(*) FROM sqlite_master WHERE name='t'"), "1\n");
}

TEST_F(SqlWrapperTest, IntegerRoundTripThroughDoubleIsExactUpTo2To53) {
    ASSERT_TRUE(m_db.execSql("CREATE TABLE w(v INTEGER)"));
    // The literal 9007199254740993.0 has no exact double and is already 9007199254740992 before it
    // is bound, so the second value must read back equal to the first. The negative one loses its
    // last unit in the same way.
    for (double v : {9007199254740992.0, 9007199254740993.0, -9007199254740993.0}) {
        SqlQuery insert(m_db);
        insert.prepareStatement("INSERT INTO w(v) VALUES(?)");
        insert.addBindValue(v);
        ASSERT_TRUE(insert.exec(""));
    }
    SqlQuery select(m_db);
    ASSERT_TRUE(select.exec("SELECT v FROM w ORDER BY rowid"));
    std::vector<double> values;
    while (select.next())
        values.push_back(select.intAt(0));
    EXPECT_EQ(values, (std::vector<double>{9007199254740992.0, 9007199254740992.0, -9007199254740992.0}));
}

// A column is found by its name in the SELECT text, without regard to case and without the table
// prefix: t.a answers to "a" but not to "t.a", and t.c answers to "C".
TEST_F(SqlWrapperTest, ValueFindsColumnsByTheirSelectListName) {
    ASSERT_TRUE(m_db.execSql("INSERT INTO t(a,b,c) VALUES(7, 1.5, 'seven')"));
    struct Case {
        const char* sql;
        const char* name;
        bool found;
    };
    const Case cases[] = {
        {"SELECT t.a, b, t.c FROM t", "a", true},
        {"select T.A, b, t.c from t", "C", true},
        {"  SELECT a,b,c FROM t", "B", true},
        {"SELECT a,b,c FROM t", "t.a", false},
        // Only blanks are stripped around names: tabs before FROM stay in.
        {"SELECT a,c\t\tFROM t", "c", false},
        {"SELECT a,c\t\tFROM t", "C\t\t", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sql) + " / " + c.name);
        SqlQuery query(m_db);
        ASSERT_TRUE(query.exec(c.sql));
        ASSERT_TRUE(query.next());
        double number = -42;
        std::string text = "unchanged";
        // The string overload is tried when the double one refuses, so found tells whether either
        // of them could read the column.
        const bool found = query.value(c.name, number) || query.value(c.name, text);
        EXPECT_EQ(found, c.found);
        // A failed lookup must leave the output variable alone, so a caller can set a default
        // beforehand. The values -42 and "unchanged" stand for such defaults.
        if (!c.found) {
            EXPECT_EQ(number, -42);
            EXPECT_EQ(text, "unchanged");
        }
    }
    SqlQuery query(m_db);
    ASSERT_TRUE(query.exec("SELECT a,b,c FROM t"));
    ASSERT_TRUE(query.next());
    double a = 0, b = 0;
    std::string c;
    EXPECT_TRUE(query.value("a", a));
    EXPECT_TRUE(query.value("b", b));
    EXPECT_TRUE(query.value("c", c));
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 1.5);
    EXPECT_EQ(c, "seven");
}

// The two ways of reading differ on NULL: intAt and stringAt return 0 and an empty string, while
// value() returns false and keeps the caller's variable. Code that must tell NULL from a stored 0
// therefore needs value().
TEST_F(SqlWrapperTest, NullValuesReadAsZeroOrEmpty) {
    ASSERT_TRUE(m_db.execSql("INSERT INTO t(a,b,c) VALUES(NULL,NULL,NULL)"));
    SqlQuery query(m_db);
    ASSERT_TRUE(query.exec("SELECT a,b,c FROM t"));
    ASSERT_TRUE(query.next());
    EXPECT_EQ(query.intAt(0), 0);
    EXPECT_EQ(query.stringAt(2), "");
    // A column index out of range gives -1, which a stored -1 would give too.
    EXPECT_EQ(query.intAt(-1), -1);
    double number = -42;
    std::string text = "unchanged";
    EXPECT_FALSE(query.value("a", number));
    EXPECT_FALSE(query.value("c", text));
    EXPECT_EQ(number, -42);
    EXPECT_EQ(text, "unchanged");
}

TEST_F(SqlWrapperTest, AStatementThatFailedToCompileNeverSucceeds) {
    ASSERT_TRUE(m_db.execSql("INSERT INTO t(a) VALUES(1)"));
    {
        SqlQuery query(m_db);
        EXPECT_FALSE(query.exec("SELECT nope FROM missing"));
        EXPECT_FALSE(query.next());
    }
    {
        SqlQuery query(m_db);
        EXPECT_FALSE(query.prepareStatement("SELECT a FROM t WHERE"));
        // Binding to a statement that did not compile must neither crash nor make the following
        // exec succeed.
        query.addBindValue(1);
        EXPECT_FALSE(query.exec(""));
        EXPECT_FALSE(query.next());
    }
    {
        SqlQuery query(m_db);
        EXPECT_FALSE(query.exec("INSERT INTO missing VALUES(1)"));
        EXPECT_FALSE(query.exec(""));
    }
    // Table t has three columns, so the unknown column d already fails at compile time and no row
    // is written. The count below still sees the single row from the start of the test.
    EXPECT_FALSE(m_db.execSql("INSERT INTO t(a,b,c,d) VALUES(1,2,3,4)"));
    EXPECT_EQ(cli("SELECT count(*) FROM t"), "1\n");
}

// These inserts compile, and the violation shows up when the statement is stepped: the second
// repeats id 1, the third leaves out the NOT NULL column v. Checking the result of the prepare
// alone would miss both.
TEST_F(SqlWrapperTest, ConstraintFailureOfAStepIsReported) {
    ASSERT_TRUE(m_db.execSql("CREATE TABLE k(id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));
    EXPECT_TRUE(m_db.execSql("INSERT INTO k(id,v) VALUES(1,'a')"));
    EXPECT_FALSE(m_db.execSql("INSERT INTO k(id,v) VALUES(1,'b')"));
    EXPECT_FALSE(m_db.execSql("INSERT INTO k(id) VALUES(2)"));
    EXPECT_EQ(cli("SELECT group_concat(id || v) FROM k"), "1a\n");
}

// "id" is found because it is part of "identifier", so a true result does not prove that a column
// of exactly that name exists.
TEST_F(SqlWrapperTest, FieldTestIsASubstringTestWithTheTableNameBound) {
    ASSERT_TRUE(m_db.execSql("CREATE TABLE people(identifier TEXT, Name TEXT)"));
    EXPECT_TRUE(m_db.hasField("people", "id"));
    EXPECT_TRUE(m_db.hasField("people", "NAME"));
    EXPECT_FALSE(m_db.hasField("people", "age"));
    EXPECT_FALSE(m_db.hasField("nobody", "identifier"));
    // A name that would widen a pasted WHERE clause matches no table.
    EXPECT_FALSE(m_db.hasField("x' OR '1'='1", "identifier"));
    SqlQuery query(m_db);
    EXPECT_TRUE(m_db.fieldExists(query, "t", "c"));
}

// SQLite keeps the last insert id per connection and reports 0 on one that has not inserted. That
// makes the id a probe: second would report 2 if it shared the connection of first.
TEST_F(SqlWrapperTest, EachQueryHasItsOwnConnection) {
    SqlQuery first(m_db);
    SqlQuery second(m_db);
    ASSERT_TRUE(first.exec("INSERT INTO t(a) VALUES(1)"));
    ASSERT_TRUE(first.exec("INSERT INTO t(a) VALUES(2)"));
    EXPECT_EQ(first.lastInsertId(), 2);
    EXPECT_EQ(second.lastInsertId(), 0);
    // A copied database starts closed as well.
    SqlDatabase copy(m_db);
    SqlQuery third(copy);
    EXPECT_EQ(third.lastInsertId(), 0);
}

// Without a shared cache, a writer that meets another connection's write
// lock waits for it (busy time-out) instead of failing at once.
TEST_F(SqlWrapperTest, AWriterWaitsForAnotherConnectionsTransaction) {
    // BEGIN IMMEDIATE takes the write lock at once, so the lock is held before the writer thread
    // starts.
    SqlQuery holder(m_db);
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(holder.exec("INSERT INTO t(a) VALUES(1)"));

    // Both variables are written in the thread and read after join(), which orders the accesses,
    // so they need no lock or atomic.
    bool written = false;
    std::chrono::milliseconds waited{0};
    std::thread writer([&] {
        const auto start = std::chrono::steady_clock::now();
        written = m_db.execSql("INSERT INTO t(a) VALUES(2)");
        waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // This is an EXPECT and not an ASSERT because a return at this point would destroy a joinable
    // std::thread, which ends the program.
    EXPECT_TRUE(holder.exec("COMMIT"));
    writer.join();
    EXPECT_TRUE(written);
    // The lock is held for about 800 ms after the thread is created. The bound of 600 leaves 200
    // ms for a thread that starts late.
    EXPECT_GE(waited.count(), 600);
    EXPECT_EQ(cli("SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"), "1,2\n");
}

TEST_F(SqlWrapperTest, CloseWithAnOpenStatementEndsInBoundedTime) {
    SqlDatabase db(m_db);
    sqlite3* handle = db.handle();
    ASSERT_NE(handle, nullptr);
    sqlite3_stmt* stmt = nullptr;
    // The raw statement is left open on purpose: SQLite cannot fully release a connection while
    // one of its statements is not finalized.
    ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT a FROM t", -1, &stmt, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    db.close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The old connection closes with its last statement (checked by LSan).
    EXPECT_EQ(sqlite3_finalize(stmt), SQLITE_OK);
}

// HOME is pointed at a regular file, so no folder or database can be created below it.
TEST_F(SqlWrapperTest, AFileThatCannotBeOpenedFailsWithoutACrash) {
    const std::string home = tempHome();
    const std::string blocker = home + "/not-a-folder";
    writeFile(blocker, "x");
    setenv("HOME", blocker.c_str(), 1);
    SqlDatabase db("unopenable", "");
    SqlQuery query(db);
    const bool ran = query.exec("CREATE TABLE z(a)");
    const bool selected = query.exec("SELECT a FROM z");
    const double id = query.lastInsertId();
    const std::vector<std::string> names = db.tableNames();
    // HOME is restored before the results are checked, since the rest of the program depends on
    // it. That is why the results are first collected in variables.
    setenv("HOME", home.c_str(), 1);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(selected);
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(db.handle() == nullptr, false);  // HOME is usable again
}

}  // namespace
