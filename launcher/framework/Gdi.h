#pragma once
#include "UniqueHandle.h"

#include <windows.h>

template <class Handle> using UniqueGdiObject = UniqueHandle<Handle, ::DeleteObject>;
using UniqueMemoryDC = UniqueHandle<HDC, DeleteDC>;

// Owns one GDI object (bitmap, font, brush) and deletes it at the end; movable, so that
// a function can return one.
template <class Handle> class CGdiObject {
public:
    CGdiObject() = default;
    explicit CGdiObject(Handle handle) : m_hObject(handle) {}

    Handle GetSafeHandle() const { return m_hObject.get(); }
    operator Handle() const { return m_hObject.get(); }

    // Takes ownership of handle, releasing what was held before.
    void Attach(Handle handle) { m_hObject.reset(handle); }
    void DeleteObject() { m_hObject.reset(); }

private:
    UniqueGdiObject<Handle> m_hObject;
};

class CBitmap : public CGdiObject<HBITMAP> {
public:
    // Width and height in pixels; zero size without a bitmap.
    SIZE GetSize() const
    {
        BITMAP info{};
        if (!GetSafeHandle() || !GetObjectW(GetSafeHandle(), sizeof info, &info))
            return {0, 0};
        return {info.bmWidth, info.bmHeight};
    }
};

class CFont : public CGdiObject<HFONT> {
public:
    // A font of pointSizeTenths tenths of a point for the screen, default weight
    // and character set.
    bool CreatePointFont(int pointSizeTenths, const wchar_t* faceName);
};

class CBrush : public CGdiObject<HBRUSH> {
public:
    explicit CBrush(COLORREF color) : CGdiObject(CreateSolidBrush(color)) {}
};

// A memory device context compatible with another one.
class CMemoryDC {
public:
    explicit CMemoryDC(HDC compatibleWith) : m_hDC(CreateCompatibleDC(compatibleWith)) {}
    operator HDC() const { return m_hDC.get(); }

private:
    UniqueMemoryDC m_hDC;
};

// The scopes below give back what they took with a second value beside the handle (the
// window, the paint record, the object selected before), so each stays a scope of its own.

// The device context of a window's client area (GetDC), released at the end.
class CClientDC {
public:
    explicit CClientDC(HWND hWnd) : m_hWnd(hWnd), m_hDC(GetDC(hWnd)) {}
    CClientDC(const CClientDC&) = delete;
    CClientDC& operator=(const CClientDC&) = delete;
    ~CClientDC()
    {
        if (m_hDC)
            ReleaseDC(m_hWnd, m_hDC);
    }
    operator HDC() const { return m_hDC; }

private:
    HWND m_hWnd;
    HDC m_hDC;
};

// The device context of one WM_PAINT (BeginPaint ... EndPaint).
class CPaintDC {
public:
    explicit CPaintDC(HWND hWnd) : m_hWnd(hWnd) { m_hDC = BeginPaint(hWnd, &m_ps); }
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
    ~CPaintDC() { EndPaint(m_hWnd, &m_ps); }
    operator HDC() const { return m_hDC; }

private:
    HWND m_hWnd;
    PAINTSTRUCT m_ps{};
    HDC m_hDC;
};

// Selects an object into a device context and puts the previous one back at the end.
class CSelectObject {
public:
    CSelectObject(HDC dc, HGDIOBJ object) : m_hDC(dc), m_hOld(SelectObject(dc, object)) {}
    CSelectObject(const CSelectObject&) = delete;
    CSelectObject& operator=(const CSelectObject&) = delete;
    ~CSelectObject()
    {
        if (m_hOld && m_hOld != HGDI_ERROR)
            SelectObject(m_hDC, m_hOld);
    }

private:
    HDC m_hDC;
    HGDIOBJ m_hOld;
};
