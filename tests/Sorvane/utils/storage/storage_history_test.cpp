// The recording-history store on its real file, read back and disturbed by
// the sqlite3 command line.

#include "HistoryInfoDb.h"
#include "loghelper.h"
#include "storage_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <thread>

using namespace storage_test;

namespace {

class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = tempHome() + "/Kavlinremote/remote_historyinfo.db";
        unlink(m_path.c_str());
        unlink((m_path + "-journal").c_str());
    }

    std::string cli(const std::string& sql) { return sqlite3Cli(m_path, sql); }

    static PHISTORYINFO makeRecord(const std::string& tag) {
        PHISTORYINFO r = std::make_shared<historyinfo>(0, 1700000000, "http://up/" + tag, "/rec/" + tag + ".mp4");
        r->status = 1;
        r->pid = 4242;
        r->transid = "trans-" + tag;
        r->sessionid = "session-" + tag;
        r->identifier = "ident-" + tag;
        r->remoteseconds = 60;
        r->recordseconds = 30;
        r->finishtime = 1700000100;
        return r;
    }

    static void expectSame(const historyinfo& a, const historyinfo& b) {
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.status, b.status);
        EXPECT_EQ(a.remoteseconds, b.remoteseconds);
        EXPECT_EQ(a.recordseconds, b.recordseconds);
        EXPECT_EQ(a.pid, b.pid);
        EXPECT_EQ(a.transid, b.transid);
        EXPECT_EQ(a.sessionid, b.sessionid);
        EXPECT_EQ(a.identifier, b.identifier);
        EXPECT_EQ(a.url, b.url);
        EXPECT_EQ(a.filepath, b.filepath);
        EXPECT_EQ(a.starttime, b.starttime);
        EXPECT_EQ(a.finishtime, b.finishtime);
        EXPECT_EQ(a.failedcount, b.failedcount);
    }

    std::string m_path;
};

TEST_F(HistoryStoreTest, CreatesTheTableWithItsColumnsInOrder) {
    HistoryInfoDb db;
    EXPECT_EQ(cli("PRAGMA table_info(t_mp4_info);"),
              "0|id|INTEGER|1||1\n"
              "1|url|TEXT|1||0\n"
              "2|filepath|TEXT|1||0\n"
              "3|transid|TEXT|1||0\n"
              "4|sessionid|TEXT|1||0\n"
              "5|identifier|TEXT|1||0\n"
              "6|pid|INTEGER|0|0|0\n"
              "7|type|INTEGER|0|0|0\n"
              "8|status|INTEGER|0|0|0\n"
              "9|failedcount|INTEGER|0|0|0\n"
              "10|remoteseconds|INTEGER|0|0|0\n"
              "11|recordseconds|INTEGER|0|0|0\n"
              "12|starttime|INTEGER|0|0|0\n"
              "13|finishtime|INTEGER|0|0|0\n");
    EXPECT_NE(cli("SELECT sql FROM sqlite_master WHERE name='t_mp4_info'").find("AUTOINCREMENT"),
              std::string::npos);
    std::list<PHISTORYINFO> records{makeRecord("kept")};
    EXPECT_TRUE(db.getAllRecords(records));
    EXPECT_EQ(records.size(), 1u);
}

