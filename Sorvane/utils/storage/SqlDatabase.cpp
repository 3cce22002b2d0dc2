#include "SqlDatabase.h"

#include "SqlQuery.h"
#include "util.h"

#include <boost/filesystem.hpp>

SqlDatabase::SqlDatabase(const std::string& name, const std::string& secondName)
    : m_name(name), m_secondName(secondName) {
    sqlite3_initialize();
}

SqlDatabase::SqlDatabase(const SqlDatabase& other)
    : m_name(other.m_name), m_secondName(other.m_secondName) {}

SqlDatabase& SqlDatabase::operator=(const SqlDatabase& other) {
    if (this != &other) {
        close();
        m_name = other.m_name;
        m_secondName = other.m_secondName;
    }
    return *this;
}

SqlDatabase::~SqlDatabase() { close(); }

void SqlDatabase::setName(const std::string& name, const std::string& secondName) {
    m_name = name;
    m_secondName = secondName;
}

void SqlDatabase::initSqlite() { sqlite3_initialize(); }

std::string SqlDatabase::filePath() const {
    return util::getHomeSubDirFileA(L"Kavlinremote", util::gbkToWide(m_name) + L".db");
}

sqlite3* SqlDatabase::handle() {
    if (m_db)
        return m_db;
    const std::string path = filePath();
    if (path.empty())
        return nullptr;
    // No shared cache: with it a writer that meets another connection's lock
    // fails at once with SQLITE_LOCKED instead of waiting out the busy time-out.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    const int sc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (sc != SQLITE_OK) {
        // A failed open still hands back a connection object to release.
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    m_db = db;
    return m_db;
}

void SqlDatabase::close() {
    if (!m_db)
        return;
    // Statements still open on the connection keep it alive until the last
    // of them is finalized; the close itself never waits.
    sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool SqlDatabase::execQuery(SqlQuery& query, const std::string& sql) { return query.exec(sql); }

bool SqlDatabase::execSql(const std::string& sql) {
    SqlQuery query(*this);
    return query.exec(sql);
}

bool SqlDatabase::beginTransaction() { return execSql("begin transaction"); }

bool SqlDatabase::endTransaction() { return execSql("end transaction"); }

bool SqlDatabase::rollbackTransaction() { return execSql("rollback transaction"); }

std::vector<std::string> SqlDatabase::tableNames() {
    std::vector<std::string> names;
    SqlQuery query(*this);
    if (!query.exec("SELECT name FROM sqlite_master WHERE type='table' UNION ALL "
                    "SELECT name FROM sqlite_temp_master WHERE type='table'"))
        return names;
    while (query.next()) {
        std::string name;
        if (query.value("name", name))
            names.push_back(name);
    }
    return names;
}

namespace {
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}
}  // namespace

bool SqlDatabase::fieldExists(SqlQuery& query, const std::string& table, const std::string& column) {
    // The table name is bound, never pasted into the SQL text.
    if (!query.prepareStatement("select sql from sqlite_master where type='table' and name=?"))
        return false;
    query.addBindValue(table);
    if (!execQuery(query, std::string()) || !query.next())
        return false;
    return lowered(query.stringAt(0)).find(lowered(column)) != std::string::npos;
}

bool SqlDatabase::hasField(const std::string& table, const std::string& column) {
    SqlQuery query(*this);
    return fieldExists(query, table, column);
}
