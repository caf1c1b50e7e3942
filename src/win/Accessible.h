// What a screen reader hears of the window: each control's name, as the
// Linux window names them, and the hex view as an editable text whose value
// is the byte at the caret and its offset.
#pragma once

#include <windows.h>

#include <string>

class THexView;

// The control answers WM_GETOBJECT with the system's own accessible object
// for it, but with this name.
void GiveAccessibleName(HWND control, const std::wstring& name);

// The hex view's answer to WM_GETOBJECT for OBJID_CLIENT.
LRESULT HexViewAccessibleObject(THexView* view, WPARAM wp, LPARAM lp);

// The hex view's accessible name.
inline constexpr const wchar_t* HexViewName = L"Variable bytes";
