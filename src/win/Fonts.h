// The window's two fonts, each chosen in one place, at the window's dots
// per inch. The caller deletes them.
#pragma once

#include <windows.h>

// The form's: the 8-point "MS Sans Serif" the layout was measured in, 11
// pixels at 96 DPI, or its outline twin Microsoft Sans Serif, else Tahoma.
HFONT FormFont(UINT dpi);
// The hex view's: 15 pixels at 96 DPI, fixed-pitch. "System", the font the
// view was first drawn in, is a bitmap that does not scale, so the first of
// these the system has: Consolas, Lucida Console, Courier New, else any
// fixed-pitch face.
HFONT HexViewFont(UINT dpi);
