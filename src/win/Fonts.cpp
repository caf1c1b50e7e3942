/*
 * Picks the form's and the hex view's font faces by asking the system which faces are installed,
 * and creates each font with its size scaled from 96 DPI to the window's DPI.
 */
#include "Fonts.h"

#include <initializer_list>

namespace {

bool hasFace(const wchar_t* face)
{
    LOGFONTW lf{};
    lf.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(lf.lfFaceName, face, LF_FACESIZE);
    bool found = false;
    HDC dc = GetDC(nullptr);
    // Enumerates only the families with this face name. The callback records a match and returns
    // 0, which stops the enumeration at the first one.
    EnumFontFamiliesExW(
        dc, &lf, [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM p) -> int {
            *reinterpret_cast<bool*>(p) = true;
            return 0;
        },
        reinterpret_cast<LPARAM>(&found), 0);
    ReleaseDC(nullptr, dc);
    return found;
}

HFONT makeFont(const wchar_t* face, int pixels, UINT dpi, BYTE pitch)
{
    // A negative height asks for the character height rather than the cell height. MulDiv scales
    // and rounds, so 11 pixels at 144 DPI gives 17.
    return CreateFontW(-MulDiv(pixels, int(dpi), 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, pitch, face);
}

} // namespace

HFONT FormFont(UINT dpi)
{
    // The outline twin first: the bitmap "MS Sans Serif" does not scale.
    for (const wchar_t* face : {L"Microsoft Sans Serif", L"MS Sans Serif"})
        if (hasFace(face))
            return makeFont(face, 11, dpi, DEFAULT_PITCH | FF_SWISS);
    return makeFont(L"Tahoma", 11, dpi, DEFAULT_PITCH | FF_SWISS);
}

HFONT HexViewFont(UINT dpi)
{
    for (const wchar_t* face : {L"Consolas", L"Lucida Console", L"Courier New"})
        if (hasFace(face))
            return makeFont(face, 15, dpi, FIXED_PITCH | FF_MODERN);
    // A null face lets the font mapper choose any face with the requested fixed pitch and modern
    // family.
    return makeFont(nullptr, 15, dpi, FIXED_PITCH | FF_MODERN);
}