TEST_F(HistoryStoreTest, RecordsComeBackAsInserted) {
    HistoryInfoDb db;
    PHISTORYINFO plain = makeRecord("a");
    PHISTORYINFO extreme = makeRecord("b");
    extreme->pid = (1ULL << 40) + 7;
    extreme->starttime = -1;
    extreme->finishtime = 4102444800;
    extreme->remoteseconds = INT_MAX;
    extreme->recordseconds = -5;
    extreme->failedcount = 4;
    extreme->status = 2;
    extreme->type = 3;
    extreme->identifier = "\xe4\xb8\xad\xe6\x96\x87 'quoted'";
    extreme->url = "http://up/x?a=1&b='2'";
    ASSERT_TRUE(db.insertRecord(plain));
    ASSERT_TRUE(db.insertRecord(extreme));
    EXPECT_EQ(plain->id, 1);
    EXPECT_EQ(extreme->id, 2);
    EXPECT_EQ(cli("SELECT pid, starttime, finishtime, identifier, url FROM t_mp4_info WHERE id=2"),
              "1099511627783|-1|4102444800|\xe4\xb8\xad\xe6\x96\x87 'quoted'|http://up/x?a=1&b='2'\n");

    std::list<PHISTORYINFO> records;
    ASSERT_TRUE(db.getAllRecords(records));
    ASSERT_EQ(records.size(), 2u);
    std::vector<PHISTORYINFO> sorted(records.begin(), records.end());
    std::sort(sorted.begin(), sorted.end(), [](const PHISTORYINFO& x, const PHISTORYINFO& y) { return x->id < y->id; });
    expectSame(*sorted[0], *plain);
    expectSame(*sorted[1], *extreme);

    PHISTORYINFO one = makeRecord("empty");
    ASSERT_TRUE(db.getRecord(2, one));
    expectSame(*one, *extreme);
    PHISTORYINFO untouched = makeRecord("untouched");
    EXPECT_TRUE(db.getRecord(99, untouched));
    EXPECT_EQ(untouched->url, "http://up/untouched");
}

TEST_F(HistoryStoreTest, IdsKeepGrowingAcrossDeletes) {
    HistoryInfoDb db;
    for (int i = 1; i <= 12; ++i)
        ASSERT_TRUE(db.insertRecord(makeRecord(std::to_string(i))));
    EXPECT_TRUE(db.deleteRecords({3, 7, 12}));
    EXPECT_EQ(cli("SELECT group_concat(id) FROM (SELECT id FROM t_mp4_info ORDER BY id)"), "1,2,4,5,6,8,9,10,11\n");

    // The newest row is gone, yet its id is never handed out again.
    PHISTORYINFO next = makeRecord("13");
    ASSERT_TRUE(db.insertRecord(next));
    EXPECT_EQ(next->id, 13);
    EXPECT_EQ(cli("SELECT seq FROM sqlite_sequence WHERE name='t_mp4_info'"), "13\n");

    EXPECT_TRUE(db.deleteRecord(13));
    EXPECT_TRUE(db.deleteRecord(13));
    EXPECT_TRUE(db.deleteRecords({}));
    EXPECT_EQ(cli("SELECT count(*) FROM t_mp4_info"), "9\n");
}

TEST_F(HistoryStoreTest, EmptyDeleteListTouchesNothing) {
    HistoryInfoDb db;
    ASSERT_TRUE(db.insertRecord(makeRecord("a")));
    // Even a store whose file is unusable answers true without going to it.
    const std::string home = tempHome();
    const std::string blocker = home + "/blocked-home";
    writeFile(blocker, "x");
    setenv("HOME", blocker.c_str(), 1);
    const bool emptyDelete = db.deleteRecords({});
    const bool realDelete = db.deleteRecord(1);
    setenv("HOME", home.c_str(), 1);
    EXPECT_TRUE(emptyDelete);
    EXPECT_FALSE(realDelete);
    EXPECT_EQ(cli("SELECT count(*) FROM t_mp4_info"), "1\n");
}

TEST_F(HistoryStoreTest, UpdateLeavesTheIdTextsAndSecondsAlone) {
    HistoryInfoDb db;
    PHISTORYINFO record = makeRecord("a");
    ASSERT_TRUE(db.insertRecord(record));
    record->url = "http://up/changed";
    record->filepath = "/rec/changed.mp4";
    record->pid = 99;
    record->type = 1;
    record->status = 2;
    record->starttime = 11;
    record->finishtime = 22;
    record->failedcount = 3;
    record->transid = "other-trans";
    record->sessionid = "other-session";
    record->identifier = "other-ident";
    record->remoteseconds = 999;
    record->recordseconds = 888;
    ASSERT_TRUE(db.updateRecord(record));
    EXPECT_EQ(cli("SELECT url,filepath,pid,type,status,starttime,finishtime,failedcount,"
                  "transid,sessionid,identifier,remoteseconds,recordseconds FROM t_mp4_info"),
              "http://up/changed|/rec/changed.mp4|99|1|2|11|22|3|trans-a|session-a|ident-a|60|30\n");

    PHISTORYINFO gone = makeRecord("gone");
    gone->id = 42;
    EXPECT_TRUE(db.updateRecord(gone));
    EXPECT_EQ(cli("SELECT count(*) FROM t_mp4_info"), "1\n");
}

