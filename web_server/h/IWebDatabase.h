// A connection of the outside database module, as WDB_Connect returns it.
// The module is outside the system; the slots are fixed, in this order.
#pragma once

// The typed values bound to a statement's placeholders (declared with the
// program's database access layer); the web server only passes connections on.
struct WDB_Params;

class IWebDatabase {
public:
    // Ends the connection; the object is not used afterwards.
    virtual void CloseConnection() = 0;
    // Runs one statement whose "?" placeholders take params' values in
    // order (null params: a statement without placeholders). Values are
    // never pasted into statement text. 0 done without a row, 1 the first
    // row is ready, anything else a failure.
    virtual int ExecuteSql(const char* statement, const WDB_Params* params) = 0;
    // Columns of the current row.
    virtual int GetColumnInt(int column) = 0;
    virtual const char* GetColumnText(int column) = 0;
    // Not used by the system; keeps the next slot in its place.
    virtual int Reserved() = 0;
    // Moves to the next row: 1 when one is ready.
    virtual int NextRow() = 0;

protected:
    ~IWebDatabase() = default;
};

// The database module's export: (text, number, database file, text, text,
// out connection); 0 connected. The system passes 0 for the texts and the
// number it does not use.
typedef int (*WDB_Connect_Func)(const char* text, unsigned number, const char* database, const char* text2,
                                const char* text3, IWebDatabase** connection);
#define WDB_CONNECT_SYMBOL "WDB_Connect"
