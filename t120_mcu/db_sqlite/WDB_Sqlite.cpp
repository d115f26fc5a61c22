// The user database module over SQLite. Each WDB_Connect opens its own
// connection, so handler threads never share one; the file is in WAL mode
// and every connection waits for a busy file instead of failing at once.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sqlite3.h>
#include <sys/stat.h>

#include "TDebug.h"
#include "TThread.h"
#include "WDB_Module.h"
#include "WDB_Schema.h"

namespace {

// How long a statement waits for another connection's write to finish.
constexpr int kBusyTimeoutMs = 10000;
// Retries of a statement that still found the file busy after the wait.
constexpr int kBusyRetries = 3;
// The schema version that WDB_SCHEMA creates.
constexpr int kSchemaVersion = 1;

// Writers of this process take turns here instead of polling SQLite's
// busy handler, which sleeps in growing steps; other processes still meet
// the busy timeout.
TThreadMutexRecursive writeLock;

bool IsBusy(int rc)
{
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

class WDB_SqliteConnection final : public IWebDatabase {
public:
    explicit WDB_SqliteConnection(sqlite3* db) : db(db) {}

    void CloseConnection() override
    {
        Finish();
        sqlite3_close_v2(db);
        delete this;
    }

    int ExecuteSql(const char* statement, const WDB_Params* params) override
    {
        // A statement still open holds a read snapshot; it must end before a
        // write begins, or the write could not wait for the lock.
        Finish();
        if (!statement)
            return -1;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(db, statement, -1, &stmt, &tail);
        if (rc != SQLITE_OK || !stmt) {
            T_LOGE("WDB_Sqlite: prepare failed, rc=%d %s", rc, sqlite3_errmsg(db));
            Finish();
            return -1;
        }
        // One statement per call: trailing text is refused, not ignored.
        while (tail && std::isspace(static_cast<unsigned char>(*tail)))
            ++tail;
        if (tail && *tail) {
            T_LOGE("WDB_Sqlite: more than one statement refused");
            Finish();
            return -1;
        }
        if (!Bind(params)) {
            Finish();
            return -1;
        }
        return Step();
    }

    int GetColumnInt(int column) override
    {
        return HasColumn(column) ? sqlite3_column_int(stmt, column) : 0;
    }

    const char* GetColumnText(int column) override
    {
        return HasColumn(column) ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)) : nullptr;
    }

    int Reserved() override { return -1; }

    int NextRow() override
    {
        if (!stmt)
            return 0;
        return Step();
    }

private:
    ~WDB_SqliteConnection() = default;

    void Finish()
    {
        if (stmt)
            sqlite3_finalize(stmt);
        stmt = nullptr;
        hasRow = false;
    }

    bool HasColumn(int column) const
    {
        return stmt && hasRow && column >= 0 && column < sqlite3_column_count(stmt);
    }

    bool Bind(const WDB_Params* params)
    {
        uint32_t given = params ? params->count : 0;
        int wanted = sqlite3_bind_parameter_count(stmt);
        if (wanted < 0 || static_cast<uint32_t>(wanted) != given || (given && !params->values)) {
            T_LOGE("WDB_Sqlite: %d placeholders, %u values", wanted, given);
            return false;
        }
        for (uint32_t i = 0; i < given; ++i) {
            const WDB_Value& v = params->values[i];
            int at = static_cast<int>(i) + 1;
            int rc;
            switch (v.type) {
            case WDB_Value::INT:
                rc = sqlite3_bind_int64(stmt, at, v.number);
                break;
            case WDB_Value::TEXT:
                rc = v.text ? sqlite3_bind_text(stmt, at, v.text, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(stmt, at);
                break;
            case WDB_Value::NUL:
                rc = sqlite3_bind_null(stmt, at);
                break;
            default:
                T_LOGE("WDB_Sqlite: value %u has unknown type %d", i, v.type);
                return false;
            }
            if (rc != SQLITE_OK) {
                T_LOGE("WDB_Sqlite: bind %u failed, rc=%d", i, rc);
                return false;
            }
        }
        return true;
    }

    int Step()
    {
        // Inside an explicit transaction the connection already holds the
        // file, and must not wait behind a writer that waits for it.
        if (sqlite3_stmt_readonly(stmt) || !sqlite3_get_autocommit(db))
            return StepLocked();
        TAutoLock l(writeLock);
        return StepLocked();
    }

    int StepLocked()
    {
        int rc = sqlite3_step(stmt);
        // The busy handler has waited already; a statement that has not
        // returned a row yet can safely run again from the start.
        for (int retry = 0; IsBusy(rc) && !hasRow && retry < kBusyRetries; ++retry) {
            sqlite3_reset(stmt);
            rc = sqlite3_step(stmt);
        }
        if (rc == SQLITE_ROW) {
            hasRow = true;
            return 1;
        }
        if (rc == SQLITE_DONE) {
            Finish();
            return 0;
        }
        T_LOGE("WDB_Sqlite: step failed, rc=%d %s", rc, sqlite3_errmsg(db));
        Finish();
        return -1;
    }

    sqlite3* db;
    sqlite3_stmt* stmt = nullptr;
    bool hasRow = false;
};

int ExecNoRows(sqlite3* db, const char* sql)
{
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK)
        T_LOGE("WDB_Sqlite: %s failed, rc=%d %s", sql, rc, err ? err : "");
    sqlite3_free(err);
    return rc;
}

