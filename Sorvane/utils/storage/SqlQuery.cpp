#include "SqlQuery.h"

#include <cassert>
#include <cmath>
#include <cstdint>

#include "util.h"

namespace {

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// Only the blank is stripped; tabs and line ends stay part of the text.
std::string stripBlanks(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Truncation toward zero, saturated so that no value is out of the range.
sqlite3_int64 toInt64(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 9223372036854775807.0)
        return INT64_MAX;
    if (value <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<sqlite3_int64>(value);
}

}  // namespace

SqlQuery::SqlQuery(const SqlDatabase& database) : m_db(database) {}

SqlQuery::~SqlQuery() { finalize(); }

void SqlQuery::finalize() {
    if (m_vm)
        sqlite3_finalize(m_vm);
    m_vm = nullptr;
}

bool SqlQuery::prepareStatement(const std::string& sql) {
    initFields(sql);
    return prepare(sql);
}

bool SqlQuery::exec(const std::string& sql) {
    initFields(sql);
    prepare(sql);
    return doExec() == SQLITE_OK;
}

void SqlQuery::initFields(const std::string& sql) {
    if (sql.empty())
        return;
    reset();
    const std::string text = upper(sql);
    const size_t from = text.find("FROM");
    if (from == std::string::npos)
        return;
    const std::string head = stripBlanks(text.substr(0, from));
    if (head.compare(0, 6, "SELECT") != 0)
        return;
    m_fields.clear();
    std::vector<std::string> pieces;
    util::splitString(pieces, head.substr(6), ",");
    for (const std::string& piece : pieces) {
        std::vector<std::string> parts;
        util::splitString(parts, piece, ".");
        assert(parts.size() <= 2 && "false");
        // table.column names the column; more dots are not in our select lists.
        const std::string name = parts.size() == 1 ? piece : parts.back();
        if (!name.empty())
            m_fields.push_back(stripBlanks(upper(name)));
    }
    m_isSelect = true;
}

bool SqlQuery::prepare(const std::string& sql) {
    if (sql.empty())
        return true;
    sqlite3* db = m_db.handle();
    if (!db)
        return false;
    const int sc = sqlite3_prepare_v2(db, sql.c_str(), -1, &m_vm, nullptr);
    if (sc != SQLITE_OK) {
        finalize();
        return false;
    }
    return m_vm != nullptr;
}

int SqlQuery::doExec() {
    // Checked before the select flag: a SELECT that failed to compile is a
    // failure, not a statement without rows.
    if (!m_vm)
        return SQLITE_MISUSE;
    if (m_isSelect)
        return SQLITE_OK;
    const int sc = sqlite3_step(m_vm);
    if (sc == SQLITE_OK || sc == SQLITE_ROW || sc == SQLITE_DONE)
        return SQLITE_OK;
    return sc;
}

void SqlQuery::addBindValue(int value) {
    if (m_vm)
        sqlite3_bind_int(m_vm, m_bindIndex, value);
    ++m_bindIndex;
}

void SqlQuery::addBindValue(double value) {
    if (m_vm)
        sqlite3_bind_int64(m_vm, m_bindIndex, toInt64(value));
    ++m_bindIndex;
}

void SqlQuery::addBindValue(const std::string& value) {
    if (m_vm)
        sqlite3_bind_text(m_vm, m_bindIndex, value.c_str(), -1, SQLITE_TRANSIENT);
    ++m_bindIndex;
}

bool SqlQuery::next() {
    if (!m_vm)
        return false;
    const int sc = sqlite3_step(m_vm);
    if (sc != SQLITE_ROW && sc != SQLITE_DONE)
        m_stepError = sc;
    return sc == SQLITE_ROW;
}

double SqlQuery::intAt(int column) const {
    if (column < 0 || !m_vm)
        return -1;
    return static_cast<double>(sqlite3_column_int64(m_vm, column));
}

double SqlQuery::doubleAt(int column) const {
    if (column < 0 || !m_vm)
        return -1;
    return sqlite3_column_double(m_vm, column);
}

std::string SqlQuery::stringAt(int column) const {
    if (column < 0 || !m_vm)
        return std::string();
    const unsigned char* text = sqlite3_column_text(m_vm, column);
    if (!text)
        return std::string();
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<size_t>(sqlite3_column_bytes(m_vm, column)));
}

int SqlQuery::fieldIndex(const std::string& name) const {
    const std::string wanted = upper(name);
    for (size_t i = 0; i < m_fields.size(); ++i)
        if (m_fields[i] == wanted)
            return static_cast<int>(i);
    return -1;
}

bool SqlQuery::value(const std::string& name, std::string& out) const {
    const int index = fieldIndex(name);
    if (index < 0 || !m_vm || sqlite3_column_type(m_vm, index) != SQLITE_TEXT)
        return false;
    out = stringAt(index);
    return true;
}

bool SqlQuery::value(const std::string& name, double& out) const {
    const int index = fieldIndex(name);
    if (index < 0 || !m_vm)
        return false;
    switch (sqlite3_column_type(m_vm, index)) {
    case SQLITE_FLOAT:
        out = doubleAt(index);
        return true;
    case SQLITE_INTEGER:
        out = intAt(index);
        return true;
    default:
        return false;
    }
}

double SqlQuery::lastInsertId() {
    sqlite3* db = m_db.handle();
    if (!db)
        return 0;
    return static_cast<double>(sqlite3_last_insert_rowid(db));
}

void SqlQuery::reset() {
    finalize();
    m_isSelect = false;
    m_bindIndex = 1;
    m_stepError = SQLITE_OK;
}

std::string SqlQuery::lastError() {
    sqlite3* db = m_db.handle();
    if (!db)
        return "unable to open database file";
    return sqlite3_errmsg(db);
}
