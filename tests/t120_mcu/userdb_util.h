// A scratch user database served by the SQLite module, and the sqlite3
// command-line tool to look at its rows from outside.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TModule.h"
#include "WP_Password.h"
#include "WP_UserDb.h"
#include "base/test_util.h"

namespace t120test {

constexpr const char kSqliteCli[] = "/usr/bin/sqlite3";

inline bool HaveSqliteCli()
{
    return access(kSqliteCli, X_OK) == 0;
}

// Runs a program (args[0] its path) and gives what it wrote to stdout.
inline std::string RunTool(const std::vector<std::string>& args)
{
    int out[2];
    if (pipe(out) != 0)
        return "<pipe failed>";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// Runs one statement through the sqlite3 tool; its output, rows as
// "a|b" lines.
inline std::string SqliteCli(const std::string& file, const std::string& sql)
{
    std::string text = RunTool({kSqliteCli, "-batch", "-noheader", "-cmd", ".timeout 10000", file, sql});
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

inline std::string Digest(const char* password)
{
    TString d = WP_MD5Base64(password);
    return d.Data() ? d.Data() : "";
}

// The digest as a browser user would make it with the openssl tool.
inline std::string OpensslDigest(const std::string& password)
{
    std::string cmd = "printf %s '" + password + "' | openssl dgst -md5 -binary | base64";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    char buf[64] = {0};
    if (!fgets(buf, sizeof buf, p))
        buf[0] = 0;
    pclose(p);
    std::string s = buf;
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// The module loaded from the program directory, a fresh root directory per
// test with the database at root/db/t120.db, and a cheap hash cost so that
// tests stay quick (the cost does not change what is checked).
class UserDbTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!module.IsLoaded())
            module.Load("libwdb_sqlite.so");
    }
    void SetUp() override
    {
        connect = reinterpret_cast<WDB_Connect_Func>(module.GetProcAddress("WDB_Connect"));
        ASSERT_NE(nullptr, connect) << "libwdb_sqlite.so not found beside the test program";
        ASSERT_FALSE(root.path().empty());
        db = root.File("db/t120.db");
        _dbconnect = connect;
        WP_Database::SetDatabase(db.c_str());
        WP_SetPasswordCost(50);
    }
    void TearDown() override
    {
        _dbconnect = nullptr;
        WP_SetPasswordCost(WP_PWD_DEFAULT_COST);
    }
    std::string Cli(const std::string& sql) const { return SqliteCli(db, sql); }
    // A row's columns as the tool prints them.
    std::string Row(const std::string& columns, const std::string& user) const
    {
        return Cli("SELECT " + columns + " FROM t120_user WHERE \"user\" = " + Quote(user));
    }
    // An SQL literal for the tool (its own test text, so plain doubling).
    static std::string Quote(const std::string& s)
    {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("''") : std::string(1, c);
        return q + "'";
    }

    static TModule module;
    WDB_Connect_Func connect = nullptr;
    TempDir root;
    std::string db;
};

inline TModule UserDbTest::module;

#define REQUIRE_SQLITE_CLI()                                                   \
    do {                                                                       \
        if (!t120test::HaveSqliteCli())                                        \
            GTEST_SKIP() << "sqlite3 command-line tool not installed "        \
                            "(Debian package sqlite3)";                        \
    } while (0)

} // namespace t120test
