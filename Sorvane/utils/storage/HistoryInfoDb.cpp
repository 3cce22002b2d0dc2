#include "HistoryInfoDb.h"

#include "SqlQuery.h"
#include "loghelper.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS t_mp4_info("
    "id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,"
    "url TEXT NOT NULL,"
    "filepath TEXT NOT NULL,"
    "transid TEXT NOT NULL,"
    "sessionid TEXT NOT NULL,"
    "identifier TEXT NOT NULL,"
    "pid INTEGER DEFAULT 0,"
    "type INTEGER DEFAULT 0,"
    "status INTEGER DEFAULT 0,"
    "failedcount INTEGER DEFAULT 0,"
    "remoteseconds INTEGER DEFAULT 0,"
    "recordseconds INTEGER DEFAULT 0,"
    "starttime INTEGER DEFAULT 0,"
    "finishtime INTEGER DEFAULT 0)";

const char* const kColumns =
    "SELECT id,url,filepath,transid,sessionid,identifier,pid,type,status,failedcount,"
    "remoteseconds,recordseconds,starttime,finishtime ";

// Rows may come from other writers of the file: out-of-range values are
// clamped instead of converted with undefined results.
template <typename T>
T fromDouble(double value) {
    if (std::isnan(value))
        return 0;
    if (value <= static_cast<double>(std::numeric_limits<T>::min()))
        return std::numeric_limits<T>::min();
    if (value >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

// A read that failed (a lock, a damaged file) must not pass for a table
// without rows: the caller is told, and the reason is logged.
bool readSucceeded(SqlQuery& query, bool executed, const char* method, size_t rows) {
    const int error = executed ? query.stepError() : SQLITE_ERROR;
    if (executed && error == SQLITE_OK)
        return true;
    KLOG_ERROR("", method)
        .kv("err", error)
        .kv("errmsg", query.lastError())
        .kv("rows", static_cast<uint64_t>(rows))
        .kv("msg", "reading the history failed");
    return false;
}

}  // namespace

historyinfo::historyinfo(int type_, time_t starttime_, const std::string& url_,
                         const std::string& filepath_)
    : type(type_), url(url_), filepath(filepath_), starttime(starttime_) {}

HistoryInfoDb::HistoryInfoDb() : SqlDatabase("remote_historyinfo", "") { createTable(); }

bool HistoryInfoDb::createTable() {
    SqlQuery query(*this);
    return execQuery(query, kCreateTable);
}

bool HistoryInfoDb::insertRecord(const PHISTORYINFO& record) {
    SqlQuery query(*this);
    query.prepareStatement(
        "INSERT INTO t_mp4_info(url,filepath,transid,sessionid,identifier,pid,type,status,"
        "failedcount,remoteseconds,recordseconds,starttime,finishtime) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)");
    query.addBindValue(record->url);
    query.addBindValue(record->filepath);
    query.addBindValue(record->transid);
    query.addBindValue(record->sessionid);
    query.addBindValue(record->identifier);
    query.addBindValue(static_cast<double>(record->pid));
    query.addBindValue(record->type);
    query.addBindValue(record->status);
    query.addBindValue(record->failedcount);
    query.addBindValue(record->remoteseconds);
    query.addBindValue(record->recordseconds);
    query.addBindValue(static_cast<double>(record->starttime));
    query.addBindValue(static_cast<double>(record->finishtime));
    if (!execQuery(query, std::string())) {
        record->id = 0;
        return false;
    }
    record->id = fromDouble<int>(query.lastInsertId());
    return true;
}

void HistoryInfoDb::readRow(const SqlQuery& query, historyinfo& record) {
    record.id = fromDouble<int>(query.intAt(0));
    record.url = query.stringAt(1);
    record.filepath = query.stringAt(2);
    record.transid = query.stringAt(3);
    record.sessionid = query.stringAt(4);
    record.identifier = query.stringAt(5);
    record.pid = static_cast<uint64_t>(fromDouble<int64_t>(query.intAt(6)));
    record.type = fromDouble<int>(query.intAt(7));
    record.status = fromDouble<int>(query.intAt(8));
    record.failedcount = fromDouble<int>(query.intAt(9));
    record.remoteseconds = fromDouble<int>(query.intAt(10));
    record.recordseconds = fromDouble<int>(query.intAt(11));
    record.starttime = static_cast<time_t>(fromDouble<int64_t>(query.intAt(12)));
    record.finishtime = static_cast<time_t>(fromDouble<int64_t>(query.intAt(13)));
}

bool HistoryInfoDb::getAllRecords(std::list<PHISTORYINFO>& records) {
    SqlQuery query(*this);
    size_t rows = 0;
    const bool executed = execQuery(query, std::string(kColumns) + "FROM t_mp4_info");
    while (executed && query.next()) {
        PHISTORYINFO record = std::make_shared<historyinfo>(0, 0, std::string(), std::string());
        readRow(query, *record);
        records.push_back(record);
        ++rows;
    }
    return readSucceeded(query, executed, "HistoryInfoDb::getAllRecords", rows);
}

bool HistoryInfoDb::getRecord(int id, const PHISTORYINFO& record) {
    SqlQuery query(*this);
    query.prepareStatement(std::string(kColumns) + "FROM t_mp4_info WHERE id=?");
    query.addBindValue(id);
    const bool executed = execQuery(query, std::string());
    const bool found = executed && query.next();
    if (found)
        readRow(query, *record);
    return readSucceeded(query, executed, "HistoryInfoDb::getRecord", found ? 1 : 0);
}

bool HistoryInfoDb::updateRecord(const PHISTORYINFO& record) {
    SqlQuery query(*this);
    query.prepareStatement(
        "UPDATE t_mp4_info SET "
        "url=?,filepath=?,pid=?,type=?,status=?,starttime=?,finishtime=?,failedcount=? "
        "WHERE id = ?");
    query.addBindValue(record->url);
    query.addBindValue(record->filepath);
    query.addBindValue(static_cast<double>(record->pid));
    query.addBindValue(record->type);
    query.addBindValue(record->status);
    query.addBindValue(static_cast<double>(record->starttime));
    query.addBindValue(static_cast<double>(record->finishtime));
    query.addBindValue(record->failedcount);
    query.addBindValue(record->id);
    return execQuery(query, std::string());
}

bool HistoryInfoDb::deleteRecord(int id) { return deleteRecords(std::list<int>{id}); }

bool HistoryInfoDb::deleteRecords(const std::list<int>& ids) {
    if (ids.empty())
        return true;
    // Only formatted integers reach the SQL text.
    std::string list;
    for (int id : ids) {
        if (!list.empty())
            list += ",";
        list += std::to_string(id);
    }
    SqlQuery query(*this);
    return execQuery(query, "DELETE FROM t_mp4_info WHERE id IN (" + list + ")");
}

HistoryInfoDb& getHistoryInfoDb() {
    static HistoryInfoDb db;
    return db;
}
