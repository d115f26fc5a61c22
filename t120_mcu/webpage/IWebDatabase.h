// A connection of a database module (the object that WDB_Connect returns).
// One connection serves one thread at a time; a module accepts any number
// of concurrent connections to one file.
#pragma once

struct WDB_Params;

class IWebDatabase {
public:
    // Releases the connection; the object is gone afterwards.
    virtual void CloseConnection() = 0;
    // Runs one statement whose "?" placeholders take params' values in
    // order (null params: a statement without placeholders). 0 done with no
    // row, 1 the first row is ready, anything else a failure.
    virtual int ExecuteSql(const char* statement, const WDB_Params* params) = 0;
    // Columns of the current row, from 0; 0 or null without one.
    virtual int GetColumnInt(int column) = 0;
    virtual const char* GetColumnText(int column) = 0;
    // Not used.
    virtual int Reserved() = 0;
    // 1 the next row is ready, 0 no more rows, anything else a failure.
    virtual int NextRow() = 0;

protected:
    ~IWebDatabase() = default;
};
