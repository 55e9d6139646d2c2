// Reading aaPanel's website table straight from its SQLite files.
#include "pf_common/site_db.h"

#include <sqlite3.h>

#include <memory>
#include <string_view>

#include "system/errors.h"

namespace pf::common {
namespace {

// These deleters let unique_ptr release the connection and the statement on every return path;
// both SQLite calls accept null.
struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

SqlValue column_value(sqlite3_stmt* stmt, int i) {
    SqlValue v;
    // The type is read before any value call, since those calls may convert the stored value and
    // change what the type reports.
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            v.kind = SqlValue::Integer;
            v.integer = sqlite3_column_int64(stmt, i);
            break;
        case SQLITE_FLOAT:
            v.kind = SqlValue::Real;
            v.real = sqlite3_column_double(stmt, i);
            break;
        case SQLITE_TEXT: {
            v.kind = SqlValue::Text;
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            // The text is read before its byte count, the order SQLite asks for. The count keeps
            // embedded NULs, and a null pointer becomes empty bytes.
            v.bytes.assign(p ? p : "", size_t(sqlite3_column_bytes(stmt, i)));
            break;
        }
        case SQLITE_BLOB: {
            v.kind = SqlValue::Blob;
            auto p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            v.bytes.assign(p ? p : "", size_t(sqlite3_column_bytes(stmt, i)));
            break;
        }
        default:
            break;
    }
    return v;
}

// SQLite names a missing table only in its message; every other failure has a code of its own.
bool is_missing_table(sqlite3* db, int rc) {
    // rfind from position 0 only tests whether the message starts with that prefix.
    return rc == SQLITE_ERROR && std::string_view(sqlite3_errmsg(db)).rfind("no such table:", 0) == 0;
}

}  // namespace

void require_sqlite() {
    if (sqlite3_initialize() != SQLITE_OK) throw RuntimeError("The SQLite library could not be initialised.");
}

QueryResult query_database(const std::string& path, const char* sql, int busy_ms) {
    QueryResult result;
    sqlite3* raw = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file fails to open, so no empty database is made and
    // the result is Failed.
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    Db db(raw);  // sqlite3_open_v2 hands out a handle even when it fails
    if (rc != SQLITE_OK) return result;
    sqlite3_busy_timeout(db.get(), busy_ms);
    sqlite3_stmt* raw_stmt = nullptr;
    // SQLite resolves table names while preparing, so a missing table shows up here and not at the
    // first step.
    rc = sqlite3_prepare_v2(db.get(), sql, -1, &raw_stmt, nullptr);
    Stmt stmt(raw_stmt);
    if (rc != SQLITE_OK) {
        if (is_missing_table(db.get(), rc)) result.outcome = QueryOutcome::NoTable;
        return result;
    }
    const int columns = sqlite3_column_count(stmt.get());
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        SqlRow row;
        row.reserve(size_t(columns));
        for (int i = 0; i < columns; ++i) row.push_back(column_value(stmt.get(), i));
        result.rows.push_back(std::move(row));
    }
    // A step that ends in an error (busy past the time-out, corruption) drops the rows already
    // read, so only a complete run reports Rows.
    if (rc != SQLITE_DONE) {
        result.rows.clear();
        return result;
    }
    result.outcome = QueryOutcome::Rows;
    return result;
}

}  // namespace pf::common