int ReadUserVersion(sqlite3* db, int* version)
{
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            *version = sqlite3_column_int(s, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(s);
    return rc;
}

// Creates the tables of a new (or older) file once; concurrent first
// connections serialise on the write lock and the loser finds it done.
int EnsureSchema(sqlite3* db)
{
    int version = 0;
    int rc = ReadUserVersion(db, &version);
    if (rc != SQLITE_OK || version >= kSchemaVersion)
        return rc;
    rc = ExecNoRows(db, "BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return rc;
    rc = ReadUserVersion(db, &version);
    if (rc == SQLITE_OK && version < kSchemaVersion) {
        rc = ExecNoRows(db, WDB_SCHEMA);
        if (rc == SQLITE_OK) {
            char pragma[40];
            std::snprintf(pragma, sizeof pragma, "PRAGMA user_version=%d", kSchemaVersion);
            rc = ExecNoRows(db, pragma);
        }
    }
    if (rc == SQLITE_OK)
        rc = ExecNoRows(db, "COMMIT");
    if (rc != SQLITE_OK)
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rc;
}

// Makes the file's own directory (one level) when it is missing.
void MakeParentDirectory(const char* file)
{
    const char* slash = std::strrchr(file, '/');
    if (!slash || slash == file)
        return;
    size_t n = static_cast<size_t>(slash - file);
    char dir[4096];
    if (n >= sizeof dir)
        return;
    std::memcpy(dir, file, n);
    dir[n] = 0;
    if (mkdir(dir, 0750) != 0 && errno != EEXIST)
        T_LOGE("WDB_Sqlite: cannot create the database directory, errno=%d", errno);
}

sqlite3* Open(const char* file)
{
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file, &db, flags, nullptr);
    if (rc == SQLITE_CANTOPEN) {
        sqlite3_close_v2(db);
        db = nullptr;
        MakeParentDirectory(file);
        rc = sqlite3_open_v2(file, &db, flags, nullptr);
    }
    if (rc != SQLITE_OK) {
        T_LOGE("WDB_Sqlite: cannot open the database, rc=%d", rc);
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (ExecNoRows(db, "PRAGMA journal_mode=WAL") != SQLITE_OK || EnsureSchema(db) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

} // namespace

extern "C" int WDB_Connect(const char*, unsigned, const char* file, const char*, const char*, IWebDatabase** out)
{
    if (!out)
        return 4;
    *out = nullptr;
    if (!file || !*file)
        return 4;
    sqlite3* db = Open(file);
    if (!db)
        return 1;
    *out = new (std::nothrow) WDB_SqliteConnection(db);
    if (!*out) {
        sqlite3_close_v2(db);
        return 1;
    }
    return 0;
}

// The entry point has the type the program calls it through.
[[maybe_unused]] static constexpr WDB_Connect_Func kConnectCheck = &WDB_Connect;
