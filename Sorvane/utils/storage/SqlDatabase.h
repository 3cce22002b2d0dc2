#pragma once
// One SQLite database file under the program's data folder. The connection
// opens on first use; copies never share it.

#include <sqlite3.h>

#include <string>
#include <vector>

class SqlQuery;

class SqlDatabase {
public:
    SqlDatabase(const std::string& name, const std::string& secondName);
    SqlDatabase(const SqlDatabase& other);
    SqlDatabase& operator=(const SqlDatabase& other);
    ~SqlDatabase();

    void setName(const std::string& name, const std::string& secondName);
    static void initSqlite();

    // The connection, opened on the first call; null when it cannot be opened.
    sqlite3* handle();
    void close();

    // The full path of the database file (UTF-8); empty when the data folder
    // cannot be made.
    std::string filePath() const;

    bool execQuery(SqlQuery& query, const std::string& sql);
    bool execSql(const std::string& sql);

    // Each runs on a connection of its own that closes on return, so the
    // transaction covers no later statement.
    bool beginTransaction();
    bool endTransaction();
    bool rollbackTransaction();

    std::vector<std::string> tableNames();
    // Plain substring test of the column name in the table's CREATE text.
    bool fieldExists(SqlQuery& query, const std::string& table, const std::string& column);
    bool hasField(const std::string& table, const std::string& column);

    static const int kBusyTimeoutMs = 6000;

private:
    std::string m_name;
    std::string m_secondName;
    sqlite3* m_db = nullptr;
};
