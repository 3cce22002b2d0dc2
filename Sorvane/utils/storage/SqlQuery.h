#pragma once
// One statement at a time on a connection of the query's own: the query owns a
// copy of its database, and a copy starts without a connection.

#include "SqlDatabase.h"

#include <sqlite3.h>

#include <string>
#include <vector>

class SqlQuery {
public:
    explicit SqlQuery(const SqlDatabase& database);
    ~SqlQuery();
    SqlQuery(const SqlQuery&) = delete;
    SqlQuery& operator=(const SqlQuery&) = delete;

    // Compiles the text; an empty text keeps the statement prepared before.
    bool prepareStatement(const std::string& sql);
    // Compiles (unless empty) and runs the statement once. A SELECT whose
    // column names were read is left for next() to step.
    bool exec(const std::string& sql);

    // Binds at the next parameter index. Doubles are truncated toward zero to
    // 64-bit integers, which carries process ids and times.
    void addBindValue(int value);
    void addBindValue(double value);
    void addBindValue(const std::string& value);

    // True on a row; false at the end of the rows and on a failed step,
    // which stepError() tells apart.
    bool next();
    // The result of the step that ended the rows in an error (busy, locked,
    // a damaged file); SQLITE_OK when the rows ended normally or none was read.
    int stepError() const { return m_stepError; }
    double intAt(int column) const;
    double doubleAt(int column) const;
    std::string stringAt(int column) const;
    // By column name of the select list, in any case. False for an unknown
    // name, a NULL or BLOB value, or a value of the other kind.
    bool value(const std::string& name, std::string& out) const;
    bool value(const std::string& name, double& out) const;

    double lastInsertId();
    void reset();
    std::string lastError();

private:
    void initFields(const std::string& sql);
    bool prepare(const std::string& sql);
    int doExec();
    int fieldIndex(const std::string& name) const;
    void finalize();

    SqlDatabase m_db;
    sqlite3_stmt* m_vm = nullptr;
    std::vector<std::string> m_fields;
    int m_bindIndex = 1;
    bool m_isSelect = false;
    int m_stepError = SQLITE_OK;
};