TEST_F(HistoryStoreTest, ATableOfAnEarlierRunIsUsedAsItIs) {
    cli("CREATE TABLE t_mp4_info(id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,url TEXT NOT NULL,"
        "filepath TEXT NOT NULL,transid TEXT NOT NULL,sessionid TEXT NOT NULL,identifier TEXT NOT NULL,"
        "pid INTEGER DEFAULT 0,type INTEGER DEFAULT 0,status INTEGER DEFAULT 0,failedcount INTEGER DEFAULT 0,"
        "remoteseconds INTEGER DEFAULT 0,recordseconds INTEGER DEFAULT 0,starttime INTEGER DEFAULT 0,"
        "finishtime INTEGER DEFAULT 0, note TEXT);"
        "INSERT INTO t_mp4_info(id,url,filepath,transid,sessionid,identifier,pid,status,failedcount)"
        " VALUES(5,'http://old','/old.mp4','t','s','i',777,2,1);"
        // A row another writer left with values out of our fields' range.
        "INSERT INTO t_mp4_info(id,url,filepath,transid,sessionid,identifier,pid,status,remoteseconds)"
        " VALUES(6,'u','f','t','s','i',-1,'abc',1e12);");
    HistoryInfoDb db;
    std::list<PHISTORYINFO> records;
    ASSERT_TRUE(db.getAllRecords(records));
    ASSERT_EQ(records.size(), 2u);
    const historyinfo& old = *records.front();
    EXPECT_EQ(old.id, 5);
    EXPECT_EQ(old.url, "http://old");
    EXPECT_EQ(old.pid, 777u);
    EXPECT_EQ(old.status, 2);
    EXPECT_EQ(old.failedcount, 1);
    EXPECT_EQ(records.back()->remoteseconds, INT_MAX);
    EXPECT_EQ(records.back()->status, 0);

    PHISTORYINFO next = makeRecord("new");
    ASSERT_TRUE(db.insertRecord(next));
    EXPECT_EQ(next->id, 7);
    EXPECT_NE(cli("PRAGMA table_info(t_mp4_info);").find("|note|"), std::string::npos);
}

