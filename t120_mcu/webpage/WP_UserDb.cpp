/*
 * Runs the user and camera-settings operations as SQL statements with bound values. Each operation
 * has its own WP_Database, whose destructor closes the connection; values are gathered in a
 * WP_Bind or a statement builder and go through Exec to the database module. The code takes a
 * statement result of 1 as a row ready to be read, 0 as finished without a row, and anything else
 * as failure. The connect function and the database path are shared by all operations and have to
 * be set before the first one.
 */
#include "WP_UserDb.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <strings.h>
#include <sys/socket.h>

#include "TDebug.h"
#include "WP_Password.h"

WDB_Connect_Func _dbconnect = nullptr;
TString WP_Database::m_db_name;

namespace {
const char kUserTable[] = "t120_user";
const char kCameraTable[] = "t120_camera";

bool BadName(const char* user)
{
    // WP_VerifyInput lets an empty text pass, so emptiness is tested here as well. It comes second
    // because the first test has already turned null away.
    return WP_VerifyInput(user, WP_MAX_INPUT) != 0 || !*user;
}

// The date units SQLite's datetime modifiers take.
bool ValidUnit(const char* unit)
{
    // The unit becomes part of the modifier text, so only these words get in. Case does not
    // matter: "Days" passes, "weeks" does not.
    static const char* const units[] = {"second", "seconds", "minute", "minutes", "hour", "hours",
                                        "day",    "days",    "month",  "months",  "year", "years"};
    for (const char* u : units)
        if (strcasecmp(unit, u) == 0)
            return true;
    return false;
}

// The datetime modifier of a validity: "+100 years" without a unit.
TString Validity(int count, const char* unit)
{
    // The %+d below writes the sign in either direction: 30 with "days" gives "+30 days", and -1
    // with "hours" gives "-1 hours", a validity that is already over.
    TString s;
    if (!unit)
        s.Format("+100 years");
    else
        s.Format("%+d %s", count, unit);
    return s;
}

// 1 when the update or delete just run changed a row, 0 when not, -1 when
// that cannot be told.
int ChangedRows(WP_Database& db)
{
    // changes() reports on the latest insert, update or delete of this same connection, so no
    // other such statement may run in between. The SELECT yields exactly one row, hence the test
    // for 1. SQLite also counts a row that was set to the values it already had.
    if (db->ExecuteSql("SELECT changes()", nullptr) != 1)
        return -1;
    return db->GetColumnInt(0) > 0 ? 1 : 0;
}

// The start of an operation on one user: the name's check, the connection,
// and the user name as the first bound value. 0 or the result to return.
int Begin(WP_Database& db, const char* user, WP_Bind& bind)
{
    if (BadName(user))
        return WP_DB_BAD_INPUT;
    // Each connect failure, WP_DB_NO_MODULE included, becomes WP_DB_ERROR. That matters in
    // WP_Logon, where the same number 6 means WP_DB_EXPIRED.
    if (db.Connect() != 0)
        return WP_DB_ERROR;
    bind.Text(user);
    return 0;
}

int Exec(WP_Database& db, const char* sql, WP_Bind& bind)
{
    // An overflowed WP_Bind gives null here. The -1 is neither 0 nor 1, so the callers take it as
    // a failed statement.
    const WDB_Params* p = bind.Params();
    return p ? db->ExecuteSql(sql, p) : -1;
}
} // namespace

// ---------------------------------------------------------------------------
// Checks and small helpers

int WP_VerifyInput(const char* text, unsigned maxLength)
{
    if (!text)
        return 1;
    // strcspn stops at the first refused character or at the terminator, so text[n] tells the two
    // apart, and in the second case n is the full length. Exactly maxLength characters still pass.
    size_t n = std::strcspn(text, "'\"<>");
    if (text[n])
        return 1;
    return maxLength && n > maxLength ? 1 : 0;
}

int WP_VerifyPasswordMD5Base64(const char* text)
{
    if (!text)
        return 1;
    if (std::strpbrk(text, "%'\""))
        return 2;
    // 24 is the Base64 length of a 16-byte MD5: six groups of four characters, padding included.
    return std::strlen(text) == 24 ? 0 : 3;
}

