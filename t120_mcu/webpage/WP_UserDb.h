// The user database: users, their rights flag, validity and camera
// settings, over the database module's connections (one per operation).
// Every value reaches the database as a bound value, never as statement
// text, and every text is checked before a connection is made.
#pragma once

#include <cstdint>

#include "TString.h"
#include "WDB_Module.h"

// Result codes of the operations.
enum WP_DbResult {
    WP_DB_OK = 0,
    WP_DB_ERROR = 1,      // no database module, connect or statement failed
    WP_DB_NO_USER = 2,
    WP_DB_WRONG_DIGEST = 3,
    WP_DB_BAD_INPUT = 4,  // a name or text failed its check, a malformed digest
    WP_DB_NO_MODULE = 6,  // WP_Database::Connect only
    WP_DB_EXPIRED = 6,    // WP_Logon with the expiry refusal
};

// Longest user name or text the database takes.
enum { WP_MAX_INPUT = 128 };

// 1 (refused) for null, more than maxLength characters (when maxLength is
// not 0), or a single quote, double quote, "<" or ">"; else 0.
int WP_VerifyInput(const char* text, unsigned maxLength);
// 1 null, 2 holds "%" or a quote, 3 not 24 characters, 0 digest form.
int WP_VerifyPasswordMD5Base64(const char* text);

// The 16-byte MD5 of a byte range into out; out, or null on failure.
unsigned char* WP_MD5(const void* data, size_t length, unsigned char* out);
// Base64 of the MD5 of a text (null counts as empty): 24 characters; the
// password form browsers send. Empty on failure.
TString WP_MD5Base64(const char* text);
// "%u.%u.%u.%u" of an IPv4 socket address into out (bounded by size); ""
// for anything else. length is not used.
void WP_Address(const void* sockaddr, int length, char* out, int size);

// Column masks of WP_UserInfo.
enum {
    WP_INFO_FLAG = 2,
    WP_INFO_GROUP = 4,
    WP_INFO_FULL_NAME = 8,
    WP_INFO_EMAIL = 16,
    WP_INFO_PHONE = 32,
    WP_INFO_CREATION_DATE = 64,
    WP_INFO_VALID_TO = 128,
};

// The user columns wanted (WP_Logon) or given (WP_UpdateUser). Texts filled
// by WP_Logon are copies owned by this record.
struct WP_UserInfo {
    explicit WP_UserInfo(uint32_t mask) : mask(mask) {}
    WP_UserInfo(const WP_UserInfo&) = delete;
    WP_UserInfo& operator=(const WP_UserInfo&) = delete;
    // 1 when a given full name, email or phone fails the input check.
    int Verify() const;

    uint32_t mask;
    uint32_t flag = 0;
    uint32_t group_id = 0;
    const char* full_name = nullptr;
    const char* email = nullptr;
    const char* phone = nullptr;
    const char* creation_date = nullptr;
    const char* valid_date_to = nullptr;

    // Keeps a copy of text for the column of bit (8 .. 128).
    void Keep(uint32_t bit, const char* text);

private:
    TString store[5];
};

// The database module's connect function (set when the module is loaded);
// null: no user database.
extern WDB_Connect_Func _dbconnect;

// One connection for the length of one operation.
class WP_Database {
public:
    WP_Database() = default;
    ~WP_Database();
    WP_Database(const WP_Database&) = delete;
    WP_Database& operator=(const WP_Database&) = delete;

    // 0 connected, WP_DB_NO_MODULE without a module, else the module's
    // result.
    int Connect();
    IWebDatabase* operator->() const { return conn; }
    IWebDatabase* Get() const { return conn; }

    // The database file; set once at start-up.
    static void SetDatabase(const char* path);
    static const char* GetDatabase();

private:
    IWebDatabase* conn = nullptr;
    static TString m_db_name;
};

// The values of one statement, in placeholder order.
class WP_Bind {
public:
    enum { kMax = 16 };
    WP_Bind& Text(const char* text);
    WP_Bind& Int(int64_t number);
    WP_Bind& Append(const WP_Bind& other);
    // Null after more than kMax values (the statement is then not run).
    const WDB_Params* Params();

private:
    WDB_Value values[kMax];
    uint32_t count = 0;
    bool overflow = false;
    WDB_Params params{0, nullptr};
};

