// The login state of a browser's web session: logging in from the login
// form, the rights check of every guarded page, guest sessions, and the
// redirect to the login page with the reason.
//
// Session values: "user" (user or guest name), "flag" (rights in decimal,
// "0" for guests and expired accounts), "expired" ("1" when the account was
// past its validity), "req_url" and "c" (kept for the login page).
#pragma once

#include <cstdint>

class IRequest;
class IResponse;

// Reasons sent to the login page as "/login.vrl?reason=%d".
enum WP_LoginReason : unsigned {
    WP_REASON_NOT_LOGGED_IN = 1, // no login form, no user in the session
    WP_REASON_NO_RIGHTS = 2,     // the session or account lacks a bit of the mask
    WP_REASON_LOGON_FAILED = 4,  // unknown user, wrong digest, refused input, no database
    WP_REASON_LOCKED_OUT = 5,    // too many failed logons from this client address
};

// Results of WP_CheckLoginStatus.
enum : unsigned {
    WP_LOGIN_PASSED = 0,     // the page may be shown
    WP_LOGIN_REDIRECTED = 7, // the answer is the redirect to the login page
};

// Logs in from the form ("user_name", "user_pass"), or checks the session's
// rights against mask (a guest session is made for mask 0); otherwise
// redirects to the login page.
unsigned WP_CheckLoginStatus(IRequest* request, IResponse* response, unsigned mask);

// 1 when the session's rights hold every bit of mask. A logged-in user's
// rights are read again from the user database, so a deleted, demoted or
// expired account loses them at its next request. Without rights in the
// session and mask 0 the session becomes a guest's (1). Otherwise 0.
int WP_HasFlag(IRequest* request, IResponse* response, unsigned mask);

// Ends the login: removes "user", "flag" and "expired".
void WP_Logout(IRequest* request, IResponse* response);