unsigned char* WP_MD5(const void* data, size_t length, unsigned char* out)
{
    // Null data is accepted only together with length 0, which gives the MD5 of nothing.
    if (!out || (!data && length))
        return nullptr;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx)
        return nullptr;
    unsigned int n = 0;
    // The chain stops at the first failing step, so the context is freed in one place whatever
    // happened.
    bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && EVP_DigestUpdate(ctx, data, length) == 1 &&
              EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == 16;
    EVP_MD_CTX_free(ctx);
    return ok ? out : nullptr;
}

TString WP_MD5Base64(const char* text)
{
    if (!text)
        text = "";
    unsigned char md[16];
    if (!WP_MD5(text, std::strlen(text), md))
        return TString();
    return TString::ToBase64(reinterpret_cast<const char*>(md), sizeof md);
}

void WP_Address(const void* sockaddr, int, char* out, int size)
{
    if (!out || size <= 0)
        return;
    // Emptied first, so the early returns below leave a terminated empty string.
    out[0] = 0;
    if (!sockaddr)
        return;
    const sockaddr_in* a = static_cast<const sockaddr_in*>(sockaddr);
    if (a->sin_family != AF_INET)
        return;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
    std::snprintf(out, static_cast<size_t>(size), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

int WP_UserInfo::Verify() const
{
    // A text is examined only when its bit is set. A null full_name is therefore fine while its
    // bit is clear, but refused by WP_VerifyInput once the bit is set.
    const uint32_t bits[3] = {WP_INFO_FULL_NAME, WP_INFO_EMAIL, WP_INFO_PHONE};
    const char* texts[3] = {full_name, email, phone};
    for (int i = 0; i < 3; ++i)
        if ((mask & bits[i]) && WP_VerifyInput(texts[i], WP_MAX_INPUT))
            return 1;
    return 0;
}

void WP_UserInfo::Keep(uint32_t bit, const char* text)
{
    // The order follows the bits: slot i belongs to 8 << i, so WP_INFO_EMAIL (16) is slot 1 and
    // WP_INFO_VALID_TO (128) is slot 4. Any other bit changes nothing.
    const char** fields[5] = {&full_name, &email, &phone, &creation_date, &valid_date_to};
    for (int i = 0; i < 5; ++i) {
        if (bit == (static_cast<uint32_t>(WP_INFO_FULL_NAME) << i)) {
            // The public pointer is aimed at this record's own copy, so the text outlives the
            // connection but not the record, and a second Keep for the same bit replaces it.
            store[i] = text ? text : "";
            *fields[i] = store[i].Data() ? store[i].Data() : "";
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Connections and statements

WP_Database::~WP_Database()
{
    if (conn)
        conn->CloseConnection();
}

int WP_Database::Connect()
{
    // An open connection is kept, so calling Connect again costs nothing.
    if (conn)
        return 0;
    if (!_dbconnect)
        return WP_DB_NO_MODULE;
    int rc = _dbconnect(nullptr, 0, m_db_name.Data(), nullptr, nullptr, &conn);
    if (rc != 0) {
        // Cleared whatever the failed call stored, so the destructor has nothing to close and a
        // later Connect tries again.
        conn = nullptr;
        return rc;
    }
    // Success without a connection counts as an error, because operator-> would hand out a null
    // pointer.
    return conn ? 0 : WP_DB_ERROR;
}

void WP_Database::SetDatabase(const char* path)
{
    m_db_name = path ? path : "";
}

const char* WP_Database::GetDatabase()
{
    return m_db_name.Data() ? m_db_name.Data() : "";
}

WP_Bind& WP_Bind::Text(const char* text)
{
    // Running out of room is only noted here, so that calls can be chained. A 17th value sets
    // overflow, and Params then refuses the whole statement rather than run it with a value short.
    // Callers keep the text alive until the statement has run.
    if (count < kMax)
        values[count++] = WDB_Value{WDB_Value::TEXT, 0, text};
    else
        overflow = true;
    return *this;
}

WP_Bind& WP_Bind::Int(int64_t number)
{
    if (count < kMax)
        values[count++] = WDB_Value{WDB_Value::INT, number, nullptr};
    else
        overflow = true;
    return *this;
}

WP_Bind& WP_Bind::Append(const WP_Bind& other)
{
    // An overflow in other is taken over too; otherwise the joined list would look complete with
    // values missing.
    overflow = overflow || other.overflow;
    for (uint32_t i = 0; i < other.count; ++i) {
        if (count < kMax)
            values[count++] = other.values[i];
        else
            overflow = true;
    }
    return *this;
}

const WDB_Params* WP_Bind::Params()
{
    if (overflow)
        return nullptr;
    // Rebuilt at each call because params refers to this object's own array: in a copied WP_Bind,
    // as SQL_Update::Execute makes, the old pointer would still lead to the original. The result
    // is valid only while this object lives.
    params = WDB_Params{count, values};
    return &params;
}

void SQL_Insert::AddColumn(const char* column, const char* expression, bool comma)
{
    // names and marks grow in step, so the nth column meets the nth expression. Setting "user" and
    // then valid_date_to gives the marks: ?, datetime('now', ?). Column names are quoted but not
    // escaped, so they have to be fixed names from the code.
    if (comma) {
        names.Append(", ");
        marks.Append(", ");
    }
    names.Append('"').Append(column).Append('"');
    marks.Append(expression);
}

TString SQL_Insert::Statement() const
{
    TString s;
    s.Append("INSERT INTO ").Append(table).Append(" (").Append(names).Append(") VALUES (").Append(marks).Append(')');
    return s;
}

int SQL_Insert::Execute(WP_Database& db)
{
    // At least one Set has to come first; SQLite does not accept an insert with an empty column
    // list and empty VALUES.
    TString sql = Statement();
    return Exec(db, sql, bind);
}

void SQL_Update::AddColumn(const char* column, const char* expression, bool comma)
{
    if (comma)
        sets.Append(", ");
    sets.Append('"').Append(column).Append("\" = ").Append(expression);
}

SQL_Update& SQL_Update::WhereEqual(const char* column, const char* value)
{
    where.Append(where.IsEmpty() ? " WHERE \"" : " AND \"").Append(column).Append("\" = ?");
    // Kept apart from the SET values because placeholders are matched by position and WHERE stands
    // last in the text, in whatever order the calls were made.
    whereBind.Text(value);
    return *this;
}

TString SQL_Update::Statement() const
{
    TString s;
    s.Append("UPDATE ").Append(table).Append(" SET ").Append(sets).Append(where);
    return s;
}

int SQL_Update::Execute(WP_Database& db)
{
    TString sql = Statement();
    // The WHERE values go into a copy, so bind is unchanged and a second Execute would not double
    // them. Both lists together share the kMax places.
    WP_Bind all = bind;
    all.Append(whereBind);
    return Exec(db, sql, all);
}

// ---------------------------------------------------------------------------
// Operations

int WP_Logon(const char* user, const char* digest, WP_UserInfo* wanted, int* expired, const char* address)
{
    WP_Database db;
    WP_Bind bind;
    if (int rc = Begin(db, user, bind))
        return rc;

    // pwd, expiry, then the wanted columns in bit order.
    static const struct {
        uint32_t bit;
        const char* column;
    } columns[] = {
        {WP_INFO_FLAG, "flag"},           {WP_INFO_GROUP, "group_id"},
        {WP_INFO_FULL_NAME, "full_name"}, {WP_INFO_EMAIL, "email"},
        {WP_INFO_PHONE, "phone"},         {WP_INFO_CREATION_DATE, "creation_date"},
        {WP_INFO_VALID_TO, "valid_date_to"},
    };
    // Both sides are text in SQLite's YYYY-MM-DD HH:MM:SS form in UTC, which sorts in time order,
    // so the comparison gives 1 once the validity is over.
    TString sql("SELECT pwd, datetime('now') > valid_date_to");
    if (wanted)
        for (const auto& c : columns)
            if (wanted->mask & c.bit)
                sql.Append(", ").Append(c.column);
    sql.Append(" FROM t120_user WHERE \"user\" = ?");
    int rc = Exec(db, sql, bind);
    if (rc == 0)
        return WP_DB_NO_USER;
    if (rc != 1)
        return WP_DB_ERROR;

    // Checked after the lookup, so an unknown user gives WP_DB_NO_USER even when the digest is
    // malformed.
    if (WP_VerifyPasswordMD5Base64(digest) != 0)
        return WP_DB_WRONG_DIGEST;
    WP_StoredMatch match = WP_CheckDigest(db->GetColumnText(0), digest);
    if (match == WP_PWD_MISMATCH)
        return WP_DB_WRONG_DIGEST;
    // The old value is copied while its row is still current; the upgrade below runs after further
    // column reads and needs it for its condition.
    TString legacy;
    if (match == WP_PWD_MATCH_LEGACY)
        legacy = db->GetColumnText(0);

    // Expiry is looked at only after the digest matched, so WP_DB_EXPIRED is not returned for a
    // wrong password.
    int isExpired = db->GetColumnInt(1) ? 1 : 0;
    if (expired) {
        // *expired is both request and answer, so the request is saved before the answer
        // overwrites it. With 1 on entry and a valid account it ends as 0 and the login goes on.
        int refuse = *expired;
        *expired = isExpired;
        if (refuse && isExpired)
            return WP_DB_EXPIRED;
    }
    if (wanted) {
        // Columns 0 and 1 are pwd and the expiry. The rest follow in the loop order that built the
        // SELECT, so col moves on only for set bits: with flag and email wanted, flag is column 2
        // and email column 3.
        int col = 2;
        for (const auto& c : columns) {
            if (!(wanted->mask & c.bit))
                continue;
            if (c.bit == WP_INFO_FLAG)
                wanted->flag = static_cast<uint32_t>(db->GetColumnInt(col));
            else if (c.bit == WP_INFO_GROUP)
                wanted->group_id = static_cast<uint32_t>(db->GetColumnInt(col));
            else
                wanted->Keep(c.bit, db->GetColumnText(col));
            ++col;
        }
    }

    // A plain digest row is upgraded now, unless its password changed
    // meanwhile.
    if (!legacy.IsEmpty()) {
        TString hashed;
        // If hashing fails the plain row stays and the next login tries again; this login still
        // succeeds.
        if (WP_HashDigest(digest, hashed)) {
            SQL_Update up(kUserTable);
            // When pwd has changed since it was read, no row matches, the statement still ends
            // with 0 and nothing is logged.
            up.Set("pwd", hashed.Data()).WhereEqual("user", user).WhereEqual("pwd", legacy);
            if (up.Execute(db) != 0)
                T_LOGW("WP_Logon: the stored password could not be upgraded");
        }
    }

    WP_Bind rec;
    // The address comes first because the placeholder of login_ip stands before the one of the
    // user name.
    rec.Text(address).Text(user);
    // The login stands even when its record cannot be written.
    if (Exec(db,
             "UPDATE t120_user SET last_login = datetime('now'), login_count = login_count + 1, login_ip = ?"
             " WHERE \"user\" = ?",
             rec) != 0)
        T_LOGW("WP_Logon: the login could not be recorded");
    return WP_DB_OK;
}

int WP_CreateUser(const char* user, const char* digest, uint32_t flag, uint32_t groupId, const char* fullName,
                  const char* email, const char* phone, int validCount, const char* validUnit)
{
    // Full name, email and phone may be empty but not null, since WP_VerifyInput refuses null.
    if (BadName(user) || WP_VerifyInput(fullName, WP_MAX_INPUT) || WP_VerifyInput(email, WP_MAX_INPUT) ||
        WP_VerifyInput(phone, WP_MAX_INPUT) || (validUnit && !ValidUnit(validUnit)))
        return WP_DB_BAD_INPUT;
    WP_Database db;
    if (db.Connect() != 0)
        return WP_DB_ERROR;
    if (WP_VerifyPasswordMD5Base64(digest) != 0)
        return WP_DB_BAD_INPUT;
    TString hashed;
    if (!WP_HashDigest(digest, hashed))
        return WP_DB_ERROR;
    TString validity = Validity(validCount, validUnit);
    SQL_Insert ins(kUserTable);
    // Columns not named here, such as creation_date and login_count, get the table's defaults.
    ins.Set("user", user)
        .Set("pwd", hashed.Data())
        .Set("flag", static_cast<int64_t>(flag))
        .Set("group_id", static_cast<int64_t>(groupId))
        .Set("full_name", fullName)
        .Set("email", email)
        .Set("phone", phone)
        .SetExpr("valid_date_to", "datetime('now', ?)", validity);
    return ins.Execute(db) == 0 ? WP_DB_OK : WP_DB_ERROR;
}

int WP_RemoveUser(const char* user)
{
    WP_Database db;
    WP_Bind bind;
    if (int rc = Begin(db, user, bind))
        return rc;
    if (Exec(db, "DELETE FROM t120_user WHERE \"user\" = ?", bind) != 0)
        return WP_DB_ERROR;
    // Deleting a user that does not exist also ends without error, so the row count has to tell.
    // It must be read before the camera delete below replaces it.
    int changed = ChangedRows(db);
    if (changed < 0)
        return WP_DB_ERROR;
    if (changed == 0)
        return WP_DB_NO_USER;
    // bind still holds just the user name and serves again. The result is ignored because the user
    // is already gone by now.
    Exec(db, "DELETE FROM t120_camera WHERE \"user\" = ?", bind);
    return WP_DB_OK;
}

int WP_UpdateUser(const char* user, const char* digest, const WP_UserInfo* info, int validCount,
                  const char* validUnit)
{
    if (BadName(user) || (info && info->Verify()) || (validUnit && !ValidUnit(validUnit)))
        return WP_DB_BAD_INPUT;
    WP_Database db;
    if (db.Connect() != 0)
        return WP_DB_ERROR;
    if (digest && WP_VerifyPasswordMD5Base64(digest) != 0)
        return WP_DB_BAD_INPUT;
    SQL_Update up(kUserTable);
    TString hashed;
    if (digest) {
        if (!WP_HashDigest(digest, hashed))
            return WP_DB_ERROR;
        up.Set("pwd", hashed.Data());
    }
    if (info) {
        if (info->mask & WP_INFO_FLAG)
            up.Set("flag", static_cast<int64_t>(info->flag));
        if (info->mask & WP_INFO_GROUP)
            up.Set("group_id", static_cast<int64_t>(info->group_id));
        if (info->mask & WP_INFO_FULL_NAME)
            up.Set("full_name", info->full_name);
        if (info->mask & WP_INFO_EMAIL)
            up.Set("email", info->email);
        if (info->mask & WP_INFO_PHONE)
            up.Set("phone", info->phone);
    }
    // Declared outside the block because the bound text has to last until Execute. A null unit
    // leaves the stored validity alone, unlike in WP_CreateUser, where it means 100 years.
    TString validity;
    if (validUnit) {
        validity = Validity(validCount, validUnit);
        up.SetExpr("valid_date_to", "datetime('now', ?)", validity);
    }
    // Without a column the SET list would be empty and the statement invalid. Count does not
    // include WHERE conditions.
    if (up.Count() == 0)
        return WP_DB_ERROR;
    up.WhereEqual("user", user);
    if (up.Execute(db) != 0)
        return WP_DB_ERROR;
    int changed = ChangedRows(db);
    if (changed < 0)
        return WP_DB_ERROR;
    return changed ? WP_DB_OK : WP_DB_NO_USER;
}

namespace {
// Index i pairs a column with entry i of the values array in WP_SetCameraParameters, so both have
// to keep the same order.
const char* const kCameraColumns[7] = {"video_size", "video_bit_rate", "video_frame_rate", "audio_channel",
                                       "audio_sps",  "audio_bps",      "audio_bit_rate"};
}

int WP_SetCameraParameters(const char* user, int videoSize, int videoBitRate, int videoFrameRate, int audioChannel,
                           int audioSps, int audioBps, int audioBitRate)
{
    WP_Database db;
    WP_Bind bind;
    if (int rc = Begin(db, user, bind))
        return rc;
    // count(*) yields one row even when nothing matches, so any result but 1 is a failure.
    if (Exec(db, "SELECT count(*) FROM t120_camera WHERE \"user\" = ?", bind) != 1)
        return WP_DB_ERROR;
    bool exists = db->GetColumnInt(0) > 0;
    const int values[7] = {videoSize, videoBitRate, videoFrameRate, audioChannel, audioSps, audioBps, audioBitRate};
    int rc;
    if (!exists) {
        SQL_Insert ins(kCameraTable);
        // The user name is set in any case, so a first call with only zeros still creates a row,
        // whereas for an existing row the same call is WP_DB_ERROR.
        ins.Set("user", user);
        for (int i = 0; i < 7; ++i)
            if (values[i])
                ins.Set(kCameraColumns[i], static_cast<int64_t>(values[i]));
        // The statement text holds placeholders, so the log shows which columns are written but
        // not their values.
        T_LOG_TEXT(T_DEBUG_VERBOSE, "WP_SetCameraParameters: ", ins.Statement(), -1);
        rc = ins.Execute(db);
    } else {
        SQL_Update up(kCameraTable);
        for (int i = 0; i < 7; ++i)
            if (values[i])
                up.Set(kCameraColumns[i], static_cast<int64_t>(values[i]));
        if (up.Count() == 0)
            return WP_DB_ERROR;
        up.WhereEqual("user", user);
        T_LOG_TEXT(T_DEBUG_VERBOSE, "WP_SetCameraParameters: ", up.Statement(), -1);
        rc = up.Execute(db);
    }
    return rc == 0 ? WP_DB_OK : WP_DB_ERROR;
}

int WP_GetCameraParameters(const char* user, int* videoSize, int* videoBitRate, int* videoFrameRate,
                           int* audioChannel, int* audioSps, int* audioBps, int* audioBitRate)
{
    WP_Database db;
    WP_Bind bind;
    if (int rc = Begin(db, user, bind))
        return rc;
    int rc = Exec(db,
                  "SELECT video_size, video_bit_rate, video_frame_rate, audio_channel, audio_sps, audio_bps,"
                  " audio_bit_rate FROM t120_camera WHERE \"user\" = ?",
                  bind);
    // A user without a row is no error. The outputs keep what the caller put there, so they need
    // their defaults before the call.
    if (rc == 0)
        return WP_DB_OK;
    if (rc != 1)
        return WP_DB_ERROR;
    // In the order of the SELECT above. A null pointer skips that value.
    int* outs[7] = {videoSize, videoBitRate, videoFrameRate, audioChannel, audioSps, audioBps, audioBitRate};
    for (int i = 0; i < 7; ++i)
        if (outs[i])
            *outs[i] = db->GetColumnInt(i);
    return WP_DB_OK;
}

uint32_t WP_GetUserFlag(const char* user)
{
    // 0 comes back for a user without rights as well as for any failure, and the expiry is not
    // passed on; a caller that has to tell these apart uses WP_GetUserRights.
    uint32_t flag = 0;
    int expired = 0;
    return WP_GetUserRights(user, &flag, &expired) == WP_DB_OK ? flag : 0;
}

int WP_GetUserRights(const char* user, uint32_t* flag, int* expired)
{
    WP_Database db;
    WP_Bind bind;
    if (int rc = Begin(db, user, bind))
        return rc;
    int rc = Exec(db, "SELECT flag, datetime('now') > valid_date_to FROM t120_user WHERE \"user\" = ?", bind);
    if (rc == 0)
        return WP_DB_NO_USER;
    if (rc != 1)
        return WP_DB_ERROR;
    // The outputs are written only on success; on any other result they keep their earlier values.
    if (flag)
        *flag = static_cast<uint32_t>(db->GetColumnInt(0));
    if (expired)
        *expired = db->GetColumnInt(1) ? 1 : 0;
    return WP_DB_OK;
}
