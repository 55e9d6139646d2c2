#pragma once
// aaPanel's SQLite database files, read through the C library without writing anything.
// Nothing here touches the interpreter, so callers may release its lock around it.
#include <string>
#include <vector>

namespace pf::common {

// One column value as SQLite stored it (text and blob both as raw bytes).
struct SqlValue {
    enum Kind { Null, Integer, Real, Text, Blob } kind = Null;
    long long integer = 0;
    double real = 0;
    std::string bytes;
};
using SqlRow = std::vector<SqlValue>;

enum class QueryOutcome {
    Rows,     // the statement ran to its end
    NoTable,  // the file holds no table of that name
    Failed,   // anything else: busy past the time-out, not a database, corrupt, ...
};

struct QueryResult {
    QueryOutcome outcome = QueryOutcome::Failed;
    std::vector<SqlRow> rows;
};

// Make the SQLite library usable at all; RuntimeError when it cannot be.
void require_sqlite();

// Run one read-only query on the file at `path` through a connection of its own, opened
// read-only with a busy time-out of `busy_ms`, and close that connection before returning.
QueryResult query_database(const std::string& path, const char* sql, int busy_ms);

}  // namespace pf::common