TEST_F(HistoryStoreTest, AFailedInsertLeavesTheIdAtZero) {
    HistoryInfoDb db;
    cli("CREATE TRIGGER refuse BEFORE INSERT ON t_mp4_info BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    PHISTORYINFO record = makeRecord("a");
    record->id = 77;
    EXPECT_FALSE(db.insertRecord(record));
    EXPECT_EQ(record->id, 0);
    // Later updates and deletes by that id touch no row.
    cli("DROP TRIGGER refuse; INSERT INTO t_mp4_info(url,filepath,transid,sessionid,identifier)"
        " VALUES('u','f','t','s','i');");
    EXPECT_TRUE(db.updateRecord(record));
    EXPECT_TRUE(db.deleteRecord(record->id));
    EXPECT_EQ(cli("SELECT url FROM t_mp4_info"), "u\n");
}

// Another process holds the write lock for a while: the store's write waits
// within the 6 s busy time-out and fails past it.
TEST_F(HistoryStoreTest, AWriteWaitsOutAnotherProcessesLockUpToTheBusyTimeOut) {
    struct Case {
        int holdSeconds;
        bool written;
        int minWaitMs;
        int maxWaitMs;
    };
    const Case cases[] = {{3, true, 2000, 6500}, {8, false, 5500, 7900}};
    HistoryInfoDb db;
    for (const Case& c : cases) {
        SCOPED_TRACE("lock held " + std::to_string(c.holdSeconds) + " s");
        const std::string marker = tempHome() + "/locked";
        const std::string script = tempHome() + "/lock.sql";
        unlink(marker.c_str());
        writeFile(script, "BEGIN IMMEDIATE;\n"
                          "INSERT INTO t_mp4_info(url,filepath,transid,sessionid,identifier)"
                          " VALUES('holder','f','t','s','i');\n"
                          ".shell touch " + marker + "\n"
                          ".shell sleep " + std::to_string(c.holdSeconds) + "\n"
                          "COMMIT;\n");
        ChildProcess holder({"/usr/bin/sqlite3", "-batch", m_path}, script, false);
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(waitForFile(marker, 20000));

        PHISTORYINFO record = makeRecord("waiting");
        const auto start = std::chrono::steady_clock::now();
        const bool written = db.insertRecord(record);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(written, c.written);
        EXPECT_GE(waited, c.minWaitMs);
        EXPECT_LE(waited, c.maxWaitMs);
        EXPECT_EQ(record->id != 0, c.written);
        int status = -1;
        ASSERT_TRUE(holder.wait(20000, &status));
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(cli("SELECT group_concat(url) FROM (SELECT url FROM t_mp4_info ORDER BY id)"),
              "holder,http://up/waiting,holder\n");
}

// A read that stops on an error is not the end of the rows: the caller is
// told and the log says why.
TEST_F(HistoryStoreTest, AReadThatFailsIsToldFromTheEndOfTheRows) {
    const std::string logDir = tempHome() + "/history-log/";
    ::mkdir(logDir.c_str(), 0700);
    loghelper::initLog(util::utf8ToWide(logDir), L"history", loghelper::Debug);
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> disturb;
    };
    const Case cases[] = {
        {"a page of the table zeroed",
         [](const std::string& path) {
             const int pageSize = std::stoi(sqlite3Cli(path, "PRAGMA page_size;"));
             const int pages = std::stoi(sqlite3Cli(path, "PRAGMA page_count;"));
             std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(static_cast<std::streamoff>(pages - 1) * pageSize);
             const std::string zeros(pageSize, '\0');
             file.write(zeros.data(), pageSize);
         }},
        {"the file cut short by a page",
         [](const std::string& path) {
             const int pageSize = std::stoi(sqlite3Cli(path, "PRAGMA page_size;"));
             struct stat st {};
             ASSERT_EQ(::stat(path.c_str(), &st), 0);
             ASSERT_EQ(::truncate(path.c_str(), st.st_size - pageSize), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        HistoryInfoDb db;
        // Enough rows with long texts to fill several pages.
        for (int i = 0; i < 40; ++i) {
            PHISTORYINFO r = makeRecord(std::to_string(i));
            r->url += std::string(1000, 'u');
            ASSERT_TRUE(db.insertRecord(r));
        }
        c.disturb(m_path);
        std::list<PHISTORYINFO> rows;
        EXPECT_FALSE(db.getAllRecords(rows));
        EXPECT_LT(rows.size(), 40u);
        EXPECT_FALSE(db.getRecord(40, makeRecord("probe")));
    }
    loghelper::shutdownLog();
    const std::string log = runCommand("find " + shellQuote(logDir) + " -maxdepth 1 -type f -exec cat {} +");
    EXPECT_NE(log.find("HistoryInfoDb::getAllRecords"), std::string::npos) << log;
    EXPECT_NE(log.find("HistoryInfoDb::getRecord"), std::string::npos) << log;
    EXPECT_NE(log.find("reading the history failed"), std::string::npos) << log;
    EXPECT_NE(log.find("database disk image is malformed"), std::string::npos) << log;
}

// Threads of one process write at the same time; none of their rows is lost.
TEST_F(HistoryStoreTest, ConcurrentWritersLoseNothing) {
    HistoryInfoDb creator;
    const int kThreads = 4;
    const int kEach = 20;
    std::vector<std::vector<int>> ids(kThreads);
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                PHISTORYINFO r = makeRecord(std::to_string(t) + "-" + std::to_string(i));
                if (getHistoryInfoDb().insertRecord(r))
                    ids[t].push_back(r->id);
                else
                    ++failures[t];
                r->status = 2;
                if (!getHistoryInfoDb().updateRecord(r))
                    ++failures[t];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::set<int> distinct;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        distinct.insert(ids[t].begin(), ids[t].end());
    }
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(cli("SELECT count(*), sum(status) FROM t_mp4_info"), "80|160\n");
}

}  // namespace
