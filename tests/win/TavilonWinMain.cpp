// The tests; with --screenshot FILE.png the window as the README shows it
// (the example loaded, a variable selected, two bytes overwritten); with
// --time-load FILE ROWS how long Process takes to list a file's rows.
#include "WindowDriver.h"

#include "Main.h"

#include <wincodec.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

// The window's client area as the screen shows it, as a PNG: the frame is
// the desktop's, not the program's.
bool savePng(HWND window, const std::wstring& path)
{
    RECT r{};
    GetClientRect(window, &r);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&r), 2);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    SelectObject(mem, old);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);

    bool ok = false;
    IWICImagingFactory* factory = nullptr;
    IWICStream* stream = nullptr;
    IWICBitmapEncoder* encoder = nullptr;
    IWICBitmapFrameEncode* frame = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                   reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) &&
        SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
        SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
        SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
        SUCCEEDED(frame->SetSize(UINT(w), UINT(h)))) {
        // No alpha: the screen's pixels are opaque.
        WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
        ok = SUCCEEDED(frame->SetPixelFormat(&format)) &&
             SUCCEEDED(frame->WritePixels(UINT(h), UINT(w * 4), UINT(w * h * 4), static_cast<BYTE*>(bits))) &&
             SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit());
    }
    for (IUnknown* u : {static_cast<IUnknown*>(frame), static_cast<IUnknown*>(encoder),
                        static_cast<IUnknown*>(stream), static_cast<IUnknown*>(factory)})
        if (u)
            u->Release();
    DeleteObject(bmp);
    return ok;
}

int screenshot(const std::wstring& out)
{
    const wchar_t* dir = _wgetenv(L"TAVILON_TEST_DIR");
    if (!dir)
        return 2;
    TWindowDriver app;
    app.TypeInto(IdEdit1, std::wstring(dir) + L"\\example.gdfs");
    app.Click(app.Control(IdButton1));
    if (!WaitUntil([&] { return app.RowCount() > 0; }))
        return 1;
    app.ClickRow(3);
    HWND hex = app.Control(IdHexedit);
    app.ClickAt(hex, 4, 30);
    app.Key(VK_HOME, false, true);
    app.Key(VK_INSERT);
    app.Type(L"C0DE");
    app.Key(VK_RIGHT, true);
    app.Key(VK_RIGHT, true);
    app.Key(VK_RIGHT, true);
    app.TypeInto(IdEdit2, std::wstring(dir) + L"\\patched.gdfs");
    app.Click(hex);
    app.Key(VK_HOME, false, true);
    app.Key(VK_RIGHT);
    app.Key(VK_RIGHT, true);
    app.Key(VK_RIGHT, true);
    Sleep(300); // the caret's and the status line's last repaint
    CoInitialize(nullptr);
    const bool ok = savePng(app.Form(), out);
    CoUninitialize();
    return ok ? 0 : 1;
}

// Process on FILE until the list shows every row: the seconds it took.
int timeLoad(const std::wstring& file, int rows)
{
    TWindowDriver app;
    app.TypeInto(IdEdit1, file);
    LARGE_INTEGER f, t0, t1;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t0);
    app.Click(app.Control(IdButton1));
    if (!WaitUntil([&] { return app.RowCount() == rows; }, 600000))
        return 1;
    QueryPerformanceCounter(&t1);
    std::printf("%d rows listed %.2f s after Process was pressed\n", rows, double(t1.QuadPart - t0.QuadPart) / double(f.QuadPart));
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    // The window's pixels as they are, whatever the display's DPI.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    if (argc == 3 && std::wcscmp(argv[1], L"--screenshot") == 0)
        return screenshot(argv[2]);
    if (argc == 4 && std::wcscmp(argv[1], L"--time-load") == 0)
        return timeLoad(argv[2], std::wcstol(argv[3], nullptr, 10));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