// The column list of a statement builder: columns come from the code,
// values are bound. D provides AddColumn(column, expression).
template <class D>
class SQL_Columns {
public:
    D& Set(const char* column, const char* value)
    {
        Add(column, "?").Text(value);
        return Self();
    }
    D& Set(const char* column, int64_t value)
    {
        Add(column, "?").Int(value);
        return Self();
    }
    // The column takes expression, whose one "?" is value.
    D& SetExpr(const char* column, const char* expression, const char* value)
    {
        Add(column, expression).Text(value);
        return Self();
    }
    int Count() const { return columns; }

protected:
    explicit SQL_Columns(const char* table) : table(table) {}
    const char* table;
    int columns = 0;
    WP_Bind bind;

private:
    D& Self() { return static_cast<D&>(*this); }
    WP_Bind& Add(const char* column, const char* expression)
    {
        Self().AddColumn(column, expression, columns++ > 0);
        return bind;
    }
};

// Builds "INSERT INTO table ("c1", "c2") VALUES (?, ?)".
class SQL_Insert : public SQL_Columns<SQL_Insert> {
public:
    explicit SQL_Insert(const char* table) : SQL_Columns(table) {}
    TString Statement() const;
    int Execute(WP_Database& db);

private:
    friend class SQL_Columns<SQL_Insert>;
    void AddColumn(const char* column, const char* expression, bool comma);
    TString names;
    TString marks;
};

// Builds "UPDATE table SET "c1" = ?, "c2" = ? WHERE "w" = ?".
class SQL_Update : public SQL_Columns<SQL_Update> {
public:
    explicit SQL_Update(const char* table) : SQL_Columns(table) {}
    SQL_Update& WhereEqual(const char* column, const char* value);
    TString Statement() const;
    int Execute(WP_Database& db);

private:
    friend class SQL_Columns<SQL_Update>;
    void AddColumn(const char* column, const char* expression, bool comma);
    TString sets;
    TString where;
    WP_Bind whereBind;
};

// The login check: 0, or a WP_DbResult. With expired non-null: *expired
// becomes 1 when the account is past its validity; when it was non-zero on
// entry such a login is refused with WP_DB_EXPIRED. wanted receives its
// columns. A success is recorded (last_login, login_count, login_ip), and a
// row still holding a plain digest is rehashed.
int WP_Logon(const char* user, const char* digest, WP_UserInfo* wanted, int* expired, const char* address);
// unit null: 100 years. unit one of SQLite's date units ("days", "hours",
// "minutes", "seconds", "months", "years", singular or plural).
int WP_CreateUser(const char* user, const char* digest, uint32_t flag, uint32_t groupId, const char* fullName,
                  const char* email, const char* phone, int validCount, const char* validUnit);
// WP_DB_NO_USER when no such user.
int WP_RemoveUser(const char* user);
// digest, info and unit may be null; nothing to set is WP_DB_ERROR, a
// missing user WP_DB_NO_USER.
int WP_UpdateUser(const char* user, const char* digest, const WP_UserInfo* info, int validCount,
                  const char* validUnit);
// Zero values are left out.
int WP_SetCameraParameters(const char* user, int videoSize, int videoBitRate, int videoFrameRate, int audioChannel,
                           int audioSps, int audioBps, int audioBitRate);
// The outputs are set from the user's row when there is one; a failed query
// is WP_DB_ERROR.
int WP_GetCameraParameters(const char* user, int* videoSize, int* videoBitRate, int* videoFrameRate,
                           int* audioChannel, int* audioSps, int* audioBps, int* audioBitRate);
// 0 when the name is refused or the user does not exist.
uint32_t WP_GetUserFlag(const char* user);
// The user's flag now and whether the account is past its validity (the
// rights check of a logged-in session): 0, WP_DB_NO_USER, WP_DB_BAD_INPUT or
// WP_DB_ERROR, so that a deleted user and a database failure differ.
int WP_GetUserRights(const char* user, uint32_t* flag, int* expired);
