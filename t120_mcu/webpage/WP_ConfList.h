// The conference list of the site: each running conference as a cell of an
// HTML table, or as one object of a JavaScript list ({n, d, g, t}).
#pragma once

#include <cstdint>

#include "GCC_Interface.h"
#include "IRequest.h"
#include "IResponse.h"
#include "WP_Main.h"

class MCU_Web_Handler final : public IConferenceReporter {
public:
    // mode 3 writes a heading at once; the site uses mode 1.
    MCU_Web_Handler(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, int mode);
    // Closes the last table row with empty cells.
    ~MCU_Web_Handler();
    MCU_Web_Handler(const MCU_Web_Handler&) = delete;
    MCU_Web_Handler& operator=(const MCU_Web_Handler&) = delete;

    // 0 go on, 1 a write failed (ends the report).
    int on_conference_report(int index, const char* name, const char* password, const char* user_name,
                             TBuffer* conference_data) override;
    int on_conference_roster_report(int, GCC_Node_Record*) override { return 0; }

    // 1 written, 0 failed. script: escaped for a JavaScript string.
    int OutputDesc(const char* user_name, TBuffer* data, unsigned kind, bool script);
    // 1 written (or nothing to write), 0 failed.
    int OutputUserImg(const char* scrambled_name);

    uint16_t columns = 5;   // 0: the JavaScript list
    uint32_t items = 0;
    uint32_t kind_filter = 1; // 0: every conference
    const char* open_icon = nullptr;
    const char* password_icon = nullptr;

private:
    bool Text(const char* text);
    bool Escaped(const char* text, bool script);

    IRequest* request;
    IResponse* response;
    GCC_Provider_SAP* provider;
    WP_Vars vars;
    char picture_dir[256] = "";
};

// Text for a double-quoted JavaScript string inside a page: quotes,
// backslash, "<", "/" and controls become \xHH.
void WP_ScriptEscape(const char* text, char* out, size_t size, const char** rest);
