/*
 * Writes the running conferences into a page, as table cells or as JavaScript objects. The owner
 * sets columns, filter and icons, then hands the handler to the provider, which reports
 * conferences through on_conference_report. The items count decides where rows open and close and
 * where commas go, so it rises only after an entry's content is written. The destructor completes
 * the last row.
 */
#include "WP_ConfList.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "GCC_Record.h"
#include "TBuffer.h"
#include "TCodec.h"

MCU_Web_Handler::MCU_Web_Handler(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, int mode)
    : request(request), response(response), provider(provider)
{
    if (request->MapToLocalPath("/user_img/", picture_dir, sizeof picture_dir) != 0)
        picture_dir[0] = 0;
    if (mode == 3)
        Text("Camera List:<br><hr>");
}

// With 5 columns and 7 items, 7 % 5 leaves 2 cells in the open row, so three empty ones follow. A
// remainder of 0 means no row is open.
MCU_Web_Handler::~MCU_Web_Handler()
{
    if (!columns || items % columns == 0)
        return;
    for (uint32_t i = items % columns; i < columns; ++i)
        if (!Text("<td></td>"))
            return;
    Text("</tr>");
}

bool MCU_Web_Handler::Text(const char* text)
{
    const size_t n = std::strlen(text);
    return !n || response->Output(text, int(n)) > 0;
}

// Stops once a full \xHH and the terminator might not fit, and sets rest to the first character
// not taken, so long text is done in pieces. "<b>" becomes "\x3Cb\x3E". Size must be above 5, or
// nothing is taken and the loop in Escaped would not end. Bytes from 0x80 pass unchanged, which
// keeps UTF-8 intact.
void WP_ScriptEscape(const char* text, char* out, size_t size, const char** rest)
{
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (; *p && n + 5 < size; ++p) {
        const unsigned char c = *p;
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == ' ' || c == '.' || c == ',' || c == '-' || c == '_' || c >= 0x80;
        if (plain)
            out[n++] = char(c);
        else
            n += size_t(std::snprintf(out + n, 5, "\\x%02X", c));
    }
    out[n] = 0;
    *rest = reinterpret_cast<const char*>(p);
}

bool MCU_Web_Handler::Escaped(const char* text, bool script)
{
    if (!script)
        return !*text || response->OutputString(text, 1) > 0;
    char out[1024];
    while (*text) {
        WP_ScriptEscape(text, out, sizeof out, &text);
        if (!Text(out))
            return false;
    }
    return true;
}

int MCU_Web_Handler::OutputDesc(const char* user_name, TBuffer* data, unsigned kind, bool script)
{
    // The data is read as a string only if a terminator lies within its size; otherwise the user
    // name and a text for the kind take its place.
    if (data && data->Size() > 0) {
        const char* p = reinterpret_cast<const char*>(data->Data());
        if (p[0] && std::memchr(p, 0, data->Size()))
            return Escaped(p, script) ? 1 : 0;
    }
    if (user_name && !Escaped(user_name, script))
        return 0;
    const char* key = kind == CONF_KIND_VIDEO ? "def_videodesc"
                      : kind == CONF_KIND_CHAT ? "def_chatdesc"
                      : kind == CONF_KIND_MEETING ? "def_mtdesc"
                                                  : nullptr;
    if (!key)
        return 1;
    // Language files are the site's own text; in a script string it still
    // must not end the literal.
    const char* resource = vars.GetResource(request, key);
    return (script ? Escaped(resource, true) : Text(resource)) ? 1 : 0;
}

// Writes the bare file name, "lvc" before "lv", not the path. A path too long for the buffer
// counts as no picture.
int MCU_Web_Handler::OutputUserImg(const char* scrambled_name)
{
    if (!picture_dir[0])
        return 1;
    for (const char* img : {"lvc", "lv"}) {
        char path[512];
        const int n = std::snprintf(path, sizeof path, "%s%s/%s", picture_dir, scrambled_name, img);
        if (n > 0 && size_t(n) < sizeof path && access(path, R_OK) == 0)
            return Text(img) ? 1 : 0;
    }
    return 1;
}

// A conference that is filtered out or cannot be looked up is skipped with 0, so the report goes
// on.
int MCU_Web_Handler::on_conference_report(int, const char* name, const char* password, const char* user_name,
                                          TBuffer* conference_data)
{
    if (!name)
        return 0;
    GCC_Registry entry{CONF_PARAM_KIND_TYPE, CONF_PARAM_KIND_KEY, 0};
    if (!provider || provider->conference_get_registry(name, &entry) != 0)
        return 0;
    if (kind_filter && entry.value != kind_filter)
        return 0;
    TURLCrypto scrambled(name, 1);
    if (!scrambled.Ok())
        return 0;
    // Kind 1 with a password gives 1 | 16 = 17.
    const unsigned flags = (entry.value & 15) | (password && *password ? 16 : 0);
    char line[1536];
    if (columns) {
        if (items % columns == 0 && !Text("<tr class=item align=center>"))
            return 1;
        std::snprintf(line, sizeof line, "<td width=%d%%>", 100 / columns);
        if (!Text(line))
            return 1;
        const char* icon = (flags & 16) ? password_icon : open_icon;
        std::snprintf(line, sizeof line,
                      "<a id=a%u href=\"javascript:play(%u,'%s',%u)\"><img class=playicon src=%s></a><br>", items,
                      items, static_cast<const char*>(scrambled), flags, icon ? icon : "");
        if (!Text(line) || !OutputDesc(user_name, conference_data, entry.value, false) || !Text("</td>"))
            return 1;
        ++items;
        if (items % columns == 0 && !Text("</tr>"))
            return 1;
        return 0;
    }
    // Builds {n:"...",d:"...",g:"...",t:17}, with a comma before each object but the first. The
    // brackets around the list are not written here.
    if (!Text(items ? ",{n:\"" : "{n:\"") || !Text(scrambled) || !Text("\",d:\"") ||
        !OutputDesc(user_name, conference_data, entry.value & 15, true) || !Text("\",g:\"") ||
        !OutputUserImg(scrambled))
        return 1;
    std::snprintf(line, sizeof line, "\",t:%u}", flags);
    if (!Text(line))
        return 1;
    ++items;
    return 0;
}
