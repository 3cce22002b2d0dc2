#pragma once
// The recordings that wait for upload, one row each in table t_mp4_info of
// "remote_historyinfo.db". The store gives the values no meaning; the upload
// manager does.

#include "SqlDatabase.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>

struct historyinfo {
    historyinfo(int type, time_t starttime, const std::string& url, const std::string& filepath);

    int id = 0;
    int type = 0;
    int status = 0;
    int remoteseconds = 0;
    int recordseconds = 0;
    uint64_t pid = 0;
    std::string transid;
    std::string sessionid;
    std::string identifier;
    std::string url;
    std::string filepath;
    time_t starttime = 0;
    time_t finishtime = 0;
    int failedcount = 0;
};
typedef std::shared_ptr<historyinfo> PHISTORYINFO;

class SqlQuery;

class HistoryInfoDb : public SqlDatabase {
public:
    HistoryInfoDb();

    bool createTable();
    // Assigns the record's id; a failed insert leaves it at 0, which no row has.
    bool insertRecord(const PHISTORYINFO& record);
    bool getAllRecords(std::list<PHISTORYINFO>& records);
    // True whenever the statement ran, found or not.
    bool getRecord(int id, const PHISTORYINFO& record);
    // Writes neither the three id texts nor the two second counts.
    bool updateRecord(const PHISTORYINFO& record);
    bool deleteRecord(int id);
    bool deleteRecords(const std::list<int>& ids);

private:
    static void readRow(const SqlQuery& query, historyinfo& record);
};

// The process-wide store, made on the first call.
HistoryInfoDb& getHistoryInfoDb();
