// The page actions the templates call ("<?CheckLogin 0?>", "<?ListConf 3?>"
// ...), installed into the page engine with WP_SetActionHandler.
#pragma once

#include "GCC_Interface.h"
#include "IRequest.h"
#include "IResponse.h"
#include "TString.h"
#include "WP_Main.h"

// Splits the parameters after the action word in place (blank separated,
// no quoting) into up to count char** pointers; the number found. Pointers
// of parameters not found keep their defaults.
int WP_GetActionParameters(char* text, int count, ...);

// The handler for WP_SetActionHandler: 0 done, -1 ends the page, 1 the text
// names no action of this table.
int WP_PageAction(TString& text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response,
                  WP_Vars& vars);

// The conference list: the number of conferences written.
unsigned ListConf(const char* columns, const char* filter, const char* open_icon, const char* password_icon,
                  GCC_Provider_SAP* provider, IRequest* request, IResponse* response);

// Rights masks of the user flag word.
enum : unsigned {
    WP_MASK_ADMIN = 0x2ffffff,
    WP_MASK_CAMERA = 5,
};

// The user an operation acts on: "user" of the request, else (useSession)
// the session's; an administrator may name anyone, others only themselves.
const char* GetTargetUser(IRequest* request, IResponse* response, int useSession);
// 0, 3 without the camera right, -1 no target, 2 database failure.
int GetCameraParam(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars);
// The target user's row as page variables (an administrator may name
// anyone with "user", others read their own): 0, 1 database failure.
int GetUser(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars);
